#pragma once
// The media layer: a small layer of our own over FFmpeg's libraries, shaped
// like the reader and writer the fitting engine was designed around. This is
// its face: every type here is the program's own, and FFmpeg's headers,
// types and functions stay inside the media library (av/av.h, its private
// side, holds what the layer's own sources share about them).
//
// [SECTION] Contracts
//  - Times cross the layer as Ticks (100 ns, layer/ticks.h), counted from the
//    container's start time, so a transport stream starts at 0 like an MP4.
//  - The layer never rotates pictures: a stream's rotation is reported in its
//    native type and left to the caller.
//  - Reader::read_sample on the "any stream" index reports every
//    selected stream's end exactly once, in the order the streams end; after
//    all of them have ended, every further call reports the end of "any
//    stream". A read on one stream reports that stream's end each time.
//  - A picture the decoder marks as corrupt (decoded without its
//    references) is never delivered.
//  - Decoded video comes out at exactly the size and format asked for
//    (NV12, P010 or RGB32 = B, G, R, A bytes), with square pixels, one whole
//    picture for each picture decoded: an interlaced one (as the decoder
//    marks it, or as its stream states its field order) is deinterlaced in
//    its own field order, unless inverse telecine is asked for (the film's
//    pictures then come out, four for every five decoded); sound as 16-bit
//    interleaved PCM at the rate and channel count asked for.
//  - Sound ends where an MP4 or QuickTime file says its stream ends: the
//    codec's padding of its last frame is never delivered, as the priming
//    before its first is not.
//  - Writer feeds its encoders and its file on a thread of its own
//    ("media-writer"), started by begin_writing: write_sample puts the sample
//    on a queue of at most 8 and returns, waiting only while the queue is
//    full, so a sample may still be unencoded when it returns. An encoder's
//    or the file's failure comes back from a later write_sample or from
//    finalize, which writes what is queued and joins the thread before it
//    finishes the file. When the system gives no thread, write_sample
//    encodes on the caller's thread instead.
//  - Writer writes a sound stream as one unbroken run: the first sound
//    sample's time places it, and each later one follows the one before,
//    whatever its own time says. Holes and overlaps are the caller's to mend.
//  - A written video stream lasts from its first picture to its end (set_end,
//    else one frame past its last picture), in the file's index as when it
//    is shown, however its pictures are spaced and reordered.
//  - A reader or writer is used by one thread at a time; each thread opens
//    its own. What a writer shares with its own thread it guards itself:
//    statistics may be read while the thread writes. A picture handed to
//    write_sample is shared with that thread until written (its frame is
//    held by reference), so the caller leaves it unchanged.
//
// [SECTION] Index
//  Error, MediaType, Sample       values crossing the layer (sample.cpp; FFmpeg's
//                                 values turned into ours in av/common.cpp)
//  Reader                   opening, demuxing and seeking (reader.cpp),
//                                 decoding and conversion (reader_decode.cpp)
//  Writer                     MP4 muxing (writer.cpp), its thread
//                                 (writer_feeder.cpp), the encoders (encoders.cpp)
//  GpuDevice, hardware encoders   VA-API render nodes and CUDA (hardware.cpp)
//  (the filter graph text, video_filter_chain, is the layer's own: av/av.h)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/layer/ticks.h"
#include "result.h"

