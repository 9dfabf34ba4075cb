// Reader, opening and seeking: the file opened with libavformat (a
// plain file, read by a video demuxer only), its streams' facts and lengths,
// the choice of streams, packets read under the reader's limits, and seeks
// that land on a clean start. Decoding and conversion are in
// reader_decode.cpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/av/av.h"
#include "media/av/ffmpeg_handles.h"
#include "media/av/reader_state.h"
#include "numbers.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace tamsel::av {
namespace {

constexpr std::uint32_t kMaxStreams = 64;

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

// How far before the time sought a seek looks for a clean start before
// it reads from the start of the file instead: recorders write one every
// second or two, x264 one every ten seconds at most unless told
// otherwise; from further back, reading the file's packets would cost
// more than it saves.
constexpr std::int64_t kFurthestSearch = 32 * std::int64_t{AV_TIME_BASE};
// The most a seek holds of the packets between a clean start and the
// time sought; more, and it reads from the start instead.
constexpr std::size_t kMostHeldBytes = std::size_t{256} << 20;

}  // namespace

// [SECTION] Reading

int Reader::State::interrupt(void* state) {
    const ReaderLimits& limits = static_cast<const State*>(state)->limits;
    return limits.interrupted && limits.interrupted() ? 1 : 0;
}

// FFmpeg asks the interrupt only when it goes to the file for more, and a
// small file is read whole at once: each packet asks it too.
int Reader::State::read_packet(AVPacket* packet) {
    if (interrupt(this) != 0) return AVERROR_EXIT;
    return av_read_frame(format.get(), packet);
}

// [SECTION] Seeking

ReaderStream* Reader::State::selected_video() {
    for (ReaderStream& s : streams) {
        if (s.selected && s.kind == StreamKind::Video) return &s;
    }
    return nullptr;
}

