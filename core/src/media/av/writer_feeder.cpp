// The writer's own thread, "media-writer": begin_writing starts it and
// write_sample queues each sample for it (a bounded queue of 8); it hands
// each picture or block of sound to its stream's encoder (writer.cpp) and
// keeps its first failure and each stream's statistics under the writer's
// lock. write_job writes one sample, on that thread or, when the system gave
// none, on the caller's. A writer let go unfinished drops what is queued and
// joins the thread.

#include <memory>
#include <mutex>
#include <optional>

#include "media/av/av.h"
#include "media/av/writer_state.h"
#include "channel.h"
#include "thread_start.h"

namespace tamsel::av {
namespace {

// Samples handed to the writer's thread and not yet taken: enough that
// neither side waits for the other's every step, few enough that the
// pictures held stay a handful.
constexpr std::size_t kQueuedSamples = 8;

}  // namespace

Writer::State::~State() { stop_feeder(); }

void Writer::State::stop_feeder() {
    stopping = true;
    jobs.reset();
    feeder.join();
}

// Lets the caller see how far each stream got.
void Writer::State::publish(const WriterStream& s) {
    const std::lock_guard lock(shared);
    shown[static_cast<std::size_t>(&s - streams.data())] = s.statistics;
}

Outcome Writer::State::write_job(const SampleJob& job) {
    WriterStream& s = streams[job.stream];
    Outcome written = s.video ? write_picture(s, job.sample) : write_sound(s, job.sample);
    publish(s);
    return written;
}

void Writer::State::start_feeder() {
    shown.assign(streams.size(), WriterStatistics{});
    auto [sender, receiver] = make_channel<SampleJob>(kQueuedSamples);
    Result<JoinedThread> started =
        JoinedThread::start("media-writer", [this, receiver = std::make_shared<Receiver<SampleJob>>(
                                                         std::move(receiver))] {
            while (std::optional<SampleJob> job = receiver->recv()) {
                if (stopping) continue;
                {
                    const std::lock_guard lock(shared);
                    if (failure) continue;
                }
                if (Outcome written = write_job(*job); !written) {
                    const std::lock_guard lock(shared);
                    failure = written.failure();
                }
            }
        });
    if (!started) return;
    feeder = std::move(*started);
    jobs.emplace(std::move(sender));
}

std::optional<Error> Writer::State::feeder_failure() const {
    const std::lock_guard lock(shared);
    return failure;
}

}  // namespace tamsel::av