namespace tamsel::av {

// [SECTION] Values crossing the layer

// The failure of one library or system call: FFmpeg's code (a negative
// AVERROR) or 0 when the call gave nothing back, and its text.
struct Error {
    std::int32_t code = 0;
    std::string text;
};

using Outcome = Result<void, Error>;

enum class StreamKind { Unknown, Video, Audio, Other };

// The compressed formats the program tells apart; any other is `Other`, and
// the media library's own name for it stands in MediaType::codec_name.
enum class CodecId {
    None,
    H264,
    Hevc,
    Av1,
    Vp9,
    Vp8,
    Mpeg4,
    Mpeg2,
    Mpeg1,
    Wmv1,
    Wmv2,
    Wmv3,
    Vc1,
    Mjpeg,
    H263,
    ProRes,
    DnxHd,
    Ffv1,
    Gif,
    RawVideo,
    MsMpeg4v1,
    MsMpeg4v2,
    MsMpeg4v3,
    Flv1,
    Svq1,
    Svq3,
    Aac,
    Opus,
    Ac3,
    Eac3,
    PcmS16le,
    PcmS16be,
    Other,
};

// A picture's colour as a stream states it, by the code points of ITU-T
// H.273 (the ones MP4, Matroska, H.264 and HEVC all carry); the named ones
// are those the program acts on, and any other code point passes through as
// its number.
enum class ColorTransfer : std::int32_t { Bt709 = 1, Unspecified = 2, Smpte2084 = 16, AribStdB67 = 18 };
enum class ColorPrimaries : std::int32_t { Bt709 = 1, Unspecified = 2, Bt2020 = 9 };
enum class ColorMatrix : std::int32_t { Rgb = 0, Bt709 = 1, Unspecified = 2, Bt470Bg = 5, Smpte170M = 6, Bt2020Ncl = 9 };
// Limited: video levels (16 to 235 for 8 bits); full: 0 to 255.
enum class ColorRange { Unspecified, Limited, Full };

// How a stream's pictures are laid out, as far as the program tells them
// apart: 8-bit 4:2:0 in planes (the picture every player decodes), in video
// levels or in full range; anything else is `Other`.
enum class PixelFormat { Other, Yuv420, Yuv420Full };

// Uncompressed formats the reader delivers and the writer takes.
enum class RawFormat { None, NV12, P010, RGB32, PCM16 };

// A stream's format as a record of optional facts: what a container states
// for its native streams, or what a caller asks the reader to deliver.
struct MediaType {
    StreamKind kind = StreamKind::Unknown;
    CodecId codec = CodecId::None;  // compressed formats
    std::string codec_name;         // the media library's name of a compressed format, e.g. "DV (Digital Video)"
    std::uint32_t codec_tag = 0;         // the container's four-character code, when it has one
    RawFormat raw = RawFormat::None;     // uncompressed formats

    // Video
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size;    // width, height
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pixel_aspect;  // numerator, denominator
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_rate;    // numerator, denominator
    // Clockwise degrees for display from the stream's display matrix: 0, 90, 180
    // or 270. The layer never applies it.
    std::optional<std::int32_t> display_rotation;
    std::optional<ColorTransfer> transfer;
    std::optional<ColorPrimaries> primaries;
    std::optional<ColorMatrix> matrix;
    std::optional<ColorRange> range;
    std::optional<int> bit_depth;
    std::optional<PixelFormat> pixel_format;  // as the file states it
    std::optional<std::int32_t> default_stride;  // bytes between rows of a packed picture
    // Asked of decoded video: what see-through parts are laid over, white
    // or else black (the pictures delivered are always opaque).
    bool white_backdrop = false;
    // Asked of decoded video: film carried in interlaced pictures with
    // repeated fields (three fields of every second film picture) comes out
    // as the film's own pictures, four of every five, each field matched
    // to its partner and the repeats left out; the pictures then last a
    // film picture each.
    bool inverse_telecine = false;

    // Sound
    std::optional<std::uint32_t> channels;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> avg_bytes_per_second;

    std::optional<std::uint32_t> avg_bitrate;  // bits per second
};

// How a file marks a stream for players (FFmpeg's dispositions): the one to
// play when nobody chooses, and the ones made for some viewers or listeners
// only. Cover art is no stream to mark: its kind is Other.
struct StreamMarks {
    bool is_default = false;
    bool commentary = false;
    bool description = false;       // the picture told in words, for those who can't see it
    bool hearing_impaired = false;  // made for those who hear badly
};

// One block of media: a decoded picture (shared, never copied) or plain
// bytes (sound, or a packed picture built by a caller).
class Sample {
public:
    // A decoded picture, whose inside is the media library's own (av/av.h).
    struct Picture;

