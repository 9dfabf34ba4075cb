// Reader, decoding and converting: decoders opened with libavcodec,
// pictures brought to the asked size and format by a filter graph, sound to
// 16-bit PCM by libswresample, and the queue of samples read_sample hands
// out. Opening the file, reading its packets and seeking are in reader.cpp.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "media/av/av.h"
#include "media/av/ffmpeg_handles.h"
#include "media/av/reader_state.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

namespace tamsel::av {
namespace {

std::function<std::string(const std::string&)>& chain_edit() {
    static std::function<std::string(const std::string&)> edit;
    return edit;
}

Error invalid_request(const char* what) { return Error{AVERROR(EINVAL), what}; }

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

// The stream's picture rate as the file gives it; 0/1 when it gives none.
AVRational stream_rate(const AVStream* stream) {
    const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    return rate.num > 0 && rate.den > 0 ? rate : AVRational{0, 1};
}

// Whether pictures of this format carry an alpha channel (a palette's too).
bool has_alpha(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

// A VP8 or VP9 stream whose alpha travels beside the picture, as WebM
// marks it.
bool carries_alpha_beside(const AVStream* stream) {
    const AVCodecID codec = stream->codecpar->codec_id;
    if (codec != AV_CODEC_ID_VP8 && codec != AV_CODEC_ID_VP9) return false;
    const AVDictionaryEntry* mode = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
    return mode != nullptr && mode->value != nullptr && std::string_view(mode->value) == "1";
}

// Whether a decoded picture has a pixel that isn't wholly opaque.
bool see_through(const AVFrame* frame) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_ALPHA) == 0) return false;
    if ((desc->flags & AV_PIX_FMT_FLAG_PAL) != 0) {
        const auto* palette = reinterpret_cast<const std::uint32_t*>(frame->data[1]);
        for (int y = 0; y < frame->height; ++y) {
            const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
            for (int x = 0; x < frame->width; ++x) {
                if ((palette[row[x]] >> 24) != 0xFF) return true;
            }
        }
        return false;
    }
    const int alpha = desc->nb_components - 1;
    const std::uint32_t opaque = (1u << desc->comp[alpha].depth) - 1;
    std::vector<std::uint32_t> line(static_cast<std::size_t>(std::max(frame->width, 0)));
    const std::uint8_t* data[4] = {frame->data[0], frame->data[1], frame->data[2], frame->data[3]};
    for (int y = 0; y < frame->height; ++y) {
        av_read_image_line2(line.data(), data, frame->linesize, desc, 0, y, alpha, frame->width, 0, 4);
        if (std::any_of(line.begin(), line.end(), [opaque](std::uint32_t a) { return a != opaque; })) return true;
    }
    return false;
}

}  // namespace

// [SECTION] Decoders

Outcome Reader::State::open_decoder(ReaderStream& s) {
    if (s.decoder) return {};
    const AVCodec* codec = nullptr;
    // FFmpeg's own VP8 and VP9 decoders leave out the alpha that WebM
    // carries beside the picture; libvpx's decode it.
    if (carries_alpha_beside(s.stream)) {
        codec = avcodec_find_decoder_by_name(s.stream->codecpar->codec_id == AV_CODEC_ID_VP9 ? "libvpx-vp9" : "libvpx");
    }
    if (codec == nullptr) codec = avcodec_find_decoder(s.stream->codecpar->codec_id);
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

Outcome Reader::State::build_graph(ReaderStream& s, const AVFrame* frame, bool deinterlace) {
    s.graph.reset();
    GraphPtr graph(avfilter_graph_alloc());
    if (!graph) return ffmpeg_error(AVERROR(ENOMEM));
    graph->nb_threads = limits.threads;

    const MediaType& wanted = *s.wanted;
    const AVRational aspect = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
    std::string source_args =
        fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", frame->width,
                    frame->height, frame->format, s.stream->time_base.num, s.stream->time_base.den, aspect.num,
                    aspect.den);
    // Dropping one picture in five gives the rest the film's rate, which
    // the graph works out from the stream's.
    const AVRational rate = stream_rate(s.stream);
    if (wanted.inverse_telecine && rate.num > 0) source_args += fmt::format(":frame_rate={}/{}", rate.num, rate.den);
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
    request.to_standard_range = wanted.transfer == ColorTransfer::Bt709;
    request.deinterlace = deinterlace;
    request.inverse_telecine = wanted.inverse_telecine;
    request.flatten = has_alpha(static_cast<AVPixelFormat>(frame->format));
    request.white_backdrop = wanted.white_backdrop;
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
    s.telecine_first_in.reset();
    s.telecine_shift.reset();
    s.source = source;
    s.sink = sink;
    s.graph_input = GraphInput{frame->width, frame->height, frame->format, aspect, frame->colorspace,
                               frame->color_range, deinterlace, wanted.inverse_telecine};
    return {};
}

