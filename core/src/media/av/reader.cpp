// SourceReader: demuxing with libavformat, decoding with libavcodec, pictures
// brought to the asked size and format by a filter graph, sound to 16-bit
// PCM by libswresample.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "media/av/av.h"
#include "media/av/ffmpeg_handles.h"
#include "numbers.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace tamsel::av {
namespace {

constexpr std::uint32_t kMaxStreams = 64;

std::function<std::string(const std::string&)>& chain_edit() {
    static std::function<std::string(const std::string&)> edit;
    return edit;
}

// Matroska states a stream's end only in its "DURATION" tag: "01:02:03.456000000".
std::optional<double> tagged_end_seconds(const AVStream* stream) {
    const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "DURATION", nullptr, 0);
    if (tag == nullptr || tag->value == nullptr) return std::nullopt;
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (std::sscanf(tag->value, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return std::nullopt;
    const double total = hours * 3600.0 + minutes * 60.0 + seconds;
    if (!std::isfinite(total) || total <= 0) return std::nullopt;
    return total;
}

// The headers that give each stream its own length: MP4 and QuickTime (the
// media header, cut by the edit list) and AVI (the stream header). Windows
// Media gives every stream the whole file's length; the others state none.
bool states_stream_lengths(const AVInputFormat* input) {
    if (input == nullptr || input->name == nullptr) return false;
    const std::string_view name = input->name;
    return name.starts_with("mov,") || name == "avi";
}

// The headers whose sound length is exact to the sample, the codec's padding
// of its last frame left out (as the decoder leaves out the priming before
// its first): MP4 and QuickTime. An AVI header counts in the codec's blocks.
bool states_sound_end(const AVInputFormat* input) {
    return input != nullptr && input->name != nullptr && std::string_view(input->name).starts_with("mov,");
}

Error invalid_request(const char* what) { return Error{AVERROR(EINVAL), what}; }

std::int64_t to_ticks(std::int64_t value, AVRational time_base) {
    return av_rescale_q(value, time_base, kTicks);
}

int clockwise_rotation(const AVStream* stream) {
    const auto* matrix = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (matrix == nullptr) return 0;
    const double counter_clockwise = av_display_rotation_get(matrix);
    if (std::isnan(counter_clockwise)) return 0;
    // FFmpeg gives the angle counter-clockwise; snap it to a quarter turn.
    long degrees = round_to<long>(-counter_clockwise / 90.0) * 90;
    degrees %= 360;
    if (degrees < 0) degrees += 360;
    return static_cast<int>(degrees);
}

// Whether a stream's header says its pictures are interlaced, and then
// whether the top field is shown first.
std::optional<bool> stated_top_field_first(const AVStream* stream) {
    switch (stream->codecpar->field_order) {
        case AV_FIELD_TT:
        case AV_FIELD_BT: return true;
        case AV_FIELD_BB:
        case AV_FIELD_TB: return false;
        default: return std::nullopt;
    }
}

// What a filter graph was built for; a change of any of it rebuilds the graph.
struct GraphInput {
    int width = 0;
    int height = 0;
    int format = -1;
    AVRational aspect{0, 1};
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    bool deinterlace = false;
    bool operator==(const GraphInput& other) const {
        return width == other.width && height == other.height && format == other.format &&
               av_cmp_q(aspect, other.aspect) == 0 && matrix == other.matrix && range == other.range &&
               deinterlace == other.deinterlace;
    }
};

struct Item {
    std::uint32_t stream = 0;
    bool end_of_stream = false;
    bool error = false;
    std::int64_t time = 0;
    std::optional<Sample> sample;
};

struct StreamState {
    AVStream* stream = nullptr;
    MajorType major = MajorType::Unknown;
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
    std::int64_t next_time = 0;  // where the next block starts when a frame has no time
    bool end_queued = false;     // its end is waiting in the queue or was delivered
    bool end_delivered = false;
};

}  // namespace

struct SourceReader::State {
    InputPtr format;
    std::vector<StreamState> streams;
    std::deque<Item> ready;
    // Packets a seek read ahead while it looked for a clean start; they are
    // decoded before anything more is read from the file.
    std::deque<PacketPtr> held;
    bool demux_ended = false;
    std::int64_t start_ticks = 0;  // the container's start time
    ReaderLimits limits;

    static int interrupt(void* state) {
        const ReaderLimits& limits = static_cast<const State*>(state)->limits;
        return limits.interrupted && limits.interrupted() ? 1 : 0;
    }

    // FFmpeg asks the interrupt only when it goes to the file for more, and a
    // small file is read whole at once: each packet asks it too.
    int read_packet(AVPacket* packet) {
        if (interrupt(this) != 0) return AVERROR_EXIT;
        return av_read_frame(format.get(), packet);
    }

    ~State() {
        for (StreamState& s : streams) av_channel_layout_uninit(&s.resampler_layout);
    }

    std::int64_t frame_ticks(std::int64_t value, AVRational time_base) const {
        return to_ticks(value, time_base) - start_ticks;
    }

    // [SECTION] Decoders

