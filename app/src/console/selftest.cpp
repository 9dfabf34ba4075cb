/*
 * Runs the self-test. It makes synthetic clips in a per-process scratch folder, converts and
 * encodes them for several destinations and codecs, and records each verdict in SelfTestCounters,
 * which prints a FAILED line for each failure. run_self_test connects stop signals to the
 * counters' stop flag. run_self_test_checks prints the capability report, makes the 4-second base
 * clip, then runs the checks in a fixed order, testing the flag before each one. A stop ends the
 * run with "Self-test stopped" and no summary, and the scratch folder is removed either way.
 */
#include "console/selftest.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "destinations.h"
#include "media/atoms.h"
#include "media/av_helpers.h"
#include "media/capabilities.h"
#include "media/encode.h"
#include "media/probe.h"
#include "console/console.h"
#include "console/stop_signals.h"
#include "texts.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;

// The base is TAMSEL_CACHE_DIR when it is set and non-empty, else the system temporary folder. The
// process id in the name, as in tamsel-bench-4242, keeps two runs at once apart. Errors are
// ignored, so the path comes back even when creation failed.
fs::path scratch_dir(std::string_view mode) {
    const char* cache = std::getenv("TAMSEL_CACHE_DIR");
    std::error_code ignored;
    const fs::path base = cache != nullptr && *cache != '\0' ? fs::path(cache) : fs::temp_directory_path(ignored);
    const fs::path folder = base / fmt::format("tamsel-{}-{}", mode, ::getpid());
    // A folder of the same name from an earlier run with the same id is emptied first, so leftover
    // checks see only this run's files.
    fs::remove_all(folder, ignored);
    fs::create_directories(folder, ignored);
    return folder;
}

// A pass only counts. A failure counts and prints its label at once, so failures appear in the
// order the checks run.
void SelfTestCounters::record(std::string_view label, bool passes) {
    if (passes) {
        ++passed;
        return;
    }
    ++failed;
    print_line(fmt::format("FAILED: {}", label));
}

bool run_self_test() {
    const fs::path scratch = scratch_dir("selftest");
    SelfTestCounters tally;
    // The handler captures the stop flag itself, not the counters, and only sets it. The checks
    // notice it between steps.
    on_stop_signal([stop = tally.stop] { stop->store(true); }, kCloseWait);
    run_self_test_checks(tally, scratch);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    // A stopped run reports false whatever the counts, and prints no summary.
    if (tally.stop->load()) {
        print_line("Self-test stopped");
        return false;
    }
    print_line(fmt::format("Self-test: {} passed, {} failed", tally.passed, tally.failed));
    return tally.failed == 0;
}

// Records a check only on failure, naming the step that failed. On success nothing is recorded and
// the caller checks the clip's properties.
std::optional<VideoInfo> make_and_probe_clip(SelfTestCounters& tally, const fs::path& clip, std::string_view label,
                                             const TestClipSpec& spec) {
    if (const Result<void> made = write_test_clip(clip, spec); !made) {
        tally.record(fmt::format("{} can be made ({})", label, made.error()), false);
        return std::nullopt;
    }
    Result<VideoInfo> info = probe_video(clip);
    if (!info) {
        tally.record(fmt::format("{} can be read ({})", label, info.error()), false);
        return std::nullopt;
    }
    return std::move(*info);
}

std::optional<ConvertOutcome> self_test_convert(SelfTestCounters& tally, std::string_view label,
                                                const ConvertRequest& request, const fs::path& output) {
    Result<ConvertOutcome> outcome = convert(request, output, tally.stop, [](double, std::uint32_t) {});
    if (!outcome) {
        // Stopped from outside: no check failed.
        if (!outcome.failure().cancelled) tally.record(fmt::format("{} ({})", label, outcome.error()), false);
        return std::nullopt;
    }
    return std::move(*outcome);
}

