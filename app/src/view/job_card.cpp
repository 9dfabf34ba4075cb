// One job card: the thumbnail on the left, then the column with the title
// row and destination pill, the video's summary and what its state calls for
// (reading, the plan, waiting, progress, the result, the failure), and the
// remove button at the top right. Every button records a card action.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "numbers.h"
#include "planner.h"
#include "texts.h"
#include "ui/accessible.h"
#include "ui/focus.h"
#include "ui/icons.h"
#include "ui/painter.h"
#include "ui/widgets.h"
#include "utf8.h"
#include "view/job_list.h"
#include "view/layout.h"

namespace tamsel {

namespace {

using Kind = CardAction::Kind;
using ui::FontFamily;

// The thumbnail slot takes the card poster's size, and kThumbHeight is also the least height of a
// card's row, so a short body still leaves room for the whole picture.
constexpr float kThumbWidth = kCardPosterWidth;
constexpr float kThumbHeight = kCardPosterHeight;
constexpr float kGap = 12;
// Width kept free at the right end of the body column for the remove button. job_card takes it off
// the column along with the thumbnail and kGap.
constexpr float kRemoveRoom = 40;
// Height of every secondary button on the card. WrappingRow, text_with_buttons and
// encoding_progress all size and centre their rows by it.
constexpr float kButtonHeight = 28;

// Gives a square of `side` centred on `center`; e.g. centre (10, 10) and side 17 give (1.5,
// 1.5)–(18.5, 18.5).
ImRect square_at(ImVec2 center, float side) {
    return {{center.x - side / 2, center.y - side / 2}, {center.x + side / 2, center.y + side / 2}};
}

// The native path goes through to_valid_utf8 before it is painted or used as hover text.
std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

// Declared here because encoding_progress uses it for the accessible value; it is defined further
// down, next to the status texts.
std::string percent_text(double fraction);

// Height of a one-line label at `size`, measured on "Ag". It is used to centre single lines
// against the 16-pixel spinner and the 28-pixel buttons.
float line_height(float size) { return view::label_height("Ag", FontFamily::Proportional, size, 0); }

// Each call wraps the window's current draw list, so shapes land in whatever channel is current,
// which is channel 1 while job_card draws the content.
ui::Painter painter() { return ui::Painter(ImGui::GetWindowDrawList()); }

// The plan of a job whose plan is Ready or AlreadyCompact.
std::optional<Plan> usable_plan(const Job& job) {
    // Missing results and TooLong verdicts both give nullopt, so callers only ever get a plan that
    // will actually be made.
    const std::optional<PlanResult> result = plan_of(job);
    if (!result || result->is_too_long()) return std::nullopt;
    return result->plan;
}

// A one-line text painted in a family of its own, cut with "…" to `width`,
// centred vertically on `center_y`; gives what was painted.
std::string paint_line(ImVec2 left_center, float width, const ui::TextFont& font, ui::Color color,
                       std::string_view text) {
    // Width is clamped at zero so a card narrower than its fixed parts never passes a negative
    // room to truncated_text.
    const std::string shown = ui::truncated_text(font, text, std::max(width, 0.0f));
    const ImVec2 size = ui::text_size(font, shown);
    ui::Painter p = painter();
    // The text is painted with its top at center_y minus half its height, which centres it on the
    // given line.
    ui::paint_text(p, {left_center.x, left_center.y - size.y / 2}, font, color, shown);
    // Returns the possibly truncated text, not the input.
    return shown;
}

// Buttons laid out left to right, wrapping onto further lines within `width`.
class WrappingRow {
public:
    // x_ and y_ start from left_ and top_. This is sound only because those members are declared,
    // and so initialised, before x_ and y_.
    explicit WrappingRow(float width) : left_(ImGui::GetCursorScreenPos().x), top_(ImGui::GetCursorScreenPos().y),
                                        width_(width), x_(left_), y_(top_) {}

    ui::Response button(ui::IconChoice icon, std::string_view label) {
        const float w = ui::text_width(icon, label, ui::ButtonStyle::Secondary);
        // A button wraps only when it is not first on its line, so a button wider than the whole
        // row sits alone instead of wrapping forever. E.g. width 200 with buttons 120 and 90 wide:
        // the first sits at 0, x_ becomes 128, and 128 + 90 > 200 moves the second to the next
        // line, 36 lower.
        if (x_ > left_ && x_ + w > left_ + width_) {
            x_ = left_;
            y_ += kButtonHeight + 8;
        }
        ImGui::SetCursorScreenPos({x_, y_});
        // The ID comes from the label text, so buttons in one row are told apart by their labels.
        ImGui::PushID(label.data(), label.data() + label.size());
        const ui::Response r = ui::styled_button(icon, label, ui::ButtonStyle::Secondary, true, kButtonHeight);
        ImGui::PopID();
        // x_ moves past the button and its 8-pixel gap. right_ keeps the button's right edge
        // without the trailing gap.
        x_ += w + 8;
        right_ = std::max(right_, x_ - 8);
        return r;
    }