    Outcome open_decoder(StreamState& s) {
        if (s.decoder) return {};
        const AVCodec* codec = avcodec_find_decoder(s.stream->codecpar->codec_id);
        if (codec == nullptr) {
            return Error{AVERROR_DECODER_NOT_FOUND,
                         fmt::format("no decoder for {}", avcodec_get_name(s.stream->codecpar->codec_id))};
        }
        CodecPtr decoder(avcodec_alloc_context3(codec));
        if (!decoder) return ffmpeg_error(AVERROR(ENOMEM));
        if (int r = avcodec_parameters_to_context(decoder.get(), s.stream->codecpar); r < 0) return ffmpeg_error(r);
        decoder->pkt_timebase = s.stream->time_base;
        decoder->thread_count = limits.threads;
        if (int r = avcodec_open2(decoder.get(), codec, nullptr); r < 0) return ffmpeg_error(r);
        s.decoder = std::move(decoder);
        return {};
    }

    // [SECTION] Pictures

    Outcome build_graph(StreamState& s, const AVFrame* frame, bool deinterlace) {
        s.graph.reset();
        GraphPtr graph(avfilter_graph_alloc());
        if (!graph) return ffmpeg_error(AVERROR(ENOMEM));
        graph->nb_threads = limits.threads;

        const MediaType& wanted = *s.wanted;
        const AVRational aspect = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
        const std::string source_args =
            fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", frame->width,
                        frame->height, frame->format, s.stream->time_base.num, s.stream->time_base.den, aspect.num,
                        aspect.den);
        AVFilterContext* source = nullptr;
        AVFilterContext* sink = nullptr;
        if (int r = avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", source_args.c_str(),
                                                 nullptr, graph.get());
            r < 0) {
            return ffmpeg_error(r);
        }
        if (int r = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                                 graph.get());
            r < 0) {
            return ffmpeg_error(r);
        }
        // The buffer source learns the frame's colour from the frames themselves.
        AVBufferSrcParameters* parameters = av_buffersrc_parameters_alloc();
        if (parameters == nullptr) return ffmpeg_error(AVERROR(ENOMEM));
        parameters->format = frame->format;
        av_buffersrc_parameters_set(source, parameters);
        av_free(parameters);

        const auto [out_width, out_height] = delivered_size(s);
        VideoChainRequest request;
        request.format = wanted.raw;
        request.width = out_width;
        request.height = out_height;
        request.source_transfer = frame->color_trc;
        request.source_primaries = frame->color_primaries;
        request.source_matrix = frame->colorspace;
        request.source_range = frame->color_range;
        request.source_height = static_cast<std::uint32_t>(frame->height);
        request.to_standard_range = wanted.transfer == AVCOL_TRC_BT709;
        request.deinterlace = deinterlace;
        const std::string chain = chain_edit() ? chain_edit()(video_filter_chain(request)) : video_filter_chain(request);

        AVFilterInOut* outputs = avfilter_inout_alloc();
        AVFilterInOut* inputs = avfilter_inout_alloc();
        if (outputs == nullptr || inputs == nullptr) {
            avfilter_inout_free(&outputs);
            avfilter_inout_free(&inputs);
            return ffmpeg_error(AVERROR(ENOMEM));
        }
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        int r = avfilter_graph_parse_ptr(graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
        if (r < 0) return ffmpeg_error(r);
        if (r = avfilter_graph_config(graph.get(), nullptr); r < 0) return ffmpeg_error(r);

        s.graph = std::move(graph);
        s.source = source;
        s.sink = sink;
        s.graph_input = GraphInput{frame->width, frame->height, frame->format, aspect, frame->colorspace,
                                   frame->color_range, deinterlace};
        return {};
    }

    std::pair<std::uint32_t, std::uint32_t> delivered_size(const StreamState& s) const {
        if (s.wanted && s.wanted->frame_size) return *s.wanted->frame_size;
        const AVCodecParameters* p = s.stream->codecpar;
        return {static_cast<std::uint32_t>(std::max(p->width, 1)), static_cast<std::uint32_t>(std::max(p->height, 1))};
    }

    std::int64_t frame_duration_ticks(const StreamState& s, const AVFrame* frame) const {
        if (frame->pkt_duration > 0) return to_ticks(frame->pkt_duration, s.stream->time_base);
        const AVRational rate = s.stream->avg_frame_rate.num > 0 ? s.stream->avg_frame_rate : s.stream->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) return av_rescale(kTicksPerSecond, rate.den, rate.num);
        return kTicksPerSecond / 30;
    }

    // A graph that failed gives nothing more: its stream reports the failure,
    // and the next picture builds a new graph.
    void graph_failed(std::uint32_t index, StreamState& s) {
        s.graph.reset();
        s.source = nullptr;
        s.sink = nullptr;
        ready.push_back(Item{index, false, true, s.next_time, std::nullopt});
    }

    // Takes pictures out of the graph into the queue.
    void drain_graph(std::uint32_t index, StreamState& s) {
        const AVRational time_base = av_buffersink_get_time_base(s.sink);
        FramePtr out(av_frame_alloc());
        if (!out) return graph_failed(index, s);
        while (true) {
            const int r = av_buffersink_get_frame(s.sink, out.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) return graph_failed(index, s);
            const std::int64_t time =
                out->pts == AV_NOPTS_VALUE ? s.next_time : frame_ticks(out->pts, time_base);
            const std::int64_t duration =
                out->pkt_duration > 0 ? to_ticks(out->pkt_duration, time_base) : frame_duration_ticks(s, out.get());
            s.next_time = time + duration;
            ready.push_back(Item{index, false, false, time, Sample::from_frame(out.get(), time, duration)});
            av_frame_unref(out.get());
        }
    }

    void take_picture(std::uint32_t index, StreamState& s, AVFrame* frame) {
        frame->pts = frame->best_effort_timestamp;
        // A stream whose header gives its field order holds interlaced
        // pictures even where the decoder does not flag them (fields woven
        // into pictures coded as progressive): they take the stream's order.
        const std::optional<bool> stated_top_first = stated_top_field_first(s.stream);
        if (stated_top_first && !frame->interlaced_frame) {
            frame->interlaced_frame = 1;
            frame->top_field_first = *stated_top_first ? 1 : 0;
        }
        // Once a stream has shown an interlaced picture, its graph keeps the
        // deinterlacer, which passes progressive pictures through as they are:
        // a stream that mixes both builds its graph once more at most.
        const bool deinterlace = s.graph_input.deinterlace || frame->interlaced_frame != 0;
        const AVRational aspect = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
        const GraphInput input{frame->width, frame->height, frame->format, aspect, frame->colorspace,
                               frame->color_range, deinterlace};
        if (!s.graph || !(input == s.graph_input)) {
            if (s.graph) {
                // The old graph gives up what it still holds before it goes.
                if (av_buffersrc_add_frame(s.source, nullptr) < 0) return graph_failed(index, s);
                drain_graph(index, s);
                if (!s.graph) return;
            }
            if (!build_graph(s, frame, deinterlace)) {
                ready.push_back(Item{index, false, true, s.next_time, std::nullopt});
                return;
            }
        }
        if (av_buffersrc_add_frame_flags(s.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return graph_failed(index, s);
        drain_graph(index, s);
    }

    // [SECTION] Sound

    Outcome prepare_resampler(StreamState& s, const AVFrame* frame) {
        if (s.resampler && s.resampler_format == frame->format && s.resampler_rate == frame->sample_rate &&
            av_channel_layout_compare(&s.resampler_layout, &frame->ch_layout) == 0) {
            return {};
        }
        const auto [rate, channels] = delivered_sound(s);
        AVChannelLayout out_layout{};
        av_channel_layout_default(&out_layout, static_cast<int>(channels));
        SwrContext* raw = nullptr;
        int r = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_S16, static_cast<int>(rate),
                                    const_cast<AVChannelLayout*>(&frame->ch_layout),
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out_layout);
        SwrPtr resampler(raw);
        if (r < 0) return ffmpeg_error(r);
        if (r = swr_init(resampler.get()); r < 0) return ffmpeg_error(r);
        s.resampler = std::move(resampler);
        s.resampler_format = frame->format;
        s.resampler_rate = frame->sample_rate;
        av_channel_layout_uninit(&s.resampler_layout);
        av_channel_layout_copy(&s.resampler_layout, &frame->ch_layout);
        return {};
    }

    std::pair<std::uint32_t, std::uint32_t> delivered_sound(const StreamState& s) const {
        const AVCodecParameters* p = s.stream->codecpar;
        std::uint32_t rate = static_cast<std::uint32_t>(std::max(p->sample_rate, 1));
        std::uint32_t channels = static_cast<std::uint32_t>(std::max(p->ch_layout.nb_channels, 1));
        if (s.wanted && s.wanted->sample_rate && *s.wanted->sample_rate > 0) rate = *s.wanted->sample_rate;
        if (s.wanted && s.wanted->channels && *s.wanted->channels > 0) channels = *s.wanted->channels;
        return {rate, channels};
    }

    // Converts one block (or, with no frame, what the resampler still holds).
    void take_sound(std::uint32_t index, StreamState& s, const AVFrame* frame) {
        if (frame != nullptr && !prepare_resampler(s, frame)) {
            ready.push_back(Item{index, false, true, s.next_time, std::nullopt});
            return;
        }
        if (!s.resampler) return;
        const auto [rate, channels] = delivered_sound(s);
        std::int64_t time = s.next_time;
        int used = frame != nullptr ? frame->nb_samples : 0;
        if (frame != nullptr) {
            const std::int64_t stamp = frame->best_effort_timestamp;
            if (stamp != AV_NOPTS_VALUE && s.sound_end) {
                // The padding of the codec's last frame, past where the file
                // says the sound ends, is no sound of the file: at 8 kHz an
                // AAC frame's padding runs up to 0.128 s.
                const std::int64_t left =
                    av_rescale_q(*s.sound_end - stamp, s.stream->time_base, AVRational{1, frame->sample_rate});
                used = static_cast<int>(std::clamp<std::int64_t>(left, 0, frame->nb_samples));
                if (used == 0) return;
            }
            if (stamp != AV_NOPTS_VALUE) {
                // The resampler still holds some earlier input: the output starts that much sooner.
                time = frame_ticks(stamp, s.stream->time_base) - swr_get_delay(s.resampler.get(), kTicksPerSecond);
            }
        }
        const int room = swr_get_out_samples(s.resampler.get(), used);
        if (room <= 0) return;
        std::vector<std::uint8_t> bytes(static_cast<size_t>(room) * channels * 2);
        std::uint8_t* out = bytes.data();
        const int got = swr_convert(s.resampler.get(), &out, room,
                                    frame != nullptr ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                                    used);
        if (got <= 0) return;
        bytes.resize(static_cast<size_t>(got) * channels * 2);
        const std::int64_t duration = av_rescale(got, kTicksPerSecond, rate);
        s.next_time = time + duration;
        ready.push_back(Item{index, false, false, time, Sample::from_bytes(std::move(bytes), time, duration)});
    }

    // [SECTION] Seeking

    // How far before the time sought a seek looks for a clean start before
    // it reads from the start of the file instead: recorders write one every
    // second or two, x264 one every ten seconds at most unless told
    // otherwise; from further back, reading the file's packets would cost
    // more than it saves.
    static constexpr std::int64_t kFurthestSearch = 32 * std::int64_t{AV_TIME_BASE};
    // The most a seek holds of the packets between a clean start and the
    // time sought; more, and it reads from the start instead.
    static constexpr std::size_t kMostHeldBytes = std::size_t{256} << 20;

    StreamState* selected_video() {
        for (StreamState& s : streams) {
            if (s.selected && s.major == MajorType::Video) return &s;
        }
        return nullptr;
    }

    struct Search {
        bool found = false;                   // packets from a clean start are held
        bool too_far = false;                 // what lies between would take too much memory
        std::optional<std::int64_t> first;    // the decoding time of the first picture read
    };

    // Reads on from where a seek landed to the first picture decoded after
    // `target` (in the video stream's time base), and holds the packets from
    // the last clean start shown at or before `target`, with all the sound
    // read. A clean start is a key frame as the demuxer or parser marks it
    // (an IDR or a recovery point), or any picture of a codec without
    // references. A search that began later has looked from `searched` on
    // already: reading past it without a clean start ends this one.
    Search hold_from_clean_start(StreamState& video, std::int64_t target, std::optional<std::int64_t> searched) {
        held.clear();
        Search search;
        const AVCodecDescriptor* codec = avcodec_descriptor_get(video.stream->codecpar->codec_id);
        const bool every_picture_clean = codec != nullptr && (codec->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
        std::size_t bytes = 0;
        while (true) {
            PacketPtr packet(av_packet_alloc());
            if (!packet) return search;
            const int r = read_packet(packet.get());
            if (r == AVERROR(EAGAIN)) continue;
            if (r < 0) return search;  // the file ends: what is held is all there is
            const auto index = static_cast<std::uint32_t>(packet->stream_index);
            if (index >= streams.size() || !streams[index].selected) continue;
            if (streams[index].stream == video.stream) {
                const std::int64_t decoded_at = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
                const std::int64_t shown_at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                if (!search.first && decoded_at != AV_NOPTS_VALUE) search.first = decoded_at;
                if (decoded_at != AV_NOPTS_VALUE && decoded_at > target) {
                    if (search.found) held.push_back(std::move(packet));
                    return search;
                }
                const bool clean = every_picture_clean || (packet->flags & AV_PKT_FLAG_KEY) != 0;
                if (clean && shown_at != AV_NOPTS_VALUE && shown_at <= target) {
                    // The pictures before it are not needed; the sound is kept.
                    std::erase_if(held, [&](const PacketPtr& p) { return p->stream_index == packet->stream_index; });
                    bytes = 0;
                    for (const PacketPtr& p : held) bytes += static_cast<std::size_t>(p->size);
                    search.found = true;
                } else if (!search.found) {
                    if (searched && decoded_at != AV_NOPTS_VALUE && decoded_at >= *searched) return search;
                    continue;  // a picture that cannot be decoded from here
                }
            }
            bytes += static_cast<std::size_t>(std::max(packet->size, 0));
            held.push_back(std::move(packet));
            if (bytes > kMostHeldBytes) {
                held.clear();
                return Search{false, true, search.first};
            }
        }
    }

    // Whether the file's packets carry no times, as in a raw H.264 or HEVC
    // stream (no packet read while the file was opened had one): it cannot
    // be searched by time, and its pictures are timed by their durations
    // from the start.
    bool untimed() const { return format->start_time == AV_NOPTS_VALUE; }

    // Back to the first packet of the file. A transport or program stream is
    // read from its first byte: its times are stamped in the stream, and a
    // search by time would land on the first packet decoded at the start
    // time, after the key frame shown then. So is a stream without times.
    Outcome seek_to_start() {
        held.clear();
        const std::string name = format->iformat != nullptr && format->iformat->name != nullptr ? format->iformat->name : "";
        if (name == "mpegts" || name == "mpeg" || untimed()) {
            if (av_seek_frame(format.get(), -1, 0, AVSEEK_FLAG_BYTE) >= 0) return {};
        }
        const std::int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
        if (int r = avformat_seek_file(format.get(), -1, INT64_MIN, start, start, 0); r < 0) return ffmpeg_error(r);
        return {};
    }

    // Moves to a clean start of the selected video at or before `target`
    // (AV_TIME_BASE units, the container's own times). The demuxer may land
    // anywhere: a transport stream's search stops at any packet. So the
    // packets after the landing are read until the time sought, and when no
    // clean start shows up there, the search starts again further back, and
    // at last from the start of the file, as it does when the demuxer
    // cannot seek by time at all.
    Outcome seek_clean(std::int64_t target) {
        held.clear();
        if (untimed()) return seek_to_start();
        StreamState* video = selected_video();
        if (video == nullptr) {
            if (int r = avformat_seek_file(format.get(), -1, INT64_MIN, target, target, 0); r < 0) return ffmpeg_error(r);
            return {};
        }
        const std::int64_t wanted = av_rescale_q(target, AV_TIME_BASE_Q, video->stream->time_base);
        const std::int64_t file_start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
        std::optional<std::int64_t> searched;
        for (std::int64_t back = 0; back <= kFurthestSearch; back = back == 0 ? AV_TIME_BASE : back * 2) {
            const std::int64_t from = target - back;
            if (back > 0 && from <= file_start) break;
            if (avformat_seek_file(format.get(), -1, INT64_MIN, from, from, 0) < 0) break;
            const Search search = hold_from_clean_start(*video, wanted, searched);
            if (search.found) return {};
            if (search.too_far) break;
            if (search.first) searched = searched ? std::min(*searched, *search.first) : *search.first;
        }
        return seek_to_start();
    }

    // [SECTION] Length

    // Where the last packet of the video and sound ends (100 ns from the
    // start), read without decoding; for a stream without times, the sum of
    // its packets' durations. Nothing when no packet tells.
    std::optional<std::int64_t> end_of_packets() {
        std::vector<std::optional<std::int64_t>> reached(streams.size());
        std::optional<std::int64_t> end;
        PacketPtr packet(av_packet_alloc());
        if (!packet) return std::nullopt;
        while (true) {
            const int r = read_packet(packet.get());
            if (r == AVERROR(EAGAIN)) continue;
            if (r < 0) break;
            const auto index = static_cast<std::uint32_t>(packet->stream_index);
            if (index < streams.size() &&
                (streams[index].major == MajorType::Video || streams[index].major == MajorType::Audio)) {
                const AVRational time_base = streams[index].stream->time_base;
                const std::int64_t duration = packet->duration > 0 ? to_ticks(packet->duration, time_base) : 0;
                const std::int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                std::optional<std::int64_t>& stream_reached = reached[index];
                if (at != AV_NOPTS_VALUE) {
                    stream_reached = frame_ticks(at, time_base) + duration;
                } else if (duration > 0 || stream_reached) {
                    stream_reached = stream_reached.value_or(0) + duration;
                }
                if (stream_reached) end = std::max(end.value_or(*stream_reached), *stream_reached);
            }
            av_packet_unref(packet.get());
        }
        return end;
    }

    // [SECTION] Demuxing

    void take_frames(std::uint32_t index, StreamState& s) {
        FramePtr frame(av_frame_alloc());
        if (!frame) return;
        while (avcodec_receive_frame(s.decoder.get(), frame.get()) >= 0) {
            if (s.major == MajorType::Video && (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                // A picture the decoder could not make whole (its references
                // were never read) is never shown.
                av_frame_unref(frame.get());
                continue;
            }
            if (s.major == MajorType::Video) {
                take_picture(index, s, frame.get());
            } else {
                take_sound(index, s, frame.get());
            }
            av_frame_unref(frame.get());
        }
    }

    void end_stream(std::uint32_t index, StreamState& s) {
        if (s.end_queued) return;
        if (s.decoder) {
            avcodec_send_packet(s.decoder.get(), nullptr);
            take_frames(index, s);
            if (s.major == MajorType::Video && s.graph) {
                if (av_buffersrc_add_frame(s.source, nullptr) < 0) {
                    graph_failed(index, s);
                } else {
                    drain_graph(index, s);
                }
            } else if (s.major == MajorType::Audio) {
                take_sound(index, s, nullptr);
            }
        }
        s.end_queued = true;
        ready.push_back(Item{index, true, false, s.next_time, std::nullopt});
    }

    // Reads one packet and decodes it; at the end of the file, drains every
    // selected stream and queues its end. False when nothing more can come.
    bool pump() {
        if (demux_ended) return false;
        PacketPtr packet;
        int r = 0;
        if (!held.empty()) {
            packet = std::move(held.front());
            held.pop_front();
        } else {
            packet.reset(av_packet_alloc());
            if (!packet) return false;
            r = read_packet(packet.get());
        }
        if (r == AVERROR(EAGAIN)) return true;
        if (r < 0) {
            // A damaged or cut-off file ends where reading stops.
            demux_ended = true;
            for (std::uint32_t i = 0; i < streams.size(); ++i) {
                if (streams[i].selected) end_stream(i, streams[i]);
            }
            return true;
        }
        const auto index = static_cast<std::uint32_t>(packet->stream_index);
        if (index >= streams.size()) return true;
        StreamState& s = streams[index];
        if (!s.selected || s.end_queued) return true;
        if (!s.decoder && !open_decoder(s)) {
            ready.push_back(Item{index, false, true, s.next_time, std::nullopt});
            return true;
        }
        r = avcodec_send_packet(s.decoder.get(), packet.get());
        // A damaged packet is skipped; what follows it may decode again.
        if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) {
            ready.push_back(Item{index, false, true, s.next_time, std::nullopt});
            return true;
        }
        take_frames(index, s);
        return true;
    }

    bool every_selected_end_delivered() const {
        for (const StreamState& s : streams) {
            if (s.selected && !s.end_delivered) return false;
        }
        return true;
    }

    ReadResult deliver(Item& item) {
        StreamState& s = streams[item.stream];
        if (item.end_of_stream) s.end_delivered = true;
        ReadResult result;
        result.stream_index = item.stream;
        result.end_of_stream = item.end_of_stream;
        result.error = item.error;
        result.timestamp = item.time;
        result.sample = std::move(item.sample);
        return result;
    }
};

SourceReader::SourceReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
SourceReader::SourceReader(SourceReader&&) noexcept = default;
SourceReader& SourceReader::operator=(SourceReader&&) noexcept = default;
SourceReader::~SourceReader() = default;

namespace {

// The demuxers of the video files the program takes, by one of each one's
// names. Anything else FFmpeg could read from a file (playlists, manifests,
// lists of files to join, session descriptions, pictures) is refused: those
// would read other files or the network, not the file the user chose.
constexpr char kVideoDemuxers[] = "mov,matroska,avi,asf,mpegts,mpeg,flv,h264,hevc";

using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

IoOpen library_io_open() {
    static const IoOpen original = [] {
        AVFormatContext* context = avformat_alloc_context();
        const IoOpen f = context != nullptr ? context->io_open : nullptr;
        avformat_free_context(context);
        return f;
    }();
    return original;
}

// A demuxer may open further files by name; none is ever opened but the
// source itself.
int open_only_the_source(AVFormatContext* context, AVIOContext** io, const char* url, int flags,
                         AVDictionary** options) {
    const IoOpen original = library_io_open();
    if (original == nullptr || context->url == nullptr || url == nullptr || std::strcmp(url, context->url) != 0 ||
        (flags & AVIO_FLAG_WRITE) != 0) {
        return AVERROR(EPERM);
    }
    return original(context, io, url, flags, options);
}

}  // namespace

Result<SourceReader, Error> SourceReader::open(const std::filesystem::path& path, ReaderLimits limits) {
    // A FIFO, socket or device would block the open or never end; only a
    // plain file is read.
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return ffmpeg_error(AVERROR(errno));
    if (!S_ISREG(status.st_mode)) return Error{AVERROR(EINVAL), "not a regular file"};

    // Made first: FFmpeg's interrupt asks the limits it holds from the open on.
    auto state = std::make_unique<State>();
    state->limits = std::move(limits);
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return ffmpeg_error(AVERROR(ENOMEM));
    raw->io_open = open_only_the_source;
    raw->interrupt_callback = AVIOInterruptCB{&State::interrupt, state.get()};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kVideoDemuxers, 0);
    // Named as a file, so that no part of the path is ever taken for a protocol.
    const std::string url = "file:" + path.native();
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return ffmpeg_error(opened);
    InputPtr format(raw);
    // Finding the stream facts fills in each stream's length from the
    // container's, or from the time stamps at the file's end, where the
    // header states none: only what the header itself says is the stream's.
    std::vector<std::optional<std::int64_t>> stated(format->nb_streams);
    if (states_stream_lengths(format->iformat)) {
        for (std::uint32_t i = 0; i < format->nb_streams; ++i) {
            const AVStream* stream = format->streams[i];
            if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) stated[i] = stream->duration;
        }
    }
    if (int r = avformat_find_stream_info(format.get(), nullptr); r < 0) return ffmpeg_error(r);
    // A damaged file's analysis may end early without failing.
    if (State::interrupt(state.get()) != 0) return ffmpeg_error(AVERROR_EXIT);

    if (format->start_time != AV_NOPTS_VALUE) state->start_ticks = format->start_time * 10;
    const std::uint32_t count = std::min<std::uint32_t>(format->nb_streams, kMaxStreams);
    for (std::uint32_t i = 0; i < count; ++i) {
        StreamState s;
        s.stream = format->streams[i];
        // Streams found only while finding the facts state nothing.
        if (i < stated.size()) s.stated_duration = stated[i];
        switch (s.stream->codecpar->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                // Cover art travels as a one-picture video stream; it is no video.
                s.major = (s.stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? MajorType::Other : MajorType::Video;
                break;
            case AVMEDIA_TYPE_AUDIO: s.major = MajorType::Audio; break;
            default: s.major = MajorType::Other; break;
        }
        if (s.major == MajorType::Audio && s.stated_duration && states_sound_end(format->iformat)) {
            const std::int64_t start = s.stream->start_time != AV_NOPTS_VALUE ? s.stream->start_time : 0;
            s.sound_end = start + *s.stated_duration;
        }
        state->streams.push_back(std::move(s));
    }
    state->format = std::move(format);
    return SourceReader(std::move(state));
}