// Reads on from where a seek landed to the first picture decoded after
// `target` (in the video stream's time base), and holds the packets from
// the last clean start shown at or before `target`, with all the sound
// read. A clean start is a key frame as the demuxer or parser marks it
// (an IDR or a recovery point), or any picture of a codec without
// references. A search that began later has looked from `searched` on
// already: reading past it without a clean start ends this one.
Reader::State::Search Reader::State::hold_from_clean_start(ReaderStream& video, std::int64_t target,
                                                                   std::optional<std::int64_t> searched) {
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

// Back to the first packet of the file. A transport or program stream is
// read from its first byte: its times are stamped in the stream, and a
// search by time would land on the first packet decoded at the start
// time, after the key frame shown then. So is a stream without times.
Outcome Reader::State::seek_to_start() {
    held.clear();
    const std::string name = format->iformat != nullptr && format->iformat->name != nullptr ? format->iformat->name : "";
    if (name == "mpegts" || name == "mpeg" || untimed()) {
        if (av_seek_frame(format.get(), -1, 0, AVSEEK_FLAG_BYTE) >= 0) return {};
    }
    const std::int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    if (avformat_seek_file(format.get(), -1, INT64_MIN, start, start, 0) >= 0) return {};
    // A demuxer that can go back neither by time nor by byte (SWF, FITS)
    // starts afresh on the file.
    return reopen();
}

Outcome Reader::State::reopen() {
    Result<InputPtr, Error> opened = open_input(format->iformat);
    if (!opened) return opened.failure();
    InputPtr again = std::move(*opened);
    if (int r = avformat_find_stream_info(again.get(), nullptr); r < 0) return ffmpeg_error(r);
    if (again->nb_streams < streams.size()) return Error{AVERROR_INVALIDDATA, "the file changed"};
    for (std::uint32_t i = 0; i < streams.size(); ++i) {
        if (again->streams[i]->codecpar->codec_id != streams[i].stream->codecpar->codec_id) {
            return Error{AVERROR_INVALIDDATA, "the file changed"};
        }
    }
    for (std::uint32_t i = 0; i < streams.size(); ++i) streams[i].stream = again->streams[i];
    format = std::move(again);
    return {};
}

// Moves to a clean start of the selected video at or before `target`
// (AV_TIME_BASE units, the container's own times). The demuxer may land
// anywhere: a transport stream's search stops at any packet. So the
// packets after the landing are read until the time sought, and when no
// clean start shows up there, the search starts again further back, and
// at last from the start of the file, as it does when the demuxer
// cannot seek by time at all.
Outcome Reader::State::seek_clean(std::int64_t target) {
    held.clear();
    if (untimed()) return seek_to_start();
    ReaderStream* video = selected_video();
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
std::optional<Ticks> Reader::State::end_of_packets() {
    std::vector<std::optional<Ticks>> reached(streams.size());
    std::optional<Ticks> end;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    const std::int64_t size = std::max<std::int64_t>(avio_size(format->pb), 0);
    while (true) {
        const int r = read_packet(packet.get());
        if (r == AVERROR(EAGAIN)) continue;
        if (r < 0) break;
        if (limits.measuring) {
            limits.measuring(static_cast<std::uint64_t>(std::max<std::int64_t>(avio_tell(format->pb), 0)),
                             static_cast<std::uint64_t>(size));
        }
        const auto index = static_cast<std::uint32_t>(packet->stream_index);
        if (index < streams.size() &&
            (streams[index].kind == StreamKind::Video || streams[index].kind == StreamKind::Audio)) {
            const AVRational time_base = streams[index].stream->time_base;
            const Ticks duration = packet->duration > 0 ? to_ticks(packet->duration, time_base) : Ticks{0};
            const std::int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            std::optional<Ticks>& stream_reached = reached[index];
            if (at != AV_NOPTS_VALUE) {
                stream_reached = frame_ticks(at, time_base) + duration;
            } else if (duration > Ticks{0} || stream_reached) {
                stream_reached = stream_reached.value_or(Ticks{0}) + duration;
            }
            if (stream_reached) end = std::max(end.value_or(*stream_reached), *stream_reached);
        }
        av_packet_unref(packet.get());
    }
    return end;
}

// The bit rate of one stream's packets over its first `span` (the whole
// stream when it is shorter), read without decoding: their bytes over the
// time from the first one's start to the last one's end. Reading stops after
// kMostRead bytes of the file, so a stream that is sparse beside a rich one
// costs no more than that. Nothing when what was read covers less than half
// a second.
std::optional<std::uint32_t> Reader::State::packet_rate(std::uint32_t index, Ticks span) {
    constexpr std::int64_t kMostRead = 64'000'000;
    constexpr Ticks kLeast{kTicksPerSecond / 2};
    if (index >= streams.size()) return std::nullopt;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    const AVRational time_base = streams[index].stream->time_base;
    const std::int64_t began = std::max<std::int64_t>(avio_tell(format->pb), 0);
    std::optional<Ticks> first;
    Ticks last;
    std::uint64_t bytes = 0;
    while (!first || last - *first < span) {
        const int r = read_packet(packet.get());
        if (r == AVERROR(EAGAIN)) continue;
        if (r < 0) break;
        const std::int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (packet->stream_index == static_cast<int>(index) && at != AV_NOPTS_VALUE) {
            const Ticks start = frame_ticks(at, time_base);
            const Ticks end = start + (packet->duration > 0 ? to_ticks(packet->duration, time_base) : Ticks{0});
            first = std::min(first.value_or(start), start);
            last = std::max(last, end);
            bytes += static_cast<std::uint64_t>(std::max(packet->size, 0));
        }
        av_packet_unref(packet.get());
        if (avio_tell(format->pb) - began > kMostRead) break;
    }
    if (!first || last - *first < kLeast) return std::nullopt;
    const double rate = static_cast<double>(bytes) * 8 / to_seconds(last - *first);
    return static_cast<std::uint32_t>(std::min(rate, static_cast<double>(UINT32_MAX)));
}

// [SECTION] Reader

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

namespace {

// The demuxers of the video files the program takes, by one of each one's
// names: every one of this FFmpeg that reads moving pictures from the one
// file it is given. Besides the usual containers that is what cameras,
// recorders and discs write (MXF, DV, MPEG program and transport streams,
// Windows recorded TV, GXF, LXF, camera and CCTV formats), animated GIF and
// PNG, bare streams of every video codec, the films of old games and
// players, and files of pictures back to back (raw Motion JPEG), which are
// a video only when they hold more than one (`is_picture_pipe`). Anything
// else FFmpeg could read from a file is refused: sound, subtitles,
// playlists, manifests, lists of files to join and session descriptions
// (those would read other files or the network, not the file the user
// chose), text drawn as pictures, and single pictures.
constexpr const char* kVideoDemuxerNames[] = {
    // Containers of films and recordings.
    "mov", "matroska", "avi", "asf", "asf_o", "mpegts", "mpeg", "flv", "live_flv", "kux", "mxf", "dv", "wtv",
    "ogg", "rm", "ivr", "nut", "nsv", "gxf", "lxf", "mtv", "nuv", "pva", "ty", "vividas", "vivo", "swf", "pmp",
    "smjpeg", "mpjpeg", "r3d", "mlv", "cine", "ser", "fits", "filmstrip", "sdr2", "iff",
    // Cameras and CCTV recorders.
    "dhav", "ifv", "iv8", "lvf", "lmlm4", "luodat", "mxg", "nc", "msnwctcp",
    // Animated pictures.
    "gif", "apng", "flic", "anm", "cdg", "cdxl",
    // Bare streams of one video codec.
    "h264", "hevc", "mpegvideo", "m4v", "h261", "h263", "vc1", "vc1test", "av1", "obu", "ivf", "dirac", "dnxhd",
    "cavsvideo", "avs2", "avs3", "ingenient", "mjpeg", "mjpeg_2000", "ipu", "yuv4mpegpipe",
    // Films of games and their players.
    "4xm", "argo_brp", "avs", "bethsoftvid", "bfi", "bink", "bmv", "c93", "dfa", "dsicin", "dxa", "ea", "film_cpk",
    "gdv", "hnm", "idcin", "ipmovie", "jv", "mgsts", "mm", "mods", "moflex", "mv", "mvi", "paf", "psxstr", "rl2",
    "roq", "rpl", "sga", "siff", "simbiosis_imx", "smk", "smush", "thp", "tiertexseq", "tmv", "vmd", "wc3movie",
    "wsvqa", "xmv", "yop",
    // Pictures back to back in one file.
    "bmp_pipe", "cri_pipe", "dds_pipe", "dpx_pipe", "exr_pipe", "gem_pipe", "gif_pipe", "j2k_pipe", "jpeg_pipe",
    "jpegls_pipe", "jpegxl_pipe", "pam_pipe", "pbm_pipe", "pcx_pipe", "pfm_pipe", "pgm_pipe", "pgmyuv_pipe",
    "pgx_pipe", "phm_pipe", "photocd_pipe", "pictor_pipe", "png_pipe", "ppm_pipe", "psd_pipe", "qdraw_pipe",
    "qoi_pipe", "sgi_pipe", "sunrast_pipe", "tiff_pipe", "vbn_pipe", "webp_pipe", "xbm_pipe", "xpm_pipe",
    "xwd_pipe",
};

// The names above as FFmpeg's whitelists take them.
const std::string& video_demuxer_list() {
    static const std::string list = [] {
        std::string joined;
        for (const char* name : kVideoDemuxerNames) joined += (joined.empty() ? "" : ",") + std::string(name);
        return joined;
    }();
    return list;
}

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

// How far into a file its format is guessed: past the run-in an MXF file
// may begin with (up to 64 KiB) and well past where the probe of any video
// container is sure, without reading much of a file that is no video.
constexpr int kSniffBytes = 256 << 10;

// A plain file read from its descriptor, no further than `end` bytes in.
struct SniffedFile {
    int fd = -1;
    std::int64_t end = 0;
};

int read_descriptor(void* opaque, std::uint8_t* buffer, int size) {
    const auto* file = static_cast<const SniffedFile*>(opaque);
    const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
    if (at < 0) return AVERROR(errno);
    const std::int64_t left = file->end - at;
    if (left <= 0) return AVERROR_EOF;
    ssize_t got = 0;
    do {
        got = ::read(file->fd, buffer, static_cast<std::size_t>(std::min<std::int64_t>(size, left)));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

// A picture demuxer looks back over what it read.
std::int64_t seek_descriptor(void* opaque, std::int64_t offset, int whence) {
    const auto* file = static_cast<const SniffedFile*>(opaque);
    if (whence == AVSEEK_SIZE) return -1;
    const off_t at = ::lseek(file->fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// Whether a second picture starts in what is left to read of a file of
// pictures back to back: its demuxer gives each picture as one packet.
bool holds_two_pictures(AVIOContext* io, const AVInputFormat* format) {
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) return false;
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&context, "", format, nullptr) < 0) return false;  // frees the context
    int pictures = 0;
    PacketPtr packet(av_packet_alloc());
    while (packet && pictures < 2) {
        const int r = av_read_frame(context, packet.get());
        if (r == AVERROR(EAGAIN)) continue;
        if (r < 0) break;
        if (packet->size > 0) ++pictures;
        av_packet_unref(packet.get());
    }
    avformat_close_input(&context);
    return pictures >= 2;
}

// FFmpeg's guess from the first bytes of an open plain file.
FileFormat guess_format(int fd, const std::filesystem::path& path) {
    constexpr int kBlock = 4096;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBlock));
    if (buffer == nullptr) return FileFormat::Unreadable;
    SniffedFile file{fd, kSniffBytes};
    AVIOContext* io = avio_alloc_context(buffer, kBlock, 0, &file, read_descriptor, nullptr, seek_descriptor);
    if (io == nullptr) {
        av_free(buffer);
        return FileFormat::Unreadable;
    }
    const AVInputFormat* format = nullptr;
    const int score = av_probe_input_buffer2(io, &format, path.c_str(), nullptr, 0, kSniffBytes);
    FileFormat guess = FileFormat::Unreadable;
    if (score == AVERROR_INVALIDDATA || (score >= 0 && format == nullptr)) {
        guess = FileFormat::Other;
    } else if (score >= 0) {
        const bool taken = av_match_list(format->name, video_demuxer_list().c_str(), ',') > 0;
        guess = taken && (!is_picture_pipe(format->name) || holds_two_pictures(io, format)) ? FileFormat::Media
                                                                                          : FileFormat::Other;
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
    return guess;
}

}  // namespace

std::span<const char* const> video_demuxers() { return kVideoDemuxerNames; }

bool is_picture_pipe(std::string_view demuxer) { return demuxer.ends_with("_pipe"); }

FileFormat sniff_format(const std::filesystem::path& path) {
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return FileFormat::Unreadable;
    if (!S_ISREG(status.st_mode)) return FileFormat::Other;
    // Without waiting: a FIFO put in the file's place would wait in its open for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FileFormat::Unreadable;
    FileFormat format = FileFormat::Other;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) format = guess_format(fd, path);
    ::close(fd);
    return format;
}

// Opens the file with FFmpeg: a demuxer of the list (or the one given),
// its own file alone, FFmpeg's interrupt asking the limits.
Result<InputPtr, Error> Reader::State::open_input(const AVInputFormat* demuxer) {
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return ffmpeg_error(AVERROR(ENOMEM));
    raw->io_open = open_only_the_source;
    raw->interrupt_callback = AVIOInterruptCB{&State::interrupt, this};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", video_demuxer_list().c_str(), 0);
    const int opened = avformat_open_input(&raw, url.c_str(), demuxer, &options);
    av_dict_free(&options);
    if (opened < 0) return ffmpeg_error(opened);
    return InputPtr(raw);
}

Result<Reader, Error> Reader::open(const std::filesystem::path& path, ReaderLimits limits) {
    // A FIFO, socket or device would block the open or never end; only a
    // plain file is read.
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return ffmpeg_error(AVERROR(errno));
    if (!S_ISREG(status.st_mode)) return Error{AVERROR(EINVAL), "not a regular file"};

    // Made first: FFmpeg's interrupt asks the limits it holds from the open on.
    auto state = std::make_unique<State>();
    state->limits = std::move(limits);
    // Named as a file, so that no part of the path is ever taken for a protocol.
    state->url = "file:" + path.native();
    Result<InputPtr, Error> opened = state->open_input(nullptr);
    if (!opened) return opened.failure();
    InputPtr format = std::move(*opened);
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

    if (format->start_time != AV_NOPTS_VALUE) state->start_ticks = Ticks{format->start_time * 10};
    const std::uint32_t count = std::min<std::uint32_t>(format->nb_streams, kMaxStreams);
    for (std::uint32_t i = 0; i < count; ++i) {
        ReaderStream s;
        s.stream = format->streams[i];
        // Streams found only while finding the facts state nothing.
        if (i < stated.size()) s.stated_duration = stated[i];
        switch (s.stream->codecpar->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                // Cover art travels as a one-picture video stream; it is no video.
                s.kind = (s.stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? StreamKind::Other : StreamKind::Video;
                break;
            case AVMEDIA_TYPE_AUDIO: s.kind = StreamKind::Audio; break;
            default: s.kind = StreamKind::Other; break;
        }
        if (s.kind == StreamKind::Audio && s.stated_duration && states_sound_end(format->iformat)) {
            const std::int64_t start = s.stream->start_time != AV_NOPTS_VALUE ? s.stream->start_time : 0;
            s.sound_end = start + *s.stated_duration;
        }
        state->streams.push_back(std::move(s));
    }
    state->format = std::move(format);
    return Reader(std::move(state));
}

std::uint32_t Reader::stream_count() const { return static_cast<std::uint32_t>(state_->streams.size()); }

std::optional<MediaType> Reader::native_type(std::uint32_t index) const {
    if (index >= state_->streams.size()) return std::nullopt;
    const ReaderStream& s = state_->streams[index];
    const AVStream* stream = s.stream;
    const AVCodecParameters* p = stream->codecpar;
    MediaType type;
    type.kind = s.kind;
    set_codec(type, p->codec_id);
    type.codec_tag = p->codec_tag;
    if (p->bit_rate > 0) type.avg_bitrate = static_cast<std::uint32_t>(std::min<std::int64_t>(p->bit_rate, UINT32_MAX));
    if (s.kind == StreamKind::Video || s.kind == StreamKind::Other) {
        if (p->width > 0 && p->height > 0) {
            type.frame_size = {static_cast<std::uint32_t>(p->width), static_cast<std::uint32_t>(p->height)};
        }
        // The container's word on the pixels' shape before the stream's, as
        // players take it: mending a wrong shape rewrites only the container.
        const AVRational aspect = av_guess_sample_aspect_ratio(state_->format.get(), s.stream, nullptr);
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
        if (p->color_trc != AVCOL_TRC_UNSPECIFIED) type.transfer = transfer_of(p->color_trc);
        if (p->color_primaries != AVCOL_PRI_UNSPECIFIED) type.primaries = primaries_of(p->color_primaries);
        if (p->color_space != AVCOL_SPC_UNSPECIFIED) type.matrix = matrix_of(p->color_space);
        if (p->color_range != AVCOL_RANGE_UNSPECIFIED) type.range = range_of(p->color_range);
        if (const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format))) {
            type.bit_depth = pixels->comp[0].depth;
            type.pixel_format = pixel_format_of(static_cast<AVPixelFormat>(p->format));
        }
    } else if (s.kind == StreamKind::Audio) {
        if (p->ch_layout.nb_channels > 0) type.channels = static_cast<std::uint32_t>(p->ch_layout.nb_channels);
        if (p->sample_rate > 0) type.sample_rate = static_cast<std::uint32_t>(p->sample_rate);
    }
    return type;
}