    // Reports the rectangle from the row's top-left to the last line's bottom. The max with left_
    // covers a row with no buttons, where right_ is still 0.
    void end() const { view::end_row({{left_, top_}, {std::max(right_, left_), y_ + kButtonHeight}}); }

private:
    float left_;
    float top_;
    float width_;
    float x_;
    float y_;
    float right_ = 0;
};

// [SECTION] Title row and destination menu

bool same_choice(const Destination& a, const Destination& b) {
    // Compares only the field that tells choices of a kind apart: tier, codec or megabytes; Email
    // and WhatsApp carry none. The menu uses this to tick the job's current row. A custom size
    // ticks only when its megabytes are exactly equal, which destination_menu_rows arranges.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Destination::Kind::Discord: return a.tier == b.tier;
        case Destination::Kind::Smaller: return a.codec == b.codec;
        case Destination::Kind::Custom: return a.megabytes == b.megabytes;
        case Destination::Kind::Email:
        case Destination::Kind::WhatsApp: return true;
    }
    // Reached only for a kind outside the enumerators.
    return false;
}

// The custom row shows its megabytes as a byte limit; e.g. 25 MB becomes 25'000'000 bytes before
// limit_text.
std::string menu_row_text(const Destination& destination) {
    if (destination.kind == Destination::Kind::Custom) {
        return "Custom: " + limit_text(round_to<std::int64_t>(destination.megabytes * 1'000'000));
    }
    return destination_choice_text(destination);
}

void destination_menu(const Job& job, CardActions& actions, const CardInputs& inputs) {
    const std::vector<Destination> rows = destination_menu_rows(job, inputs);
    // The Discord test fires where the rows switch between Discord and anything else. With three
    // Discord rows first, the only such place is before Email.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Separators after the Discord rows and after the custom row.
        if (i > 0 && (rows[i - 1].kind == Destination::Kind::Discord) != (rows[i].kind == Destination::Kind::Discord)) {
            ui::menu_separator();
        }
        if (i > 0 && rows[i - 1].kind == Destination::Kind::Custom) ui::menu_separator();
        // Rows are told apart by index, since two rows could share a label.
        ImGui::PushID(static_cast<int>(i));
        if (ui::menu_item(menu_row_text(rows[i]), same_choice(rows[i], job.destination)).clicked) {
            // The action carries the whole chosen Destination. Choosing the row that is already
            // ticked still records an action.
            CardAction action = CardAction::for_job(Kind::SetDestination, job.id);
            action.destination = rows[i];
            actions.push_back(action);
        }
        ImGui::PopID();
    }
}

void card_title_row(float width, const Job& job, const ui::Palette& palette, CardActions& actions,
                    const CardInputs& inputs) {
    // The pill appears only in the states destination_may_change allows. Without it, the row is 22
    // high instead of 28 and the name gets the whole width.
    const bool may_change = destination_may_change(job.state());
    const std::string pill = may_change ? destination_choice_text(job.destination) : std::string();
    const float pill_width = may_change ? ui::pill_width(pill) : 0;
    const float height = may_change ? 28 : 22;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect row(at, {at.x + width, at.y + height});
    // The name keeps the width the pill and its 8-pixel gap leave, never less than zero.
    const float name_width = std::max(width - pill_width - 8, 0.0f);
    const ImRect name_rect(at, {at.x + name_width, at.y + height});

    const std::string name = path_text(job.input.filename());
    paint_line({at.x, row.GetCenter().y}, name_width, {15, FontFamily::Semibold}, palette.text, name);
    const ui::Response hovered = ui::sense(ImGui::GetID("name"), name_rect, name_rect, false);
    // The painted name is only the file name, maybe cut with "…". Hovering shows the whole input
    // path.
    view::hover_text(hovered, path_text(job.input));

    if (may_change) {
        const ImGuiID menu_id = ImGui::GetID("destination-menu");
        // The pill sits just right of the name's area, at the row's top.
        ImGui::SetCursorScreenPos({at.x + name_width + 8, at.y});
        const ui::Response r = ui::pill_button(pill, kButtonHeight, "destination-pill");
        view::hover_text(r, "Where this video goes");
        // The menu opens under the pill, so the pill stays in sight: a second
        // click on it lands outside the menu, which closes it, and is then
        // not taken as a click on the pill.
        if (r.clicked) ImGui::OpenPopupEx(menu_id);
        // The accessible record's expanded state follows the popup each frame, so it also turns
        // off when the menu is closed by a click elsewhere.
        if (ui::AccessibleItem* item = ui::accessible_item(r.id)) item->states.expanded = ImGui::IsPopupOpen(menu_id, 0);
        // The menu is anchored to the pill's rectangle, which gives the placement under the pill
        // described above.
        if (ui::begin_menu_popup(menu_id, r.rect, 250)) {
            destination_menu(job, actions, inputs);
            ui::end_menu_popup();
        }
    }
    // Ends the row with its full rectangle, so the next part of the card starts under the pill's
    // height even when the name is shorter.
    view::end_row(row);
}

// [SECTION] State parts

void reading_line(float width, const Job& job, const ui::Palette& palette) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The row is as high as the 16-pixel spinner or the text line, whichever is taller. The
    // spinner is centred in it; e.g. an 18-pixel line moves it down by 1.
    const float height = std::max(16.0f, line_height(14));
    ImGui::SetCursorScreenPos({at.x, at.y + (height - 16) / 2});
    ui::spinner();
    // The text starts after the spinner and an 8-pixel gap, so its room is the width less 24.
    paint_line({at.x + 16 + 8, at.y + height / 2}, width - 24, {14, FontFamily::Proportional}, palette.text_secondary,
               reading_status_text(job));
    view::end_row({at, {at.x + width, at.y + height}});
}