std::pair<std::uint32_t, std::uint32_t> Reader::State::delivered_size(const ReaderStream& s) const {
    if (s.wanted && s.wanted->frame_size) return *s.wanted->frame_size;
    const AVCodecParameters* p = s.stream->codecpar;
    return {static_cast<std::uint32_t>(std::max(p->width, 1)), static_cast<std::uint32_t>(std::max(p->height, 1))};
}

Ticks Reader::State::frame_duration_ticks(const ReaderStream& s, const AVFrame* frame) const {
    if (frame->pkt_duration > 0) return to_ticks(frame->pkt_duration, s.stream->time_base);
    const AVRational rate = s.stream->avg_frame_rate.num > 0 ? s.stream->avg_frame_rate : s.stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) return Ticks{av_rescale(kTicksPerSecond, rate.den, rate.num)};
    return Ticks{kTicksPerSecond / 30};
}

// A graph that failed gives nothing more: its stream reports the failure,
// and the next picture builds a new graph.
void Reader::State::graph_failed(std::uint32_t index, ReaderStream& s) {
    s.graph.reset();
    s.source = nullptr;
    s.sink = nullptr;
    ready.push_back(ReadyItem{index, false, true, s.next_time, std::nullopt});
}

// Takes pictures out of the graph into the queue.
void Reader::State::drain_graph(std::uint32_t index, ReaderStream& s) {
    const AVRational time_base = av_buffersink_get_time_base(s.sink);
    FramePtr out(av_frame_alloc());
    if (!out) return graph_failed(index, s);
    while (true) {
        const int r = av_buffersink_get_frame(s.sink, out.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) return graph_failed(index, s);
        Ticks time = out->pts == AV_NOPTS_VALUE ? s.next_time : frame_ticks(out->pts, time_base);
        if (s.graph_input.inverse_telecine && out->pts != AV_NOPTS_VALUE && s.telecine_first_in) {
            // The film's first picture starts where the first picture taken in did.
            if (!s.telecine_shift) s.telecine_shift = *s.telecine_first_in - time;
            time = time + *s.telecine_shift;
        }
        Ticks duration =
            out->pkt_duration > 0 ? to_ticks(out->pkt_duration, time_base) : frame_duration_ticks(s, out.get());
        // A film picture lasts one picture of the film's rate, not of the
        // pictures it was rebuilt from.
        const AVRational film_rate = av_buffersink_get_frame_rate(s.sink);
        if (s.graph_input.inverse_telecine && film_rate.num > 0 && film_rate.den > 0) {
            duration = Ticks{av_rescale(kTicksPerSecond, film_rate.den, film_rate.num)};
        }
        s.next_time = time + duration;
        Sample sample = sample_from_frame(out.get(), time, duration);
        // A graph without the deinterlacer gets only the pictures chosen.
        sample.set_chosen(s.choose && !s.graph_input.deinterlace && !s.graph_input.inverse_telecine);
        ready.push_back(ReadyItem{index, false, false, time, std::move(sample)});
        av_frame_unref(out.get());
    }
}

