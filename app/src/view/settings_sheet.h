#pragma once
// The settings sheet: three tabs (General, Limits, Updates) in a tile bar
// above their scrolling contents, and Done in the footer. Every control
// writes its value into the App and saves the settings in the same frame;
// the sheet itself keeps nothing between frames but what the toolkit keeps
// by identity (each tab's scroll position, the focused tile).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/queue.h"
#include "state/app.h"
#include "ui/theme.h"
#include "updater/updater.h"

namespace tamsel {

// The settings sheet's body (tab bar and the scrolling tab contents), `width` = sheet width.
void settings_body(App& app, float width, SettingsTab& tab);
// Its footer contents (inside the footer row): Done at the right end.
void settings_footer(bool& done);

// [SECTION] Sheet parts

// "General", "Limits", "Updates".
std::string_view settings_tab_name(SettingsTab tab);

// The three tiles; a click on one (or Enter or Space while it has focus)
// makes its tab the selected one.
void settings_tab_bar(SettingsTab& tab);

// The cards and the footnote of one tab.
void settings_tab_contents(SettingsTab tab, App& app);

// The scrolling area's height, the same for every tab, in a window whose
// screen rectangle runs from `top` to `bottom`: its height less 300, kept
// within 200–460.
float settings_scroll_height(float top, float bottom);

// A card: its contents in a rounded frame in the surface colour, 16 points
// in from the sides and 12 from top and bottom. `contents` is given the
// width of the card's contents.
void settings_card(const std::function<void(float width)>& contents);

// A hairline across the card's contents.
void card_separator(float width);

// The width of a setting row's text column: what the control and the gap
// leave of the card's contents, never under 120.
float setting_text_width(float content_width, float control_width);

// One setting: the title and the description (when there is one) at the
// left, the control at the right end of the row, aligned to its top. The
// control draws itself at the cursor from the right edge it is given.
void setting_row(std::string_view title, const std::optional<std::string>& description, float content_width,
                 float control_width, const std::function<void(float right)>& control);

// [SECTION] General tab

void appearance_make_card(App& app);
void save_copies_card(App& app);
void app_menu_card(App& app);

// The Save copies row's description: the folder's full path, or "Next to
// the original".
std::string save_copies_description(const std::optional<std::filesystem::path>& folder);

// The Add to app menu row's description, by which entries are there: the
// user's own (`own`) and the package's.
std::string app_menu_description(bool own, bool package);

// [SECTION] Limits tab

// One destination's row as the Limits tab shows it.
struct LimitRow {
    std::string title;   // "Discord · Free", "Email"
    std::string limit;   // "20 MB", "1 GB"
    std::string detail;  // "up to 1080p", "up to 720p · 30 fps"
    std::vector<std::string> links;
    bool operator==(const LimitRow&) const = default;
};

// The five fixed destinations, in the table's order.
std::vector<LimitRow> limit_rows();

// The note under the Limits card.
std::string limits_footnote();

void limits_card();

// [SECTION] Updates tab

// "Not checked yet", "Last checked just now", "… 2 minutes ago",
// "… yesterday", … for a last check at `last_check` seen at `now` (both Unix
// seconds); a last check in the future counts as now.
std::string last_check_text(std::optional<std::uint64_t> last_check, std::uint64_t now);

// The status text beside the Status row's button; empty for Idle.
std::string update_status_text(const UpdateStatus& status);

// "1.0.0 (202611171833) · x64"
std::string installed_text();

// The note under a ready update, for a queue that is busy or not.
std::string restart_note(bool busy);

// The release notes as bullet texts: one per line that is not blank, with
// leading spaces, "*", "-" and "•" taken off.
std::vector<std::string> release_note_lines(std::string_view notes);

// The note under the Updates cards.
std::string updates_footnote();

// The actions the Status row's button asks for.
struct UpdateRequests {
    bool check = false;
    bool restart = false;
};

// The Status row's control: the button at `right`, the status text left of
// it, and the icon or spinner left of that.
void update_status_control(const UpdateStatus& status, bool busy, UpdateRequests& requests, float right);

void updates_card(App& app, const UpdateStatus& status, bool busy);
void auto_check_card(App& app);

}  // namespace tamsel