void encoding_progress(float width, const Job& job, CardActions& actions, const ui::Palette& palette) {
    const float cancel_width = ui::text_width(ui::kNoIcon, "Cancel", ui::ButtonStyle::Secondary);
    const float column = std::max(width - cancel_width - 8, 0.0f);
    const std::string status = encoding_status_text(job, std::chrono::steady_clock::now());
    const float status_height = line_height(13);
    // The column stacks 6 pixels of space, the 6-pixel track, a 2-pixel gap and the status line.
    // With a 17-pixel line it is 31 high, taller than the 28-pixel Cancel button, so the button is
    // centred with 1.5 pixels above it.
    const float column_height = 6 + 6 + 2 + status_height;
    const float row_height = std::max(column_height, kButtonHeight);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float top = at.y + (row_height - column_height) / 2;

    ui::Painter p = painter();
    const ImRect track({at.x, top + 6}, {at.x + column, top + 12});
    p.add(ui::RectShape{track, 3, ImDrawFlags_RoundCornersAll, palette.track, {}, ui::StrokePlace::Inside});
    // NaN progress shows as nothing done, and other values are clamped to 0–1 before they size the
    // fill.
    const double progress = std::isnan(job.progress) ? 0.0 : std::clamp(job.progress, 0.0, 1.0);
    if (progress > 0) {
        // Any progress above zero fills at least 6 pixels, the track's height, so a small start
        // still shows as a rounded stub. E.g. 1 % of a 300-pixel track would be 3 pixels but
        // paints 6.
        const float fill = std::max(static_cast<float>(progress) * column, 6.0f);
        p.add(ui::RectShape{{track.Min, {track.Min.x + fill, track.Max.y}}, 3, ImDrawFlags_RoundCornersAll,
                            palette.accent, {}, ui::StrokePlace::Inside});
    }
    // The status line is centred below the track: track bottom at top + 12, plus the 2-pixel gap.
    paint_line({at.x, top + 14 + status_height / 2}, column, {13, FontFamily::Proportional}, palette.text_secondary,
               status);
    // The bar is recorded only while accessibility recording is on. Its value is floored like
    // percent_text, so 0.426 reads as 42 in both.
    if (ui::accessible_recording()) {
        ui::AccessibleItem bar;
        bar.key = ImGui::GetID("progress");
        bar.role = ui::AccessibleRole::ProgressBar;
        bar.description = status;
        bar.rect = track;
        bar.states.busy = true;
        bar.value = ui::AccessibleValue{std::floor(progress * 100), 0, 100, percent_text(progress)};
        ui::record_accessible(std::move(bar));
    }

    // Cancel is centred vertically in the row, right of the column and its 8-pixel gap.
    ImGui::SetCursorScreenPos({at.x + column + 8, at.y + (row_height - kButtonHeight) / 2});
    if (ui::styled_button(ui::kNoIcon, "Cancel", ui::ButtonStyle::Secondary, true, kButtonHeight).clicked) {
        actions.push_back(CardAction::for_job(Kind::CancelJob, job.id));
    }
    view::end_row({at, {at.x + width, at.y + row_height}});
}

void done_summary(float width, const Job& job, const ui::Palette& palette) {
    // The outcome is dereferenced without a check. card_body calls this only when the job has an
    // outcome.
    const ConvertOutcome& outcome = *job.outcome;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // 11 is half of the 22-pixel row this part ends with.
    const float center_y = at.y + 11;
    ui::Painter p = painter();
    ui::paint_icon(p, square_at({at.x + 9, center_y}, 17), ui::IconKind::Success, palette.success);
    // Text starts 6 pixels after the 18-pixel icon column. The icon itself is 17 pixels wide,
    // centred at x + 9.
    float x = at.x + 18 + 6;
    // The byte count is capped at INT64_MAX before the signed conversion, so a huge unsigned value
    // cannot turn negative.
    const std::string size = size_text(static_cast<std::int64_t>(std::min<std::uint64_t>(outcome.bytes, INT64_MAX)));
    const ui::TextFont size_font{15, FontFamily::Semibold};
    paint_line({x, center_y}, at.x + width - x, size_font, palette.text, size);
    // The result text follows the painted size text with a 6-pixel gap.
    x += ui::text_size(size_font, size).x + 6;
    // The source size comes from the read video's info when there is one, else from the size the
    // outcome recorded.
    const std::uint64_t source = job.info ? job.info->file_bytes : outcome.source_bytes;
    paint_line({x, center_y}, at.x + width - x, {14, FontFamily::Proportional}, palette.text_secondary,
               result_text(outcome.bytes, outcome.limit, source, job.destination));
    view::end_row({at, {at.x + width, at.y + 22}});
}