namespace {

// Mean red, green and blue of a region; the sums are divided by 1 when the
// region is empty.
struct RegionMeans {
    double red = 0;
    double green = 0;
    double blue = 0;
};

// Rows run from top up to bottom and columns from left up to right, both ends excluded. Pixels are
// 4 bytes each, and the first three are read as red, green and blue. The pixel at x 2, y 1 of a
// 320-wide picture starts at byte 4 × (320 + 2) = 1288.
RegionMeans region_means(const FrameImage& picture, std::uint32_t top, std::uint32_t bottom, std::uint32_t left,
                         std::uint32_t right) {
    double red = 0;
    double green = 0;
    double blue = 0;
    std::uint64_t count = 0;
    for (std::uint32_t y = top; y < bottom; ++y) {
        for (std::uint32_t x = left; x < right; ++x) {
            const size_t at = 4 * (static_cast<size_t>(y) * picture.width + x);
            red += picture.pixels[at];
            green += picture.pixels[at + 1];
            blue += picture.pixels[at + 2];
            ++count;
        }
    }
    // An empty region gives means of 0 rather than dividing by zero.
    const double divisor = count > 0 ? static_cast<double>(count) : 1.0;
    return {red / divisor, green / divisor, blue / divisor};
}

// Truncates toward zero: 0.05 of 180 is 9, and 0.1 of 320 is 32.
std::uint32_t fraction_of(double fraction, std::uint32_t length) {
    return static_cast<std::uint32_t>(fraction * length);
}

}  // namespace

// Tells whether a picture is taller than wide, with a dark left strip, a blue-leaning top-right
// corner and a bright right-middle band. For a 180 × 320 picture, the corner is rows 0–31 by
// columns 144–179, the left strip is columns 0–8, and the right band starts at column 162.
bool poster_is_upright(const FrameImage& picture) {
    const std::uint32_t w = picture.width;
    const std::uint32_t h = picture.height;
    // A buffer too small for width × height pixels is refused before any region is read.
    if (picture.pixels.size() < 4 * static_cast<size_t>(w) * h) return false;
    const RegionMeans corner = region_means(picture, 0, fraction_of(0.1, h), fraction_of(0.8, w), w);
    const RegionMeans left = region_means(picture, 0, h, 0, fraction_of(0.05, w));
    const RegionMeans right = region_means(picture, fraction_of(0.3, h), fraction_of(0.7, h), fraction_of(0.9, w), w);
    const bool dark_left = left.red < 60 && left.green < 60 && left.blue < 60;
    const bool blue_corner = corner.red < corner.blue && corner.blue > 40;
    const bool bright_right = right.red > 80 || right.green > 80 || right.blue > 80;
    return w < h && dark_left && blue_corner && bright_right;
}

// Sets the flag once a report passes 20 %, so the conversion is cancelled partway through. The
// pass number is ignored.
CopyProgressFn cancel_after_progress(CancelFlag cancel) {
    return [cancel = std::move(cancel)](double fraction, std::uint32_t /*pass*/) {
        if (fraction > 0.2) cancel->store(true, std::memory_order_seq_cst);
    };
}

