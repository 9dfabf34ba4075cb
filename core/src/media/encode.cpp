#include "media/encode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "folders.h"
#include "media/atoms.h"
#include "media/av/av.h"
#include "media/av_helpers.h"
#include "media/capabilities.h"
#include "media/probe.h"
#include "media/sink.h"
#include "numbers.h"
#include "temporaries.h"
#include "texts.h"

extern "C" {
#include <libavutil/error.h>
}

namespace tamsel {
namespace {

// How one attempt failed: whether the next configuration may be tried.
struct AttemptFailure {
    Failure failure;
    bool final = false;
};

AttemptFailure retry(std::string text) { return {fail(std::move(text)), false}; }
AttemptFailure final_failure(std::string text) { return {fail(std::move(text)), true}; }

std::string writing_stopped(const MediaError& error) { return media_failure_text("Writing the copy stopped", error); }

// [SECTION] Sound of one block

// The most silence made at once, in seconds: a long hole is filled piece by piece.
constexpr std::uint64_t kSilencePiece = 1;

// Hands frames of sound, as decoded, on to the writer: as they are, or mixed
// and resampled for the copy. The writer's sound runs without a break, so
// each block's time is where the one before it ended.
Result<void> put_sound(TranscodeState& s, std::span<const std::int16_t> decoded) {
    AudioState& audio = *s.audio;
    std::vector<std::int16_t> out;
    if (audio.passes_through()) {
        out.assign(decoded.begin(), decoded.end());
    } else {
        queue_mixed(audio, decoded);
        out = take_resampled(audio);
    }
    if (out.empty()) return {};
    const std::uint32_t out_channels = std::max<std::uint32_t>(audio.out_channels, 1);
    const std::uint64_t k = out.size() / out_channels;
    const double time = s.audio_base + static_cast<double>(s.audio_frames_written) / audio.out_rate;
    const double duration = static_cast<double>(k) / audio.out_rate;
    std::vector<std::uint8_t> block(out.size() * 2);
    std::memcpy(block.data(), out.data(), block.size());
    const av::Sample written = av::Sample::from_bytes(std::move(block), av::to_ticks(time), av::to_ticks(duration));
    if (auto put = s.writer->write_sample(*s.audio_out, written); !put) return fail(writing_stopped(put.failure()));
    s.audio_frames_written += k;
    return {};
}

Result<void> put_silence(TranscodeState& s, std::uint64_t frames) {
    const std::uint64_t piece = kSilencePiece * s.audio->in_rate;
    const size_t channels = std::max<std::uint32_t>(s.audio->in_channels, 1);
    const std::vector<std::int16_t> quiet(std::min(frames, piece) * channels, 0);
    while (frames > 0) {
        if (s.cancel != nullptr && s.cancel->load()) return cancelled_failure();
        const std::uint64_t n = std::min(frames, piece);
        if (Result<void> put = put_sound(s, std::span(quiet).first(n * channels)); !put) return put;
        frames -= n;
    }
    return {};
}

Result<void> write_sound(TranscodeState& s, const av::Sample& sample, double t) {
    AudioState& audio = *s.audio;
    const std::span<const std::uint8_t> bytes = sample.bytes();
    if (av::frame_of(sample) != nullptr) {
        // Sound always comes as bytes; anything else is no sound this loop can read.
        return fail(media_failure_text("Reading the sound stopped", MediaError{0, ""}));
    }
    const std::uint32_t in_channels = std::max<std::uint32_t>(audio.in_channels, 1);
    const size_t frames = bytes.size() / (2 * in_channels);
    std::vector<std::int16_t> samples(frames * in_channels);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);  // little-endian, as this machine is

    if (t >= s.end) {
        s.audio_done = true;
        return {};
    }
    const double rate = audio.in_rate;
    if (s.start >= t + static_cast<double>(frames) / rate) return {};  // wholly before the kept part
    const auto clamp_frames = [&](double value) {
        return static_cast<size_t>(std::clamp(round_half_away(value), 0.0, static_cast<double>(frames)));
    };
    const size_t first = clamp_frames((s.start - t) * rate);
    const size_t last = std::isinf(s.end) ? frames : clamp_frames((s.end - t) * rate);