void done_buttons(float width, const Job& job, CardActions& actions) {
    struct ButtonSpec {
        ui::IconKind icon;
        std::string_view label;
        std::string_view hover;
        Kind kind;
    };
    static constexpr ButtonSpec kButtons[] = {
        {ui::IconKind::Play, "Play", "Opens the copy in your video player", Kind::PlayCopy},
        {ui::IconKind::Copy, "Copy", "Copies the file: paste it into a chat, a mail or a file manager window",
         Kind::CopyToClipboard},
        {ui::IconKind::Folder, "Show in folder", "", Kind::ShowInFolder},
        {ui::IconKind::Again, "Make again", "Back to the list, to make it again with other settings",
         Kind::MakeAgain},
    };
    WrappingRow row(width);
    for (const ButtonSpec& spec : kButtons) {
        const ui::Response r = row.button(ui::icon(spec.icon), spec.label);
        view::hover_text(r, spec.hover);
        // MakeAgain acts on the job by its id. Every other button acts on the copy by its path,
        // which exists because card_body shows these buttons only with an outcome.
        if (!r.clicked) continue;
        if (spec.kind == Kind::MakeAgain) {
            actions.push_back(CardAction::for_job(Kind::MakeAgain, job.id));
        } else {
            actions.push_back(CardAction::for_copy(spec.kind, job.outcome->path));
        }
    }
    row.end();
}

void failure_line(float width, const Job& job, const ui::Palette& palette, CardActions& actions) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui::Painter p = painter();
    ui::paint_icon(p, square_at({at.x + 8, at.y + 9}, 15), ui::IconKind::Warning, palette.error);
    ImGui::SetCursorScreenPos({at.x + 24, at.y});
    // The row is at least 18 high, the icon's height, and grows to the bottom of the wrapped error
    // text.
    float bottom = at.y + 18;
    {
        // The label wraps at the card's right edge while it starts 24 pixels in, after the icon.
        view::ContentRight right(at.x + width);
        ImGui::BeginGroup();
        ui::sized_label(job.error ? *job.error : std::string("Something went wrong."), 14, palette.error);
        ImGui::EndGroup();
        // After EndGroup, the item rectangle is the whole group's, so this takes the error text's
        // bottom whatever its number of lines.
        bottom = std::max(bottom, ImGui::GetItemRectMax().y);
    }
    view::end_row({at, {at.x + width, bottom}});
    // A video whose pictures end early: the part that is there can be kept,
    // as a video too long for its place can.
    if (!job.readable_until || !job.info) return;
    // What can be kept runs from the trim's start, or from 0 without a trim, to where the pictures
    // end. E.g. a start at 10 s and readable_until 95.5 keep 85.5 seconds.
    const double start = job.trim ? job.trim->start : 0;
    const double kept = *job.readable_until - start;
    // Written as !(kept >= 1) so a NaN length is also refused. Less than a second offers no
    // button.
    if (!(kept >= 1)) return;
    WrappingRow row(width);
    if (row.button(ui::kNoIcon, "Keep the first " + clock_text(kept)).clicked) {
        // SetTrim is pushed before MakeAgain, so whoever applies the actions in list order trims
        // first. The trim ends at the absolute readable_until, not at start + kept.
        CardAction trim = CardAction::for_job(Kind::SetTrim, job.id);
        trim.start = start;
        trim.end = *job.readable_until;
        actions.push_back(trim);
        actions.push_back(CardAction::for_job(Kind::MakeAgain, job.id));
    }
    row.end();
}

void too_long_panel(const ui::Palette& palette, const Job& job, const TooLong& verdict, float width,
                    CardActions& actions) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui::Painter p = painter();
    // The icon is centred on the 20-pixel title row, with the title starting after it and an
    // 8-pixel gap.
    ui::paint_icon(p, square_at({at.x + 8, at.y + 10}, 15), ui::IconKind::Warning, palette.warning);
    paint_line({at.x + 16 + 8, at.y + 10}, width - 24, {14, FontFamily::Semibold}, palette.warning_text, verdict.title);
    view::end_row({at, {at.x + width, at.y + 20}});

    // The verdict's message always gets the same advice sentence after it.
    ui::sized_label(verdict.message + " Trim it to a shorter part, or choose a bigger size above.", 13,
                    palette.text_secondary);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);

    WrappingRow row(width);
    // Offered only when at least a second fits. The trim keeps fits_seconds from the current
    // start; e.g. a start at 30 s with 45.2 s fitting gives 30–75.2. Only SetTrim is pushed here,
    // unlike failure_line.
    if (verdict.fits_seconds >= 1) {
        if (row.button(ui::kNoIcon, "Keep the first " + clock_text(verdict.fits_seconds)).clicked) {
            CardAction action = CardAction::for_job(Kind::SetTrim, job.id);
            action.start = job.trim ? job.trim->start : 0;
            action.end = action.start + verdict.fits_seconds;
            actions.push_back(action);
        }
    }
    if (row.button(ui::kNoIcon, "Trim…").clicked) actions.push_back(CardAction::for_job(Kind::OpenTrim, job.id));
    // Offered only when the verdict says the whole video would fit at low quality.
    if (verdict.low_quality_fits) {
        const ui::Response r = row.button(ui::kNoIcon, "Allow low quality");
        view::hover_text(r, "Makes the picture as small as 240 pixels high so the whole video fits. It will look "
                            "blurry.");
        if (r.clicked) actions.push_back(CardAction::for_job(Kind::AllowLowQuality, job.id));
    }
    row.end();
}

}  // namespace

// [SECTION] Destination texts

