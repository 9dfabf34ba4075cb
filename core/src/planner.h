#pragma once
// The size planner: how a copy will be made before anything is encoded.
//
// A pure function of the video's facts, the destination, the kept part, the
// allow-low-quality choice and a shrink factor (1.0 for a first plan). Cheap
// enough for every job card on every frame.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "destinations.h"
#include "video_info.h"

namespace tamsel {

// The least bits per pixel per frame a picture gets at normal quality, and
// where lower quality is allowed.
inline constexpr double kNormalDensity = 0.05;
inline constexpr double kLowDensity = 0.025;

struct Plan {
    std::optional<std::uint64_t> limit;  // the destination's size limit; absent for Smaller
    std::optional<std::int64_t> target;  // byte budget after allowances; absent for Smaller
    double fps = 0;
    std::uint64_t video_bitrate = 0;  // mean bit/s
    double duration = 0;              // seconds in the copy, at least 0.1
    std::uint64_t estimated_bytes = 0;
    std::int32_t width = 2;   // even, at least 2, as displayed
    std::int32_t height = 2;
    std::int32_t audio_bitrate = 0;  // 128,000, 96,000, or 0 without sound
    std::int32_t sample_rate = 48'000;  // lower only for thin sound, which AAC keeps only there
    std::int32_t channels = 2;  // 1 for a mono source, else 2
    Codec codec = Codec::H264;
    bool hdr_to_sdr = false;
    bool keep_hdr = false;
    bool low_quality = false;
    bool already_fits = false;  // no trim, and the whole source is already within the limit
    // The original's bytes for the kept part, when the copy is planned within
    // them: the size check holds the copy to these as to the limit.
    std::optional<std::uint64_t> own_bytes;
    // Held to its rate as one pass is (no more than it at any time), where
    // two passes would take the looser cap: a copy made again at the same
    // plan after it came out too big, when no smaller plan looks okay.
    bool held_to_rate = false;
    // What the see-through parts of the pictures are laid over.
    Backdrop backdrop = Backdrop::Black;
    // The source is telecined film: the copy is made of the film's own
    // pictures, its repeated fields left out.
    bool inverse_telecine = false;
};

struct TooLong {
    std::string title;
    std::string message;
    double fits_seconds = 0;        // in tenths
    bool low_quality_fits = false;  // the whole kept length would fit with low quality
};

// AlreadyCompact (Smaller only): the source is about as compact as the copy
// would be, so the copy would not come out clearly smaller than it (or its
// kept part). The plan still says what a copy would be, and Make It Fit
// leaves the video alone.
struct PlanResult {
    enum class Kind { Ready, TooLong, AlreadyCompact };

    Kind kind = Kind::Ready;
    Plan plan;          // Ready and AlreadyCompact
    TooLong too_long;   // TooLong

    static PlanResult ready(Plan plan) { return {Kind::Ready, std::move(plan), {}}; }
    static PlanResult already_compact(Plan plan) { return {Kind::AlreadyCompact, std::move(plan), {}}; }
    static PlanResult too_long_verdict(TooLong verdict) { return {Kind::TooLong, {}, std::move(verdict)}; }

    bool is_ready() const { return kind == Kind::Ready; }
    bool is_too_long() const { return kind == Kind::TooLong; }
    bool is_already_compact() const { return kind == Kind::AlreadyCompact; }
};

// For a limit destination, a video whose kept part is within the limit gets a
// copy, an MP4 that plays everywhere, planned within the original's bytes for
// the kept part (see `kept_bytes`) where that still looks okay, else within
// the limit where a copy that looks okay fits there; where none does, it gets
// a TooLong verdict that says the original fits as it is. Such a copy's sound
// gets no more than the original's rate (at a sample rate at which the AAC
// encoder keeps a thin one). No plan's picture is leaner than the normal
// floor, or, where lower quality is allowed and no plan at the normal floor
// fits, the low one: allowing it never changes a plan that fits without it.
PlanResult plan_copy(const VideoInfo& video, const Destination& destination, const std::optional<TrimRange>& trim,
                     bool allow_low_quality, double factor);

// Candidate short sides, largest first.
std::vector<std::int32_t> size_ladder(const VideoInfo& video, std::uint32_t cap, bool low);

// Seconds (rounded down to a tenth) that fit the row's limit at the smallest
// acceptable picture.
double how_long_fits(const VideoInfo& video, const DestinationSpec& row, bool low);

PlanResult plan_smaller(const VideoInfo& video, Codec codec, double duration, double factor);

// The seconds of video a plan covers: the trim's length or the whole video,
// at least 0.1.
double planned_duration(const VideoInfo& video, const std::optional<TrimRange>& trim);

// The bytes of the source file that a part of `duration` seconds accounts
// for: its share of the length times the file's size (the whole file when the
// source's length is unknown).
double kept_bytes(const VideoInfo& video, double duration);

// The picture size for a short side: never upscaled, both sides even and at
// least 2.
struct PictureSize {
    std::int32_t width = 2;
    std::int32_t height = 2;
};
PictureSize picture_size(const VideoInfo& video, double short_side);

}  // namespace tamsel
