#pragma once
// The trim sheet: keeps one part of a video, so that its copy is made of that
// part alone. A preview picture of the position being edited, a timeline
// with a start and an end handle, Start and End time fields, a line that
// tells how the copy will come out, and Done, Cancel and Reset. Done stores
// the part as the job's trim; the video file itself is never touched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "channel.h"
#include "planner.h"
#include "state/trim_editor.h"
#include "view/trim_frames.h"
#include "window/window.h"

namespace tamsel {

struct App;

// What the sheet needs of the window besides the toolkit: a repaint that the
// preview thread may call from any thread, and taking an Enter press (with no
// modifier keys) out of the frame, true when there was one.
struct TrimSheetHost {
    RepaintFn repaint;
    std::function<bool()> take_enter;
};

// Draws the trim sheet of the job for one frame, centred in `content` (the
// window's content rectangle), and applies what the user did in it: the
// sheet, the editor in the UI state and the job's trim.
void show_trim_sheet(App& app, window::WindowContext& context, const ImRect& content, std::uint64_t job_id);
void run_trim_sheet(App& app, const TrimSheetHost& host, const ImRect& content, std::uint64_t job_id);

// [SECTION] Rules the sheet follows, each on its own

// The summary line under the sheet, and the length from the start that
// would fit when the kept part is still too long (none below a second).
struct TrimSummary {
    std::string line;
    std::optional<double> fit;
};
TrimSummary trim_summary(const PlanResult& plan, double start, double end);

// (Whether a part is long enough to keep, and whether it is the whole
// video: `trim_valid` and `trim_whole`, video_info.h.)

// "Trim “{name}”", the name's invalid bytes replaced.
std::string trim_title(const std::filesystem::path& input);

// The start moved to `v`, kept 0.5 s before the end (or at 0).
double clamped_start(double v, double end);
// The end moved to `v`, kept 0.5 s after the start and within the video.
double clamped_end(double v, double start, double duration);

// Which handle a press at time `t` takes: the nearer one, Start on a tie.
TrimHandle nearer_handle(double t, double start, double end);

// How far one arrow key moves a handle.
double arrow_step(double duration);

// The preview badge's text: the time asked for, followed by "…" while the
// picture shown is not the one at that time (a stand-in on its way there,
// the poster, or an earlier picture).
std::string preview_badge_text(const TrimEditor& editor);

// The preview's height in a window whose screen rectangle runs from `top`
// to `bottom`.
float trim_preview_height(float top, float bottom);

// Where a picture of the texture's size is drawn in the preview area:
// scaled to fit, centred; filling the area when the texture has no size.
ImRect preview_picture_rect(const ImRect& area, std::uint32_t texture_width, std::uint32_t texture_height);

// The timeline's x for time `v` on a bar from `left` to `right`.
float timeline_x(float left, float right, double v, double duration);

// [SECTION] Parts of the sheet, drawn into the current toolkit window

void trim_editor_body(float width, TrimEditor& editor, const std::optional<PreviewTexture>& poster,
                      const std::optional<double>& fit);
void trim_times_row(TrimEditor& editor, const std::optional<double>& fit);
void trim_time_field(TrimEditor& editor, TrimHandle which);
void keep_fitting_part_button(double fit, TrimEditor& editor);

struct TrimFlags {
    bool done = false;
    bool cancel = false;
    bool reset = false;
};
// The footer row, `width` wide at the layout's cursor; the buttons sit at its
// right end, the first at `right`.
void trim_footer_row(float width, const std::string& summary, bool valid, bool whole, TrimFlags& flags);
void trim_footer_buttons(float right, bool valid, bool whole, TrimFlags& flags);

}  // namespace tamsel