    if (first < last) {
        std::span<const std::int16_t> used(samples.data() + first * in_channels, (last - first) * in_channels);
        const double at = t + static_cast<double>(first) / rate;
        const double fill_until = std::isfinite(s.end) ? s.end : s.start + s.length;
        std::uint64_t lead = 0;
        if (!s.audio_started) {
            s.audio_started = true;
            // Sound that starts later than the copy is a hole as well: it
            // starts with silence, as players differ on how they honour a
            // late start in an MP4. A start within one AAC frame stays as it
            // is, and so does one past the planned end (a wild time), which
            // no amount of silence would mend.
            const double offset = std::max(at - s.start, 0.0);
            if (offset < sound_frame_time(audio) || at > fill_until) {
                s.audio_base = offset;
            } else {
                lead = round_to<std::uint64_t>(offset * rate);
            }
        }
        const SoundJoin join = join_sound(audio, at, last - first, fill_until);
        if (Result<void> filled = put_silence(s, lead + join.silence); !filled) return filled;
        used = used.subspan(join.skip * in_channels);
        if (!used.empty()) {
            if (Result<void> put = put_sound(s, used); !put) return put;
        }
    }
    if (last < frames) s.audio_done = true;
    return {};
}

// [SECTION] One picture

std::atomic<bool>& pictures_left_before_scaling() {
    static std::atomic<bool> early{true};
    return early;
}

// Whether the picture at t, shown until `shown_until`, goes into the copy
// (asked once per picture, in order); notes where the kept pictures end.
bool picture_kept(TranscodeState& s, double t, double shown_until) {
    // Pictures decoded on the way from the key frame are left out, but for
    // one still shown at the start: a picture held over it opens the copy.
    if (t < s.start - 0.5 * s.frame_time && shown_until < s.start + 0.5 * s.frame_time) return false;
    // A picture thinned out is still shown: the one kept before it lasts
    // until this one would have ended.
    s.pictures_end = std::max(s.pictures_end, std::min(shown_until, s.end));
    if (s.reduce_rate && t - s.last_kept < 0.9 * s.frame_time) return false;
    // However fast the source, no more pictures a second than the plan's
    // rate: of 1000 a second, the rule above would keep one every 0.9 of a frame.
    if (s.reduce_rate && s.pictures_kept > 0 &&
        t - s.first_kept < (static_cast<double>(s.pictures_kept) - 0.1) * s.frame_time) {
        return false;
    }
    if (s.pictures_kept++ == 0) s.first_kept = t;
    s.last_kept = t;
    return true;
}

// The reader's picture choice: whether a decoded picture goes on to be
// scaled and written.
bool choose_picture(TranscodeState& s, double t, double duration) {
    if (!s.video_done) {
        // The picture that ends the video is taken, for write_picture to end it.
        if (t >= s.end - 0.25 * s.frame_time) return true;
        if (picture_kept(s, t, t + duration)) return true;
    }
    // Left out before it is scaled: only where it ends is noted, as the
    // loop notes it for every picture read.
    s.video_reached = std::max(s.video_reached, t + duration);
    return false;
}

Result<void> write_picture(TranscodeState& s, av::Sample& sample, double t) {
    if (t >= s.end - 0.25 * s.frame_time) {
        s.video_done = true;
        return {};
    }
    // A picture the reader asked choose_picture about was kept already.
    if (!sample.chosen() && !picture_kept(s, t, t + av::to_seconds(sample.duration()))) return {};
    // Never handed on: an encoder's final pass given more pictures than its
    // analysis pass saw goes on without its plan.
    if (s.pictures_at_most && s.video_written >= *s.pictures_at_most) return fail(kStillBeingWritten);
    const double time = s.first_frame ? 0.0 : std::max(t - s.start, 0.0);
    s.first_frame = false;
    sample.set_time(av::to_ticks(time));
    sample.set_duration(av::to_ticks(s.frame_time));
    if (auto put = s.writer->write_sample(s.video_out, sample); !put) return fail(writing_stopped(put.failure()));
    ++s.video_written;
    // Progress follows what the encoder has given back, not what it was
    // handed: it holds a few dozen pictures while it looks ahead.
    const double delivered = av::to_seconds(s.writer->statistics(s.video_out).last_delivered_time) / s.length;
    const double fraction = std::clamp(delivered, 0.0, 1.0);
    if (fraction > s.progress_reported) {
        s.progress_reported = fraction;
        if (s.progress != nullptr && *s.progress) (*s.progress)(fraction);
    }
    return {};
}

// Once the video is done, the copy's video is told to end where the kept
// pictures end: a last picture held for seconds keeps its time, and a trim
// that ends inside it ends the copy there.
Result<void> end_pictures(TranscodeState& s) {
    s.pictures_ended = true;
    if (s.video_written == 0 || !std::isfinite(s.pictures_end)) return {};
    if (auto set = s.writer->set_end(s.video_out, av::to_ticks(std::max(s.pictures_end - s.start, 0.0))); !set) {
        return fail(writing_stopped(set.failure()));
    }
    return {};
}

// [SECTION] One attempt

// What the plan and the trim make of one copy, worked out once for all its
// attempts: the part of the source kept, and what its encoders are given.
struct CopyShape {
    bool wants_ten_bit = false;
    std::uint64_t frames = 0;  // in the copy, as the plan has it
    std::uint32_t channels = 2;
    std::uint32_t video_bitrate = 50'000;
    double start = 0;
    double end = std::numeric_limits<double>::infinity();
    double frame_time = 1.0 / 30;
    double length = 0.1;
    std::optional<av::X264TwoPassSettings> x264;  // none: the copy's own
    std::optional<std::uint64_t> pictures_at_most;  // in a final pass, what its analysis pass saw
    double read_until = std::numeric_limits<double>::infinity();  // see TranscodeState
    std::function<bool()> source_grew;
};

// Which of the encoder's passes (x264's or x265's) an attempt runs, and the
// file they share.
struct PassSetup {
    av::EncoderPass pass = av::EncoderPass::Single;
    std::filesystem::path analysis;
};

// The source as one attempt reads it: the reader, set to the streams the
// copy takes, and the facts of its video.
struct OpenedSource {
    av::Reader reader;
    StreamEntry video;
    std::optional<StreamEntry> sound;  // none when the copy has no sound, or the pass takes none
    VideoTypeFacts facts;
};

Result<OpenedSource, AttemptFailure> open_source(const std::filesystem::path& source, const Plan& plan, bool analysis) {
    Result<av::Reader, MediaError> opened = av::Reader::open(source);
    if (!opened) return retry(unreadable_file_text(opened.failure()));
    av::Reader reader = std::move(*opened);

    const ChosenStreams chosen = choose_streams(reader_streams(reader));
    if (!chosen.video) return retry("This file has no video in it.");
    const StreamEntry& video = *chosen.video;
    const std::optional<StreamEntry> sound =
        plan.audio_bitrate > 0 && !analysis && chosen.sound ? chosen.sound : std::nullopt;
    const VideoTypeFacts facts = read_video_type(source, reader, video.stream_index, video.native_type);

    reader.set_stream_selection(av::kAnyStream, false);
    reader.set_stream_selection(video.stream_index, true);
    if (sound) reader.set_stream_selection(sound->stream_index, true);
    return OpenedSource{std::move(reader), video, sound, facts};
}

// The pictures as the reader hands them to the encoder.
struct PictureSetup {
    std::int32_t pending_rotation = 0;  // degrees, 0 to 359
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    av::MediaType encoder_input;
};

// The pictures are decoded at the copy's size as stored; the rotation
// the source asks for is written into the copy afterwards.
Result<PictureSetup, AttemptFailure> set_up_pictures(OpenedSource& from, const Plan& plan,
                                                     const EncodeAttempt& attempt) {
    av::Reader& reader = from.reader;
    const StreamEntry& video = from.video;
    const std::int32_t pending_rotation = (from.facts.rotation % 360 + 360) % 360;
    std::uint32_t width = saturate_cast<std::uint32_t>(static_cast<double>(plan.width));
    std::uint32_t height = saturate_cast<std::uint32_t>(static_cast<double>(plan.height));
    if (pending_rotation % 180 == 90) std::swap(width, height);

    const av::RawFormat format = attempt.ten_bit ? av::RawFormat::P010 : av::RawFormat::NV12;
    av::MediaType wanted = video_media_type(format, width, height);
    wanted.white_backdrop = plan.backdrop == Backdrop::White;
    wanted.inverse_telecine = plan.inverse_telecine;
    av::MediaType plain = video_media_type(format, width, height);
    plain.white_backdrop = wanted.white_backdrop;
    plain.inverse_telecine = wanted.inverse_telecine;
    if (!attempt.ten_bit || plan.hdr_to_sdr) {
        wanted.transfer = av::ColorTransfer::Bt709;
        wanted.primaries = av::ColorPrimaries::Bt709;
        wanted.matrix = av::ColorMatrix::Bt709;
        wanted.range = av::ColorRange::Limited;
    }
    if (!reader.set_current_type(video.stream_index, wanted) &&
        !reader.set_current_type(video.stream_index, plain)) {
        return retry(unreadable_codec_text(from.facts.subtype));
    }
    Result<av::MediaType, MediaError> current = reader.current_type(video.stream_index);
    if (!current) return retry(media_failure_text("The video couldn’t be set up", current.failure()));
    const auto made = current->frame_size.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
    if (made != std::pair{width, height}) {
        return retry(fmt::format("The video processor made {} × {} instead of {} × {}.", made.first, made.second,
                                 width, height));
    }
    av::MediaType encoder_input = *current;
    encoder_input.display_rotation.reset();
    encoder_input.frame_rate = frame_rate_ratio(plan.fps);
    return PictureSetup{pending_rotation, width, height, std::move(encoder_input)};
}

// The sound as the reader decodes it for the copy, or nothing when the copy
// takes no sound or the reader can't decode it (its stream is then left
// unread).
std::optional<AudioState> set_up_sound(OpenedSource& from, const Plan& plan, std::uint32_t channels) {
    if (!from.sound) return std::nullopt;
    av::Reader& reader = from.reader;
    const StreamEntry& sound = *from.sound;
    const std::uint32_t native_rate = sound.native_type.sample_rate.value_or(0);
    const std::uint32_t out_rate = plan.sample_rate == 48'000 && native_rate == 44'100
                                       ? 44'100
                                       : static_cast<std::uint32_t>(std::max(plan.sample_rate, 8'000));
    bool decoding = reader.set_current_type(sound.stream_index, pcm_audio_type(out_rate, channels)).ok();
    if (!decoding) decoding = reader.set_current_type(sound.stream_index, pcm_audio_type(0, 0)).ok();
    if (!decoding) {
        reader.set_stream_selection(sound.stream_index, false);
        return std::nullopt;
    }
    const Result<av::MediaType, MediaError> sound_type = reader.current_type(sound.stream_index);
    AudioState state;
    state.stream_index = sound.stream_index;
    state.in_rate = out_rate;
    state.in_channels = channels;
    if (sound_type && sound_type->channels) {
        state.in_channels = *sound_type->channels;
        state.in_rate = sound_type->sample_rate.value_or(out_rate);
    }
    state.in_rate = std::max<std::uint32_t>(state.in_rate, 1);
    state.in_channels = std::max<std::uint32_t>(state.in_channels, 1);
    state.out_rate = out_rate;
    state.out_channels = std::max<std::uint32_t>(channels, 1);
    return state;
}

// The writer of one attempt, with the streams its encoders take.
struct StartedWriter {
    av::Writer writer;
    std::uint32_t video_out = 0;
    std::optional<std::uint32_t> audio_out;
};

// Creates the writer, adds the copy's streams and begins writing. The
// analysis pass's writer keeps nothing of what comes out: its only product
// is the encoder's analysis file.
Result<StartedWriter, AttemptFailure> start_writer(const std::filesystem::path& output, const Plan& plan,
                                                   const CopyShape& shape, const EncodeAttempt& attempt,
                                                   const av::GpuDevice* device, const PassSetup& setup,
                                                   const PictureSetup& pictures,
                                                   const std::optional<AudioState>& audio) {
    const bool analysis = setup.pass == av::EncoderPass::Analysis;
    Result<av::Writer, MediaError> created =
        analysis ? av::Writer::create_discarding() : create_copy_writer(output, attempt.gpu ? device : nullptr);
    if (!created) return retry(media_failure_text("The copy couldn’t be written", created.failure()));
    av::Writer writer = std::move(*created);

    av::VideoStreamSettings video = video_stream_at(plan.fps);
    video.input = pictures.encoder_input;
    video.hevc = plan.codec == Codec::Hevc;
    video.ten_bit = attempt.ten_bit;
    video.width = pictures.width;
    video.height = pictures.height;
    video.bit_rate = shape.video_bitrate;
    video.frames = shape.frames;
    video.pass = setup.pass;
    video.analysis = setup.analysis;
    video.held_to_rate = plan.held_to_rate;
    video.x264 = shape.x264;
    Result<std::uint32_t, MediaError> video_out = writer.add_video_stream(video);
    if (!video_out) {
        const std::string what = fmt::format("The video encoder couldn’t be set up for an {} copy of {} × {}",
                                             codec_display(plan.codec), plan.width, plan.height);
        return retry(media_failure_text(what, video_out.failure()));
    }
    std::optional<std::uint32_t> audio_out;
    if (audio) {
        Result<std::uint32_t, MediaError> added =
            add_audio_stream(writer, audio->out_rate, audio->out_channels, plan.audio_bitrate);
        if (!added) return retry(media_failure_text("The sound encoder couldn’t be set up for this copy", added.failure()));
        audio_out = *added;
    }
    if (auto began = writer.begin_writing(); !began) {
        return retry(media_failure_text("The copy couldn’t be written", began.failure()));
    }
    return StartedWriter{std::move(writer), *video_out, audio_out};
}

// Reading begins at the trim's start; a source that can't go there fails
// the copy outright.
Result<void, AttemptFailure> seek_to_start(av::Reader& reader, double start) {
    if (start > 0) {
        if (auto sought = seek_reader(reader, start); !sought) {
            return final_failure(media_failure_text("The video couldn’t be read", sought.failure()));
        }
    }
    return {};
}

// The frame rate the stream states, however high: the facts take none from
// 1000 fps up (most such rates are a container's clock), but a source that
// does bring its pictures that fast must be thinned to the plan's rate, so
// that the encoder gets no more pictures a second than it was opened for.
double stated_fps(const av::MediaType& native) {
    if (!native.frame_rate || native.frame_rate->second == 0) return 0;
    return static_cast<double>(native.frame_rate->first) / native.frame_rate->second;
}

// Moves the kept part from the reader to the writer, with progress, until
// both streams are done or a cancel stops it. It fails, too, when no picture
// came or the video stopped short of the kept part's end. Only a failed move
// before any picture was written, not cancelled, lets the next configuration
// be tried. Gives the number of pictures written.
Result<std::uint64_t, AttemptFailure> copy_samples(OpenedSource& from, StartedWriter& to, std::optional<AudioState> audio,
                                                   const Plan& plan, const CopyShape& shape, const CancelFlag& cancel,
                                          const ProgressFn& progress) {
    TranscodeState state;
    state.reader = &from.reader;
    state.writer = &to.writer;
    state.video_stream = from.video.stream_index;
    state.video_out = to.video_out;
    state.audio = std::move(audio);
    state.audio_out = to.audio_out;
    state.audio_done = !state.audio;
    state.start = shape.start;
    state.end = shape.end;
    state.length = shape.length;
    state.frame_time = shape.frame_time;
    state.pictures_at_most = shape.pictures_at_most;
    state.read_until = shape.read_until;
    state.source_grew = shape.source_grew;
    // Telecined film comes from the reader at the film's rate.
    const double film_fps = 24'000.0 / 1'001;
    state.reduce_rate = plan.inverse_telecine
                            ? film_fps > plan.fps + 0.5
                            : from.facts.fps > plan.fps + 0.5 || stated_fps(from.video.native_type) > plan.fps + 0.5;
    state.cancel = cancel.get();
    state.progress = &progress;
    // Pictures the copy leaves out (those thinned to a lower frame rate,
    // those before the kept part) are left before they are scaled.
    if (pictures_left_before_scaling().load()) {
        from.reader.set_picture_choice(state.video_stream, [&state](av::Ticks time, av::Ticks duration) {
            return choose_picture(state, av::to_seconds(time), av::to_seconds(duration));
        });
    }
    struct ChoiceEnd {
        av::Reader& reader;
        std::uint32_t stream;
        ~ChoiceEnd() { reader.set_picture_choice(stream, nullptr); }
    } choice_end{from.reader, state.video_stream};
    if (Result<void> moved = transcode(state); !moved) {
        // A file that grew is no fault of a configuration: none would do better.
        const bool final = state.video_written > 0 || moved.failure().cancelled || state.grew;
        return AttemptFailure{moved.failure(), final};
    }
    if (state.video_written == 0) return final_failure("No frames could be read from this video.");
    if (cancel && cancel->load()) return AttemptFailure{cancelled_failure(), true};
    std::optional<double> video_end;
    if (const std::optional<av::Ticks> end = from.reader.stream_end(from.video.stream_index)) {
        video_end = av::to_seconds(*end);
    }
    if (std::optional<std::string> stopped =
            early_stop_text(shape.start, shape.end, video_end, state.video_reached,
                            1.0 / std::max(from.facts.fps, 1.0))) {
        AttemptFailure failure = final_failure(*stopped);
        failure.failure.video_stops_at = std::max(state.video_reached, shape.start);
        return failure;
    }
    return state.video_written;
}

// Finalizes the writer, then closes it and the reader; the final or only
// pass then lays out the closed MP4 (`finish_mp4`) with the rotation the
// source asks for. Gives what made the copy.
Result<EncodeOutcome, AttemptFailure> finish_copy(OpenedSource& from, StartedWriter& to,
                                                  const std::filesystem::path& output, const Plan& plan,
                                                  const PictureSetup& pictures, bool analysis,
                                                  std::uint64_t pictures_written) {
    av::Writer& writer = to.writer;
    EncodeOutcome outcome{encoder_name(writer, to.video_out, plan.codec == Codec::Hevc),
                          {writer.encoder_run(to.video_out)}, {pictures_written}, {}};
    if (auto finished = writer.finalize(); !finished) {
        return final_failure(media_failure_text("The copy couldn’t be finished", finished.failure()));
    }
    // Closing the encoder is what puts its analysis file in place.
    { const av::Writer closed = std::move(writer); }
    { const av::Reader closed = std::move(from.reader); }
    if (analysis) return outcome;
    if (Result<void> laid_out = finish_mp4(output, static_cast<std::uint32_t>(pictures.pending_rotation),
                                           pictures.width, pictures.height);
        !laid_out) {
        return final_failure(laid_out.error());
    }
    return outcome;
}

// One attempt at the copy, in one configuration. The analysis pass reads
// only the pictures, writes no copy and leaves the sound to the final pass.
Result<EncodeOutcome, AttemptFailure> run_attempt(const std::filesystem::path& source, const std::filesystem::path& output,
                                                const Plan& plan, const CopyShape& shape, const EncodeAttempt& attempt,
                                                const av::GpuDevice* device, const CancelFlag& cancel,
                                                const ProgressFn& progress, const PassSetup& setup = {}) {
    const bool analysis = setup.pass == av::EncoderPass::Analysis;
    Result<OpenedSource, AttemptFailure> from = open_source(source, plan, analysis);
    if (!from) return from.failure();
    Result<PictureSetup, AttemptFailure> pictures = set_up_pictures(*from, plan, attempt);
    if (!pictures) return pictures.failure();
    std::optional<AudioState> audio = set_up_sound(*from, plan, shape.channels);
    Result<StartedWriter, AttemptFailure> to =
        start_writer(output, plan, shape, attempt, device, setup, *pictures, audio);
    if (!to) return to.failure();
    if (Result<void, AttemptFailure> sought = seek_to_start(from->reader, shape.start); !sought) {
        return sought.failure();
    }
    Result<std::uint64_t, AttemptFailure> copied =
        copy_samples(*from, *to, std::move(audio), plan, shape, cancel, progress);
    if (!copied) return copied.failure();
    return finish_copy(*from, *to, output, plan, *pictures, analysis, *copied);
}

// Hidden beside the copy, named after it: ".{name}.pass" for "{name}.mp4"
// (a temporary copy's name is hidden already; `n` > 0 gives ".{name}.pass{n}"
// in its place), so that the longest name x264 or x265 makes from it,
// "….pass.mbtree.temp" or "….pass.cutree.temp", is no longer than the
// finishing name.
std::filesystem::path analysis_path(const std::filesystem::path& output, int n = 0) {
    std::string name = output.stem().native();
    if (!name.starts_with('.')) name.insert(0, 1, '.');
    name += ".pass";
    if (n > 0) name += std::to_string(n);
    return output.parent_path() / name;
}

// Every file the encoder will make from the analysis file's name is a
// temporary of the copy: journalled and made (empty, new) here before the
// encoder is given the name, so that a kill in either pass leaves nothing a
// later sweep can't remove, and the encoder writes into, and renames onto,
// only files the program made.
// A name taken by anything moves them all to the next name. Gives the
// analysis file's name.
Result<std::filesystem::path, AttemptFailure> make_analysis_files(TemporaryFiles& temporaries,
                                                                  const std::filesystem::path& output, bool hevc) {
    std::error_code error;
    for (int n = 0; n < 16; ++n) {
        const std::filesystem::path analysis = analysis_path(output, n);
        const std::vector<std::filesystem::path> files = av::analysis_files(analysis, hevc);
        std::vector<std::filesystem::path> made;
        for (const std::filesystem::path& file : files) {
            Result<TemporaryFiles::Created, std::error_code> created = temporaries.create(file, 0600);
            if (!created) {
                error = created.failure();
                break;
            }
            ::close(created->fd);
            made.push_back(created->path);
        }
        if (made.size() == files.size()) return analysis;
        for (const std::filesystem::path& file : made) temporaries.remove(file);
        if (error != std::errc::file_exists) break;
    }
    if (error == std::errc::no_space_on_device) return final_failure(disk_full_text(output.parent_path()));
    return final_failure(
        media_failure_text("The copy couldn’t be written", av::Error{-error.value(), error.message()}));
}

// A failure met while the disk of the copy's folder has no room left is told
// as that, whichever writer met it: the muxer, or the encoder writing its
// analysis files itself (x264 and x265 say only that they failed). Asked
// before the attempt's files go, since they hold the room; no other
// configuration would find more.
AttemptFailure told_with_room(AttemptFailure failure, const std::filesystem::path& output) {
    if (failure.failure.cancelled || !out_of_room(output.parent_path())) return failure;
    return final_failure(disk_full_text(output.parent_path()));
}

// The analysis pass, then the final pass, as one attempt. Progress runs over
// both: the analysis pass has the first part of the range, as much as its
// share of the time. The analysis files go, and their journal entry with them,
// when `temporaries` does: as the passes end, whichever way.
Result<EncodeOutcome, AttemptFailure> run_two_passes(const std::filesystem::path& source,
                                                   const std::filesystem::path& output, const Plan& plan,
                                                   const CopyShape& shape, const EncodeAttempt& attempt,
                                                   const CancelFlag& cancel, const ProgressFn& progress) {
    TemporaryFiles temporaries;
    Result<std::filesystem::path, AttemptFailure> analysis =
        make_analysis_files(temporaries, output, plan.codec == Codec::Hevc);
    if (!analysis) return analysis.failure();
    const double share = av::analysis_share(plan.codec == Codec::Hevc);
    double reported = 0;
    const auto report = [&](double fraction) {
        if (fraction <= reported) return;
        reported = fraction;
        if (progress) progress(fraction);
    };
    const ProgressFn first = [&](double fraction) { report(share * fraction); };
    const ProgressFn second = [&](double fraction) { report(share + (1 - share) * fraction); };
    PassSetup setup{av::EncoderPass::Analysis, *analysis};
    Result<EncodeOutcome, AttemptFailure> analysed =
        run_attempt(source, output, plan, shape, attempt, nullptr, cancel, first, setup);
    if (!analysed) return told_with_room(analysed.failure(), output);
    if (cancel && cancel->load()) return AttemptFailure{cancelled_failure(), true};
    if (shape.source_grew && shape.source_grew()) return final_failure(kStillBeingWritten);
    setup.pass = av::EncoderPass::Final;
    CopyShape final_pass = shape;
    final_pass.pictures_at_most = analysed->pictures.back();
    Result<EncodeOutcome, AttemptFailure> made =
        run_attempt(source, output, plan, final_pass, attempt, nullptr, cancel, second, setup);
    if (!made) return told_with_room(made.failure(), output);
    made->passes.insert(made->passes.begin(), analysed->passes.begin(), analysed->passes.end());
    made->pictures.insert(made->pictures.begin(), analysed->pictures.begin(), analysed->pictures.end());
    return made;
}

void remove_output(const std::filesystem::path& output) {
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(output, ignored))) {
        std::filesystem::remove(output, ignored);
    }
}

std::optional<av::GpuDevice> choose_device(const Plan& plan) {
    if (std::getenv("TAMSEL_NO_GPU") != nullptr) return std::nullopt;
    const Capabilities& capabilities = system_capabilities();
    const auto& encoders = plan.codec == Codec::Hevc ? capabilities.hevc_encoders : capabilities.h264_encoders;
    if (std::none_of(encoders.begin(), encoders.end(), [](const EncoderInfo& e) { return e.hardware; })) {
        return std::nullopt;
    }
    if (const std::optional<std::uint32_t> index = parse_adapter_index(std::getenv("TAMSEL_ADAPTER"))) {
        const std::vector<av::GpuAdapter> adapters = av::list_gpu_adapters();
        if (*index < adapters.size()) return open_encode_device(adapters[*index]);
    }
    return open_encode_device(std::nullopt);
}

}  // namespace

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