void Reader::State::take_picture(std::uint32_t index, ReaderStream& s, AVFrame* frame) {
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
    // Inverse telecine takes every picture, whatever it is flagged, into
    // one graph: a graph built afresh would lose the run of five.
    const bool telecine = s.wanted && s.wanted->inverse_telecine;
    const bool deinterlace = telecine || s.graph_input.deinterlace || frame->interlaced_frame != 0;
    // A picture left out is left before the graph, with the time and
    // duration the graph would have given it (scaling and converting keep
    // both), so that the next picture without a time follows it as before.
    if (s.choose && !deinterlace) {
        const Ticks time =
            frame->pts == AV_NOPTS_VALUE ? s.next_time : frame_ticks(frame->pts, s.stream->time_base);
        const Ticks duration =
            frame->pkt_duration > 0 ? to_ticks(frame->pkt_duration, s.stream->time_base) : frame_duration_ticks(s, frame);
        if (!s.choose(time, duration)) {
            s.next_time = time + duration;
            return;
        }
    }
    const AVRational aspect = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
    const GraphInput input{frame->width, frame->height, frame->format, aspect, frame->colorspace,
                           frame->color_range, deinterlace, telecine};
    if (!s.graph || !(input == s.graph_input)) {
        if (s.graph) {
            // The old graph gives up what it still holds before it goes.
            if (av_buffersrc_add_frame(s.source, nullptr) < 0) return graph_failed(index, s);
            drain_graph(index, s);
            if (!s.graph) return;
        }
        if (!build_graph(s, frame, deinterlace)) {
            ready.push_back(ReadyItem{index, false, true, s.next_time, std::nullopt});
            return;
        }
    }
    if (telecine && !s.telecine_first_in && frame->pts != AV_NOPTS_VALUE) {
        s.telecine_first_in = frame_ticks(frame->pts, s.stream->time_base);
    }
    if (av_buffersrc_add_frame_flags(s.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return graph_failed(index, s);
    drain_graph(index, s);
}

// [SECTION] Sound

Outcome Reader::State::prepare_resampler(ReaderStream& s, const AVFrame* frame) {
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

std::pair<std::uint32_t, std::uint32_t> Reader::State::delivered_sound(const ReaderStream& s) const {
    const AVCodecParameters* p = s.stream->codecpar;
    std::uint32_t rate = static_cast<std::uint32_t>(std::max(p->sample_rate, 1));
    std::uint32_t channels = static_cast<std::uint32_t>(std::max(p->ch_layout.nb_channels, 1));
    if (s.wanted && s.wanted->sample_rate && *s.wanted->sample_rate > 0) rate = *s.wanted->sample_rate;
    if (s.wanted && s.wanted->channels && *s.wanted->channels > 0) channels = *s.wanted->channels;
    return {rate, channels};
}

// Converts one block (or, with no frame, what the resampler still holds).
void Reader::State::take_sound(std::uint32_t index, ReaderStream& s, const AVFrame* frame) {
    if (frame != nullptr && !prepare_resampler(s, frame)) {
        ready.push_back(ReadyItem{index, false, true, s.next_time, std::nullopt});
        return;
    }
    if (!s.resampler) return;
    const auto [rate, channels] = delivered_sound(s);
    Ticks time = s.next_time;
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
            time = frame_ticks(stamp, s.stream->time_base) - Ticks{swr_get_delay(s.resampler.get(), kTicksPerSecond)};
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
    const Ticks duration{av_rescale(got, kTicksPerSecond, rate)};
    s.next_time = time + duration;
    ready.push_back(ReadyItem{index, false, false, time, Sample::from_bytes(std::move(bytes), time, duration)});
}

// [SECTION] From packets to samples

void Reader::State::take_frames(std::uint32_t index, ReaderStream& s) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return;
    while (avcodec_receive_frame(s.decoder.get(), frame.get()) >= 0) {
        if (s.kind == StreamKind::Video && (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            // A picture the decoder could not make whole (its references
            // were never read) is never shown.
            av_frame_unref(frame.get());
            continue;
        }
        if (s.kind == StreamKind::Video) {
            // The first few pictures tell whether the video is see-through.
            if (!s.transparent && s.pictures_looked_at < 8) {
                ++s.pictures_looked_at;
                s.transparent = see_through(frame.get());
            }
            take_picture(index, s, frame.get());
        } else {
            take_sound(index, s, frame.get());
        }
        av_frame_unref(frame.get());
    }
}

void Reader::State::end_stream(std::uint32_t index, ReaderStream& s) {
    if (s.end_queued) return;
    if (s.decoder) {
        avcodec_send_packet(s.decoder.get(), nullptr);
        take_frames(index, s);
        if (s.kind == StreamKind::Video && s.graph) {
            if (av_buffersrc_add_frame(s.source, nullptr) < 0) {
                graph_failed(index, s);
            } else {
                drain_graph(index, s);
            }
        } else if (s.kind == StreamKind::Audio) {
            take_sound(index, s, nullptr);
        }
    }
    s.end_queued = true;
    ready.push_back(ReadyItem{index, true, false, s.next_time, std::nullopt});
}

// Reads one packet and decodes it; at the end of the file, drains every
// selected stream and queues its end. False when nothing more can come.
bool Reader::State::pump() {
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
    ReaderStream& s = streams[index];
    if (!s.selected || s.end_queued) return true;
    if (!s.decoder && !open_decoder(s)) {
        ready.push_back(ReadyItem{index, false, true, s.next_time, std::nullopt});
        return true;
    }
    r = avcodec_send_packet(s.decoder.get(), packet.get());
    // A damaged packet is skipped; what follows it may decode again.
    if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) {
        ready.push_back(ReadyItem{index, false, true, s.next_time, std::nullopt});
        return true;
    }
    take_frames(index, s);
    return true;
}

bool Reader::State::every_selected_end_delivered() const {
    for (const ReaderStream& s : streams) {
        if (s.selected && !s.end_delivered) return false;
    }
    return true;
}

ReadResult Reader::State::deliver(ReadyItem& item) {
    ReaderStream& s = streams[item.stream];
    if (item.end_of_stream) s.end_delivered = true;
    ReadResult result;
    result.stream_index = item.stream;
    result.end_of_stream = item.end_of_stream;
    result.error = item.error;
    result.timestamp = item.time;
    result.sample = std::move(item.sample);
    return result;
}

// [SECTION] Reader

void set_video_chain_edit(std::function<std::string(const std::string&)> edit) { chain_edit() = std::move(edit); }

void Reader::set_picture_choice(std::uint32_t index,
                                      std::function<bool(Ticks time, Ticks duration)> choose) {
    if (index < state_->streams.size()) state_->streams[index].choose = std::move(choose);
}

Outcome Reader::set_current_type(std::uint32_t index, const MediaType& wanted) {
    if (index >= state_->streams.size()) return invalid_request("no such stream");
    ReaderStream& s = state_->streams[index];
    const bool video_ok = s.kind == StreamKind::Video &&
                          (wanted.raw == RawFormat::NV12 || wanted.raw == RawFormat::P010 || wanted.raw == RawFormat::RGB32);
    const bool sound_ok = s.kind == StreamKind::Audio && wanted.raw == RawFormat::PCM16;
    if (!video_ok && !sound_ok) return invalid_request("the stream can’t be delivered in that format");
    if (Outcome opened = state_->open_decoder(s); !opened) return opened;
    s.wanted = wanted;
    s.graph.reset();
    s.resampler.reset();
    return {};
}

Result<MediaType, Error> Reader::current_type(std::uint32_t index) const {
    if (index >= state_->streams.size()) return invalid_request("no such stream");
    const ReaderStream& s = state_->streams[index];
    if (!s.wanted) return invalid_request("no output format was set");
    MediaType type = *s.wanted;
    const MediaType native = *native_type(index);
    if (s.kind == StreamKind::Video) {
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

namespace {

// A graph of FFmpeg's field detector alone, for pictures like `frame`.
struct FieldDetector {
    GraphPtr graph;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
};

Result<FieldDetector, Error> field_detector(const AVStream* stream, const AVFrame* frame, int threads) {
    FieldDetector d;
    d.graph.reset(avfilter_graph_alloc());
    if (!d.graph) return ffmpeg_error(AVERROR(ENOMEM));
    d.graph->nb_threads = threads;
    const std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect=1/1",
                                         frame->width, frame->height, frame->format, stream->time_base.num,
                                         stream->time_base.den);
    AVFilterContext* idet = nullptr;
    int r = avfilter_graph_create_filter(&d.source, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                         d.graph.get());
    if (r >= 0) r = avfilter_graph_create_filter(&idet, avfilter_get_by_name("idet"), "idet", nullptr, nullptr, d.graph.get());
    if (r >= 0) {
        r = avfilter_graph_create_filter(&d.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                         d.graph.get());
    }
    if (r >= 0) r = avfilter_link(d.source, 0, idet, 0);
    if (r >= 0) r = avfilter_link(idet, 0, d.sink, 0);
    if (r >= 0) r = avfilter_graph_config(d.graph.get(), nullptr);
    if (r < 0) return ffmpeg_error(r);
    return d;
}

// Takes what the detector gives out, noting the place of each picture with
// a repeated field.
void take_detected(FieldDetector& d, FieldRepeats& counts, std::vector<int>& repeat_places) {
    FramePtr out(av_frame_alloc());
    if (!out) return;
    while (av_buffersink_get_frame(d.sink, out.get()) >= 0) {
        const AVDictionaryEntry* repeated = av_dict_get(out->metadata, "lavfi.idet.repeated.current_frame", nullptr, 0);
        const std::string_view which = repeated != nullptr && repeated->value != nullptr ? repeated->value : "";
        if (which == "top") ++counts.top;
        if (which == "bottom") ++counts.bottom;
        if (which == "top" || which == "bottom") repeat_places.push_back(counts.looked_at % 5);
        ++counts.looked_at;
        av_frame_unref(out.get());
    }
}

}  // namespace

Result<FieldRepeats, Error> Reader::count_field_repeats(std::uint32_t index, int pictures) {
    State& st = *state_;
    if (index >= st.streams.size() || st.streams[index].kind != StreamKind::Video) {
        return invalid_request("no such video stream");
    }
    ReaderStream& s = st.streams[index];
    if (Outcome opened = st.open_decoder(s); !opened) return opened.failure();
    const bool stated = stated_top_field_first(s.stream).has_value();
    FieldRepeats counts;
    std::vector<int> repeat_places;
    std::optional<FieldDetector> detector;
    int fed = 0;
    bool ended = false;
    FramePtr frame(av_frame_alloc());
    if (!frame) return ffmpeg_error(AVERROR(ENOMEM));
    while (!ended && fed < pictures) {
        PacketPtr packet;
        if (!st.held.empty()) {
            packet = std::move(st.held.front());
            st.held.pop_front();
        } else {
            packet.reset(av_packet_alloc());
            if (!packet) return ffmpeg_error(AVERROR(ENOMEM));
            const int r = st.read_packet(packet.get());
            if (r == AVERROR(EAGAIN)) continue;
            if (r == AVERROR_EXIT) return ffmpeg_error(r);
            if (r < 0) packet.reset();  // the end: what the decoder holds comes out
        }
        if (packet && packet->stream_index != static_cast<int>(index)) continue;
        ended = !packet;
        const int sent = avcodec_send_packet(s.decoder.get(), packet.get());
        if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) break;
        while (fed < pictures && avcodec_receive_frame(s.decoder.get(), frame.get()) >= 0) {
            if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                av_frame_unref(frame.get());
                continue;
            }
            if (!detector) {
                // A progressive stream is not looked at further.
                if (!stated && !frame->interlaced_frame) {
                    av_frame_unref(frame.get());
                    ended = true;
                    break;
                }
                Result<FieldDetector, Error> made = field_detector(s.stream, frame.get(), st.limits.threads);
                if (!made) return made.failure();
                detector = std::move(*made);
            }
            frame->pts = frame->best_effort_timestamp;
            if (av_buffersrc_add_frame(detector->source, frame.get()) < 0) break;
            ++fed;
            take_detected(*detector, counts, repeat_places);
        }
    }
    if (detector && av_buffersrc_add_frame(detector->source, nullptr) >= 0) {
        take_detected(*detector, counts, repeat_places);
    }
    avcodec_flush_buffers(s.decoder.get());
    int at_place[5] = {};
    for (const int place : repeat_places) ++at_place[place];
    std::sort(std::begin(at_place), std::end(at_place), std::greater<>());
    counts.in_cadence = at_place[0] + at_place[1];
    return counts;
}

bool Reader::transparent(std::uint32_t index) const {
    return index < state_->streams.size() && state_->streams[index].transparent;
}

Result<ReadResult, Error> Reader::read_sample(std::uint32_t index) {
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
                for (ReaderStream& s : st.streams) s.end_delivered = s.end_delivered || s.selected;
            }
        }
    }
}

}  // namespace tamsel::av
