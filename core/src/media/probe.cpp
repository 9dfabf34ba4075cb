#include "media/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <cmath>
#include <numbers>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "media/atoms.h"
#include "media/av/av.h"
#include "media/av_helpers.h"
#include "numbers.h"

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavutil/error.h>
}

namespace tamsel {
namespace {

constexpr char kUnreadable[] = "This file can’t be read as a video.";

bool is_mp4_family(const std::string& container) {
    return container.find("mov") != std::string::npos || container.find("mp4") != std::string::npos;
}

std::int32_t quarter_turns(double degrees) {
    long angle = round_to<long>(degrees / 90.0) * 90 % 360;
    if (angle < 0) angle += 360;
    return static_cast<std::int32_t>(angle);
}

// The rotation the header of the file's video track with that ID asks for
// (of its first video track without one), when it has one.
std::optional<std::int32_t> track_rotation(const std::filesystem::path& path, std::optional<std::uint32_t> track_id) {
    const std::optional<MoovBox> moov = read_moov(path);
    if (!moov) return std::nullopt;
    const std::optional<size_t> at = video_matrix_offset(moov->bytes, track_id);
    if (!at) return std::nullopt;
    auto word = [&](size_t offset) {
        const auto& b = moov->bytes;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[offset]) << 24 |
                                         static_cast<std::uint32_t>(b[offset + 1]) << 16 |
                                         static_cast<std::uint32_t>(b[offset + 2]) << 8 | b[offset + 3]);
    };
    const std::int32_t a = word(*at);
    const std::int32_t b = word(*at + 4);
    if (a == 0 && b == 0) return std::nullopt;
    return quarter_turns(std::atan2(static_cast<double>(b), static_cast<double>(a)) * 180.0 / std::numbers::pi);
}

// H.264 in 8-bit 4:2:0 (the picture every player decodes) with AAC sound or
// none, in a file named and laid out as MP4 or MOV.
bool plays_everywhere(const std::filesystem::path& path, const av::Reader& reader, const StreamEntry& video,
                      const std::optional<StreamEntry>& sound) {
    const av::MediaType& picture = video.native_type;
    const av::PixelFormat format = picture.pixel_format.value_or(av::PixelFormat::Other);
    if (picture.codec != av::CodecId::H264 ||
        (format != av::PixelFormat::Yuv420 && format != av::PixelFormat::Yuv420Full)) {
        return false;
    }
    if (sound && sound->native_type.codec != av::CodecId::Aac) return false;
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool named_so = extension == ".mp4" || extension == ".m4v" || extension == ".mov";
    return named_so && is_mp4_family(reader.container_name());
}

// The rate a sound format is usually written at, for a file that states
// none and whose packets don't tell it either.
double usual_sound_rate(const av::MediaType& sound) {
    const double channels = sound.channels.value_or(2);
    switch (sound.codec) {
        case av::CodecId::Opus: return 48'000 * channels;
        case av::CodecId::Ac3:
        case av::CodecId::Eac3: return 96'000 * channels;
        case av::CodecId::PcmS16le:
        case av::CodecId::PcmS16be: return 16.0 * channels * sound.sample_rate.value_or(48'000);
        default: return 64'000 * channels;  // AAC, MP3, Vorbis and the like
    }
}

// The sound's bit rate: as the file states it, else measured from its
// packets over its first half minute, else the format's usual rate.
double sound_bit_rate(av::Reader& reader, const StreamEntry& sound) {
    const av::MediaType& native = sound.native_type;
    if (native.avg_bitrate && *native.avg_bitrate != 0) return *native.avg_bitrate;
    if (native.avg_bytes_per_second && *native.avg_bytes_per_second != 0) {
        return static_cast<double>(*native.avg_bytes_per_second) * 8;
    }
    constexpr av::Ticks kMeasured{30 * av::kTicksPerSecond};
    if (const std::optional<std::uint32_t> measured = reader.measured_bit_rate(sound.stream_index, kMeasured)) {
        return *measured;
    }
    return usual_sound_rate(native);
}

// Film carried in interlaced pictures at 29.97 or 30 fps, told by its
// fields: one repeated in two pictures of every five, at the same two
// places of the five. Video shot in fields, and progressive pictures,
// repeat none; a still picture repeats both fields alike, which counts as
// neither.
bool looks_telecined(const av::FieldRepeats& counts) {
    const int repeats = counts.top + counts.bottom;
    if (counts.looked_at < 30 || repeats == 0) return false;
    const bool two_in_five = repeats * 10 >= counts.looked_at * 3 && repeats * 2 <= counts.looked_at;
    return two_in_five && counts.in_cadence * 10 >= repeats * 9;
}

// Pictures the field detector looks at: 12 runs of five (15 to 20 ms of
// processor time a 1080 picture, mostly decoding it; see tamsel_bench_telecine).
constexpr int kFieldSample = 60;

// Whether the video is telecined film, from a sample of its pictures a
// quarter of the way in (past opening titles, which repeat nothing),
// or from the start of a short video.
bool telecined_film(av::Reader& reader, std::uint32_t stream, double fps, double duration) {
    if (fps < 29.9 || fps > 30.01) return false;
    const double from = duration >= 20 ? duration / 4 : 0;
    if (!seek_reader(reader, from)) return false;
    const Result<av::FieldRepeats, av::Error> counts = reader.count_field_repeats(stream, kFieldSample);
    return counts && looks_telecined(*counts);
}

}  // namespace

