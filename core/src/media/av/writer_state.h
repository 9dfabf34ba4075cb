#pragma once
// The writer's inner state: its streams with their encoders, the file,
// and what the writer shares with its own thread. writer.cpp encodes and
// muxes; writer_feeder.cpp runs the thread that feeds the encoders.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/av/av.h"
#include "media/av/ffmpeg_handles.h"
#include "channel.h"
#include "thread_start.h"

namespace tamsel::av {

// The file being written: closed, then freed.
struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        if (context->pb != nullptr) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;

// One stream of the file: its encoder, its statistics, and what its
// pictures or sound keep from one sample to the next.
struct WriterStream {
    bool video = false;
    AVStream* stream = nullptr;
    CodecPtr encoder;
    std::string display_name;
    EncoderRun run;
    WriterStatistics statistics;

    // Pictures
    BufferPtr hardware_frames;
    AVPixelFormat software_format = AV_PIX_FMT_NONE;
    MediaType input;
    SwsPtr converter;
    std::int64_t last_pts = INT64_MIN;
    // The newest picture packet, held back until the next one comes or the
    // stream's end is known (stream time base).
    PacketPtr held;
    std::int64_t first_shift = -1;  // how far the first packet is decoded before it is shown
    std::int64_t latest_end = INT64_MIN;  // where the last picture shown ends at one frame's length
    std::optional<Ticks> end;             // as set_end gave it

    // Sound
    SwrPtr resampler;
    FifoPtr fifo;
    std::int64_t next_pts = 0;
    bool sound_started = false;
    std::uint32_t channels = 2;
};

// What the caller hands the writer's thread: one sample for one stream.
struct SampleJob {
    std::uint32_t stream = 0;
    Sample sample;
};

struct Writer::State {
    OutputPtr output;
    BufferPtr device_context;
    const GpuDevice* device = nullptr;
    std::vector<WriterStream> streams;
    bool writing = false;
    bool finalized = false;

    // The encoders and the file are fed on a thread of their own, as a
    // media writer does: the caller's thread reads, decodes and scales
    // the next pictures meanwhile. Handing a picture to x264 costs the thread
    // that does it a copy, a downscale and the adaptive quantiser's pass, and
    // with both on one thread that thread was the bottleneck of short copies
    // and of x264's analysis pass: 3 s clips of the quality bench took 12 to
    // 19 % less time where x264's own threads had room (the screen recording
    // for 1 MB 1.05 s against 1.26 s), and the same where they are full
    // (1080p noise and 60 fps for Discord). Without that thread (the system
    // gave none) the caller's thread feeds them.
    std::optional<Sender<SampleJob>> jobs;
    JoinedThread feeder;
    std::atomic<bool> stopping = false;  // a writer let go unfinished: what is queued is dropped
    mutable std::mutex shared;           // guards what both threads see below
    std::optional<Error> failure;        // the feeder's first failure
    std::vector<WriterStatistics> shown;  // each stream's statistics as the feeder last left them

    ~State();

    // The feeder (writer_feeder.cpp)
    void start_feeder();
    void stop_feeder();
    std::optional<Error> feeder_failure() const;
    Outcome write_job(const SampleJob& job);
    void publish(const WriterStream& s);

    // Encoding and muxing (writer.cpp)
    Outcome write_picture(WriterStream& s, const Sample& sample);
    Outcome write_sound(WriterStream& s, const Sample& sample);
    Outcome encode_queued_sound(WriterStream& s, bool finishing);
    Outcome encode(WriterStream& s, AVFrame* frame);
    Outcome write_packets(WriterStream& s);
    Outcome hold_picture(WriterStream& s, AVPacket* packet);
    Outcome write_last_picture(WriterStream& s);
    std::int64_t frame_length(const WriterStream& s) const;
};

}  // namespace tamsel::av