Result<HeldSource> HeldSource::open(const std::filesystem::path& source) {
    // Without waiting: a FIFO would wait in its open for a writer for good.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(unreadable_file_text(av::ffmpeg_error(AVERROR(errno))));
    struct stat held{};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        ::close(fd);
        return fail("This file can’t be read as a video.");
    }
    std::filesystem::path reached = fmt::format("/proc/self/fd/{}", fd);
    struct stat through{};
    if (::stat(reached.c_str(), &through) != 0 || through.st_dev != held.st_dev || through.st_ino != held.st_ino) {
        reached = source;
    }
    return HeldSource(fd, std::move(reached), static_cast<std::uint64_t>(held.st_size));
}

HeldSource::HeldSource(HeldSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), bytes_(other.bytes_) {}

bool HeldSource::grew() const {
    struct stat now{};
    return fd_ >= 0 && ::fstat(fd_, &now) == 0 && static_cast<std::uint64_t>(now.st_size) > bytes_;
}

HeldSource::~HeldSource() {
    if (fd_ >= 0) ::close(fd_);
}

Failure cancelled_failure() { return Failure{"Cancelled", true}; }

std::vector<EncodeAttempt> encode_attempts(bool wants_ten_bit, bool device_exists) {
    std::vector<EncodeAttempt> attempts;
    for (bool gpu : {true, false}) {
        if (gpu && !device_exists) continue;
        for (bool ten_bit : {wants_ten_bit, false}) {
            const EncodeAttempt attempt{gpu, ten_bit};
            if (std::find(attempts.begin(), attempts.end(), attempt) == attempts.end()) attempts.push_back(attempt);
        }
    }
    return attempts;
}