VideoTypeFacts read_video_type(const std::filesystem::path& path, const av::Reader& reader,
                               std::uint32_t stream_index, const av::MediaType& native) {
    VideoTypeFacts facts;
    facts.subtype = native;
    facts.stream_index = stream_index;
    const auto [width, height] = native.frame_size.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
    facts.width = width;
    facts.height = height;
    if (native.pixel_aspect) {
        const auto [numerator, denominator] = *native.pixel_aspect;
        if (numerator != 0 && denominator != 0 && numerator != denominator) {
            const double shown = static_cast<double>(width) * numerator / denominator * 0.5;
            facts.width = saturate_cast<std::uint32_t>(2 * round_half_away(std::max(shown, 0.0)));
        }
    }
    if (native.frame_rate) {
        const auto [numerator, denominator] = *native.frame_rate;
        if (numerator != 0 && denominator != 0) {
            const double rate = static_cast<double>(numerator) / denominator;
            if (rate > 0 && rate < 1000) facts.fps = round_half_away(rate * 1000) / 1000;
        }
    }
    std::optional<std::int32_t> rotation;
    if (is_mp4_family(reader.container_name())) rotation = track_rotation(path, reader.track_id(stream_index));
    facts.rotation = rotation.value_or(native.display_rotation.value_or(0));
    facts.ten_bit = native.bit_depth.value_or(8) > 8;
    return facts;
}

std::string codec_display_name(const av::MediaType& subtype) {
    switch (subtype.codec) {
        case av::CodecId::H264: return "H.264";
        case av::CodecId::Hevc: return "HEVC";
        case av::CodecId::Av1: return "AV1";
        case av::CodecId::Vp9: return "VP9";
        case av::CodecId::Vp8: return "VP8";
        case av::CodecId::Mpeg4: return "MPEG-4";
        case av::CodecId::Mpeg2: return "MPEG-2";
        case av::CodecId::Mpeg1: return "MPEG-1";
        case av::CodecId::Wmv1:
        case av::CodecId::Wmv2:
        case av::CodecId::Wmv3: return "WMV";
        case av::CodecId::Vc1: return "VC-1";
        case av::CodecId::Mjpeg: return "Motion JPEG";
        case av::CodecId::H263: return "H.263";
        // Where the library's own name is not the one people use.
        case av::CodecId::ProRes: return "ProRes";
        case av::CodecId::DnxHd: return "DNxHD";
        case av::CodecId::Ffv1: return "FFV1";
        case av::CodecId::Gif: return "GIF";
        case av::CodecId::RawVideo: return "Uncompressed";
        case av::CodecId::MsMpeg4v1:
        case av::CodecId::MsMpeg4v2:
        case av::CodecId::MsMpeg4v3: return "Microsoft MPEG-4";
        case av::CodecId::Flv1: return "Sorenson Spark";
        case av::CodecId::Svq1:
        case av::CodecId::Svq3: return "Sorenson Video";
        default: break;
    }
    // Otherwise the name the media library gives the format, without what it
    // adds in brackets or after a slash ("DV (Digital Video)" is "DV",
    // "H.263+ / H.263-1998 / …" is "H.263+").
    if (!subtype.codec_name.empty()) {
        std::string_view name = subtype.codec_name;
        name = name.substr(0, name.find(" ("));
        name = name.substr(0, name.find(" / "));
        if (!name.empty()) return std::string(name);
    }
    // Then the container's four-character code, when it is plain text.
    const std::uint32_t tag = subtype.codec_tag;
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const auto c = static_cast<unsigned char>(tag >> shift);
        if (c < 32 || c > 126) return "an unknown format";
        text += static_cast<char>(c);
    }
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "an unknown format";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string unreadable_codec_text(const av::MediaType& subtype) {
    switch (subtype.codec) {
        case av::CodecId::Hevc: return "This video is HEVC (H.265), and this PC has no decoder for it.";
        case av::CodecId::Av1: return "This video is AV1, and this PC has no decoder for it.";
        case av::CodecId::Vp9: return "This video is VP9, and this PC has no decoder for it.";
        default: return fmt::format("This video’s format ({}) can’t be read on this PC.", codec_display_name(subtype));
    }
}

