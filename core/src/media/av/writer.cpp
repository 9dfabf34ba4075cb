// Writer: the streams and their encoders (opened in encoders.cpp), and
// MP4 muxing with libavformat. begin_writing writes the file's header and
// starts the writer's own thread (writer_feeder.cpp), which takes each
// queued sample; without that thread (the system gave none) write_sample
// writes it on the caller's thread. A picture or block of sound goes to its
// encoder and whatever packets come back are written, each picture's packet
// held back until the next so that the last one reaches the stream's end.
// finalize lets the queue drain, joins the thread, then flushes the encoders
// and finishes the file on the caller's thread.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/av/av.h"
#include "media/av/encoder_setup.h"
#include "media/av/ffmpeg_handles.h"
#include "media/av/writer_state.h"

namespace tamsel::av {
namespace {

AVPixelFormat pixel_format_of(RawFormat raw) { return raw == RawFormat::P010 ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12; }

// A packed picture given as bytes, seen as a frame (not copied).
FramePtr frame_over_bytes(const MediaType& type, std::span<const std::uint8_t> bytes) {
    FramePtr frame(av_frame_alloc());
    if (!frame || !type.frame_size) return nullptr;
    const auto [width, height] = *type.frame_size;
    const AVPixelFormat format = pixel_format_of(type.raw);
    const int sample_bytes = format == AV_PIX_FMT_P010LE ? 2 : 1;
    const int stride = type.default_stride.value_or(static_cast<std::int32_t>(width) * sample_bytes);
    const size_t luma = static_cast<size_t>(stride) * height;
    const size_t needed = luma + static_cast<size_t>(stride) * ((height + 1) / 2);
    if (stride <= 0 || bytes.size() < needed) return nullptr;
    frame->format = format;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    frame->data[0] = const_cast<std::uint8_t*>(bytes.data());
    frame->data[1] = const_cast<std::uint8_t*>(bytes.data()) + luma;
    frame->linesize[0] = stride;
    frame->linesize[1] = stride;
    return frame;
}

}  // namespace

// [SECTION] Encoding and muxing

Outcome Writer::State::write_packets(WriterStream& s) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return ffmpeg_error(AVERROR(ENOMEM));
    while (true) {
        int r = avcodec_receive_packet(s.encoder.get(), packet.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
        if (r < 0) return ffmpeg_error(r);
        ++s.statistics.delivered;
        s.statistics.last_delivered_time = to_ticks(packet->pts, s.encoder->time_base);
        if (!output) {
            av_packet_unref(packet.get());
            continue;
        }
        av_packet_rescale_ts(packet.get(), s.encoder->time_base, s.stream->time_base);
        packet->stream_index = s.stream->index;
        if (s.video) {
            if (Outcome held = hold_picture(s, packet.get()); !held) return held;
            continue;
        }
        if (r = av_interleaved_write_frame(output.get(), packet.get()); r < 0) return ffmpeg_error(r);
    }
}

// Each picture packet waits for the next, so that the last one can be
// made to reach the stream's end.
Outcome Writer::State::hold_picture(WriterStream& s, AVPacket* packet) {
    if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE) {
        if (packet->duration <= 0) packet->duration = frame_length(s);
        if (s.first_shift < 0) s.first_shift = std::max<std::int64_t>(packet->pts - packet->dts, 0);
        s.latest_end = std::max(s.latest_end, packet->pts + packet->duration);
    }
    if (s.held) {
        if (int r = av_interleaved_write_frame(output.get(), s.held.get()); r < 0) return ffmpeg_error(r);
    } else {
        s.held.reset(av_packet_alloc());
        if (!s.held) return ffmpeg_error(AVERROR(ENOMEM));
    }
    av_packet_move_ref(s.held.get(), packet);
    return {};
}

std::int64_t Writer::State::frame_length(const WriterStream& s) const {
    const AVRational rate = s.encoder->framerate;
    if (rate.num <= 0 || rate.den <= 0) return 1;
    return std::max<std::int64_t>(av_rescale_q(1, av_inv_q(rate), s.stream->time_base), 1);
}