std::uint32_t SourceReader::stream_count() const { return static_cast<std::uint32_t>(state_->streams.size()); }

std::optional<MediaType> SourceReader::native_type(std::uint32_t index) const {
    if (index >= state_->streams.size()) return std::nullopt;
    const StreamState& s = state_->streams[index];
    const AVStream* stream = s.stream;
    const AVCodecParameters* p = stream->codecpar;
    MediaType type;
    type.major = s.major;
    type.codec = p->codec_id;
    type.codec_tag = p->codec_tag;
    if (p->bit_rate > 0) type.avg_bitrate = static_cast<std::uint32_t>(std::min<std::int64_t>(p->bit_rate, UINT32_MAX));
    if (s.major == MajorType::Video || s.major == MajorType::Other) {
        if (p->width > 0 && p->height > 0) {
            type.frame_size = {static_cast<std::uint32_t>(p->width), static_cast<std::uint32_t>(p->height)};
        }
        AVRational aspect = p->sample_aspect_ratio.num > 0 ? p->sample_aspect_ratio : stream->sample_aspect_ratio;
        if (aspect.num > 0 && aspect.den > 0) {
            type.pixel_aspect = {static_cast<std::uint32_t>(aspect.num), static_cast<std::uint32_t>(aspect.den)};
        }
        const AVRational rate = stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0
                                    ? stream->avg_frame_rate
                                    : stream->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
            type.frame_rate = {static_cast<std::uint32_t>(rate.num), static_cast<std::uint32_t>(rate.den)};
        }
        type.display_rotation = clockwise_rotation(stream);
        if (p->color_trc != AVCOL_TRC_UNSPECIFIED) type.transfer = p->color_trc;
        if (p->color_primaries != AVCOL_PRI_UNSPECIFIED) type.primaries = p->color_primaries;
        if (p->color_space != AVCOL_SPC_UNSPECIFIED) type.matrix = p->color_space;
        if (p->color_range != AVCOL_RANGE_UNSPECIFIED) type.range = p->color_range;
        if (const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format))) {
            type.bit_depth = pixels->comp[0].depth;
            type.pixel_format = static_cast<AVPixelFormat>(p->format);
        }
    } else if (s.major == MajorType::Audio) {
        if (p->ch_layout.nb_channels > 0) type.channels = static_cast<std::uint32_t>(p->ch_layout.nb_channels);
        if (p->sample_rate > 0) type.sample_rate = static_cast<std::uint32_t>(p->sample_rate);
    }
    return type;
}

