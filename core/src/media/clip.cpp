/*
 * Writes a synthetic test clip: NV12 pictures made on a second thread and, when asked for, a
 * stereo 16-bit tone at 48 kHz, all written through one MP4 writer. test_clip_layout turns the
 * request into sizes and counts. write_test_clip creates the writer, adds the streams and begins
 * writing, then hands over to write_test_samples; after that it finalizes, destroys the writer and
 * calls finish_mp4. Pictures travel from the producer thread over one channel and go back to it
 * over a second channel once they are copied into a sample. Before each picture, the sound is
 * written up to the point that sound_written_after_turn gives.
 */
#include "media/clip.h"

#include <memory>
#include <utility>
#include <vector>

#include "channel.h"
#include "media/atoms.h"
#include "media/av/av.h"
#include "media/av_helpers.h"
#include "media/clip_frames.h"
#include "media/sink.h"
#include "numbers.h"
#include "thread_start.h"

namespace tamsel {
namespace {

// Sound is always written at this rate, in chunks of at most kSoundChunk sample frames.
constexpr std::uint32_t kSoundRate = 48'000;
constexpr std::uint64_t kSoundChunk = 1024;
// The picture channel is made with this count, which bounds how far the producer can get ahead of
// the writer.
constexpr size_t kPicturesInFlight = 3;

// The size rule: at least 16, and even.
std::uint32_t clip_side(std::uint32_t side) { return side < 17 ? 16 : side & ~1u; }

// Stream indexes as the writer returned them; sound stays empty when the clip has no sound.
struct Streams {
    std::uint32_t video = 0;
    std::optional<std::uint32_t> sound;
};

Result<void> write_test_samples(av::Writer& writer, const Streams& streams, const TestClipLayout& layout) {
    auto [frames_out, frames_in] = make_channel<Picture>(kPicturesInFlight);
    // This second channel carries each picture back to the producer after it has been copied into
    // a sample.
    auto [returned_out, returned_in] = make_channel<Picture>();

    // A thread's body must be copyable; its channel ends, which are not, go
    // by a pointer that only the body holds, so they close when it ends.
    using Ends = std::pair<Sender<Picture>, Receiver<Picture>>;
    auto ends = std::make_shared<Ends>(std::move(frames_out), std::move(returned_in));
    // The lambda captures layout by reference. The Join guard below joins the thread before this
    // function returns, so the reference stays valid while the thread runs.
    Result<JoinedThread> producer = JoinedThread::start("clip-frames", [&layout, ends = std::move(ends)] {
        produce_test_frames(layout.width, layout.height, layout.frame_count, layout.picture_bytes,
                            static_cast<double>(layout.rate), ends->first, ends->second);
        // Closing the sender after production makes recv below return nothing once the queued
        // pictures are taken.
        ends->first.close();
    });
    if (!producer) return fail("The test clip’s pictures couldn’t be made: " + producer.error() + ".");
    // Whatever happens below, the producer must be able to finish: dropping
    // this end makes its next send fail.
    struct Join {
        JoinedThread& thread;
        Receiver<Picture>& frames;
        // This runs on every return path, including the early failures. It is declared after the
        // channel end and the thread, so it runs before either is destroyed.
        ~Join() {
            frames.close();
            thread.join();
        }
    } join{*producer, frames_in};

    std::uint64_t written = 0;
    std::vector<std::uint8_t> sound;
    for (std::uint64_t i = 0; i < layout.frame_count; ++i) {
        if (streams.sound) {
            // The target is where the sound stands after this turn, rounded up to whole chunks.
            // The inner loop writes exactly those chunks, so the loop and the helper stay in step.
            const std::uint64_t target = sound_written_after_turn(i, written, layout);
            while (written < target) {
                // The last chunk may be short: with 2 s of sound (96,000 frames) and written at
                // 95,232, n is 768.
                const std::uint64_t n = std::min(layout.sound_samples - written, kSoundChunk);
                // Each frame takes four bytes: two channels of 16-bit little-endian, low byte
                // first, with the same value in both.
                sound.resize(static_cast<size_t>(n) * 4);
                for (std::uint64_t k = 0; k < n; ++k) {
                    const auto value = static_cast<std::uint16_t>(test_tone_sample(written + k));
                    const auto low = static_cast<std::uint8_t>(value & 0xFF);
                    const auto high = static_cast<std::uint8_t>(value >> 8);
                    sound[static_cast<size_t>(k) * 4 + 0] = low;
                    sound[static_cast<size_t>(k) * 4 + 1] = high;
                    sound[static_cast<size_t>(k) * 4 + 2] = low;
                    sound[static_cast<size_t>(k) * 4 + 3] = high;
                }
                // The sample count is scaled to ticks by multiplying before dividing: with written
                // at 48,000, the time is exactly one second of ticks.
                const av::Ticks time{static_cast<std::int64_t>(written) * av::kTicksPerSecond / kSoundRate};
                const av::Ticks duration{static_cast<std::int64_t>(n) * av::kTicksPerSecond / kSoundRate};
                if (auto put = writer.write_sample(*streams.sound, sample_from_bytes(sound, time, duration)); !put) {
                    return fail(media_failure_text("The test clip’s sound couldn’t be written", put.failure()));
                }
                written += n;
            }
        }

        std::optional<Picture> picture = frames_in.recv();
        if (!picture) break;  // the producer ended early
        // The sample holds its own copy of the bytes, so the picture can be handed back before the
        // write.
        const av::Sample sample =
            sample_from_bytes(*picture, static_cast<std::int64_t>(i) * layout.frame_duration, layout.frame_duration);
        returned_out.send(std::move(*picture));
        if (auto put = writer.write_sample(streams.video, sample); !put) {
            return fail(media_failure_text("The test clip couldn’t be written", put.failure()));
        }
    }
    // Reached after the last frame, or after the producer stopped early; either way it returns
    // success with the samples written so far.
    return {};
}

}  // namespace

TestClipLayout test_clip_layout(const TestClipSpec& spec) {
    TestClipLayout layout;
    // clip_side turns 15 into 16 and 1921 into 1920: any side below 17 becomes 16, otherwise the
    // low bit is cleared.
    layout.width = clip_side(spec.width);
    layout.height = clip_side(spec.height);
    // A rate of 0 becomes 1 so the tick division below has a divisor. frame_count still uses
    // spec.fps, so such a clip has no frames.
    layout.rate = spec.fps == 0 ? 1 : spec.fps;
    layout.frame_count = round_to<std::uint64_t>(static_cast<double>(spec.fps) * spec.seconds);
    // Integer ticks per frame; the division drops any remainder.
    layout.frame_duration = av::Ticks{av::kTicksPerSecond / layout.rate};
    layout.sound_samples = round_to<std::uint64_t>(spec.seconds * kSoundRate);
    // The NV12 size is a full luma plane plus half as many chroma bytes: 1920×1080 gives
    // 3,110,400.
    layout.picture_bytes = static_cast<size_t>(layout.width) * layout.height * 3 / 2;
    return layout;
}

std::uint64_t sound_written_after_turn(std::uint64_t frame, std::uint64_t written, const TestClipLayout& layout) {
    // Only where a chunk begins is compared with the target, so the sound
    // runs up to one chunk ahead of the pictures.
    const std::uint64_t target = std::min(
        saturate_cast<std::uint64_t>(static_cast<double>(frame + 1) / layout.rate * kSoundRate), layout.sound_samples);
    while (written < target) written += std::min(layout.sound_samples - written, kSoundChunk);
    // At 30 fps: after frame 0 the target is 1,600, and written goes 0 → 1,024 → 2,048. After
    // frame 1 the target is 3,200, and written reaches 4,096.
    return written;
}

Result<void> write_test_clip(const std::filesystem::path& path, const TestClipSpec& spec) {
    const TestClipLayout layout = test_clip_layout(spec);
    std::error_code ignored;
    // Any existing file at path is removed first. The error code is dropped, so a missing file is
    // not a failure.
    std::filesystem::remove(path, ignored);

    Result<av::Writer, MediaError> writer = create_copy_writer(path, nullptr);
    if (!writer) return fail(media_failure_text("The test clip couldn’t be written", writer.failure()));

    av::MediaType input = video_media_type(av::RawFormat::NV12, layout.width, layout.height);
    input.frame_rate = {layout.rate, 1};
    input.default_stride = static_cast<std::int32_t>(layout.width);
    // The pictures are limited-range BT.709; the file says so.
    input.transfer = av::ColorTransfer::Bt709;
    input.primaries = av::ColorPrimaries::Bt709;
    input.matrix = av::ColorMatrix::Bt709;
    input.range = av::ColorRange::Limited;

    Streams streams;
    // The settings start from the defaults for the requested rate, then take the adjusted size,
    // the NV12 input and the caller's bit rate.
    av::VideoStreamSettings settings = video_stream_at(static_cast<double>(spec.fps));
    settings.input = input;
    settings.width = layout.width;
    settings.height = layout.height;
    settings.bit_rate = spec.bit_rate;
    Result<std::uint32_t, MediaError> video = writer->add_video_stream(settings);
    if (!video) return fail(media_failure_text("The test clip’s video encoder couldn’t be set up", video.failure()));
    streams.video = *video;
    if (spec.sound) {
        // Stereo at kSoundRate, which matches the four-byte frames that write_test_samples
        // produces.
        Result<std::uint32_t, MediaError> sound = add_audio_stream(*writer, kSoundRate, 2, 192'000);
        if (!sound) return fail(media_failure_text("The test clip’s sound couldn’t be set up", sound.failure()));
        streams.sound = *sound;
    }
    if (auto began = writer->begin_writing(); !began) {
        return fail(media_failure_text("The test clip couldn’t be written", began.failure()));
    }
    if (Result<void> samples = write_test_samples(*writer, streams, layout); !samples) return samples;
    if (auto finished = writer->finalize(); !finished) {
        return fail(media_failure_text("The test clip couldn’t be finished", finished.failure()));
    }
    { av::Writer closed = std::move(*writer); }
    return finish_mp4(path, spec.portrait ? 90 : 0, layout.width, layout.height);
}

}  // namespace tamsel