// The stream ends where the caller said, or where the picture shown last
// ends at one frame's length, whichever is later. The file's index counts
// a sample's length in decoding order and the pictures are shown in
// another: the packet decoded last is given a length that makes the
// track end there, and its decoding time is moved up to no more than the
// first packet's lead before its showing time, so that its own showing
// does not run past the end. When the end lies past every picture's own
// end (a held last picture) and the packet decoded last has less lead
// than the first (two-pass x264 can end so), its showing must reach the
// end itself: the track's end in showing order is what counts, and its
// length in decoding order runs past it by the difference in lead.
// Otherwise the picture shown last already ends the track there.
Outcome Writer::State::write_last_picture(WriterStream& s) {
    if (!s.held) return {};
    AVPacket* last = s.held.get();
    if (last->pts != AV_NOPTS_VALUE && last->dts != AV_NOPTS_VALUE && s.first_shift >= 0) {
        std::int64_t end = s.latest_end;
        if (s.end) end = std::max(end, in_time_base(*s.end, s.stream->time_base));
        const std::int64_t dts = std::max(last->dts, last->pts - s.first_shift);
        std::int64_t duration = end - s.first_shift - dts;
        if (end > s.latest_end) duration = std::max(duration, end - last->pts);
        if (duration > 0) {
            last->dts = dts;
            last->duration = duration;
        }
    }
    const int r = av_interleaved_write_frame(output.get(), last);
    s.held.reset();
    if (r < 0) return ffmpeg_error(r);
    return {};
}

Outcome Writer::State::encode(WriterStream& s, AVFrame* frame) {
    if (int r = avcodec_send_frame(s.encoder.get(), frame); r < 0) return ffmpeg_error(r);
    return write_packets(s);
}

Outcome Writer::State::write_picture(WriterStream& s, const Sample& sample) {
    FramePtr wrapped;
    const AVFrame* source = frame_of(sample);
    if (source == nullptr) {
        wrapped = frame_over_bytes(s.input, sample.bytes());
        if (!wrapped) return Error{AVERROR(EINVAL), "the picture’s bytes don’t match its format"};
        source = wrapped.get();
    }
    Result<FramePtr, Error> picture =
        encoder_picture(s.encoder.get(), s.software_format, s.hardware_frames.get(), s.converter, source);
    if (!picture) return picture.failure();
    // Times are forced strictly increasing: an encoder refuses a repeat.
    std::int64_t pts = in_time_base(sample.time(), s.encoder->time_base);
    if (pts <= s.last_pts) pts = s.last_pts + 1;
    s.last_pts = pts;
    (*picture)->pts = pts;
    (*picture)->pict_type = AV_PICTURE_TYPE_NONE;
    ++s.statistics.received;
    Outcome encoded = encode(s, picture->get());
    if (encoded) ++s.statistics.encoded;
    return encoded;
}

// Encodes whole AAC frames from the queue; at the end, also the rest.
Outcome Writer::State::encode_queued_sound(WriterStream& s, bool finishing) {
    const int frame_size = s.encoder->frame_size > 0 ? s.encoder->frame_size : 1024;
    while (av_audio_fifo_size(s.fifo.get()) >= frame_size ||
           (finishing && av_audio_fifo_size(s.fifo.get()) > 0)) {
        const int count = std::min(frame_size, av_audio_fifo_size(s.fifo.get()));
        FramePtr frame(av_frame_alloc());
        if (!frame) return ffmpeg_error(AVERROR(ENOMEM));
        frame->format = s.encoder->sample_fmt;
        frame->sample_rate = s.encoder->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &s.encoder->ch_layout);
        // The last frame is padded with silence when the encoder wants whole frames.
        const bool small_last = (s.encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
        frame->nb_samples = small_last ? count : frame_size;
        if (int r = av_frame_get_buffer(frame.get(), 0); r < 0) return ffmpeg_error(r);
        av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, frame->ch_layout.nb_channels,
                               static_cast<AVSampleFormat>(frame->format));
        if (av_audio_fifo_read(s.fifo.get(), reinterpret_cast<void**>(frame->extended_data), count) < count) {
            return Error{AVERROR(EIO), "the sound queue ran short"};
        }
        frame->pts = s.next_pts;
        s.next_pts += count;
        if (Outcome encoded = encode(s, frame.get()); !encoded) return encoded;
    }
    return {};
}

