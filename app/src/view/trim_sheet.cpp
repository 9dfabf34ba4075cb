// The trim sheet: its editor state, the frame-by-frame flow, the summary
// line, the Keep button and the footer.

#include "view/trim_sheet.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "jobs/operations.h"
#include "state/app.h"
#include "state/poster_textures.h"
#include "texts.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "utf8.h"
#include "view/layout.h"
#include "view/sheet_frame.h"

namespace tamsel {

namespace {

// Takes every picture that has arrived, oldest first; each replaces the
// "trim-frame" texture's contents, and tells whose own picture it is.
void take_arrived_frames(TrimEditor& editor) {
    while (std::optional<PreviewFrame> frame = editor.frames.try_recv()) {
        // The texture's size is taken from what checked_pixels returns, not from the frame's own
        // width and height.
        const PosterPixels pixels = checked_pixels(frame->pixels, frame->width, frame->height);
        // The first picture starts from an empty PreviewTexture. Later ones hand the existing id
        // back to upload_texture, so the same texture slot is filled again.
        PreviewTexture texture = editor.preview_texture.value_or(PreviewTexture{});
        texture.id = upload_texture(texture.id, pixels);
        texture.width = pixels.width;
        texture.height = pixels.height;
        editor.preview_texture = texture;
        editor.picture_at = frame->exact ? std::optional<double>(frame->time) : std::nullopt;
    }
}

// A new editor for the job, its queues and its thread, which is asked for
// the picture at the start first.
std::unique_ptr<TrimEditor> new_trim_editor(const Job& job, const TrimSheetHost& host) {
    // The editor keeps the sending end of requests and the receiving end of frames. The thread
    // gets the other two ends.
    auto [requests, requests_end] = make_channel<double>();
    auto [frames_end, frames] = make_channel<PreviewFrame>();
    auto editor = std::make_unique<TrimEditor>(std::move(requests), std::move(frames));
    const double duration = job.info->duration;
    // Without a stored trim the sheet opens on the whole video, from 0 to the duration.
    editor->start = job.trim ? job.trim->start : 0;
    editor->end = job.trim ? job.trim->end : duration;
    editor->duration = duration;
    editor->preview_at = editor->start;
    editor->start_text = time_text_tenths(editor->start);
    editor->end_text = time_text_tenths(editor->end);
    editor->job_id = job.id;
    // Without a thread the sheet works on, without pictures.
    (void)start_trim_frames_thread(std::move(requests_end), std::move(frames_end), job.input, host.repaint);
    // This request is queued after the thread is started. Until its answer arrives,
    // preview_texture is empty and trim_preview shows the job's poster.
    editor->request_preview(editor->start);
    return editor;
}

// A control is being edited, or shows keyboard focus.
bool control_holds_focus() {
    // ActiveId is nonzero while a widget is being edited or pressed. NavId counts only while the
    // navigation highlight is shown.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.ActiveId != 0 || (g.NavId != 0 && !g.NavDisableHighlight);
}

}  // namespace

// [SECTION] Rules

TrimSummary trim_summary(const PlanResult& plan, double start, double end) {
    TrimSummary summary;
    // The kept length is end - start. For example, start 10 and end 70 format 60 seconds through
    // clock_text.
    summary.line = fmt::format("Keeps {}", clock_text(end - start));
    if (plan.is_too_long()) {
        const double fits = plan.too_long.fits_seconds;
        summary.line = fmt::format("{} · still too long: up to {} fits", summary.line, clock_text(fits));
        // A fit below one second gives no "Keep … from the start" button. For example, 0.6 leaves
        // fit empty.
        if (fits >= 1.0) summary.fit = fits;
    } else {
        const std::int64_t bytes =
            static_cast<std::int64_t>(std::min<std::uint64_t>(plan.plan.estimated_bytes, INT64_MAX));
        summary.line = fmt::format("{} · about {} at {}p", summary.line, size_text(bytes),
                                   std::min(plan.plan.width, plan.plan.height));
    }
    return summary;
}

std::string trim_title(const std::filesystem::path& input) {
    return fmt::format("Trim “{}”", name_in_sentence(input.filename().native()));
}

// For example, v 12 with end 10 gives min(12, 9.5) = 9.5. An end of 0.3 gives an upper bound of
// max(-0.2, 0) = 0, so the start is 0. A negative v becomes 0.
double clamped_start(double v, double end) { return std::min(std::max(v, 0.0), std::max(end - 0.5, 0.0)); }

double clamped_end(double v, double start, double duration) {
    // For example, v 3 with start 5 and duration 60 gives max(3, 5.5) = 5.5, and v 100 gives 60.
    // With start 59.8 the floor is min(60.3, 60) = 60, so the gap can fall below 0.5 at the
    // video's end.
    return std::max(std::min(v, duration), std::min(start + 0.5, duration));
}

TrimHandle nearer_handle(double t, double start, double end) {
    // The comparison is strict, so equal distances pick Start.
    return std::abs(t - end) < std::abs(t - start) ? TrimHandle::End : TrimHandle::Start;
}

// One fiftieth of the length, at least a tenth of a second. For example, 100 s gives 2 s and 3 s
// gives 0.1 s.
double arrow_step(double duration) { return std::max(duration / 50, 0.1); }

// [SECTION] Keep button and footer

void keep_fitting_part_button(double fit, TrimEditor& editor) {
    // This text must match the label trim_times_row measures, or the reserved width and the drawn
    // button differ.
    const std::string label = fmt::format("Keep {} from the start", clock_text(fit));
    if (ui::styled_button(ui::kNoIcon, label, ui::ButtonStyle::Secondary, true, 32).clicked) {
        // The end is capped at the duration. Clearing end_invalid lets the End field take its text
        // from the new value on the next frame.
        editor.end = std::min(editor.duration, editor.start + fit);
        editor.end_invalid = false;
        editor.request_preview(editor.end);
    }
}

void trim_footer_buttons(float right, bool valid, bool whole, TrimFlags& flags) {
    struct Button {
        const char* label;
        ui::ButtonStyle style;
        bool enabled;
        const char* hover;
        bool* flag;
    };
    // The row is filled from the right, so Done sits at `right`, Cancel to its left and Reset
    // leftmost.
    const Button buttons[] = {
        {"Done", ui::ButtonStyle::Primary, valid, "Enter", &flags.done},
        {"Cancel", ui::ButtonStyle::Secondary, true, "Esc", &flags.cancel},
        {"Reset", ui::ButtonStyle::Quiet, !whole, "Keep the whole video", &flags.reset},
    };
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui::RightToLeftRow row(ImRect({at.x, at.y}, {right, at.y + 32}), 8);
    for (const Button& button : buttons) {
        // The width is measured in the same style the button is drawn with, so each slot fits its
        // button.
        ImGui::SetCursorScreenPos(row.next({ui::text_width(ui::kNoIcon, button.label, button.style), 32}).Min);
        const ui::Response r = ui::styled_button(ui::kNoIcon, button.label, button.style, button.enabled, 32);
        view::hover_text(r, button.hover);
        // Clicks only set flags. run_trim_sheet acts on them after the whole sheet has been drawn.
        if (r.clicked) *button.flag = true;
    }
}

void trim_footer_row(float width, const std::string& summary, bool valid, bool whole, TrimFlags& flags) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect row(at, {at.x + width, at.y + 32});
    const ui::TextFont font{13, ui::FontFamily::Proportional};
    const ImVec2 size = ui::text_size(font, summary);
    ui::Painter painter(ImGui::GetWindowDrawList());
    // The summary is painted at the row's left edge, centred vertically in the 32-pixel row.
    ui::paint_text(painter, {row.Min.x, row.GetCenter().y - size.y / 2}, font, ui::current_palette().text_secondary,
                   summary);
    // The cursor returns to the row's top so the buttons line up with the summary.
    ImGui::SetCursorScreenPos(row.Min);
    trim_footer_buttons(row.Max.x, valid, whole, flags);
    view::end_row(row);
}

