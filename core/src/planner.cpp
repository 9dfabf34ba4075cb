#include "planner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "numbers.h"
#include "texts.h"

namespace tamsel {
namespace {

constexpr double kGeneralFpsCap = 60;
constexpr double kFallbackFps = 30;
constexpr double kMaxDensity = 0.2;
constexpr double kRichSoundFloor = 2'000'000;  // available bit/s from which sound gets 128 kbit/s
constexpr std::int32_t kRichSound = 128'000;
constexpr std::int32_t kLeanSound = 96'000;
// A copy's sound held to an original's thinner sound is given this share of
// the original's rate: the AAC encoder runs up to a hundredth over the rate
// it is given.
constexpr double kThinSoundShare = 0.98;
constexpr std::int32_t kSampleRate = 48'000;
constexpr std::uint32_t kLowQualityCap = 360;
constexpr std::uint32_t kSmallerCap = 2160;

std::int64_t subtract_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                         : std::numeric_limits<std::int64_t>::max();
    return out;
}

double source_fps(const VideoInfo& video) { return video.fps > 0 ? video.fps : kFallbackFps; }

double pixels(PictureSize size) { return static_cast<double>(size.width) * static_cast<double>(size.height); }

std::int32_t plan_channels(const VideoInfo& video) { return video.channels >= 2 ? 2 : 1; }

std::uint64_t estimate_bytes(double audio_bitrate, double video_bitrate, double duration) {
    return saturate_cast<std::uint64_t>((audio_bitrate + video_bitrate) * duration * 0.125 / 0.985);
}

// The rate a copy's sound gets where the budget leaves `usual` for it: no
// more than the source's own sound, when that is known, has. An original
// between the two usual rates gets the leaner one; a thinner one a little
// less than its own.
double sound_rate(double usual, std::optional<double> need) {
    if (!need || *need >= usual) return usual;
    if (*need >= kLeanSound) return kLeanSound;
    return std::max(std::floor(*need * kThinSoundShare), 1.0);
}

// The sample rate at which the AAC encoder keeps a thin sound's rate: below
// about a third of a bit per sample and channel (more at the lower rates)
// FFmpeg's encoder can't go, and it spends that whatever it is given. The
// rates are the least it spent on a tone and on noise, and a tenth more.
std::int32_t sound_sample_rate(std::int32_t bit_rate, std::int32_t channels) {
    struct Least {
        std::int32_t sample_rate;
        std::int32_t mono;    // bit/s
        std::int32_t stereo;  // bit/s
    };
    static constexpr Least kLeast[] = {
        {48'000, 17'500, 27'000}, {32'000, 13'500, 20'200}, {24'000, 12'300, 17'900},
        {16'000, 9'000, 13'400},  {12'000, 8'000, 12'200},
    };
    for (const Least& least : kLeast) {
        if (bit_rate >= (channels >= 2 ? least.stereo : least.mono)) return least.sample_rate;
    }
    return 8'000;
}

// A plan's picture, rates and estimate; the caller sets the codec and how HDR goes.
Plan rated_plan(const VideoInfo& video, PictureSize size, double fps, double video_rate, std::int32_t sound,
                double duration) {
    Plan plan;
    plan.fps = fps;
    plan.video_bitrate = saturate_cast<std::uint64_t>(video_rate);
    plan.duration = duration;
    // The estimate uses the unrounded rate.
    plan.estimated_bytes = estimate_bytes(sound, video_rate, duration);
    plan.width = size.width;
    plan.height = size.height;
    plan.audio_bitrate = sound;
    plan.channels = plan_channels(video);
    plan.sample_rate = sound > 0 && sound < kLeanSound ? sound_sample_rate(sound, plan.channels) : kSampleRate;
    plan.inverse_telecine = video.telecined;
    return plan;
}

// The byte budget of a limit: 96 % of it, minus room for the container.
std::int64_t byte_budget(std::uint64_t max_bytes, double factor) {
    constexpr double kAim = (100 - kLimitHeadroomPercent) / 100.0;  // exactly the double nearest 0.96
    return subtract_saturating(saturate_cast<std::int64_t>(static_cast<double>(max_bytes) * kAim * factor), 32'000);
}

double fps_cap(const DestinationSpec& row) { return row.max_fps.value_or(kGeneralFpsCap); }

// Seconds (rounded down to a tenth) that fit the row's limit at the smallest
// acceptable picture, with sound of the usual rate held to `need`.
double seconds_that_fit(const VideoInfo& video, const DestinationSpec& row, bool low, std::optional<double> need) {
    const std::int32_t shorter = std::min(video.width, video.height);
    const PictureSize size = picture_size(video, std::min<std::int32_t>(shorter, low ? 240 : 360));
    double rate = std::min({source_fps(video), fps_cap(row), kGeneralFpsCap});
    if (rate > 31) rate = 30;
    const double v = pixels(size) * rate * (low ? kLowDensity : kNormalDensity);
    double a = 0;
    if (video.has_audio) a = sound_rate(kLeanSound + v >= kRichSoundFloor ? kRichSound : kLeanSound, need);
    const double budget = static_cast<double>(std::max<std::int64_t>(byte_budget(row.max_bytes, 1.0), 0));
    return std::floor(budget * 8 * 0.985 / (v + a) * 10) / 10;
}

// What is said of a video no copy that looks okay fits: too long for the
// limit, or, for one already within it, too lean for a copy in it.
enum class Lacking { Room, CopyRoom };

TooLong too_long_verdict(const VideoInfo& video, const DestinationSpec& row, double duration, bool allow_low,
                         Lacking lacking = Lacking::Room, std::optional<double> need = std::nullopt) {
    TooLong verdict;
    verdict.fits_seconds = seconds_that_fit(video, row, allow_low, need);
    verdict.low_quality_fits = !allow_low && seconds_that_fit(video, row, true, need) >= duration;
    const std::string limit = limit_text(saturate_cast<std::int64_t>(static_cast<double>(row.max_bytes)));
    if (lacking == Lacking::CopyRoom) {
        verdict.title = fmt::format("Too long for a copy in {}", limit);
        verdict.message =
            verdict.fits_seconds < 1
                ? fmt::format("The original fits in {} as it is, but a copy that looks okay would need more, and "
                              "not even a second of it fits.",
                              limit)
                : fmt::format("The original fits in {} as it is, but a copy that looks okay would need more: {} of "
                              "it fits.",
                              limit, clock_text(verdict.fits_seconds));
        return verdict;
    }
    verdict.title = fmt::format("Too long for {}", limit);
    if (verdict.fits_seconds < 1) {
        verdict.message = fmt::format("Not even a second of it fits in {}.", limit);
    } else {
        verdict.message = fmt::format("At the lowest quality that still looks okay, {} of it fits in {}.",
                                      clock_text(verdict.fits_seconds), limit);
    }
    return verdict;
}

// The candidates of a limit destination, tried in order against a byte
// budget: every short side of the normal ladder, then, when low quality is
// allowed, those of the low one. With a sound need, the copy's sound gets no
// more than it.
class LimitSearch {
public:
    LimitSearch(const VideoInfo& video, const DestinationSpec& row, double duration, bool allow_low,
                std::optional<double> sound_need = std::nullopt)
        : video_(video), duration_(duration), sound_need_(sound_need) {
        const double rate = std::min({source_fps(video), fps_cap(row), kGeneralFpsCap});
        rates_.push_back(rate);
        if (rate > 31) rates_.push_back(30);
        const std::vector<std::int32_t> normal = size_ladder(video, row.max_short_side, false);
        for (size_t i = 0; i < normal.size(); ++i) {
            candidates_.push_back({normal[i], kNormalDensity, false, i + 1 == normal.size()});
        }
        if (allow_low) {
            for (std::int32_t side : size_ladder(video, kLowQualityCap, true)) {
                candidates_.push_back({side, kLowDensity, true, true});
            }
        }
    }

    // The first candidate whose picture fits the budget, with the rates it
    // gets; nothing when none does.
    std::optional<Plan> first_fit(std::int64_t budget) const {
        const double avail = available(budget);

        // Sound gets 128 kbit/s when the budget is rich, else 96; when the
        // smallest normal picture does not fit, rich sound may drop to 96.
        std::int32_t default_sound = 0;
        if (video_.has_audio) {
            default_sound = static_cast<std::int32_t>(
                sound_rate(avail >= kRichSoundFloor ? kRichSound : kLeanSound, sound_need_));
        }
        const auto lean_sound = static_cast<std::int32_t>(sound_rate(kLeanSound, sound_need_));
        const double v0 = avail - default_sound;
        const double v1 = avail - lean_sound;
        const bool sound_can_drop = video_.has_audio && lean_sound < default_sound;

        for (const Candidate& candidate : candidates_) {
            const PictureSize size = picture_size(video_, candidate.short_side);
            const double p = pixels(size);
            for (double f : rates_) {
                const double need = candidate.density * p * f;
                std::optional<std::pair<double, std::int32_t>> accepted;  // video rate available, sound
                if (v0 > 0 && need <= v0) {
                    accepted = {v0, default_sound};
                } else if (candidate.last_or_low && sound_can_drop && v1 > 0 && need <= v1) {
                    accepted = {v1, lean_sound};
                }
                if (!accepted) continue;

                double video_rate = std::min(accepted->first, kMaxDensity * p * f);
                if (video_.video_bitrate > 0) {
                    const double source_area = std::max(static_cast<double>(video_.width) * video_.height, 1.0);
                    const double source_share = video_.video_bitrate * std::min(1.0, 1.15 * p / source_area);
                    video_rate = std::min(video_rate, std::max(source_share, need));
                }
                return plan_at(size, f, video_rate, accepted->second, candidate.low);
            }
        }
        return std::nullopt;
    }

private:
    struct Candidate {
        std::int32_t short_side;
        double density;
        bool low;
        bool last_or_low;  // may drop rich sound to fit
    };

    double available(std::int64_t budget) const {
        return static_cast<double>(std::max<std::int64_t>(budget, 0)) * 8 * 0.985 / duration_;
    }

    Plan plan_at(PictureSize size, double fps, double video_rate, std::int32_t sound, bool low) const {
        Plan plan = rated_plan(video_, size, fps, video_rate, sound, duration_);
        plan.codec = Codec::H264;
        plan.hdr_to_sdr = video_.hdr;
        plan.low_quality = low;
        return plan;
    }

    const VideoInfo& video_;
    double duration_;
    std::optional<double> sound_need_;
    std::vector<double> rates_;
    std::vector<Candidate> candidates_;
};

}  // namespace

double planned_duration(const VideoInfo& video, const std::optional<TrimRange>& trim) {
    const double duration = trim ? trim->end - trim->start : video.duration;
    return duration >= 0.1 ? duration : 0.1;  // NaN too becomes 0.1
}

PictureSize picture_size(const VideoInfo& video, double short_side) {
    const std::int32_t shorter = std::min(video.width, video.height);
    const double den = shorter >= 2 ? shorter : 1;
    const double scale = std::min(short_side / den, 1.0);
    auto side = [scale](std::int32_t length) {
        const std::int32_t even = saturate_cast<std::int32_t>(2.0 * round_half_away(length * scale * 0.5));
        return even < 3 ? 2 : even;
    };
    return {side(video.width), side(video.height)};
}

std::vector<std::int32_t> size_ladder(const VideoInfo& video, std::uint32_t cap, bool low) {
    static constexpr std::array<std::int64_t, 8> kBase = {2160, 1440, 1080, 720, 540, 480, 360, 240};
    const std::int64_t c = std::min({static_cast<std::int64_t>(video.width), static_cast<std::int64_t>(video.height),
                                     static_cast<std::int64_t>(cap)});
    const size_t base_count = low ? kBase.size() : kBase.size() - 1;
    std::vector<std::int32_t> kept;
    bool c_kept = false;
    for (size_t i = 0; i < base_count; ++i) {
        if (kBase[i] > c) continue;
        kept.push_back(static_cast<std::int32_t>(kBase[i]));
        c_kept = c_kept || kBase[i] == c;
    }
    if (c_kept) return kept;
    const std::int64_t floor = low ? 240 : 360;
    const auto c32 = static_cast<std::int32_t>(c);
    if (c < floor) return kept.empty() ? std::vector<std::int32_t>{c32} : kept;
    kept.insert(kept.begin(), c32);
    return kept;
}

double how_long_fits(const VideoInfo& video, const DestinationSpec& row, bool low) {
    return seconds_that_fit(video, row, low, std::nullopt);
}

PlanResult plan_smaller(const VideoInfo& video, Codec codec, double duration, double factor) {
    const std::int32_t shorter = std::min(video.width, video.height);
    const PictureSize size = picture_size(video, std::min<std::int32_t>(shorter, static_cast<std::int32_t>(kSmallerCap)));
    const double rate = video.fps > 0 ? std::min(video.fps, kGeneralFpsCap) : kFallbackFps;
    const double r0 = pixels(size) * rate * (codec == Codec::Hevc ? 0.075 : 0.11);
    const double quality_rate = video.video_bitrate > 0 ? std::min(r0, 0.85 * video.video_bitrate) : r0;
    const double video_rate = quality_rate * factor;

    std::int32_t sound = 0;
    if (video.has_audio) sound = video.audio_bitrate > 0 && video.audio_bitrate < kRichSound ? kLeanSound : kRichSound;

    Plan plan = rated_plan(video, size, rate, video_rate, sound, duration);
    plan.codec = codec;
    plan.hdr_to_sdr = video.hdr && codec == Codec::H264;
    plan.keep_hdr = video.hdr && codec == Codec::Hevc;

    if (video.video_bitrate > 0 && r0 >= video.video_bitrate) return PlanResult::already_compact(std::move(plan));
    const double source_bytes = kept_bytes(video, duration);
    if (source_bytes > 0 && 0.85 * source_bytes < static_cast<double>(plan.estimated_bytes)) {
        return PlanResult::already_compact(std::move(plan));
    }
    return PlanResult::ready(std::move(plan));
}

double kept_bytes(const VideoInfo& video, double duration) {
    const double share = video.duration > 0 ? std::min(duration / video.duration, 1.0) : 1.0;
    return share * static_cast<double>(video.file_bytes);
}

namespace {

// A limit destination's plan, with the candidates of low quality or without.
PlanResult plan_for_limit(const VideoInfo& video, const DestinationSpec& row, const std::optional<TrimRange>& trim,
                          bool allow_low_quality, double factor) {
    const double duration = planned_duration(video, trim);
    const std::int64_t target = byte_budget(row.max_bytes, factor);
    const double own = kept_bytes(video, duration);
    const bool kept_part_fits = video.file_bytes >= 1 && own <= static_cast<double>(row.max_bytes);
    const auto finish = [&](Plan plan, std::int64_t budget) {
        plan.limit = row.max_bytes;
        plan.target = budget;
        plan.already_fits = !trim && video.file_bytes >= 1 && video.file_bytes <= row.max_bytes;
        return plan;
    };

    if (!kept_part_fits) {
        const LimitSearch search{video, row, duration, allow_low_quality};
        if (std::optional<Plan> plan = search.first_fit(target)) return PlanResult::ready(finish(*plan, target));
        return PlanResult::too_long_verdict(too_long_verdict(video, row, duration, allow_low_quality));
    }

    // A copy of a video that fits as it is gives its sound no more than the
    // original's, where the file tells (or the probe measured) it.
    std::optional<double> need;
    if (video.has_audio && video.audio_bitrate > 0) need = video.audio_bitrate;
    const LimitSearch search{video, row, duration, allow_low_quality, need};

    // The kept part is within the limit, so it could be sent as it is; the
    // copy is still made, as an MP4 that plays everywhere. Where a copy that
    // still looks okay fits in what the original spends on the part, the
    // copy is held to those bytes. A trimmed part has no file of its own: it
    // counts as its share of the original's bytes. Which rule holds is
    // settled on the first plan's figures, so that a smaller retry keeps to
    // the same one.
    const std::int64_t whole_target = byte_budget(row.max_bytes, 1.0);
    if (search.first_fit(std::min(whole_target, saturate_cast<std::int64_t>(own)))) {
        const std::int64_t budget = std::min(target, saturate_cast<std::int64_t>(own * factor));
        // A smaller retry takes its share from the sound as well: where the
        // picture already costs what it least can, only the sound can give.
        const LimitSearch held{video, row, duration, allow_low_quality,
                               need ? std::optional<double>(*need * factor) : std::nullopt};
        // A smaller retry that no longer looks okay within them is no copy
        // to make: the copy is made again as it was, held to its rate.
        const std::optional<Plan> fit = held.first_fit(budget);
        if (!fit) {
            return PlanResult::too_long_verdict(
                too_long_verdict(video, row, duration, allow_low_quality, Lacking::CopyRoom, need));
        }
        Plan plan = finish(*fit, budget);
        plan.own_bytes = saturate_cast<std::uint64_t>(own);
        return PlanResult::ready(std::move(plan));
    }
    // An original leaner than any copy that looks okay, whatever it plays
    // on: the copy gets the limit's budget, at the floor where the original
    // spends less than that (the search gives a picture no more than the
    // original spends on it, or the floor), so it may come out larger than
    // the original, and no leaner copy is planned. Where not even the limit
    // holds a copy that looks okay, the card says so, as for a video that is
    // too long, rather than plan a copy far worse than the original.
    if (std::optional<Plan> plan = search.first_fit(target)) return PlanResult::ready(finish(*plan, target));
    return PlanResult::too_long_verdict(
        too_long_verdict(video, row, duration, allow_low_quality, Lacking::CopyRoom, need));
}

}  // namespace

PlanResult plan_copy(const VideoInfo& video, const Destination& destination, const std::optional<TrimRange>& trim,
                     bool allow_low_quality, double factor) {
    if (destination.kind == Destination::Kind::Smaller) {
        return plan_smaller(video, destination.codec, planned_duration(video, trim), factor);
    }
    const DestinationSpec row = *destination_spec(destination);
    // Lower quality is a permission, never a preference: a plan that fits
    // at normal quality is the plan, whatever the user allowed.
    const PlanResult normal = plan_for_limit(video, row, trim, false, factor);
    if (!allow_low_quality || !normal.is_too_long()) return normal;
    return plan_for_limit(video, row, trim, true, factor);
}

}  // namespace tamsel