Outcome Writer::State::write_sound(WriterStream& s, const Sample& sample) {
    const std::span<const std::uint8_t> bytes = sample.bytes();
    const int count = static_cast<int>(bytes.size() / (2 * s.channels));
    if (!s.sound_started) {
        s.next_pts = in_time_base(sample.time(), AVRational{1, s.encoder->sample_rate});
        s.sound_started = true;
    }
    ++s.statistics.received;
    if (count > 0) {
        std::vector<std::vector<float>> planes(s.channels, std::vector<float>(static_cast<size_t>(count)));
        std::vector<std::uint8_t*> plane_pointers;
        for (auto& plane : planes) plane_pointers.push_back(reinterpret_cast<std::uint8_t*>(plane.data()));
        const std::uint8_t* in = bytes.data();
        const int converted = swr_convert(s.resampler.get(), plane_pointers.data(), count, &in, count);
        if (converted < 0) return ffmpeg_error(converted);
        if (av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(plane_pointers.data()), converted) <
            converted) {
            return ffmpeg_error(AVERROR(ENOMEM));
        }
    }
    Outcome encoded = encode_queued_sound(s, false);
    if (encoded) ++s.statistics.encoded;
    return encoded;
}

// [SECTION] The writer

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer, Error> Writer::create(const std::filesystem::path& path, const GpuDevice* device) {
    AVFormatContext* raw = nullptr;
    if (int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()); r < 0) return ffmpeg_error(r);
    OutputPtr output(raw);
    // No writer tag, no creation time: the file says only what the copy is.
    output->flags |= AVFMT_FLAG_BITEXACT;
    if (int r = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE); r < 0) return ffmpeg_error(r);
    auto state = std::make_unique<State>();
    state->output = std::move(output);
    if (device != nullptr) {
        state->device = device;
        state->device_context.reset(av_buffer_ref(device->context().ref));
    }
    return Writer(std::move(state));
}

Result<Writer, Error> Writer::create_discarding() { return Writer(std::make_unique<State>()); }

Result<std::uint32_t, Error> Writer::add_video_stream(const VideoStreamSettings& settings) {
    State& st = *state_;
    if (st.writing) return Error{AVERROR(EINVAL), "streams can’t be added once writing began"};
    if (settings.input.raw != RawFormat::NV12 && settings.input.raw != RawFormat::P010) {
        return Error{AVERROR(EINVAL), "the encoder takes NV12 or P010 pictures"};
    }
    Result<VideoEncoder, Error> opened = open_video_encoder(settings, st.device, true);
    if (!opened) return opened.failure();

    WriterStream s;
    s.video = true;
    s.display_name = opened->display_name;
    s.run = std::move(opened->run);
    s.hardware_frames = std::move(opened->hardware_frames);
    s.software_format = opened->software_format;
    s.encoder = std::move(opened->context);
    s.input = settings.input;
    if (st.output) {
        s.stream = avformat_new_stream(st.output.get(), nullptr);
        if (s.stream == nullptr) return ffmpeg_error(AVERROR(ENOMEM));
        if (int r = avcodec_parameters_from_context(s.stream->codecpar, s.encoder.get()); r < 0) {
            return ffmpeg_error(r);
        }
        s.stream->time_base = s.encoder->time_base;
        s.stream->avg_frame_rate = s.encoder->framerate;
        if (settings.hevc) s.stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    }
    st.streams.push_back(std::move(s));
    return static_cast<std::uint32_t>(st.streams.size() - 1);
}

Result<std::uint32_t, Error> Writer::add_audio_stream(const AudioStreamSettings& settings) {
    State& st = *state_;
    if (st.writing) return Error{AVERROR(EINVAL), "streams can’t be added once writing began"};
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return Error{AVERROR_ENCODER_NOT_FOUND, "no AAC encoder is available"};
    if (settings.sample_rate == 0 || settings.channels == 0) {
        return Error{AVERROR(EINVAL), "sound needs a sample rate and channels"};
    }

    WriterStream s;
    s.channels = settings.channels;
    s.display_name = "AAC";
    s.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = s.encoder.get();
    if (c == nullptr) return ffmpeg_error(AVERROR(ENOMEM));
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = static_cast<int>(settings.sample_rate);
    av_channel_layout_default(&c->ch_layout, static_cast<int>(settings.channels));
    c->bit_rate = settings.bit_rate;
    c->profile = FF_PROFILE_AAC_LOW;
    c->time_base = AVRational{1, c->sample_rate};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int r = avcodec_open2(c, codec, nullptr); r < 0) return ffmpeg_error(r);

    SwrContext* raw = nullptr;
    if (int r = swr_alloc_set_opts2(&raw, &c->ch_layout, AV_SAMPLE_FMT_FLTP, c->sample_rate, &c->ch_layout,
                                    AV_SAMPLE_FMT_S16, c->sample_rate, 0, nullptr);
        r < 0) {
        return ffmpeg_error(r);
    }
    s.resampler.reset(raw);
    if (int r = swr_init(s.resampler.get()); r < 0) return ffmpeg_error(r);
    s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, c->ch_layout.nb_channels, c->frame_size > 0 ? c->frame_size : 1024));
    if (!s.fifo) return ffmpeg_error(AVERROR(ENOMEM));

    if (st.output) {
        s.stream = avformat_new_stream(st.output.get(), nullptr);
        if (s.stream == nullptr) return ffmpeg_error(AVERROR(ENOMEM));
        if (int r = avcodec_parameters_from_context(s.stream->codecpar, c); r < 0) return ffmpeg_error(r);
        s.stream->time_base = c->time_base;
    }
    st.streams.push_back(std::move(s));
    return static_cast<std::uint32_t>(st.streams.size() - 1);
}

