// The settings sheet's Updates tab: the installed version, what the updater
// is doing with its one button, the details of a ready update or a failure,
// and the switch for automatic checks.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "release_identity.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "update/release.h"
#include "utf8.h"
#include "view/main_view.h"
#include "view/settings_sheet.h"

namespace tamsel {
namespace {

// Shared by the status row's height and the button's height, so the button fills the row that
// `RightToLeftRow` lays out.
constexpr float kButtonHeight = 32;


// One line of text in `rect`, laid out as an item, centred vertically.
void text_in(const ImRect& rect, const ui::TextFont& font, ui::Color color, std::string_view text) {
    ui::Painter painter(ImGui::GetWindowDrawList());
    const ImVec2 size = ui::text_size(font, text);
    // Centring works from the text's own height: in a rect from y 0 to 32, text 18 high is drawn
    // from y 7.
    ui::paint_text(painter, {rect.Min.x, rect.GetCenter().y - size.y / 2}, font, color, text);
    // Painting does not move the cursor, so it is set back to the rect's corner first; otherwise
    // the allocated area would not cover the painted text.
    ImGui::SetCursorScreenPos(rect.Min);
    ui::allocate(rect.GetSize());
}

// Removes any run of leading spaces, '*', '-' and "•" in any mix, so " - • Faster" becomes
// "Faster". Each pass removes at least one byte or returns, so the loop ends.
std::string_view strip_bullet(std::string_view line) {
    constexpr std::string_view kBullet = "•";
    for (;;) {
        if (line.starts_with(' ') || line.starts_with('*') || line.starts_with('-')) {
            line.remove_prefix(1);
        } else if (line.starts_with(kBullet)) {
            // "•" is several bytes in UTF-8, so its whole length is removed, not one byte.
            line.remove_prefix(kBullet.size());
        } else {
            return line;
        }
    }
}

// The text's right edge sits on `right`, and its rect is exactly the text's height, starting at
// the cursor's current y.
void installed_control(float right) {
    const ui::TextFont font{14, ui::FontFamily::Proportional};
    const std::string text = installed_text();
    const float top = ImGui::GetCursorScreenPos().y;
    const ImVec2 size = ui::text_size(font, text);
    text_in({{right - size.x, top}, {right, top + size.y}}, font, ui::current_palette().text_secondary, text);
}

}  // namespace

// Times are in seconds, as the 60, 3600 and 86 400 thresholds show. Examples: an age of 90 gives
// "1 minute ago", 7200 gives "2 hours ago", 90 000 gives "yesterday" and 259 200 gives "3 days
// ago".
std::string last_check_text(std::optional<std::uint64_t> last_check, std::uint64_t now) {
    if (!last_check) return "Not checked yet";
    // A last check later than `now` counts as an age of 0, so the unsigned subtraction cannot
    // wrap.
    const std::uint64_t age = now > *last_check ? now - *last_check : 0;
    const auto ago = [](std::uint64_t n, std::string_view unit) {
        // The plural "s" is added only from 2 up. Each branch divides an age at or above its unit,
        // so `n` is at least 1.
        return fmt::format("Last checked {} {}{} ago", n, unit, n >= 2 ? "s" : "");
    };
    if (age < 60) return "Last checked just now";
    if (age < 3600) return ago(age / 60, "minute");
    if (age < 86'400) return ago(age / 3600, "hour");
    if (age < 172'800) return "Last checked yesterday";
    return ago(age / 86'400, "day");
}

std::string update_status_text(const UpdateStatus& status) {
    switch (status.kind) {
        case UpdateStatus::Kind::Idle: return "";
        case UpdateStatus::Kind::Checking: return "Checking…";
        case UpdateStatus::Kind::UpToDate: return "Up to date";
        case UpdateStatus::Kind::Downloading: {
            // The fraction is clamped to 0..1 and floored, so 0.456 shows 45 % and 0.999 shows 99
            // %. Only a full 1.0 shows 100 %.
            const double percent = std::floor(std::clamp(status.fraction, 0.0, 1.0) * 100);
            return fmt::format("Downloading {}… {} %", status.version, static_cast<int>(percent));
        }
        case UpdateStatus::Kind::Ready: return fmt::format("{} is ready", status.version);
        case UpdateStatus::Kind::Failed: return "Check failed";
    }
    // Reached only for a kind value outside the enumerators. The empty result means "no text" to
    // `update_status_control`.
    return "";
}

std::string installed_text() {
    const ReleaseIdentity& identity = release_identity();
    // The "x64" is fixed text. Only the version and the build come from the release identity.
    return fmt::format("{} ({}) · x64", identity.version, identity.build);
}

std::string restart_note(bool busy) {
    // `busy` is the same flag that disables the Restart button in `update_status_control`, so this
    // note explains why the button is dimmed.
    if (busy) {
        return "A video is being made smaller. Restart to update when it’s done; Tamsel never restarts in the "
               "middle of one.";
    }
    return "If you don’t restart now, it stays ready and is offered again the next time Tamsel starts.";
}

// Returns one entry per non-blank line with its bullet removed. `updates_card` adds its own "• ",
// so "* Faster\r\n\r\n- Fix" shows as two bullets, "Faster" and "Fix".
std::vector<std::string> release_note_lines(std::string_view notes) {
    std::vector<std::string> lines;
    for (;;) {
        const size_t end = notes.find('\n');
        std::string_view line = notes.substr(0, end);
        // Drops the '\r' of Windows line ends before trimming.
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (!line.empty()) lines.emplace_back(strip_bullet(line));
        // A last line without '\n' ends the loop. A trailing '\n' leaves one empty line, which the
        // check above skips.
        if (end == std::string_view::npos) break;
        notes.remove_prefix(end + 1);
    }
    return lines;
}

std::string updates_footnote() {
    // Only the host of the built-in base URL is shown, not the whole address.
    return fmt::format(
        "Updates come from {} and are installed only with a correct checksum and release signature, never while a "
        "video is being made smaller.",
        address_host(built_in_base_url()));
}

void update_status_control(const UpdateStatus& status, bool busy, UpdateRequests& requests, float right) {
    using Kind = UpdateStatus::Kind;
    const ui::Palette& palette = ui::current_palette();
    const float top = ImGui::GetCursorScreenPos().y;
    // Parts are taken from the right end, each `next` placing the next one to the left with an
    // 8-point gap: button, then text, then icon or spinner. The row's left bound is 1000 points
    // left of `right`.
    ui::RightToLeftRow row({{right - 1000, top}, {right, top + kButtonHeight}}, 8);

    // The button at the right end.
    struct Button {
        ui::IconChoice icon;
        std::string_view label;
        ui::ButtonStyle style;
        bool enabled;
    };
    // No button while checking or downloading, so the spinner stands alone and no second request
    // can be made.
    std::optional<Button> button;
    switch (status.kind) {
        case Kind::Ready: button = Button{ui::icon(ui::IconKind::Again), "Restart to update", ui::ButtonStyle::Primary, !busy}; break;
        case Kind::Failed: button = Button{ui::kNoIcon, "Try again", ui::ButtonStyle::Secondary, true}; break;
        case Kind::Idle:
        case Kind::UpToDate: button = Button{ui::kNoIcon, "Check for updates…", ui::ButtonStyle::Secondary, true}; break;
        case Kind::Checking:
        case Kind::Downloading: break;
    }
    if (button) {
        ImGui::SetCursorScreenPos(
            row.next({ui::text_width(button->icon, button->label, button->style), kButtonHeight}).Min);
        // A click only sets a flag in `requests`. `updates_card` acts on it after the row is
        // drawn. "Try again" and "Check for updates…" both ask for a check.
        if (ui::styled_button(button->icon, button->label, button->style, button->enabled, kButtonHeight).clicked) {
            if (status.kind == Kind::Ready) {
                requests.restart = true;
            } else {
                requests.check = true;
            }
        }
    }

    // The status text left of it.
    const std::string text = update_status_text(status);
    if (!text.empty()) {
        // Ready is semibold in the main text colour, Up to date uses the main text colour, Failed
        // uses the warning colour, and Checking or Downloading use the secondary colour.
        const ui::TextFont font{14, status.kind == Kind::Ready ? ui::FontFamily::Semibold : ui::FontFamily::Proportional};
        ui::Color color = palette.text_secondary;
        if (status.kind == Kind::UpToDate || status.kind == Kind::Ready) color = palette.text;
        if (status.kind == Kind::Failed) color = palette.warning_text;
        text_in(row.next(ui::text_size(font, text)), font, color, text);
    }

    // The icon or the spinner left of the text.
    if (status.kind == Kind::UpToDate || status.kind == Kind::Failed) {
        // The icon is painted 16 points square, centred in an 18 × 20 slot.
        const ImRect area = row.next({18, 20});
        ImGui::SetCursorScreenPos(area.Min);
        ui::allocate(area.GetSize());
        const ImVec2 centre = area.GetCenter();
        ui::Painter painter(ImGui::GetWindowDrawList());
        const bool up_to_date = status.kind == Kind::UpToDate;
        ui::paint_icon(painter, {{centre.x - 8, centre.y - 8}, {centre.x + 8, centre.y + 8}},
                       up_to_date ? ui::IconKind::Success : ui::IconKind::Warning,
                       up_to_date ? palette.success : palette.warning);
    } else if (status.kind == Kind::Checking || status.kind == Kind::Downloading) {
        ImGui::SetCursorScreenPos(row.next({16, 16}).Min);
        ui::spinner();
    }
}

void updates_card(App& app, const UpdateStatus& status, bool busy) {
    const ui::Palette& palette = ui::current_palette();
    // Filled during `setting_row` through the control's captured reference and read right after
    // it, within the same card.
    UpdateRequests requests;
    settings_card([&](float width) {
        setting_row("Installed", std::nullopt, width, 260, [](float right) { installed_control(right); });
        card_separator(width);
        // Without self-update only the package note follows the installed version; there is no
        // status row.
        if (!app.updater.self_update) {
            ui::sized_label(package_updates_note, 13, palette.text_secondary);
            return;
        }
        // "Not checked yet" only while the status itself says nothing: beside
        // a check that runs or failed it would be a second, untrue status.
        std::optional<std::string> age;
        if (app.prefs.last_update_check || status.kind == UpdateStatus::Kind::Idle) {
            age = last_check_text(app.prefs.last_update_check, unix_now());
        }
        setting_row("Status", age, width, 330,
                    [&](float right) { update_status_control(status, busy, requests, right); });
        // A check starts only when `app.updater.shared` is set. The settings are saved right after
        // the call that receives the last-check field.
        if (requests.check && app.updater.shared) {
            check_for_updates_now(app.updater, app.prefs.last_update_check);
            save_settings(*app.queue, app.prefs);
        }
        if (requests.restart) restart_to_update(app);

        // Release notes and the restart note appear only for a ready update. A failure shows its
        // message instead.
        if (status.kind == UpdateStatus::Kind::Ready) {
            ui::sized_label(restart_note(busy), 13, palette.text_secondary);
            const std::vector<std::string> lines = release_note_lines(status.notes);
            if (!lines.empty()) {
                ui::family_label("What’s new", ui::FontFamily::Semibold, 13, palette.text);
                for (const std::string& line : lines) ui::sized_label(fmt::format("• {}", line), 13, palette.text);
            }
        } else if (status.kind == UpdateStatus::Kind::Failed) {
            ui::sized_label(status.message, 13, palette.text_secondary);
        }
    });
}

void auto_check_card(App& app) {
    // On only once the user said so: until then no automatic check runs.
    bool on = automatic_update_checks(app.prefs);
    // The switch reports its change through this captured flag. The setting is applied only after
    // `settings_card` has finished drawing.
    bool changed = false;
    settings_card([&](float width) {
        setting_row("Check for updates automatically", "Shortly after Tamsel opens, then once a day.", width, 48,
                    [&](float right) {
                        // 44 points left of the row's right edge, the room left for the switch at
                        // the end of the row.
                        ImGui::SetCursorScreenPos({right - 44, ImGui::GetCursorScreenPos().y});
                        changed = ui::toggle_switch("auto-check", on).changed;
                    });
    });
    if (changed) {
        // Either way this is the user's answer, and the question in the
        // window goes. Turned off, a check that runs now goes on; the
        // schedule starts no further ones.
        set_automatic_update_checks(app, on);
    }
}

}  // namespace tamsel