std::string destination_choice_text(const Destination& destination) {
    // Kinds with a fixed limit show their label and that limit; a kind with no spec shows a limit
    // of 0 bytes. Custom and Smaller show their label alone.
    switch (destination.kind) {
        case Destination::Kind::Discord:
        case Destination::Kind::Email:
        case Destination::Kind::WhatsApp: {
            const std::optional<DestinationSpec> spec = destination_spec(destination);
            const std::uint64_t bytes = spec ? spec->max_bytes : 0;
            return fmt::format("{} · {}", destination_label(destination),
                               limit_text(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX))));
        }
        case Destination::Kind::Custom:
        case Destination::Kind::Smaller: return destination_label(destination);
    }
    // Reached only for a kind outside the enumerators.
    return destination_label(destination);
}

bool destination_may_change(JobState state) {
    // Waiting, Encoding and Done are left out, so the title row shows no pill once a copy is
    // queued, being made or finished.
    return state == JobState::Reading || state == JobState::Ready || state == JobState::Failed ||
           state == JobState::Cancelled;
}

std::vector<Destination> destination_menu_rows(const Job& job, const CardInputs& inputs) {
    // When the job already has a custom size, the custom row carries that size, so same_choice
    // ticks it. Otherwise it offers the size from the inputs.
    const double custom =
        job.destination.kind == Destination::Kind::Custom ? job.destination.megabytes : inputs.custom_megabytes;
    std::vector<Destination> rows{Destination::discord(DiscordTier::Free), Destination::discord(DiscordTier::NitroBasic),
                                  Destination::discord(DiscordTier::Nitro), Destination::email(),
                                  Destination::whatsapp(), Destination::custom(custom)};
    // Rows run: three Discord tiers, Email, WhatsApp, Custom, then HEVC smaller when available,
    // and H264 smaller last, for seven or eight rows.
    if (inputs.hevc_available) rows.push_back(Destination::smaller(Codec::Hevc));
    rows.push_back(Destination::smaller(Codec::H264));
    return rows;
}

// [SECTION] Texts of the states

namespace {

// "42 %": the percent reached, never rounded up.
std::string percent_text(double fraction) {
    // Negative fractions show as 0, and the floor keeps 99.9 % at "99 %" until the work is
    // complete.
    return fmt::format("{} %", saturate_cast<std::int64_t>(std::floor(std::max(fraction, 0.0) * 100)));
}

}  // namespace

std::string reading_status_text(const Job& job) {
    // A file that states no length is read through to measure it, which may
    // take a while: how far it is shows.
    if (job.measured) return "Measuring the video’s length… " + percent_text(*job.measured);
    return "Reading the video…";
}

std::string encoding_status_text(const Job& job, std::chrono::steady_clock::time_point now) {
    std::vector<std::string> parts;
    // NaN progress reads as 0, so the percent text and the time-left test both see nothing done.
    const double progress = std::isnan(job.progress) ? 0.0 : job.progress;
    std::string percentage = percent_text(progress);
    // From the second copy on, the percent is prefixed with the smaller-copy text.
    if (job.copy_number > 1) percentage = "Making it a little smaller… " + percentage;
    parts.push_back(std::move(percentage));
    if (const std::optional<Plan> plan = usable_plan(job)) {
        parts.push_back(fmt::format("{} × {} · {}", plan->width, plan->height, fps_text(plan->fps)));
    }
    // Time left is shown only after more than 4 % and when a start time is known, which also keeps
    // the division far from zero. Remaining time is elapsed × (1 − p) / p; e.g. 30 s at 25 % gives
    // 90 s.
    if (progress > 0.04 && job.copy_started) {
        // Elapsed time is clamped at zero in case `now` is earlier than the recorded start.
        const double elapsed = std::max(std::chrono::duration<double>(now - *job.copy_started).count(), 0.0);
        parts.push_back(time_left_text(elapsed * (1 - progress) / progress));
    }
    std::string line;
    // Parts are joined with " · ", with no separator before the first one.
    for (const std::string& part : parts) line += (line.empty() ? "" : " · ") + part;
    return line;
}

std::string progress_shown(const std::vector<Job>& jobs, std::chrono::steady_clock::time_point now) {
    std::string shown;
    // Only Reading and Encoding jobs add a line, each ending in a newline. The result is empty
    // when no job is in either state.
    for (const Job& job : jobs) {
        if (job.state() == JobState::Encoding) {
            shown += encoding_status_text(job, now);
        } else if (job.state() == JobState::Reading) {
            shown += reading_status_text(job);
        } else {
            continue;
        }
        shown += '\n';
    }
    return shown;
}

// The key hashes the job id with a seed from "job-card", not from the ImGui ID stack, so it stays
// the same wherever the card is drawn. The state line's key is derived from it.
ImGuiID card_accessible_key(std::uint64_t job_id) { return ImHashData(&job_id, sizeof job_id, ImHashStr("job-card")); }