std::string unreadable_file_text(const MediaError& error) {
    // A file whose mode or folder lets this user not read it, or one a
    // security module keeps from the program.
    if (error.code == AVERROR(EACCES) || error.code == AVERROR(EPERM)) return "Tamsel isn’t allowed to read this file.";
    // Nothing at the path, or a file where a folder of it should be.
    if (error.code == AVERROR(ENOENT) || error.code == AVERROR(ENOTDIR)) return "This file doesn’t exist.";
    // Paths are made absolute when they come in, and a file reached from
    // its own folder may then have a path longer than the system takes.
    if (error.code == AVERROR(ENAMETOOLONG)) {
        return "The path to this file is too long to open. Move the file to a folder with a shorter path.";
    }
    return kUnreadable;
}

namespace {

Result<VideoInfo> read_facts(const std::filesystem::path& path, av::ReaderLimits limits) {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return fail(unreadable_file_text(av::ffmpeg_error(AVERROR(errno))));
    // Only a plain file: a FIFO or a device would hold the probe in its open for good.
    if (!S_ISREG(status.st_mode)) return fail(kUnreadable);
    Result<av::Reader, MediaError> opened = av::Reader::open(path, std::move(limits));
    if (!opened) return fail(unreadable_file_text(opened.failure()));
    av::Reader& reader = *opened;

    const ChosenStreams chosen = choose_streams(reader_streams(reader));
    const std::optional<StreamEntry>& video = chosen.video;
    const std::optional<StreamEntry>& sound = chosen.sound;
    if (!video) return fail("This file has no video in it.");

    const VideoTypeFacts facts = read_video_type(path, reader, video->stream_index, video->native_type);
    VideoInfo info;
    info.file_bytes = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    info.width = saturate_cast<std::int32_t>(facts.width);
    info.height = saturate_cast<std::int32_t>(facts.height);
    if (facts.rotation % 180 == 90) std::swap(info.width, info.height);
    info.rotation = facts.rotation;
    info.fps = facts.fps;
    const av::ColorTransfer transfer = video->native_type.transfer.value_or(av::ColorTransfer::Unspecified);
    const std::optional<av::ColorPrimaries> primaries = video->native_type.primaries;
    info.codec_name = codec_display_name(facts.subtype);
    info.container = reader.container_name();

    reader.set_stream_selection(av::kAnyStream, false);
    reader.set_stream_selection(video->stream_index, true);

    if (sound && reader.set_current_type(sound->stream_index, pcm_audio_type(0, 0))) {
        const av::MediaType& native = sound->native_type;
        info.has_audio = true;
        info.channels = saturate_cast<std::int32_t>(native.channels.value_or(2));
        info.sample_rate = saturate_cast<std::int32_t>(native.sample_rate.value_or(0));
        info.audio_bitrate = sound_bit_rate(reader, *sound);
    } else {
        info.has_audio = false;
        info.channels = 2;
        info.sample_rate = 0;
        info.audio_bitrate = 0;
    }

    // The length of what a copy is made from: the picture and the sound kept.
    info.duration = media_length(reader, video->stream_index,
                                 info.has_audio ? std::optional<std::uint32_t>(sound->stream_index) : std::nullopt);

    if (video->native_type.avg_bitrate && *video->native_type.avg_bitrate > 0) {
        info.video_bitrate = *video->native_type.avg_bitrate;
    } else if (info.duration > 0) {
        info.video_bitrate = std::max(static_cast<double>(info.file_bytes) * 8 / info.duration - info.audio_bitrate, 0.0);
    }

    if (!(info.duration > 0)) return fail("This video has no length.");
    // A file of pictures back to back that holds only one is a photo.
    if (av::is_picture_pipe(info.container) && info.duration < 1.5 / info.fps) {
        return fail("This is a still picture, not a video.");
    }
    if (info.width < 16 || info.height < 16) return fail("This video’s picture is too small to convert.");
    if (!can_decode_video(reader, video->stream_index)) return fail(unreadable_codec_text(facts.subtype));
    info.transparent = reader.transparent(video->stream_index);
    if (telecined_film(reader, video->stream_index, info.fps, info.duration)) {
        info.telecined = true;
        info.fps = round_half_away(24'000.0 / 1'001 * 1000) / 1000;
    }
    info.hdr = (primaries && facts.ten_bit && *primaries == av::ColorPrimaries::Bt2020) ||
                av::is_hdr_transfer(av::ffmpeg_transfer(transfer));
    info.plays_everywhere = !info.hdr && plays_everywhere(path, reader, *video, sound);
    return info;
}

}  // namespace

