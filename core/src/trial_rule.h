#pragma once
// When a copy's plan is measured on the video itself before the copy is
// made, which picture sizes and frame rates are tried, and which one the
// measures choose. Pure: the trials themselves (media/trials.h) encode and
// measure; this only decides.
//
// A plan by density (planner.h) picks the largest picture whose bits per
// pixel reach a floor. It never looks at the video: where it is near a
// decision (a verdict, a lower-quality plan, a picture or frame rate stepped
// down from the source's, or a rate close to the next step down), what the
// viewer sees can differ a lot from what the ladder assumes, and the trials
// tell. Far from every decision the plan stands and nothing is tried.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "destinations.h"
#include "planner.h"
#include "video_info.h"

namespace tamsel {

// Why a plan by density is measured, or that it is not.
enum class TrialReason {
    None,        // far from every decision: the plan stands
    Verdict,     // no copy that looks okay fits, by density
    LowQuality,  // only a lower-quality plan fits, by density
    NearStep,    // the picture or frame rate is stepped down, or the rate is near the next step
};

// Within this many times the floor's bits per pixel, a plan's rate is near
// the next step down of the ladder.
inline constexpr double kNearStepDensity = 2.0;

TrialReason trial_reason(const VideoInfo& video, const Destination& destination, const PlanResult& density);

// One picture size and frame rate to try.
struct TrialPoint {
    std::int32_t width = 2;
    std::int32_t height = 2;
    double fps = 30;
};

// The points to try, the plan's own first: the largest picture the
// destination takes at the plan's top frame rate and at 15, 10 and 5 fps
// (those below it), and each step of the ladder between that picture and
// the plan's at the top frame rate. None repeats. (Which of a smaller picture
// and a lower frame rate looks better is what is asked; a smaller picture at
// a lower frame rate too never won on the recordings measured.)
std::vector<TrialPoint> trial_points(const VideoInfo& video, const Destination& destination, const Plan& plan);

// One point as the trials measured it, at the source's picture size (each
// scaled back up as a player filling the same space shows it).
struct TrialScore {
    TrialPoint point;
    double psnr = 0;  // luma, dB
    double ssim = 0;  // luma, mean over the pictures
};

// The points of the next round of trials, from `points` (trial_points's,
// in its order) and the scores measured so far. The first round: the plan's
// own point, the whole picture at the top frame rate, and the first point
// of each direction from there (the next lower frame rate at the whole
// picture; the largest smaller picture at the top frame rate). Then, in each
// direction, the next point not yet measured, until the direction has lost
// twice (two of its points measured below the best before them, the whole
// picture at the top frame rate first). Empty: nothing more is worth trying.
// A point is tried once.
std::vector<TrialPoint> next_trial_points(std::span<const TrialPoint> points, std::span<const TrialScore> measured);

// The quality a copy must reach, as luma SSIM against the source at its
// own size: a lower one where lower quality is allowed.
inline constexpr double kTrialFloorSsim = 0.90;
inline constexpr double kTrialLowFloorSsim = 0.75;
double trial_floor(bool allow_low_quality);

// The point the measures choose: among those reaching the floor, the best
// SSIM, then PSNR, then the earlier. None where none reaches it: the
// verdict.
std::optional<std::size_t> choose_trial(std::span<const TrialScore> scores, double floor_ssim);

}  // namespace tamsel