// Gives the same text the card body shows for each state, for the card's accessible description.
std::string card_state_text(const Job& job, std::chrono::steady_clock::time_point now) {
    switch (job.state()) {
        case JobState::Reading: return reading_status_text(job);
        case JobState::Waiting: {
            std::string text = "Next";
            if (const std::optional<Plan> plan = usable_plan(job)) text += " · " + plan_summary(*plan);
            return text;
        }
        case JobState::Encoding: return encoding_status_text(job, now);
        case JobState::Done: {
            // A Done job without an outcome has no text.
            if (!job.outcome) return {};
            const ConvertOutcome& outcome = *job.outcome;
            const std::uint64_t source = job.info ? job.info->file_bytes : outcome.source_bytes;
            return size_text(static_cast<std::int64_t>(std::min<std::uint64_t>(outcome.bytes, INT64_MAX))) + " " +
                   result_text(outcome.bytes, outcome.limit, source, job.destination);
        }
        case JobState::Failed: return job.error ? *job.error : std::string("Something went wrong.");
        case JobState::Cancelled: return "Stopped. Nothing was saved.";
        // Ready falls through to the plan below.
        case JobState::Ready: break;
    }
    const std::optional<PlanResult> result = plan_of(job);
    if (!result) return {};
    switch (result->kind) {
        case PlanResult::Kind::Ready: return plan_summary(result->plan);
        case PlanResult::Kind::TooLong: return result->too_long.title;
        case PlanResult::Kind::AlreadyCompact:
            // Without the video's info there is nothing to compare against, so no text.
            return job.info ? already_compact_text(result->plan.estimated_bytes, job.info->file_bytes) : std::string();
    }
    return {};
}

std::string saved_line(const Job& job) {
    if (!job.outcome) return {};
    // The sentence names only the copy's file name and its folder's name, not the whole path.
    const std::filesystem::path& path = job.outcome->path;
    std::string line = fmt::format(
        "Saved as “{}” in “{}”. Drag the picture into Discord, a mail or the file manager.",
        name_in_sentence(path.filename().native()), name_in_sentence(path.parent_path().filename().native()));
    // A note, when present, comes first, followed by a space.
    if (job.note) line = *job.note + " " + line;
    return line;
}

std::optional<std::string> length_badge_text(const Job& job) {
    // The copy's planned duration is preferred over the source's, since a trimmed copy is shorter.
    const std::optional<double> seconds =
        job.outcome ? std::optional(job.outcome->plan.duration) : job.info ? std::optional(job.info->duration) : std::nullopt;
    // No length is ever told as 0:00.
    if (!seconds || !(*seconds > 0)) return std::nullopt;
    return length_text(*seconds);
}

PictureFit fit_picture(const ImRect& slot, float width, float height) {
    // A zero, negative or NaN picture size fills the whole slot with every corner rounded.
    if (!(width > 0) || !(height > 0)) return {slot, ImDrawFlags_RoundCornersAll};
    // Scales the picture to fit inside the slot and centres it. E.g. a 160×90 slot and a 1080×1920
    // picture give a scale of 0.0469 and a 50.6×90 picture in the middle.
    const float scale = std::min(slot.GetWidth() / width, slot.GetHeight() / height);
    const ImVec2 size(width * scale, height * scale);
    const ImVec2 center = slot.GetCenter();
    const ImRect rect({center.x - size.x / 2, center.y - size.y / 2}, {center.x + size.x / 2, center.y + size.y / 2});
    // Half a pixel of tolerance absorbs float rounding when deciding whether a picture corner lies
    // on a slot corner.
    const auto meets = [](ImVec2 a, ImVec2 b) { return std::abs(a.x - b.x) <= 0.5f && std::abs(a.y - b.y) <= 0.5f; };
    ImDrawFlags corners = 0;
    if (meets(rect.GetTL(), slot.GetTL())) corners |= ImDrawFlags_RoundCornersTopLeft;
    if (meets(rect.GetTR(), slot.GetTR())) corners |= ImDrawFlags_RoundCornersTopRight;
    if (meets(rect.GetBL(), slot.GetBL())) corners |= ImDrawFlags_RoundCornersBottomLeft;
    if (meets(rect.GetBR(), slot.GetBR())) corners |= ImDrawFlags_RoundCornersBottomRight;
    // Only corners that meet the slot's rounded corners are rounded; e.g. 1920×1080 in 160×90
    // meets all four, while a tall picture meets none. ImGui treats zero corner flags as all
    // corners, so none is asked for explicitly.
    return {rect, corners == 0 ? ImDrawFlags_RoundCornersNone : corners};
}

// [SECTION] Thumbnail

