#pragma once
// The --self-test mode: checks the whole conversion chain on this machine
// without a window. It writes synthetic clips, probes them, grabs posters,
// converts them for several destinations, encodes directly with fixed plans,
// inspects the MP4 files, cancels a conversion half-way and looks for files
// left behind. Every check is one count in a tally; only failures and a few
// diagnostic lines (two blanks first) are printed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/clip.h"
#include "media/convert.h"
#include "media/frames.h"
#include "video_info.h"

namespace tamsel {

// A fresh, empty folder "tamsel-{mode}-{process id}" under TAMSEL_CACHE_DIR
// (when set and not empty) or else the system's temporary folder; an old one
// of that name is removed first. Never fails: a folder that cannot be made
// shows itself when the first file is written into it.
std::filesystem::path scratch_dir(std::string_view mode);

struct SelfTestCounters {
    // Seven passes are counted before any check runs; they stand for nothing
    // that can fail, and give the summary line its customary counts.
    std::uint32_t passed = 7;
    std::uint32_t failed = 0;
    // Set when the run is asked to stop (a stop signal): the copy under way
    // is cancelled and no further check runs.
    CancelFlag stop = new_cancel_flag();

    // Counts one check; a failed one prints "FAILED: {label}".
    void record(std::string_view label, bool passes);
};

// The whole mode: true when no check failed. Ends with the summary line, or
// "Self-test stopped" when a stop signal cut it short.
bool run_self_test();

// Every check in order, into `tally`, until its stop is set; the files go
// into `scratch`.
void run_self_test_checks(SelfTestCounters& tally, const std::filesystem::path& scratch);

// Writes a clip and probes it; a failure of either counts as a failed check
// named after the clip's label, and gives nothing.
std::optional<VideoInfo> make_and_probe_clip(SelfTestCounters& tally, const std::filesystem::path& clip,
                                             std::string_view label, const TestClipSpec& spec);

// One conversion, cancelled only by the tally's stop; a failure counts as a
// failed check "{label} ({failure})" and gives nothing.
std::optional<ConvertOutcome> self_test_convert(SelfTestCounters& tally, std::string_view label,
                                                const ConvertRequest& request, const std::filesystem::path& output);

// Whether a poster of a portrait test clip stands the right way up: taller
// than wide, dark along the left edge, the blue corner at the top right and
// the bright band on the right.
bool poster_is_upright(const FrameImage& picture);

// A progress callback that sets `cancel` once a pass is more than a fifth done.
CopyProgressFn cancel_after_progress(CancelFlag cancel);

// The names in the folder that a cancelled conversion must not leave: those
// holding ".tamsel-" and "cancel.mp4" itself, in listing order.
std::vector<std::string> list_cancel_leftovers(const std::filesystem::path& folder);

// The names in the folder that begin with ".", in listing order.
std::vector<std::string> list_hidden_files(const std::filesystem::path& folder);

}  // namespace tamsel