    static Sample from_bytes(std::vector<std::uint8_t> bytes, Ticks time, Ticks duration);
    static Sample from_picture(std::shared_ptr<const Picture> picture, Ticks time, Ticks duration);

    Ticks time() const { return time_; }
    Ticks duration() const { return duration_; }
    void set_time(Ticks time) { time_ = time; }
    void set_duration(Ticks duration) { duration_ = duration; }

    // The picture of a decoded video sample; null for a byte sample.
    const Picture* picture() const { return picture_.get(); }
    // The reader's picture choice (Reader::set_picture_choice) took
    // this picture before it was scaled.
    bool chosen() const { return chosen_; }
    void set_chosen(bool chosen) { chosen_ = chosen; }
    // The bytes of a byte sample; empty for a decoded picture.
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::shared_ptr<const Picture> picture_;
    std::vector<std::uint8_t> bytes_;
    Ticks time_;
    Ticks duration_;
    bool chosen_ = false;
};

// [SECTION] Reading

// The "any stream" index: read_sample on it gives whichever selected stream
// comes next; set_stream_selection on it selects or leaves out every stream.
inline constexpr std::uint32_t kAnyStream = 0xFFFF'FFFE;

struct ReadResult {
    std::uint32_t stream_index = kAnyStream;
    bool end_of_stream = false;
    bool error = false;          // the decoder failed for good
    bool type_changed = false;   // the delivered size changed; read the current type again
    Ticks timestamp;  // from the start
    std::optional<Sample> sample;
};

// Decoded pictures counted by whether one of their fields repeats the same
// field of the picture before. Film carried at 29.97 by repeating fields
// (3:2) repeats one field in two pictures of every five, at the same places
// of the five; video shot in fields repeats none.
struct FieldRepeats {
    int looked_at = 0;   // pictures measured
    int top = 0;         // whose top field repeats
    int bottom = 0;      // whose bottom field repeats
    // Pictures with a repeat whose place in a run of five is one of the two
    // places most of them hold.
    int in_cadence = 0;
};

// What bounds a reader: how many threads its decoders and picture filters
// run on, and a check that ends its work. FFmpeg asks the check between the
// steps of finding the streams' facts and of reading the file, and the
// reader before each packet it reads; once it holds, the open fails with
// AVERROR_EXIT and every read after it finds the end of the file.
struct ReaderLimits {
    int threads = 0;  // 0: as many as FFmpeg picks for the machine
    std::function<bool()> interrupted;
    // Told, after each packet that end_from_packets reads, how far into the
    // file the reading is and how long the file is (bytes; 0 when unknown).
    std::function<void(std::uint64_t reached, std::uint64_t size)> measuring;
};

// What a file's first bytes say it is, its streams left unread: in a
// container Reader opens (which may yet hold no video), something
// else (or not a plain file), or nothing, when it can't be read (missing,
// not allowed).
enum class FileFormat { Media, Other, Unreadable };

// FFmpeg's own guess from the start of the file, as an open makes it, read
// without waiting (a FIFO is not opened) and no further than a few hundred
// kilobytes in. A file of pictures back to back is a video only when a
// second picture starts within that much: a single photo is no video.
FileFormat sniff_format(const std::filesystem::path& path);

// The demuxers Reader opens files with, by one of each one's FFmpeg names:
// every one that reads moving pictures from the one file it is given.
std::span<const char* const> video_demuxers();

// Whether a demuxer (any of its names, e.g. "jpeg_pipe") reads pictures that
// each could be a file of their own, back to back: a video only when the
// file holds more than one.
bool is_picture_pipe(std::string_view demuxer);

class Reader {
public:
    static Result<Reader, Error> open(const std::filesystem::path& path, ReaderLimits limits = {});

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    std::uint32_t stream_count() const;
    // The stream's format as the file states it; nothing past the last stream.
    std::optional<MediaType> native_type(std::uint32_t stream) const;
    // How the file marks the stream; nothing past the last stream.
    std::optional<StreamMarks> marks(std::uint32_t stream) const;
    // The number the container gives the stream (an MP4 or QuickTime track's
    // ID, a Matroska track's number); nothing when it gives none.
    std::optional<std::uint32_t> track_id(std::uint32_t stream) const;
    // Seconds from the container, 0 when it states none.
    double duration() const;
    // Where a stream's own length ends (100 ns from the start) as the file
    // states it for that stream: an MP4 or QuickTime media header, an AVI
    // stream header, a Matroska DURATION tag. Nothing when it states none:
    // the container's length, or one read off the time stamps or guessed
    // from the bit rate, is no statement about the stream.
    std::optional<Ticks> stream_end(std::uint32_t stream) const;
    // The demuxer's name, e.g. "mov,mp4,m4a,3gp,3g2,mj2" or "matroska,webm".
    std::string container_name() const;