void card_thumbnail(const Job& job, const std::optional<PosterTexture>& texture, CardActions& actions) {
    // Only a finished job with a copy can be dragged out.
    const bool draggable = job.state() == JobState::Done && job.outcome.has_value();
    const ImRect slot = ui::allocate({kThumbWidth, kThumbHeight});
    const ImGuiID id = ImGui::GetID("thumbnail");
    const ui::Response r = ui::sense(id, slot, slot, draggable);
    ui::Painter p = painter();
    // The dark backdrop is always painted, and a picture with a smaller aspect leaves it visible
    // at the sides.
    p.add(ui::RectShape{slot, 8, ImDrawFlags_RoundCornersAll, ui::Color::hex(0x181818), {}, ui::StrokePlace::Inside});
    // No texture shows the film icon. A texture with a null id shows only the backdrop.
    if (!texture) {
        ui::paint_icon(p, square_at(slot.GetCenter(), 28), ui::IconKind::Film, ui::Color::white_alpha(110));
    } else if (texture->id != nullptr) {
        const PictureFit fit =
            fit_picture(slot, static_cast<float>(texture->width), static_cast<float>(texture->height));
        ImGui::GetWindowDrawList()->AddImageRounded(texture->id, fit.rect.Min, fit.rect.Max, {0, 0}, {1, 1},
                                                    IM_COL32_WHITE, 8, fit.corners);
    }
    if (const std::optional<std::string> length = length_badge_text(job)) {
        // The length badge sits 5 pixels in from the bottom-right corner.
        ui::overlay_badge(p, {slot.Max.x - 5, slot.Max.y - 5}, {2, 2}, *length, ui::kNoIcon);
    }
    // The drag badge, hover text, grab pointer and drag-out apply only to a draggable thumbnail.
    if (!draggable) return;
    ui::overlay_badge(p, {slot.Min.x + 5, slot.Min.y + 5}, {0, 0}, "Drag", ui::icon(ui::IconKind::Grip));
    view::hover_text(r, "Drag the copy into Discord, a mail or a file manager window");
    if (r.hovered) ui::set_pointer_shape(ui::PointerShape::Grab);
    // One drag-out per press: the flag stays set until the button is up.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // The flag is kept in the window's state storage under an ID inside the card's own ID scope,
    // so each card keeps its own.
    const ImGuiID started = ImGui::GetID("drag-started");
    if (r.pressed && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        if (!storage->GetBool(started, false)) {
            storage->SetBool(started, true);
            actions.push_back(CardAction::for_copy(Kind::DragOut, job.outcome->path));
        }
    } else if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        storage->SetBool(started, false);
    }
}

// [SECTION] Plan panel

std::optional<std::size_t> text_with_buttons(float width, std::string_view text, ui::Color color,
                                             const std::vector<std::string>& labels) {
    float buttons = 0;
    // Each button's room includes its 8-pixel gap. The text gets what is left, but never less than
    // 40; e.g. width 400 with buttons 90 and 80 wide leaves 400 − 98 − 88 = 214.
    for (const std::string& label : labels) buttons += ui::text_width(ui::kNoIcon, label, ui::ButtonStyle::Secondary) + 8;
    const float cell = std::max(width - buttons, 40.0f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float text_height = line_height(14);
    // The text is centred on the button height.
    ImGui::SetCursorScreenPos({at.x, at.y + (kButtonHeight - text_height) / 2});
    {
        view::ContentRight right(at.x + cell);
        ui::truncated_label(text, 14, color);
    }
    std::optional<std::size_t> clicked;
    float x = at.x + cell + 8;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        ImGui::SetCursorScreenPos({x, at.y});
        ImGui::PushID(static_cast<int>(i));
        if (ui::styled_button(ui::kNoIcon, labels[i], ui::ButtonStyle::Secondary, true, kButtonHeight).clicked) {
            // Gives the index of the clicked label, or nullopt when none was clicked this frame.
            clicked = i;
        }
        ImGui::PopID();
        x += ui::text_width(ui::kNoIcon, labels[i], ui::ButtonStyle::Secondary) + 8;
    }
    // The row's right edge is at least `width`, and further when the 40-pixel least text width
    // pushes the buttons past it.
    view::end_row({at, {std::max(at.x + width, x - 8), at.y + kButtonHeight}});
    return clicked;
}

void plan_panel(const ui::Palette& palette, const Job& job, float width, CardActions& actions) {
    const std::optional<PlanResult> result = plan_of(job);
    if (!result) return;
    switch (result->kind) {
        case PlanResult::Kind::Ready: {
            // The trim button is always label 0. Try again is label 1 and exists only after a
            // failure or a cancel, so index 1 can only come then.
            std::vector<std::string> labels{job.trim ? "Change trim…" : "Trim…"};
            const bool again = job.state() == JobState::Failed || job.state() == JobState::Cancelled;
            if (again) labels.emplace_back("Try again");
            const std::optional<std::size_t> clicked =
                text_with_buttons(width, plan_summary(result->plan), palette.text, labels);
            // Comparing the optional to a value is false for nullopt, so no click pushes nothing.
            if (clicked == 0u) actions.push_back(CardAction::for_job(Kind::OpenTrim, job.id));
            if (clicked == 1u) actions.push_back(CardAction::for_job(Kind::TryAgain, job.id));
            for (const std::string& note : plan_notes(result->plan, job.trim)) {
                ui::sized_label(note, 12, palette.text_secondary);
            }
            if (const std::optional<std::string> note = backdrop_note(*job.info, job.destination)) {
                ui::sized_label(*note, 12, palette.text_secondary);
            }
            break;
        }
        case PlanResult::Kind::TooLong: too_long_panel(palette, job, result->too_long, width, actions); break;
        case PlanResult::Kind::AlreadyCompact: {
            ui::sized_label(already_compact_text(result->plan.estimated_bytes, job.info->file_bytes), 14,
                            palette.text_secondary);
            ui::sized_label("To send it somewhere with a size limit, choose that place above.", 12,
                            palette.text_secondary);
            break;
        }
    }
}

// [SECTION] Card body