bool mp4_without_index(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat status{};
    bool first = true;
    bool index = false;
    bool typed = false;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        const auto size = static_cast<std::uint64_t>(status.st_size);
        std::uint64_t at = 0;
        // The boxes one after another, until one that runs past the end (the
        // media data a recorder is still writing, or a file cut short).
        for (int boxes = 0; boxes < 4096 && at + 8 <= size; ++boxes) {
            std::uint8_t header[16];
            if (::pread(fd, header, sizeof header, static_cast<off_t>(at)) < 8) break;
            std::uint64_t length = static_cast<std::uint64_t>(header[0]) << 24 | header[1] << 16 | header[2] << 8 | header[3];
            const std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
            if (first) typed = type == "ftyp";
            first = false;
            if (type == "moov") index = true;
            if (length == 1) {
                length = 0;
                for (int i = 8; i < 16; ++i) length = length << 8 | header[i];
                if (length < 16) break;
            } else if (length == 0) {
                break;  // to the end of the file
            } else if (length < 8) {
                break;
            }
            if (length > size - at) break;
            at += length;
        }
    }
    ::close(fd);
    return typed && !index;
}

bool still_being_written(const std::filesystem::path& path, const ReadBounds& bounds) {
    const SteadyNow now = bounds.now ? bounds.now : [] { return std::chrono::steady_clock::now(); };
    struct stat before{};
    if (::stat(path.c_str(), &before) != 0) return false;
    const auto began = now();
    while (now() - began < kWritingWatch) {
        if (bounds.cancelled && bounds.cancelled()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        struct stat after{};
        if (::stat(path.c_str(), &after) != 0) return false;
        if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
            return true;
        }
    }
    return false;
}

Result<VideoInfo> probe_video(const std::filesystem::path& path, const ReadBounds& bounds) {
    const ReadWatch watch(bounds);
    Result<VideoInfo> info = read_facts(path, watch.limits());
    // A stopped read ends early, and what it read may look like a short,
    // silent or unreadable file: the stop is the answer.
    if (std::optional<Failure> stopped = watch.stopped()) return *stopped;
    // A recorder writes the index of an MP4 last: until then the file can't
    // be read, and is watched for a moment to tell a recording from a
    // damaged file.
    if (!info && info.error() == kUnreadable && mp4_without_index(path) && still_being_written(path, bounds)) {
        return fail(kStillBeingWritten);
    }
    if (std::optional<Failure> stopped = watch.stopped()) return *stopped;
    return info;
}

}  // namespace tamsel