    void set_stream_selection(std::uint32_t stream, bool selected);  // kAnyStream for every stream
    // Asks for decoded output in a format; opens the decoder, so a stream that
    // cannot be decoded fails here.
    Outcome set_current_type(std::uint32_t stream, const MediaType& wanted);
    Result<MediaType, Error> current_type(std::uint32_t stream) const;

    Result<ReadResult, Error> read_sample(std::uint32_t stream);
    // Whether a picture of the video stream decoded so far (of the first
    // few) had see-through parts: an alpha channel not opaque everywhere.
    bool transparent(std::uint32_t stream) const;
    // How the fields of up to `pictures` decoded pictures of a video stream,
    // from where the reader stands, repeat those of the picture before
    // (FFmpeg's field detector): what tells film carried in interlaced
    // pictures. Pictures whose stream states no field order and that
    // aren't flagged interlaced are not looked at: a progressive stream
    // costs one decoded picture. The reader's place is then anywhere: seek
    // before reading on.
    Result<FieldRepeats, Error> count_field_repeats(std::uint32_t stream, int pictures);
    // Which decoded pictures of a video stream go on, asked of each before
    // it is scaled, tone-mapped or converted, with the time and duration its
    // sample would have (100 ns from the start): a picture not chosen costs
    // no filtering and never comes out of read_sample, and the pictures
    // chosen come out marked (Sample::chosen). Pictures that are to be
    // deinterlaced or inverse-telecined are not asked about (the filters need their
    // neighbours) and come out unmarked. Empty: every picture goes on.
    void set_picture_choice(std::uint32_t stream, std::function<bool(Ticks time, Ticks duration)> choose);
    // Moves to the key frame at or before the position (100 ns from the
    // start); decoders and filters start afresh. A key frame is a clean
    // start of the selected video (an IDR picture, a recovery point, or any
    // picture of a codec without references), found by reading on from
    // where the demuxer lands and, when none shows up before the position,
    // from further back; without one in the 32 seconds before it, the reader
    // goes back to the start of the file, as it does in a stream whose
    // packets carry no times (a raw stream). The caller decodes forward from
    // there.
    Outcome seek(Ticks position);
    // The last key frame of the selected video at or before the position
    // (100 ns from the start), as the file's index lists it: what a seek
    // there would land on, found without reading. Nothing when the index
    // does not reach the position (a file without one, or a transport
    // stream indexed only as far as it was read) or lists no key frame
    // before it.
    std::optional<Ticks> key_frame_before(Ticks position) const;
    // Where the file's last picture or sound ends (100 ns from the start),
    // found by reading every packet without decoding, for a source that
    // states no length (a raw H.264 or HEVC stream); then back at the start
    // as after seek(0). Nothing when no packet tells. Its progress goes to
    // the limits' `measuring`.
    std::optional<Ticks> end_from_packets();
    // The bit rate (bit/s) of one stream's packets over its first `span`
    // (100 ns), for a file that states none: their bytes over the time they
    // cover, read without decoding; then back at the start as after
    // seek(0). Nothing when they cover less than half a second.
    std::optional<std::uint32_t> measured_bit_rate(std::uint32_t stream, Ticks span);

private:
    struct State;
    explicit Reader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// [SECTION] Hardware

enum class GpuKind { VaApi, Cuda };

// One graphics device that can encode, with the device context that
// readers and writers of one encode share.
class GpuDevice {
public:
    // The device's context, whose inside is the media library's own (av/av.h).
    struct Context;

