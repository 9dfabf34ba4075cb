/*
 * Decides whether a density plan is measured on the video, which picture sizes and frame rates are
 * tried round by round, and which score wins. trial_reason weighs how close the plan sits to the
 * destination's largest short side, its top frame rate and the near-step density. trial_points
 * lists the plan's own point first, then the whole picture at lower rates, then the ladder sizes
 * above the plan. next_trial_points walks that list in two directions from the whole picture, and
 * choose_trial keeps the best score at or above the floor.
 */
#include "trial_rule.h"

#include <algorithm>
#include <cmath>

namespace tamsel {
namespace {

// No trial goes above 60 fps, even where the destination sets no frame rate limit or a higher one.
constexpr double kGeneralFpsCap = 60;

std::int32_t short_side(std::int32_t width, std::int32_t height) { return std::min(width, height); }

// The largest short side the destination takes of this video.
std::int32_t top_side(const VideoInfo& video, const DestinationSpec& row) {
    const std::int32_t shorter = short_side(video.width, video.height);
    // A max_short_side of 0 sets no limit, so the video's own short side is the top.
    if (row.max_short_side == 0) return shorter;
    return std::min<std::int32_t>(shorter, static_cast<std::int32_t>(row.max_short_side));
}

// The highest frame rate the destination takes of this video.
double top_fps(const VideoInfo& video, const DestinationSpec& row) {
    // A video with no known frame rate (0 or less) is taken as 30 fps.
    const double source = video.fps > 0 ? video.fps : 30;
    return std::min({source, row.max_fps.value_or(kGeneralFpsCap), kGeneralFpsCap});
}

bool same_point(const TrialPoint& a, const TrialPoint& b) {
    // Rates within half a frame per second count as one, so 29.97 and 30 are the same point.
    return a.width == b.width && a.height == b.height && std::abs(a.fps - b.fps) < 0.5;
}

}  // namespace

TrialReason trial_reason(const VideoInfo& video, const Destination& destination, const PlanResult& density) {
    const std::optional<DestinationSpec> row = destination_spec(destination);
    if (!row) return TrialReason::None;  // Smaller is planned by quality, with no ladder
    if (density.is_too_long()) return TrialReason::Verdict;
    // Any other result that is not ready has no plan to measure.
    if (!density.is_ready()) return TrialReason::None;
    const Plan& plan = density.plan;
    if (plan.low_quality) return TrialReason::LowQuality;
    // A short side below what the destination takes of this video is a step down.
    if (short_side(plan.width, plan.height) < top_side(video, *row)) return TrialReason::NearStep;
    if (plan.fps < top_fps(video, *row) - 0.5) return TrialReason::NearStep;
    // Bits per pixel per frame, e.g. 1280 × 720 at 30 fps with a video_bitrate of 2,000,000 gives
    // 2,000,000 / 27,648,000 ≈ 0.072; a rate below 1 counts as 1.
    const double area = static_cast<double>(plan.width) * static_cast<double>(plan.height) * std::max(plan.fps, 1.0);
    const double bits_per_pixel = static_cast<double>(plan.video_bitrate) / area;
    if (bits_per_pixel < kNearStepDensity * kNormalDensity) return TrialReason::NearStep;
    return TrialReason::None;
}

std::vector<TrialPoint> trial_points(const VideoInfo& video, const Destination& destination, const Plan& plan) {
    // The plan's point is always first; next_trial_points relies on points.front() being it.
    std::vector<TrialPoint> points = {{plan.width, plan.height, plan.fps}};
    const std::optional<DestinationSpec> row = destination_spec(destination);
    if (!row) return points;
    const auto add = [&points](TrialPoint point) {
        if (std::none_of(points.begin(), points.end(), [&](const TrialPoint& p) { return same_point(p, point); })) {
            points.push_back(point);
        }
    };
    const double top = top_fps(video, *row);
    const std::int32_t largest = top_side(video, *row);
    const PictureSize whole = picture_size(video, largest);
    add({whole.width, whole.height, top});
    // Only rates at least half a frame below the top are added: a 30 fps top adds 15, 10 and 5, a
    // 60 fps top adds 30 as well.
    for (double fps : {30.0, 15.0, 10.0, 5.0}) {
        if (fps < top - 0.5) add({whole.width, whole.height, fps});
    }
    const std::int32_t planned = short_side(plan.width, plan.height);
    for (std::int32_t side : size_ladder(video, row->max_short_side, plan.low_quality)) {
        // Only ladder sides strictly between the plan's and the largest are added; both of those
        // are already in the list.
        if (side >= largest || side <= planned) continue;
        const PictureSize size = picture_size(video, side);
        add({size.width, size.height, top});
    }
    return points;
}

std::vector<TrialPoint> next_trial_points(std::span<const TrialPoint> points, std::span<const TrialScore> measured) {
    if (points.empty()) return {};
    const auto score_of = [&](const TrialPoint& point) -> const TrialScore* {
        for (const TrialScore& score : measured) {
            if (same_point(score.point, point)) return &score;
        }
        return nullptr;
    };
    // The whole picture at the top frame rate: the largest picture, at its
    // highest rate.
    TrialPoint whole = points.front();
    // A one-point list leaves the plan's point as the whole picture.
    for (const TrialPoint& p : points) {
        const auto area = [](const TrialPoint& q) { return static_cast<double>(q.width) * q.height; };
        if (area(p) > area(whole) || (area(p) == area(whole) && p.fps > whole.fps)) whole = p;
    }
    std::vector<TrialPoint> frame_rates;  // lower, at the whole picture
    std::vector<TrialPoint> pictures;     // smaller, at the whole frame rate
    // Starts at 1 to skip the plan's own point, which is added by itself below.
    for (std::size_t i = 1; i < points.size(); ++i) {
        const TrialPoint& p = points[i];
        if (same_point(p, whole)) continue;
        if (p.width == whole.width && p.height == whole.height) frame_rates.push_back(p);
        else if (std::abs(p.fps - whole.fps) < 0.5) pictures.push_back(p);
    }
    std::vector<TrialPoint> next;
    const auto add = [&](const TrialPoint& point) {
        // A point that already has a score is never sent again, so each point is tried once.
        if (score_of(point) != nullptr) return;
        if (std::none_of(next.begin(), next.end(), [&](const TrialPoint& p) { return same_point(p, point); })) {
            next.push_back(point);
        }
    };
    add(points.front());
    add(whole);
    const TrialScore* start = score_of(whole);
    for (const std::vector<TrialPoint>* direction : {&frame_rates, &pictures}) {
        if (direction->empty()) continue;
        // Until the whole picture has a score, each direction offers only its first point.
        if (start == nullptr) {
            add(direction->front());  // the first round
            continue;
        }
        // With the whole picture at 0.95, scores of 0.93, 0.96 and 0.94 give one loss, a new best
        // of 0.96, then a second loss that ends the direction; losses need not be in a row.
        double best = start->ssim;
        int losses = 0;
        for (const TrialPoint& point : *direction) {
            const TrialScore* score = score_of(point);
            // Later points wait for this one's score before they are offered.
            if (score == nullptr) {
                add(point);
                break;
            }
            if (score->ssim < best) {
                if (++losses >= 2) break;
            } else {
                best = score->ssim;
            }
        }
    }
    return next;
}

double trial_floor(bool allow_low_quality) { return allow_low_quality ? kTrialLowFloorSsim : kTrialFloorSsim; }

std::optional<std::size_t> choose_trial(std::span<const TrialScore> scores, double floor_ssim) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const TrialScore& a = scores[i];
        // Written as a negated >= so that a NaN SSIM is skipped too.
        if (!(a.ssim >= floor_ssim)) continue;
        if (!best) {
            best = i;
            continue;
        }
        const TrialScore& b = scores[*best];
        // Strictly greater, so on equal SSIM and PSNR the earlier index stays.
        if (a.ssim > b.ssim || (a.ssim == b.ssim && a.psnr > b.psnr)) best = i;
    }
    return best;
}

}  // namespace tamsel