void card_body(float width, const Job& job, CardActions& actions, const CardInputs& inputs,
               const ui::Palette& palette) {
    // ContentRight bounds wrapping text at the column's right edge. The group lets job_card read
    // the body's bottom from the last item rectangle.
    const float left = ImGui::GetCursorScreenPos().x;
    view::ContentRight right(left + width);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 4});
    ImGui::BeginGroup();
    card_title_row(width, job, palette, actions, inputs);
    if (job.info) ui::truncated_label(video_summary(*job.info), 13, palette.text_secondary);
    switch (job.state()) {
        case JobState::Reading: reading_line(width, job, palette); break;
        case JobState::Ready: plan_panel(palette, job, width, actions); break;
        case JobState::Waiting: {
            std::string text = "Next";
            if (const std::optional<Plan> plan = usable_plan(job)) text += " · " + plan_summary(*plan);
            // The only label is Cancel, so any index returned means Cancel was clicked.
            if (text_with_buttons(width, text, palette.text_secondary, {"Cancel"})) {
                actions.push_back(CardAction::for_job(Kind::CancelJob, job.id));
            }
            break;
        }
        case JobState::Encoding: encoding_progress(width, job, actions, palette); break;
        case JobState::Done:
            // A Done job without an outcome shows only its title row and summary.
            if (!job.outcome) break;
            done_summary(width, job, palette);
            done_buttons(width, job, actions);
            ui::sized_label(saved_line(job), 12, palette.text_secondary);
            break;
        case JobState::Failed:
            failure_line(width, job, palette, actions);
            plan_panel(palette, job, width, actions);
            break;
        case JobState::Cancelled:
            ui::sized_label("Stopped. Nothing was saved.", 13, palette.text_secondary);
            plan_panel(palette, job, width, actions);
            break;
    }
    ImGui::EndGroup();
    ImGui::PopStyleVar();
}

// [SECTION] Card

CardDrawn job_card(float card_width, const Job& job, const std::optional<PosterTexture>& texture,
                   CardActions& actions, const CardInputs& inputs, const ui::Palette& palette) {
    // Every ID inside the card is scoped by the job's id, so cards for different jobs never share
    // widget state.
    ImGui::PushID(fmt::format("job-{}", job.id).c_str());
    // The card is one item of the list, named after its file, with where it
    // stands as its description and as a line of its own.
    const ImGuiID key = card_accessible_key(job.id);
    // The state text is built only while accessibility recording is on, and is empty otherwise.
    const std::string state = ui::accessible_recording() ? card_state_text(job, std::chrono::steady_clock::now())
                                                         : std::string();
    // The group lives in an optional so it can be ended at a chosen point: after its rectangle is
    // set and before the tab block closes and the ID scope is popped.
    std::optional<ui::AccessibleGroup> item;
    item.emplace(key, ui::AccessibleRole::ListItem, path_text(job.input.filename()), state);
    if (ui::AccessibleItem* record = item->item()) {
        record->states.busy = job.state() == JobState::Reading || job.state() == JobState::Encoding;
        ui::AccessibleItem line;
        line.key = ImHashStr("state", 0, key);
        line.role = ui::AccessibleRole::Label;
        line.name = state;
        ui::record_accessible(std::move(line));
    }
    ui::TabBlock tab_block;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // Content is inset 13 pixels on each side, hence 26 off the card's width.
    const ImVec2 origin(top.x + 13, top.y + 13);
    const float content_width = card_width - 26;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Content is drawn first into channel 1. The background, whose height is known only after the
    // content is laid out, goes into channel 0, and the merge puts it beneath the content.
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);

    ImGui::SetCursorScreenPos(origin);
    card_thumbnail(job, texture, actions);
    // The body column gets what the thumbnail, the gap and the remove button's room leave, never
    // less than 1.
    const float column = std::max(content_width - kThumbWidth - kGap - kRemoveRoom, 1.0f);
    ImGui::SetCursorScreenPos({origin.x + kThumbWidth + kGap, origin.y});
    card_body(column, job, actions, inputs, palette);
    // The row is as tall as the thumbnail or the body's group, whichever ends lower.
    const float row_height = std::max(kThumbHeight, ImGui::GetItemRectMax().y - origin.y);

    // No remove button while encoding, where the progress row has its own Cancel.
    if (job.state() != JobState::Encoding) {
        const bool short_title = job.state() == JobState::Waiting || job.state() == JobState::Done;
        // The button is 36 pixels in from the content's right edge. It is raised 11 pixels in
        // Waiting and Done and 8 otherwise, to line up with the shorter title row those states
        // have.
        ImGui::SetCursorScreenPos({origin.x + content_width - 36, origin.y - (short_title ? 11.0f : 8.0f)});
        if (ui::icon_button(ui::IconKind::Close, "Remove from the list").clicked) {
            actions.push_back(CardAction::for_job(Kind::Remove, job.id));
        }
    }

    // The card's bottom is the row plus the 13-pixel inset.
    const ImRect card(top, {top.x + card_width, origin.y + row_height + 13});
    list->ChannelsSetCurrent(0);
    ui::Painter p(list);
    p.add(ui::RectShape{card, 10, ImDrawFlags_RoundCornersAll, palette.surface, {1, palette.border},
                        ui::StrokePlace::Inside});
    list->ChannelsMerge();
    // The card's accessible rectangle is set only once the card's full size is known.
    if (ui::AccessibleItem* record = item->item()) record->rect = card;
    item.reset();
    // Closing the tab block with the card's rectangle gives the keyboard flag returned to the
    // list.
    const bool has_keyboard = tab_block.close(card);
    view::end_row(card);
    ImGui::PopID();
    // The list uses the height to stack cards and the flag for keyboard focus.
    return {card.GetHeight(), has_keyboard};
}

}  // namespace tamsel