std::optional<StreamMarks> SourceReader::marks(std::uint32_t index) const {
    if (index >= state_->streams.size()) return std::nullopt;
    const int disposition = state_->streams[index].stream->disposition;
    StreamMarks marks;
    marks.is_default = (disposition & AV_DISPOSITION_DEFAULT) != 0;
    marks.commentary = (disposition & AV_DISPOSITION_COMMENT) != 0;
    marks.description = (disposition & AV_DISPOSITION_VISUAL_IMPAIRED) != 0;
    marks.hearing_impaired = (disposition & AV_DISPOSITION_HEARING_IMPAIRED) != 0;
    return marks;
}

std::optional<std::uint32_t> SourceReader::track_id(std::uint32_t index) const {
    if (index >= state_->streams.size()) return std::nullopt;
    const int id = state_->streams[index].stream->id;
    // Cover art and streams of containers without numbers keep FFmpeg's 0 (or -1).
    if (id <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

double SourceReader::duration() const {
    const AVFormatContext* format = state_->format.get();
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    return 0;
}

void set_video_chain_edit(std::function<std::string(const std::string&)> edit) { chain_edit() = std::move(edit); }

std::optional<Ticks> SourceReader::stream_end(std::uint32_t index) const {
    if (index >= state_->streams.size()) return std::nullopt;
    const StreamState& s = state_->streams[index];
    const AVStream* stream = s.stream;
    if (s.stated_duration) {
        const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        return state_->frame_ticks(start + *s.stated_duration, stream->time_base);
    }
    if (const std::optional<double> end = tagged_end_seconds(stream)) {
        return to_ticks(*end) - state_->start_ticks;
    }
    return std::nullopt;
}

std::string SourceReader::container_name() const {
    const AVInputFormat* input = state_->format->iformat;
    return input != nullptr && input->name != nullptr ? input->name : "";
}

void SourceReader::set_stream_selection(std::uint32_t index, bool selected) {
    for (std::uint32_t i = 0; i < state_->streams.size(); ++i) {
        if (index != kAnyStream && index != i) continue;
        StreamState& s = state_->streams[i];
        if (selected && s.major != MajorType::Video && s.major != MajorType::Audio) continue;
        s.selected = selected;
    }
}

Outcome SourceReader::set_current_type(std::uint32_t index, const MediaType& wanted) {
    if (index >= state_->streams.size()) return invalid_request("no such stream");
    StreamState& s = state_->streams[index];
    const bool video_ok = s.major == MajorType::Video &&
                          (wanted.raw == RawFormat::NV12 || wanted.raw == RawFormat::P010 || wanted.raw == RawFormat::RGB32);
    const bool sound_ok = s.major == MajorType::Audio && wanted.raw == RawFormat::PCM16;
    if (!video_ok && !sound_ok) return invalid_request("the stream can't be delivered in that format");
    if (Outcome opened = state_->open_decoder(s); !opened) return opened;
    s.wanted = wanted;
    s.graph.reset();
    s.resampler.reset();
    return {};
}

Result<MediaType, Error> SourceReader::current_type(std::uint32_t index) const {
    if (index >= state_->streams.size()) return invalid_request("no such stream");
    const StreamState& s = state_->streams[index];
    if (!s.wanted) return invalid_request("no output format was set");
    MediaType type = *s.wanted;
    const MediaType native = *native_type(index);
    if (s.major == MajorType::Video) {
        type.frame_size = state_->delivered_size(s);
        type.pixel_aspect = {1, 1};
        type.frame_rate = native.frame_rate;
        const std::uint32_t bytes_per_sample = type.raw == RawFormat::RGB32 ? 4 : type.raw == RawFormat::P010 ? 2 : 1;
        type.default_stride = static_cast<std::int32_t>(type.frame_size->first * bytes_per_sample);
        if (type.raw == RawFormat::P010 && !s.wanted->transfer) {
            // Pictures keep their own colour.
            type.transfer = native.transfer;
            type.primaries = native.primaries;
            type.matrix = native.matrix;
            type.range = native.range;
        }
    } else {
        const auto [rate, channels] = state_->delivered_sound(s);
        type.sample_rate = rate;
        type.channels = channels;
        type.avg_bytes_per_second = rate * channels * 2;
    }
    return type;
}

Result<ReadResult, Error> SourceReader::read_sample(std::uint32_t index) {
    State& st = *state_;
    if (index != kAnyStream) {
        if (index >= st.streams.size()) return invalid_request("no such stream");
        if (!st.streams[index].selected) return invalid_request("the stream is not selected");
    }
    while (true) {
        if (index == kAnyStream) {
            if (!st.ready.empty()) {
                ReadResult result = st.deliver(st.ready.front());
                st.ready.pop_front();
                return result;
            }
            if (st.every_selected_end_delivered()) {
                ReadResult end;
                end.end_of_stream = true;
                return end;
            }
        } else {
            for (auto it = st.ready.begin(); it != st.ready.end(); ++it) {
                if (it->stream != index) continue;
                ReadResult result = st.deliver(*it);
                st.ready.erase(it);
                return result;
            }
            if (st.streams[index].end_delivered) {
                ReadResult end;
                end.stream_index = index;
                end.end_of_stream = true;
                end.timestamp = st.streams[index].next_time;
                return end;
            }
        }
        if (!st.pump()) {
            // Nothing more to read, yet a selected stream has not ended: it
            // was chosen after the file ended. End it now.
            for (std::uint32_t i = 0; i < st.streams.size(); ++i) {
                if (st.streams[i].selected && !st.streams[i].end_queued) st.end_stream(i, st.streams[i]);
            }
            if (st.ready.empty() && !st.every_selected_end_delivered()) {
                for (StreamState& s : st.streams) s.end_delivered = s.end_delivered || s.selected;
            }
        }
    }
}

std::optional<Ticks> SourceReader::end_from_packets() {
    const std::optional<std::int64_t> end = state_->end_of_packets();
    if (Outcome back = seek(0); !back) return std::nullopt;
    return end;
}

Outcome SourceReader::seek(Ticks position) {
    State& st = *state_;
    const std::int64_t target = av_rescale_q(std::max<std::int64_t>(position, 0), kTicks, AV_TIME_BASE_Q) +
                                av_rescale_q(st.start_ticks, kTicks, AV_TIME_BASE_Q);
    if (Outcome sought = st.seek_clean(target); !sought) return sought;
    for (StreamState& s : st.streams) {
        if (s.decoder) avcodec_flush_buffers(s.decoder.get());
        s.graph.reset();
        s.resampler.reset();
        s.end_queued = false;
        s.end_delivered = false;
        // Pictures without times are timed from the start, where the reader went back to.
        s.next_time = st.untimed() ? 0 : position;
    }
    st.ready.clear();
    st.demux_ended = false;
    return {};
}

}  // namespace tamsel::av