namespace {

// The names in a folder that pass `keep`, in listing order; entries that
// cannot be read are skipped, and a folder that cannot be listed gives none.
template <typename Keep>
std::vector<std::string> names_in(const fs::path& folder, Keep keep) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return names;
    // An error from increment is tested at the top of the next round, ending the listing with the
    // names gathered so far.
    for (auto at = entries; at != fs::directory_iterator(); at.increment(error)) {
        if (error) break;
        // Each name is turned into valid UTF-8, so names in any native encoding can be compared
        // and printed.
        std::string name = to_valid_utf8(at->path().filename().native());
        if (keep(name)) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

std::vector<std::string> list_cancel_leftovers(const fs::path& folder) {
    return names_in(folder, [](const std::string& name) {
        // A cancelled conversion must leave neither a file with ".tamsel-" in its name nor its own
        // output, cancel.mp4.
        return name.find(".tamsel-") != std::string::npos || name == "cancel.mp4";
    });
}

std::vector<std::string> list_hidden_files(const fs::path& folder) {
    // Any name that starts with a dot counts, whichever check left it.
    return names_in(folder, [](const std::string& name) { return name.starts_with('.'); });
}

// [SECTION] The checks, in the order they run

namespace {

// Strict: a difference exactly equal to `within` fails.
bool near(double value, double expected, double within) { return std::fabs(value - expected) < within; }

// hvc1 and hev1 are the two MP4 sample entry types for HEVC. No entry at all counts as not HEVC.
bool is_hevc_entry(const std::optional<SampleEntry>& entry) {
    return entry && (entry->type == "hvc1" || entry->type == "hev1");
}

std::string picture_size(const Plan& plan) { return fmt::format("{} × {}", plan.width, plan.height); }

ConvertRequest request_for(const fs::path& source, const VideoInfo& info, Destination destination) {
    ConvertRequest request;
    request.source = source;
    request.info = info;
    request.destination = destination;
    return request;
}

// A fixed plan for the direct encodes of the first second of the test clip.
Plan direct_plan(std::int32_t width, std::int32_t height, std::uint64_t video_bitrate, std::int32_t audio_bitrate,
                 Codec codec, bool keep_hdr) {
    // The one-second duration matches the 0–1 s TrimRange that encode_directly uses, so the plan
    // and the trim agree.
    Plan plan;
    plan.fps = 30.0;
    plan.video_bitrate = video_bitrate;
    plan.duration = 1.0;
    plan.estimated_bytes = 0;
    plan.width = width;
    plan.height = height;
    plan.audio_bitrate = audio_bitrate;
    plan.sample_rate = 48'000;
    plan.channels = 2;
    plan.codec = codec;
    plan.keep_hdr = keep_hdr;
    return plan;
}

Result<EncodeOutcome> encode_directly(const fs::path& source, const fs::path& output, const Plan& plan) {
    // A fresh flag is never set, and the progress is ignored. The self-test's stop flag is not
    // passed in, so a direct encode runs to its end even after a stop.
    return encode_video(source, output, plan, TrimRange{0.0, 1.0}, new_cancel_flag(), [](double) {});
}

struct Clip {
    fs::path path;
    VideoInfo info;
};

void check_probe_and_poster(SelfTestCounters& tally, const Clip& clip) {
    const VideoInfo& info = clip.info;
    // Expects the base clip's own properties: 1280 × 720, about 4 s, about 30 fps, with sound, in
    // H.264.
    tally.record("probe reads the clip", info.width == 1280 && info.height == 720 && near(info.duration, 4, 0.1) &&
                                             info.has_audio && near(info.fps, 30, 0.5) && info.codec_name == "H.264");
    const std::optional<FrameImage> poster = poster_frame(clip.path, 0.5, 320);
    // The poster is taken at 0.5 s and scaled to width 320. The 1280 × 720 clip gives 320 × 180,
    // keeping its shape.
    tally.record("a poster can be made", poster && poster->width == 320 && poster->height == 180);
}

void check_one_megabyte(SelfTestCounters& tally, const Clip& clip, const fs::path& scratch) {
    const std::optional<ConvertOutcome> made = self_test_convert(
        tally, "encode to 1 MB", request_for(clip.path, clip.info, Destination::custom(1)), scratch / "clip (1 MB).mp4");
    if (!made) return;
    tally.record(fmt::format("encode fits 1 MB ({} bytes, {} attempt(s))", made->bytes, made->copies_made),
                 made->bytes <= 1'000'000);
    tally.record(fmt::format("encode uses the space (≥ 70 %, {} bytes)", made->bytes), made->bytes >= 700'000);
    // Every check on the copy starts with `copy &&`, so a probe failure fails them one by one
    // instead of reading a missing value.
    const Result<VideoInfo> copy = probe_video(made->path);
    tally.record("copy has video and sound", copy && copy->has_audio && copy->codec_name == "H.264");
    tally.record("copy is the full length", copy && near(copy->duration, 4, 0.25));
    tally.record("copy leaves out the location", !has_location(made->path));
    tally.record("copy has its index first", index_is_first(made->path));
    tally.record("copy is next to the original with its name", made->path.filename() == "clip (1 MB).mp4");
    print_line(fmt::format("  encode: {} bytes for a {}-byte limit, {}, {:.0f} frames/s, {} attempt(s), {} encoder "
                           "pass(es), {}",
                           made->bytes, 1'000'000, picture_size(made->plan), frames_per_second(*made),
                           made->copies_made, made->encoder_runs, made->encoder));
}

void check_sound_rates(SelfTestCounters& tally, const Clip& clip, const fs::path& scratch) {
    // Each rate is recorded on its own, within 20 kbit/s of the request. The copy is probed even
    // after a failed encode, and the record needs both to succeed.
    for (const std::int32_t rate : {128'000, 96'000}) {
        const fs::path output = scratch / fmt::format("audio-{}.mp4", rate);
        const Result<EncodeOutcome> encoded =
            encode_directly(clip.path, output, direct_plan(320, 180, 300'000, rate, Codec::H264, false));
        if (!encoded) print_line(fmt::format("  audio {}: {}", rate, encoded.error()));
        const Result<VideoInfo> copy = probe_video(output);
        tally.record(fmt::format("sound at {} kbit/s encodes", rate / 1000),
                     encoded && copy && copy->has_audio && near(copy->audio_bitrate, rate, 20'000));
    }
}

void check_hevc(SelfTestCounters& tally, const Clip& clip, const fs::path& scratch, const Capabilities& capabilities) {
    // Without an HEVC encoder, nothing is recorded, so the HEVC checks neither pass nor fail.
    if (capabilities.hevc_encoders.empty()) {
        print_line("  HEVC encodes skipped: this PC has no HEVC encoder");
        return;
    }
    const fs::path ten_bit = scratch / "ten-bit.mp4";
    const Result<EncodeOutcome> encoded =
        encode_directly(clip.path, ten_bit, direct_plan(640, 360, 1'000'000, 96'000, Codec::Hevc, true));
    const std::optional<SampleEntry> entry = video_sample_entry(ten_bit);
    if (!encoded) print_line(fmt::format("  HEVC: {}", encoded.error()));
    // Only the sample entry type and the 640 width are checked, so the check holds whether or not
    // the encoder took 10-bit.
    tally.record("HEVC (10-bit when the encoder takes it) encodes",
                 encoded && is_hevc_entry(entry) && entry->width == 640);

    const std::optional<ConvertOutcome> made =
        self_test_convert(tally, "HEVC encode", request_for(clip.path, clip.info, Destination::smaller(Codec::Hevc)),
                          scratch / "clip (smaller).mp4");
    if (!made) return;
    // The copy must be smaller than the source file's size in bytes and stored as HEVC.
    tally.record("HEVC copy is smaller and HEVC",
                 made->bytes < clip.info.file_bytes && is_hevc_entry(video_sample_entry(made->path)));
    // Only on a system without an HEVC decoder: the probe must fail with the message that names
    // the missing decoder.
    if (!capabilities.hevc_decoder) {
        const Result<VideoInfo> copy = probe_video(made->path);
        tally.record("without an HEVC decoder, an HEVC video says so",
                     !copy && copy.error().find("this PC has no decoder for it") != std::string::npos);
    }
    print_line(fmt::format("  HEVC smaller: {} → {} bytes, {}", clip.info.file_bytes, made->bytes, made->encoder));
}

void check_trim(SelfTestCounters& tally, const Clip& clip, const fs::path& scratch) {
    ConvertRequest request = request_for(clip.path, clip.info, Destination::custom(2));
    // The 1 s to 3 s trim must give a copy 2 s long, within 0.2 s.
    request.trim = TrimRange{1.0, 3.0};
    const std::optional<ConvertOutcome> made =
        self_test_convert(tally, "trimmed encode", request, scratch / "clip (2 MB).mp4");
    if (!made) return;
    const Result<VideoInfo> copy = probe_video(made->path);
    tally.record("trimmed copy is 2 s long", copy && near(copy->duration, 2, 0.2));
}

void check_sixty_fps(SelfTestCounters& tally, const fs::path& scratch) {
    const fs::path path = scratch / "sixty.mp4";
    const std::optional<VideoInfo> info =
        make_and_probe_clip(tally, path, "a 60 fps clip", {2.0, 1280, 720, 60, 8'000'000, true, false});
    if (!info) return;
    tally.record("probe reads 60 fps", near(info->fps, 60, 0.5));
    const std::optional<ConvertOutcome> made = self_test_convert(
        tally, "60 → 30 fps encode", request_for(path, *info, Destination::whatsapp()), scratch / "sixty (WhatsApp).mp4");
    if (!made) return;
    const Result<VideoInfo> copy = probe_video(made->path);
    // Both the planned rate and the measured one are checked: the plan exactly 30.0, the copy
    // within 1 fps of 30, and still 2 s long.
    tally.record("60 fps becomes about 30 fps",
                 copy && made->plan.fps == 30.0 && near(copy->fps, 30, 1) && near(copy->duration, 2, 0.2));
}

void check_portrait(SelfTestCounters& tally, const fs::path& scratch) {
    const fs::path path = scratch / "portrait.mp4";
    const std::optional<VideoInfo> info =
        make_and_probe_clip(tally, path, "a portrait clip", {2.0, 1280, 720, 30, 6'000'000, false, true});
    if (!info) return;
    // The probe reports rotation 90 and swapped sides, 720 × 1280, for a clip made at 1280 × 720,
    // and no sound.
    tally.record("probe shows portrait",
                 info->rotation == 90 && info->width == 720 && info->height == 1280 && !info->has_audio);
    const std::optional<FrameImage> poster = poster_frame(path, 0.5, 320);
    tally.record("the portrait poster is upright", poster && poster_is_upright(*poster));

    ConvertRequest request = request_for(path, *info, Destination::custom(0.6));
    // 0.6 MB is a tight limit for this clip, so lower quality is allowed. The copy must still fit
    // in 600,000 bytes.
    request.allow_low_quality = true;
    const std::optional<ConvertOutcome> made =
        self_test_convert(tally, "portrait encode", request, scratch / "portrait (0.6 MB).mp4");
    if (!made) return;
    const Result<VideoInfo> copy = probe_video(made->path);
    tally.record("portrait stays portrait", copy && copy->width < copy->height && made->bytes <= 600'000);
    const std::optional<FrameImage> copy_poster = poster_frame(made->path, 0.5, 320);
    tally.record("the portrait copy is upright", copy_poster && poster_is_upright(*copy_poster));
    tally.record("silent stays silent", copy && !copy->has_audio);
}

// What every copy of the 1080p60 clip must keep to, written out here rather
// than read from the destination table, so that a wrong row shows too.
struct BigClipExpectation {
    Destination destination;
    // Byte limit, counted in units of 1,000.
    std::uint64_t limit = 0;
    // Largest allowed smaller side of the copy, in pixels.
    std::int32_t max_short_side = 0;
    // When set, the copy's measured rate must be at most 30.5 fps.
    bool fps_capped = false;
};

void check_big_clip(SelfTestCounters& tally, const fs::path& scratch) {
    const fs::path path = scratch / "big.mp4";
    const std::optional<VideoInfo> info =
        make_and_probe_clip(tally, path, "a 1080p60 clip", {3.0, 1920, 1080, 60, 30'000'000, true, false});
    if (!info) return;
    const std::array<BigClipExpectation, 6> expectations = {{
        {Destination::discord(DiscordTier::Free), 20'000'000, 1080, false},
        {Destination::discord(DiscordTier::NitroBasic), 50'000'000, 1080, false},
        {Destination::discord(DiscordTier::Nitro), 1'000'000'000, 2160, false},
        {Destination::email(), 18'000'000, 1080, true},
        {Destination::whatsapp(), 64'000'000, 720, true},
        {Destination::custom(2.5), 2'500'000, 2160, false},
    }};
    for (const BigClipExpectation& expected : expectations) {
        const std::string label = destination_label(expected.destination);
        const std::optional<ConvertOutcome> made =
            self_test_convert(tally, fmt::format("{} encode", label), request_for(path, *info, expected.destination),
                              scratch / fmt::format("big ({}).mp4", label));
        // A failed conversion has already been recorded, and the remaining destinations still run.
        if (!made) continue;
        const Result<VideoInfo> copy = probe_video(made->path);
        // When the probe fails, the short side and rate show as 0 in the label, and `holds` is
        // false.
        const std::int32_t short_side = copy ? std::min(copy->width, copy->height) : 0;
        const double fps = copy ? copy->fps : 0;
        const bool holds = copy && short_side <= expected.max_short_side && copy->has_audio &&
                           near(copy->duration, 3, 0.25) && made->bytes <= expected.limit &&
                           (!expected.fps_capped || fps <= 30.5);
        tally.record(fmt::format("{}: {} within {} at {}p {:.0f} fps", label,
                                 size_text(static_cast<std::int64_t>(made->bytes)),
                                 limit_text(static_cast<std::int64_t>(expected.limit)), short_side, fps),
                     holds);
        print_line(fmt::format("  {}: {} {}, {} in {:.2f} s, {} attempt(s), {} encoder pass(es), {}", label,
                               picture_size(made->plan), fps_text(made->plan.fps),
                               size_text(static_cast<std::int64_t>(made->bytes)), made->seconds, made->copies_made,
                               made->encoder_runs, made->encoder));
    }
}

void check_cancel(SelfTestCounters& tally, const Clip& clip, const fs::path& scratch) {
    const CancelFlag cancel = new_cancel_flag();
    // The 3 MB conversion is cancelled by its own progress callback once it passes 20 %.
    const Result<ConvertOutcome> made = convert(request_for(clip.path, clip.info, Destination::custom(3)),
                                                scratch / "cancel.mp4", cancel, cancel_after_progress(cancel));
    const bool threw = !made && made.failure().cancelled;
    const std::vector<std::string> left = list_cancel_leftovers(scratch);
    // The check passes only when the conversion reported a cancel and left nothing behind.
    // Otherwise it prints what it saw before the failure.
    if (threw && left.empty()) {
        tally.record("cancel stops and leaves nothing behind", true);
        return;
    }
    print_line(fmt::format("  cancel: threw={} left {}", threw, quoted_list(left)));
    tally.record("cancel stops and leaves nothing behind", false);
}

void check_leftovers(SelfTestCounters& tally, const fs::path& scratch) {
    // Runs last, so a hidden file left by any earlier check fails it.
    const std::vector<std::string> left = list_hidden_files(scratch);
    if (!left.empty()) print_line(fmt::format("  left: {}", quoted_list(left)));
    tally.record("no temporary files are left", left.empty());
}

}  // namespace

void run_self_test_checks(SelfTestCounters& tally, const fs::path& scratch) {
    const Capabilities& capabilities = system_capabilities();
    for (const std::string& line : report_lines(capabilities_report(capabilities))) {
        print_line(fmt::format("  {}", line));
    }
    // Recorded but not required: the checks below run even without an H.264 encoder.
    tally.record("an H.264 encoder is there", !capabilities.h264_encoders.empty());

    Clip clip{scratch / "clip.mp4", {}};
    std::optional<VideoInfo> info =
        make_and_probe_clip(tally, clip.path, "a test clip", {4.0, 1280, 720, 30, 10'000'000, true, false});
    // Without the base clip, no further check runs. Its failure has already been recorded.
    if (!info) return;
    clip.info = std::move(*info);

    // The list order is the run order. The cancel and leftover checks come last so they inspect
    // the folder after every other copy has been made.
    const std::function<void()> checks[] = {
        [&] { check_probe_and_poster(tally, clip); },
        [&] { check_one_megabyte(tally, clip, scratch); },
        [&] { check_sound_rates(tally, clip, scratch); },
        [&] { check_hevc(tally, clip, scratch, capabilities); },
        [&] { check_trim(tally, clip, scratch); },
        [&] { check_sixty_fps(tally, scratch); },
        [&] { check_portrait(tally, scratch); },
        [&] { check_big_clip(tally, scratch); },
        [&] { check_cancel(tally, clip, scratch); },
        [&] { check_leftovers(tally, scratch); },
    };
    for (const std::function<void()>& check : checks) {
        // The flag is tested only between checks. A check under way ends early only where its
        // conversions see the flag.
        if (tally.stop->load()) return;
        check();
    }
}

}  // namespace tamsel