Outcome Writer::begin_writing() {
    State& st = *state_;
    if (st.writing) return Error{AVERROR(EINVAL), "writing already began"};
    if (st.output) {
        if (int r = avformat_write_header(st.output.get(), nullptr); r < 0) return ffmpeg_error(r);
    }
    st.writing = true;
    st.start_feeder();
    return {};
}

Outcome Writer::write_sample(std::uint32_t stream, const Sample& sample) {
    State& st = *state_;
    if (!st.writing || st.finalized || stream >= st.streams.size()) {
        return Error{AVERROR(EINVAL), "the writer doesn’t take samples now"};
    }
    const WriterStream& s = st.streams[stream];
    if (s.video && frame_of(sample) == nullptr && !frame_over_bytes(s.input, sample.bytes())) {
        return Error{AVERROR(EINVAL), "the picture’s bytes don’t match its format"};
    }
    if (!st.jobs) return st.write_job(SampleJob{stream, sample});
    // A failure of the encoders stops the copy at the next sample.
    if (std::optional<Error> failed = st.feeder_failure()) return *failed;
    if (!st.jobs->send(SampleJob{stream, sample})) return Error{AVERROR(EPIPE), "the writer stopped"};
    return {};
}

Outcome Writer::finalize() {
    State& st = *state_;
    if (!st.writing || st.finalized) return Error{AVERROR(EINVAL), "the writer can’t be finished now"};
    if (st.jobs) {
        // Whatever is queued is written first.
        st.jobs.reset();
        st.feeder.join();
        if (std::optional<Error> failed = st.feeder_failure()) return *failed;
    }
    // A stream that never got a sample would leave a file without that
    // track (or without any): that is no finished copy.
    for (const WriterStream& s : st.streams) {
        if (s.statistics.received == 0) return Error{AVERROR(EINVAL), "nothing was written to a stream"};
    }
    for (WriterStream& s : st.streams) {
        if (!s.video) {
            if (Outcome rest = st.encode_queued_sound(s, true); !rest) return rest;
        }
        if (Outcome flushed = st.encode(s, nullptr); !flushed) return flushed;
        if (Outcome last = st.write_last_picture(s); !last) return last;
    }
    if (st.output) {
        if (int r = av_write_trailer(st.output.get()); r < 0) return ffmpeg_error(r);
        if (int r = avio_closep(&st.output->pb); r < 0) return ffmpeg_error(r);
    }
    for (const WriterStream& s : st.streams) st.publish(s);
    st.finalized = true;
    return {};
}

Outcome Writer::set_end(std::uint32_t stream, Ticks time) {
    State& st = *state_;
    if (stream >= st.streams.size() || !st.streams[stream].video) {
        return Error{AVERROR(EINVAL), "only a video stream’s end can be set"};
    }
    st.streams[stream].end = time;
    return {};
}

WriterStatistics Writer::statistics(std::uint32_t stream) const {
    const State& st = *state_;
    if (stream >= st.streams.size()) return {};
    const std::lock_guard lock(st.shared);
    return stream < st.shown.size() ? st.shown[stream] : WriterStatistics{};
}

std::string Writer::encoder_name(std::uint32_t stream) const {
    if (stream >= state_->streams.size()) return "";
    return state_->streams[stream].display_name;
}

EncoderRun Writer::encoder_run(std::uint32_t stream) const {
    if (stream >= state_->streams.size()) return {};
    return state_->streams[stream].run;
}

}  // namespace tamsel::av
