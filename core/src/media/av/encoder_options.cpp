// What each video encoder is told (x264, x265, NVENC, VA-API): one function an
// encoder, from the stream's settings to its options; beside them the speed
// setting and the rule of two passes. Each choice keeps the sentence of why;
// the measurements behind it are in docs/benchmarks.md ("Why the encoders are
// set as they are").

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "media/av/av.h"
#include "media/av/encoder_setup.h"

namespace tamsel::av {
namespace {

// One pass looks as far ahead as x264's "veryfast" whatever its preset: looking
// further left starved copies of noise at 0.83 of their budget.
constexpr int kRateLookahead = 10;  // frames
// x264 under a one-second buffer left a tenth of the rate unspent on short,
// even clips; under two seconds, starting half full, it spends 90 to 98 % of it.
constexpr double kOnePassBufferSeconds = 2.0;  // at the planned rate
// x264's final pass of two is made at "medium": each lighter preset was more
// than 0.25 dB worse, and a longer video gets the picture a short one gets.
constexpr const char* kTwoPassPreset = "medium";
// Two passes take a looser cap, so that screen content that sits still and
// then changes a page at once can spend there what the still part leaves.
constexpr double kTwoPassMaxRate = 2.0;        // times the planned rate
constexpr double kTwoPassBufferSeconds = 4.0;  // at the planned rate
// Where that cap would hold back more than a hundredth of the copy's bits
// from what the analysis pass found the pictures need, the final pass goes
// without one: a second of new pictures between still stretches (a random
// dissolve between photographs) then gets what the stills leave, 0.7 to 4.5
// dB more in that second; no screen recording, camera clip or copy of the
// fill test came near a hundredth (none held back anything), the slideshows
// 0.04 to 0.19. Looser caps in its place gave the dissolves less.
constexpr double kBurstShare = 0.01;
// The analysis pass searches a hexagon and refines to sub-pixels, so that what
// it writes is what the final pass will find (x264's diamond starved scrolls).
constexpr const char* kAnalysisPassParams = "me=hex:subme=5";
// Two of "slow"'s choices in the final pass, five reference pictures and
// sub-pixel refinement 8: each gained on every screen recording tried.
constexpr const char* kFinalPassParams = "ref=5:subme=8";
// x264's analysis pass took 0.35 to 0.65 of the time of both (median 0.46).
constexpr double kAnalysisShare = 0.45;
// x265's first pass is as slow as its final pass: 0.50 to 0.55 of both.
constexpr double kX265AnalysisShare = 0.52;

// How far x264's final pass may stray from the analysis's plan: a sixtieth of
// the copy's seconds, at least 0.1 and at most x264's own 1, so that a short
// copy spends its target where x264's own let it stray by two seconds' bytes.
double final_pass_rate_tolerance(const VideoStreamSettings& settings) {
    const auto [num, den] = settings.frame_rate;
    if (settings.frames == 0 || num == 0 || den == 0) return 1.0;
    const double seconds = static_cast<double>(settings.frames) * den / num;
    return std::clamp(seconds / 60.0, 0.1, 1.0);
}

// x264 encodes a picture a thread, and with many in flight its rate control
// holds back under a cap: twelve threads gave short clips 88 % of their
// budget, six 96 %.
int x264_threads() {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    return static_cast<int>(std::clamp(cores * 3 / 2, 1u, 6u));
}

// The x264-params of the final pass: the tolerance by the copy's length, then
// the settings' own.
std::string final_pass_params(const VideoStreamSettings& settings, const X264TwoPassSettings& x264) {
    if (!x264.tolerance_by_length) return x264.final_params;
    return fmt::format("ratetol={:.3f}{}{}", final_pass_rate_tolerance(settings), x264.final_params.empty() ? "" : ":",
                       x264.final_params);
}

// Held to the planned rate: a plain average overshoots on hard pictures by
// more than the planner's margin; a maximum rate equal to it, with a buffer
// of one second at that rate, does not.
EncoderOptions held_to_planned_rate(const VideoStreamSettings& settings) {
    EncoderOptions options;
    options.max_rate = settings.bit_rate;
    options.buffer_size = static_cast<int>(std::min<std::uint32_t>(settings.bit_rate, INT32_MAX));
    return options;
}

// Whether the two passes' cap would hold back from the final pass more of
// the copy's bits than the settings allow, as its analysis pass found them.
bool holds_back_a_burst(const VideoStreamSettings& settings, const X264TwoPassSettings& x264) {
    if (x264.burst_share <= 0 || x264.max_rate <= 0) return false;
    const std::vector<AnalysedPicture> pictures = read_x264_analysis(settings.analysis);
    return share_held_back(pictures, settings, x264.max_rate, x264.buffer_seconds) > x264.burst_share;
}

// x264's cap, its buffer starting half full: one pass's, or the looser one
// of two passes unless the copy is held to its rate (made again after coming
// out too big), or none in a final pass whose analysis found a burst that
// cap would starve; a bench's two passes may have none.
EncoderOptions x264_rate_cap(const VideoStreamSettings& settings, const X264TwoPassSettings& x264) {
    const bool loose = settings.pass != EncoderPass::Single && !settings.held_to_rate;
    const double rate = settings.bit_rate;
    double max_rate = loose ? x264.max_rate : 1.0;  // times the planned rate
    double buffer_seconds = loose ? x264.buffer_seconds : kOnePassBufferSeconds;
    if (loose && settings.pass == EncoderPass::Final && holds_back_a_burst(settings, x264)) {
        max_rate = x264.burst_max_rate;
        buffer_seconds = x264.burst_buffer_seconds;
    }
    const double buffer = max_rate > 0 ? buffer_seconds * rate : 0.0;
    EncoderOptions options;
    options.max_rate = static_cast<std::int64_t>(max_rate > 0 ? max_rate * rate : 0.0);
    options.buffer_size = static_cast<int>(std::min<double>(buffer, INT32_MAX));
    options.initial_occupancy = static_cast<int>(std::min<double>(buffer / 2, INT32_MAX));
    return options;
}

}  // namespace

const char* encoder_preset(bool hevc, std::uint64_t frames) {
    if (frames == 0) return hevc ? "superfast" : "veryfast";
    return "faster";
}

bool two_pass_work(std::uint64_t frames) { return frames > 0; }

double analysis_share(bool hevc) { return hevc ? kX265AnalysisShare : kAnalysisShare; }

std::vector<std::filesystem::path> analysis_files(const std::filesystem::path& analysis, bool hevc) {
    const std::string name = analysis.native();
    // x265 names its blocks' weights as x264 does, with a word of its own.
    const std::string weights = name + (hevc ? ".cutree" : ".mbtree");
    return {analysis, name + ".temp", weights, weights + ".temp"};
}

X264TwoPassSettings x264_two_pass_settings() {
    X264TwoPassSettings x264;
    x264.final_preset = kTwoPassPreset;
    x264.analysis_params = kAnalysisPassParams;
    x264.final_params = kFinalPassParams;
    x264.psy_rd = false;  // it spends bits on keeping grain, which SSIM counts against it
    x264.tolerance_by_length = true;
    x264.max_rate = kTwoPassMaxRate;
    x264.buffer_seconds = kTwoPassBufferSeconds;
    x264.burst_share = kBurstShare;  // and then no cap
    return x264;
}

EncoderOptions x264_options(const VideoStreamSettings& settings) {
    const bool two_passes = settings.pass != EncoderPass::Single;
    const X264TwoPassSettings x264 = settings.x264.value_or(x264_two_pass_settings());
    EncoderOptions options = x264_rate_cap(settings, x264);
    options.pixel_format = AV_PIX_FMT_NV12;
    options.threads = x264_threads();
    const std::string preset = !settings.preset.empty() ? settings.preset
                               : two_passes            ? x264.final_preset
                                                       : encoder_preset(false, settings.frames);
    options.options = {{"preset", preset}, {"profile", "high"}};
    if (two_passes) {
        // Both passes name the same analysis file; the first is x264's fast
        // first pass, and the final pass keeps its preset's own look-ahead.
        const bool analysis = settings.pass == EncoderPass::Analysis;
        options.pass_flags = analysis ? AV_CODEC_FLAG_PASS1 : AV_CODEC_FLAG_PASS2;
        options.options.emplace_back("stats", settings.analysis.native());
        options.options.emplace_back("fastfirstpass", "1");
        if (!x264.psy_rd) options.options.emplace_back("psy-rd", "0:0");
        const std::string params = analysis ? x264.analysis_params : final_pass_params(settings, x264);
        if (!params.empty()) options.options.emplace_back("x264-params", params);
    } else {
        options.options.emplace_back("rc-lookahead", std::to_string(kRateLookahead));
    }
    return options;
}

EncoderOptions x265_options(const VideoStreamSettings& settings) {
    // Both passes at the preset one pass has, under the one-pass cap: x265's
    // fast first pass lost 0.5 dB, and "medium" in the final pass cost 14 %
    // more time for a level picture.
    const std::string preset = !settings.preset.empty() ? settings.preset : encoder_preset(true, settings.frames);
    EncoderOptions options = held_to_planned_rate(settings);
    options.pixel_format = settings.ten_bit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    options.options = {{"preset", preset}, {"profile", settings.ten_bit ? "main10" : "main"}};
    // x265 is told its pass only among its own parameters.
    options.x265_params = {{"log-level", "error"}};
    if (settings.pass != EncoderPass::Single) {
        options.x265_params.emplace_back("pass", settings.pass == EncoderPass::Analysis ? "1" : "2");
        options.x265_params.emplace_back("stats", settings.analysis.native());
    }
    return options;
}

EncoderOptions nvenc_options(const VideoStreamSettings& settings) {
    const bool ten_bit = settings.hevc && settings.ten_bit;
    EncoderOptions options = held_to_planned_rate(settings);
    options.pixel_format = ten_bit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
    options.options = {{"rc", "cbr"}, {"profile", settings.hevc ? (ten_bit ? "main10" : "main") : "high"}};
    return options;
}

EncoderOptions vaapi_options(const VideoStreamSettings& settings) {
    const bool ten_bit = settings.hevc && settings.ten_bit;
    EncoderOptions options = held_to_planned_rate(settings);
    options.pixel_format = AV_PIX_FMT_VAAPI;
    options.software_format = ten_bit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
    options.profile = settings.hevc ? (ten_bit ? FF_PROFILE_HEVC_MAIN_10 : FF_PROFILE_HEVC_MAIN) : FF_PROFILE_H264_HIGH;
    options.options = {{"rc_mode", "CBR"}};
    return options;
}

}  // namespace tamsel::av