// [SECTION] The sheet

void show_trim_sheet(App& app, window::WindowContext& context, const ImRect& content, std::uint64_t job_id) {
    TrimSheetHost host;
    host.repaint = context.repaint_fn();
    host.take_enter = [&context] {
        // Only the first Enter press without modifiers is taken. take_key removes it so no other
        // control sees it too.
        for (const window::InputEvent& event : context.input().events) {
            if (event.kind == window::InputEvent::Kind::Key && event.key == window::Key::Enter && event.down &&
                event.modifiers == window::Modifiers{}) {
                context.take_key(window::Key::Enter);
                return true;
            }
        }
        return false;
    };
    run_trim_sheet(app, host, content, job_id);
}

void run_trim_sheet(App& app, const TrimSheetHost& host, const ImRect& content, std::uint64_t job_id) {
    // The job is looked up by id on every frame, since it may have left the queue while the sheet
    // was open.
    const auto live = [&app, job_id]() -> Job* {
        for (Job& job : app.queue->jobs) {
            if (job.id == job_id) return &job;
        }
        return nullptr;
    };
    const Job* found = live();
    // A missing job or one without video info closes the sheet and drops any editor.
    if (found == nullptr || !found->info) {
        app.sheet = Sheet::none();
        app.ui.trim_editor.reset();
        return;
    }
    const Job& job = *found;  // nothing below changes the list until Done

    // The editor is moved out of the UI state and put back only at the end. A return for Done,
    // Cancel or the backdrop drops it with its queue ends, which per the thread's rule ends the
    // thread.
    std::unique_ptr<TrimEditor> editor = std::move(app.ui.trim_editor);
    if (!editor || editor->job_id != job.id) {
        editor.reset();
        editor = new_trim_editor(job, host);
    }

    std::optional<PreviewTexture> poster;
    if (job.poster) {
        const PosterTexture texture = app.ui.poster_textures.get(job.id, false, job.poster);
        poster = PreviewTexture{texture.id, texture.width, texture.height};
    }
    // Pictures are taken before drawing, so this frame shows the newest one that has arrived.
    take_arrived_frames(*editor);

    const PlanResult plan = plan_copy(*job.info, job.destination, TrimRange{editor->start, editor->end},
                                      job.allow_low_quality, 1.0);
    const TrimSummary summary = trim_summary(plan, editor->start, editor->end);
    // valid and whole describe the part as it was before this frame's drawing. The footer's
    // buttons follow them.
    const bool valid = trim_valid(editor->start, editor->end);
    const bool whole = trim_whole(editor->start, editor->end, editor->duration);

    // Enter belongs to a control that was being edited or showed focus
    // when the frame began, as much as to one that does after it.
    const bool focus_before = control_holds_focus();
    TrimFlags flags;
    const SheetLook look{"trim-sheet", 720, ui::IconKind::Scissors, trim_title(job.input),
                         "Keep the part you want to send. The original stays whole."};
    const bool backdrop = sheet_frame(
        look, content, [&](float width) { trim_editor_body(width, *editor, poster, summary.fit); },
        [&](float width) { trim_footer_row(width - 48, summary.line, valid, whole, flags); });

    // Reset applies after drawing, so its values show from the next frame.
    if (flags.reset) {
        editor->start = 0;
        editor->end = editor->duration;
        editor->start_invalid = false;
        editor->end_invalid = false;
        editor->request_preview(0);
    }
    // Thanks to short-circuiting, Enter is taken out of the frame only when no control held focus
    // before or after drawing. It counts as Done only for a part that is still valid.
    if (!focus_before && !control_holds_focus() && host.take_enter && host.take_enter() &&
        trim_valid(editor->start, editor->end)) {
        flags.done = true;
    }
    if (flags.done) {
        // This is recomputed because drawing may have moved a handle. A whole part clears the
        // job's trim instead of storing one.
        const bool whole_now = trim_whole(editor->start, editor->end, editor->duration);
        set_trim(*app.queue, job_id,
                 whole_now ? std::nullopt : std::optional<TrimRange>(TrimRange{editor->start, editor->end}));
        app.sheet = Sheet::none();
        return;  // the editor goes with this frame
    }
    // A click on the backdrop, as reported by sheet_frame, closes the sheet like Cancel, leaving
    // the job's trim unchanged.
    if (flags.cancel || backdrop) {
        app.sheet = Sheet::none();
        return;
    }
    app.ui.trim_editor = std::move(editor);
}

}  // namespace tamsel