std::optional<StreamMarks> Reader::marks(std::uint32_t index) const {
    if (index >= state_->streams.size()) return std::nullopt;
    const int disposition = state_->streams[index].stream->disposition;
    StreamMarks marks;
    marks.is_default = (disposition & AV_DISPOSITION_DEFAULT) != 0;
    marks.commentary = (disposition & AV_DISPOSITION_COMMENT) != 0;
    marks.description = (disposition & AV_DISPOSITION_VISUAL_IMPAIRED) != 0;
    marks.hearing_impaired = (disposition & AV_DISPOSITION_HEARING_IMPAIRED) != 0;
    return marks;
}

std::optional<std::uint32_t> Reader::track_id(std::uint32_t index) const {
    if (index >= state_->streams.size()) return std::nullopt;
    const int id = state_->streams[index].stream->id;
    // Cover art and streams of containers without numbers keep FFmpeg's 0 (or -1).
    if (id <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

double Reader::duration() const {
    const AVFormatContext* format = state_->format.get();
    // A bare MPEG video stream's header gives its largest bit rate, or a
    // mark for "variable" that reads as 100 Mbit/s: a length worked out from
    // it is no length.
    if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE && container_name() == "mpegvideo") {
        return 0;
    }
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    return 0;
}

std::optional<Ticks> Reader::stream_end(std::uint32_t index) const {
    if (index >= state_->streams.size()) return std::nullopt;
    const ReaderStream& s = state_->streams[index];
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

std::string Reader::container_name() const {
    const AVInputFormat* input = state_->format->iformat;
    return input != nullptr && input->name != nullptr ? input->name : "";
}

void Reader::set_stream_selection(std::uint32_t index, bool selected) {
    for (std::uint32_t i = 0; i < state_->streams.size(); ++i) {
        if (index != kAnyStream && index != i) continue;
        ReaderStream& s = state_->streams[i];
        if (selected && s.kind != StreamKind::Video && s.kind != StreamKind::Audio) continue;
        s.selected = selected;
    }
}

std::optional<Ticks> Reader::key_frame_before(Ticks position) const {
    const auto video = std::find_if(state_->streams.begin(), state_->streams.end(), [](const ReaderStream& s) {
        return s.selected && s.kind == StreamKind::Video;
    });
    if (video == state_->streams.end() || state_->untimed()) return std::nullopt;
    AVStream* stream = video->stream;
    const int entries = avformat_index_get_entries_count(stream);
    if (entries <= 0) return std::nullopt;
    const std::int64_t wanted = in_time_base(position + state_->start_ticks, stream->time_base);
    // MP4 and QuickTime list every picture, Matroska every key frame, all
    // read with the file's head; other indexes grow as the file is read.
    const std::string_view name = state_->format->iformat->name;
    const bool whole = name.starts_with("mov,") || name.starts_with("matroska");
    const AVIndexEntry* last = avformat_index_get_entry(stream, entries - 1);
    if (!whole && (last == nullptr || last->timestamp < wanted)) return std::nullopt;
    const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(stream, wanted, AVSEEK_FLAG_BACKWARD);
    if (key == nullptr || (key->flags & AVINDEX_KEYFRAME) == 0) return std::nullopt;
    return state_->frame_ticks(key->timestamp, stream->time_base);
}

std::optional<Ticks> Reader::end_from_packets() {
    const std::optional<Ticks> end = state_->end_of_packets();
    if (Outcome back = seek(Ticks{0}); !back) return std::nullopt;
    return end;
}

std::optional<std::uint32_t> Reader::measured_bit_rate(std::uint32_t stream, Ticks span) {
    const std::optional<std::uint32_t> rate = state_->packet_rate(stream, span);
    if (Outcome back = seek(Ticks{0}); !back) return std::nullopt;
    return rate;
}

Outcome Reader::seek(Ticks position) {
    State& st = *state_;
    const std::int64_t target = in_time_base(std::max(position, Ticks{0}), AV_TIME_BASE_Q) +
                                in_time_base(st.start_ticks, AV_TIME_BASE_Q);
    if (Outcome sought = st.seek_clean(target); !sought) return sought;
    for (ReaderStream& s : st.streams) {
        if (s.decoder) avcodec_flush_buffers(s.decoder.get());
        s.graph.reset();
        s.resampler.reset();
        s.end_queued = false;
        s.end_delivered = false;
        // Pictures without times are timed from the start, where the reader went back to.
        s.next_time = st.untimed() ? Ticks{0} : position;
    }
    st.ready.clear();
    st.demux_ended = false;
    return {};
}

}  // namespace tamsel::av