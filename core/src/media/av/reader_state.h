#pragma once
// The inside of Reader, shared by its two halves: reader.cpp opens the
// file, reads its packets and seeks; reader_decode.cpp decodes what is read
// and converts it into the samples the reader delivers.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/av/av.h"
#include "media/av/ffmpeg_handles.h"

namespace tamsel::av {

// What a filter graph was built for; a change of any of it rebuilds the graph.
struct GraphInput {
    int width = 0;
    int height = 0;
    int format = -1;
    AVRational aspect{0, 1};
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    bool deinterlace = false;
    bool inverse_telecine = false;
    bool operator==(const GraphInput& other) const {
        return width == other.width && height == other.height && format == other.format &&
               av_cmp_q(aspect, other.aspect) == 0 && matrix == other.matrix && range == other.range &&
               deinterlace == other.deinterlace && inverse_telecine == other.inverse_telecine;
    }
};

// A sample, an end or a failure of one stream, waiting to be delivered.
struct ReadyItem {
    std::uint32_t stream = 0;
    bool end_of_stream = false;
    bool error = false;
    Ticks time;
    std::optional<Sample> sample;
};

struct ReaderStream {
    AVStream* stream = nullptr;
    StreamKind kind = StreamKind::Unknown;
    bool selected = false;
    std::optional<MediaType> wanted;
    CodecPtr decoder;

    GraphPtr graph;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    GraphInput graph_input;

    SwrPtr resampler;
    int resampler_format = -1;
    int resampler_rate = 0;
    AVChannelLayout resampler_layout{};

    // The stream's own length as the file's header states it, before FFmpeg
    // fills in guesses (stream time base); nothing when it states none.
    std::optional<std::int64_t> stated_duration;
    // Where an MP4 or QuickTime file says its sound stream ends (stream time
    // base): to the sample, in its media header and edit list.
    std::optional<std::int64_t> sound_end;
    Ticks next_time;  // where the next block starts when a frame has no time
    // Inverse telecine times its pictures afresh from a start of its own:
    // the first picture into the graph, and how far the graph's times lie
    // from the reader's.
    std::optional<Ticks> telecine_first_in;
    std::optional<Ticks> telecine_shift;
    std::function<bool(Ticks time, Ticks duration)> choose;  // set_picture_choice
    bool transparent = false;  // a picture looked at had see-through parts
    int pictures_looked_at = 0;
    bool end_queued = false;     // its end is waiting in the queue or was delivered
    bool end_delivered = false;
};

struct Reader::State {
    InputPtr format;
    std::vector<ReaderStream> streams;
    std::deque<ReadyItem> ready;
    // Packets a seek read ahead while it looked for a clean start; they are
    // decoded before anything more is read from the file.
    std::deque<PacketPtr> held;
    bool demux_ended = false;
    Ticks start_ticks;  // the container's start time
    std::string url;    // what FFmpeg opened: "file:" and the path
    ReaderLimits limits;

    ~State() {
        for (ReaderStream& s : streams) av_channel_layout_uninit(&s.resampler_layout);
    }

    Ticks frame_ticks(std::int64_t value, AVRational time_base) const {
        return to_ticks(value, time_base) - start_ticks;
    }

    // [SECTION] Reading and seeking (reader.cpp)

    static int interrupt(void* state);
    Result<InputPtr, Error> open_input(const AVInputFormat* demuxer);
    int read_packet(AVPacket* packet);

    // Whether the file's packets carry no times, as in a raw H.264 or HEVC
    // stream (no packet read while the file was opened had one): it cannot
    // be searched by time, and its pictures are timed by their durations
    // from the start.
    bool untimed() const { return format->start_time == AV_NOPTS_VALUE; }

    ReaderStream* selected_video();

    struct Search {
        bool found = false;                   // packets from a clean start are held
        bool too_far = false;                 // what lies between would take too much memory
        std::optional<std::int64_t> first;    // the decoding time of the first picture read
    };
    Search hold_from_clean_start(ReaderStream& video, std::int64_t target, std::optional<std::int64_t> searched);
    Outcome seek_to_start();
    // The file opened once more with the same demuxer, every stream in its
    // place; decoders and selections stay.
    Outcome reopen();
    Outcome seek_clean(std::int64_t target);

    std::optional<Ticks> end_of_packets();
    std::optional<std::uint32_t> packet_rate(std::uint32_t index, Ticks span);

    // [SECTION] Decoding and converting (reader_decode.cpp)

    Outcome open_decoder(ReaderStream& s);

    Outcome build_graph(ReaderStream& s, const AVFrame* frame, bool deinterlace);
    std::pair<std::uint32_t, std::uint32_t> delivered_size(const ReaderStream& s) const;
    Ticks frame_duration_ticks(const ReaderStream& s, const AVFrame* frame) const;
    void graph_failed(std::uint32_t index, ReaderStream& s);
    void drain_graph(std::uint32_t index, ReaderStream& s);
    void take_picture(std::uint32_t index, ReaderStream& s, AVFrame* frame);

    Outcome prepare_resampler(ReaderStream& s, const AVFrame* frame);
    std::pair<std::uint32_t, std::uint32_t> delivered_sound(const ReaderStream& s) const;
    void take_sound(std::uint32_t index, ReaderStream& s, const AVFrame* frame);

    void take_frames(std::uint32_t index, ReaderStream& s);
    void end_stream(std::uint32_t index, ReaderStream& s);
    bool pump();
    bool every_selected_end_delivered() const;
    ReadResult deliver(ReadyItem& item);
};

}  // namespace tamsel::av