std::optional<std::uint32_t> parse_adapter_index(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t index = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<std::uint64_t>(c - '0');
        if (index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(index);
}

std::vector<std::filesystem::path> analysis_files_of(const std::filesystem::path& output, Codec codec) {
    return av::analysis_files(analysis_path(output), codec == Codec::Hevc);
}

std::optional<std::string> early_stop_text(double start, double trim_end, std::optional<double> video_end,
                                           double reached, double frame_time) {
    // Without the video's own end, a trim's end may lie past it where only
    // sound goes on: nothing can be told.
    if (!video_end) return std::nullopt;
    const double kept_end = std::min(trim_end, *video_end);
    if (!std::isfinite(kept_end)) return std::nullopt;
    // Healthy files of every kind read here end within one frame of the
    // length they state (an AVI header may count one frame more than it
    // holds); a download cut short misses tenths of a second or more.
    const double slack = 2 * std::max(frame_time, 0.0);
    if (reached >= kept_end - slack) return std::nullopt;
    const double at = std::max(reached, start);
    // Two times that would read alike ("0:05 of 0:05", "0:00 of 0:00" in a
    // file of less than a second) are told to the hundredth.
    const bool alike = clock_text(at) == clock_text(kept_end);
    return fmt::format("The video stops at {} of {}; the file may be damaged or still being written.",
                       alike ? time_text_hundredths(at) : clock_text(at),
                       alike ? time_text_hundredths(kept_end) : clock_text(kept_end));
}

Result<void> transcode(TranscodeState& s) {
    while (true) {
        if (s.video_done && s.audio_done) return {};
        if (s.cancel != nullptr && s.cancel->load()) return cancelled_failure();
        if (s.source_grew && s.source_grew()) {
            s.grew = true;
            return fail(kStillBeingWritten);
        }
        Result<av::ReadResult, MediaError> read = s.reader->read_sample(av::kAnyStream);
        if (!read) return fail(media_failure_text("Reading the video stopped", read.failure()));
        if (read->error) return fail("Reading the video stopped: the decoder failed.");
        const double t = av::to_seconds(read->timestamp);
        // What lies past the planned length is never read into the copy.
        if (read->sample && t >= s.read_until) {
            if (read->stream_index == s.video_stream) s.video_done = true;
            if (s.audio && read->stream_index == s.audio->stream_index) s.audio_done = true;
        }
        if (read->stream_index == s.video_stream) {
            if (read->sample) {
                s.video_reached = std::max(s.video_reached, t + av::to_seconds(read->sample->duration()));
            }
            if (read->sample && !s.video_done) {
                if (Result<void> written = write_picture(s, *read->sample, t); !written) return written;
            }
            if (read->end_of_stream) s.video_done = true;
            if (s.video_done && !s.pictures_ended) {
                if (Result<void> ended = end_pictures(s); !ended) return ended;
            }
        } else if (s.audio && s.audio_out && read->stream_index == s.audio->stream_index) {
            if (read->sample && !s.audio_done) {
                if (Result<void> written = write_sound(s, *read->sample, t); !written) return written;
            }
            if (read->end_of_stream) s.audio_done = true;
        } else if (read->end_of_stream && read->stream_index == av::kAnyStream) {
            if (!s.pictures_ended) return end_pictures(s);
            return {};
        }
    }
}

Result<EncodeOutcome> encode_video(const std::filesystem::path& source, const std::filesystem::path& output,
                                   const Plan& plan, const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                   const ProgressFn& progress) {
    return encode_video_with(source, output, plan, trim, cancel, progress, std::nullopt);
}

Result<EncodeOutcome> encode_video_with(const std::filesystem::path& source, const std::filesystem::path& output,
                                        const Plan& plan, const std::optional<TrimRange>& trim,
                                        const CancelFlag& cancel, const ProgressFn& progress,
                                        const std::optional<av::X264TwoPassSettings>& x264) {
    if (plan.codec == Codec::Hevc && system_capabilities().hevc_encoders.empty()) {
        return fail("This PC has no HEVC encoder. Choose an H.264 copy.");
    }
    const Result<HeldSource> held = HeldSource::open(source);
    if (!held) return held.failure();
    CopyShape shape;
    shape.wants_ten_bit = plan.codec == Codec::Hevc && plan.keep_hdr;
    shape.channels = static_cast<std::uint32_t>(std::clamp(plan.channels, 1, 2));
    shape.video_bitrate = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(plan.video_bitrate, 50'000, std::numeric_limits<std::uint32_t>::max()));
    shape.start = trim ? std::max(trim->start, 0.0) : 0.0;
    shape.end = trim ? trim->end : std::numeric_limits<double>::infinity();
    shape.frame_time = 1.0 / std::max(plan.fps, 1.0);
    shape.length = std::max(std::isfinite(shape.end) ? shape.end - shape.start : plan.duration, 0.1);
    shape.frames = round_to<std::uint64_t>(shape.length * plan.fps);
    // A second past the planned end: the length a file states may end a
    // little before its last pictures (an MP4 whose edit list leaves out
    // the encoder's delay).
    shape.read_until = shape.start + shape.length + 1.0;
    shape.source_grew = [&source = *held] { return source.grew(); };
    shape.x264 = x264;
    // x264 and x265 (the copy without the graphics device) make every copy of
    // a known length in two passes, on the same rule.
    const bool two_pass_work = av::two_pass_work(shape.frames);

    const std::optional<av::GpuDevice> device = choose_device(plan);
    const bool debug = std::getenv("TAMSEL_DEBUG") != nullptr;
    std::string last_failure = "The copy couldn’t be made.";
    std::vector<std::string> failed_attempts;
    for (const EncodeAttempt& attempt : encode_attempts(shape.wants_ten_bit, device.has_value())) {
        Result<EncodeOutcome, AttemptFailure> made =
            two_pass_work && !attempt.gpu
                ? run_two_passes(held->path(), output, plan, shape, attempt, cancel, progress)
                : run_attempt(held->path(), output, plan, shape, attempt, device ? &*device : nullptr, cancel,
                              progress);
        if (!made) made = told_with_room(made.failure(), output);
        if (made) {
            if (progress) progress(1.0);
            if (shape.wants_ten_bit && !attempt.ten_bit) {
                std::fprintf(stderr, "tamsel: %s doesn’t take 10-bit; the copy is SDR\n", made->encoder.c_str());
            }
            made->failed_attempts = std::move(failed_attempts);
            return *made;
        }
        remove_output(output);
        if (made.failure().final) return made.failure().failure;
        if (debug) {
            std::fprintf(stderr, "tamsel: encode attempt (gpu %s, 10-bit %s) failed: %s\n",
                         attempt.gpu ? "true" : "false", attempt.ten_bit ? "true" : "false",
                         escape_control_characters(made.failure().failure.message).c_str());
        }
        failed_attempts.push_back(fmt::format("gpu {}, 10-bit {}: {}", attempt.gpu, attempt.ten_bit,
                                              made.failure().failure.message));
        last_failure = made.failure().failure.message;
    }
    return fail(last_failure);
}

void set_pictures_left_before_scaling(bool early) { pictures_left_before_scaling() = early; }

}  // namespace tamsel