    GpuDevice(GpuKind kind, std::string name, std::unique_ptr<Context> context);
    GpuDevice(GpuDevice&&) noexcept;
    GpuDevice& operator=(GpuDevice&&) noexcept;
    ~GpuDevice();

    GpuKind kind() const { return kind_; }
    const std::string& name() const { return name_; }  // render node path or CUDA device index
    const Context& context() const { return *context_; }

private:
    GpuKind kind_;
    std::string name_;
    std::unique_ptr<Context> context_;
};

// A graphics adapter that can be opened: a render node or a CUDA device.
struct GpuAdapter {
    GpuKind kind;
    std::string name;
};

// Adapters in a fixed order: render nodes first (by number), then CUDA devices.
std::vector<GpuAdapter> list_gpu_adapters();
std::optional<GpuDevice> open_gpu_device(const GpuAdapter& adapter);

// An encoder the program may use, by FFmpeg's name.
struct EncoderCandidate {
    std::string ffmpeg_name;   // "libx264", "h264_vaapi" …
    std::string display_name;  // "x264", "VA-API H.264 encoder" …
    bool hevc = false;
    bool hardware = false;
};

// Every encoder this build of FFmpeg was built with, software and hardware.
std::vector<EncoderCandidate> encoder_candidates();
// Whether an encoder really works here: a hardware one needs its device to
// open and a tiny test encode to succeed; being compiled in is not enough.
bool encoder_opens(const EncoderCandidate& candidate);
// Whether a decoder for the format exists.
bool has_decoder(CodecId codec);

// [SECTION] Writing

// How x264 or x265 goes over the pictures: once, or twice, the first time
// only to learn what each picture costs (written into the analysis file), the
// second time spending the bytes where that says they are needed.
enum class EncoderPass { Single, Analysis, Final };

// The choices of x264's two passes that were weighed against each other on
// the bench: what the copy takes is `x264_two_pass_settings()`; benchmarks
// give others to see what each costs and gives.
struct X264TwoPassSettings {
    std::string final_preset;     // the final pass's preset ("medium")
    std::string analysis_params;  // x264-params of the analysis pass; empty: x264's own fast first pass
    std::string final_params;     // more x264-params of the final pass ("ref=5:subme=8"); may be empty
    bool psy_rd = false;          // the final pass keeps the preset's psycho-visual rate-distortion
    bool tolerance_by_length = true;  // the final pass's rate tolerance by the copy's length, else x264's own
    double max_rate = 0;          // times the planned rate; 0: no rate cap (and no buffer)
    double buffer_seconds = 0;    // the cap's buffer, in seconds at the planned rate
    // Where the cap above would hold back more than `burst_share` of the
    // copy's bits from what the analysis pass found the pictures need (a burst
    // of new pictures between still stretches), the final pass takes this cap
    // in its place; a share of 0 keeps the cap above whatever was found.
    double burst_share = 0;
    double burst_max_rate = 0;        // times the planned rate; 0: no rate cap
    double burst_buffer_seconds = 0;  // in seconds at the planned rate
};

// The settings every x264 copy made in two passes takes.
X264TwoPassSettings x264_two_pass_settings();

struct VideoStreamSettings {
    MediaType input;  // NV12 or P010 pictures, their size and colour
    bool hevc = false;
    bool ten_bit = false;  // HEVC Main 10
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::pair<std::uint32_t, std::uint32_t> frame_rate{30, 1};
    std::uint32_t bit_rate = 0;  // held under a cap: a maximum rate and a buffer beside the encoder settings
    std::uint32_t gop = 60;
    std::string preset;  // empty: the program's own choice; benchmarks try others
    std::uint64_t frames = 0;  // pictures the copy will hold; 0 when not known (the fastest choice)
    EncoderPass pass = EncoderPass::Single;  // two passes: x264 and x265 only
    std::filesystem::path analysis;          // the analysis file both passes share
    bool held_to_rate = false;               // one pass's rate cap for two passes too
    std::optional<X264TwoPassSettings> x264;  // none: `x264_two_pass_settings()`; benchmarks try others
};

// One run of a video encoder over a copy's pictures, as the encoder was
// opened: which encoder, which pass, and its rate settings and own options as
// read back from it, so that the same encode can be run again elsewhere (the
// benchmarks give them to the ffmpeg command line, whose options bear these
// names).
struct EncoderRun {
    std::string encoder;  // FFmpeg's name: "libx264", "libx265", "h264_vaapi", …
    EncoderPass pass = EncoderPass::Single;
    bool pass_in_flags = false;  // the pass is told in the codec's flags (pass1, pass2), not in its own options
    std::int64_t bit_rate = 0;   // bit/s
    std::int64_t max_rate = 0;   // bit/s; 0: none
    std::int64_t buffer_size = 0;        // bits; 0: none
    std::int64_t initial_occupancy = 0;  // bits; 0: the encoder's own
    int gop = 0;
    int threads = 0;  // 0: the encoder's own count
    // The encoder's own options that differ from their defaults, in the
    // order FFmpeg lists them: "preset", "profile", "x265-params" and the
    // like, the analysis file among them in a pass of two.
    std::vector<std::pair<std::string, std::string>> options;
};

// The x264 or x265 speed setting of one pass, and of both passes of x265:
// the same for any amount of work, and the fastest when the number of
// pictures (`frames`) isn't known (0); the reasons stand in
// encoder_options.cpp.
const char* encoder_preset(bool hevc, std::uint64_t frames);

// Whether a copy of `frames` pictures is made in two passes (by x264 or
// x265): whenever their number is known, for any amount of work.
bool two_pass_work(std::uint64_t frames);

// The analysis pass's share of the time both passes take, 0 to 1, for x264
// or (with `hevc`) x265.
double analysis_share(bool hevc);

// Every file x264 (or, with `hevc`, x265) makes from the name of its
// analysis file: the file itself, the weights of each picture's blocks beside
// it, and both while they are being written.
std::vector<std::filesystem::path> analysis_files(const std::filesystem::path& analysis, bool hevc);

struct AudioStreamSettings {
    std::uint32_t sample_rate = 48'000;
    std::uint32_t channels = 2;
    std::uint32_t bit_rate = 128'000;  // AAC-LC
};

struct WriterStatistics {
    // As the writer's thread last left them: samples it took off the queue
    // (not those still queued), samples the encoder accepted, packets back.
    std::uint64_t received = 0;   // samples taken from the queue
    std::uint64_t encoded = 0;    // samples the encoder has taken
    std::uint64_t delivered = 0;  // packets the encoder has given back
    Ticks last_delivered_time;  // of the newest packet
};

class Writer {
public:
    // Opens the MP4 file at once; with a device, video goes to its encoder.
    static Result<Writer, Error> create(const std::filesystem::path& path, const GpuDevice* device);
    // A writer that encodes and keeps nothing of what comes out: the analysis
    // pass, whose only product is the encoder's analysis file.
    static Result<Writer, Error> create_discarding();

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    // Closes the file as far as it was written when not finalized.
    ~Writer();

    Result<std::uint32_t, Error> add_video_stream(const VideoStreamSettings& settings);
    Result<std::uint32_t, Error> add_audio_stream(const AudioStreamSettings& settings);
    Outcome begin_writing();
    Outcome write_sample(std::uint32_t stream, const Sample& sample);
    // Where a video stream ends (100 ns from the start): its last picture is
    // shown until then. Without it, or when it comes earlier, the stream ends
    // one frame after its last picture.
    Outcome set_end(std::uint32_t stream, Ticks time);
    Outcome finalize();

    WriterStatistics statistics(std::uint32_t stream) const;
    // The display name of the encoder of a stream ("x264", "x265" …).
    std::string encoder_name(std::uint32_t stream) const;
    // How a video stream's encoder was opened; empty for sound.
    EncoderRun encoder_run(std::uint32_t stream) const;

private:
    struct State;
    explicit Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tamsel::av
