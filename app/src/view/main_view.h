#pragma once
// The panels of the main window, each drawn into the toolkit's current
// window (the panel the UI root frames for it), and the toast stack.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "destinations.h"
#include "state/toasts.h"
#include "ui/color.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

namespace tamsel {

struct App;

// [SECTION] Top bar: the name, Help, Settings, Add videos, Restart to update.
void top_bar(App& app);

// The "Restart to update" button for a ready version, drawn at the cursor:
// disabled while a video is being made (`busy`), with its hover text in
// either case.
ui::Response restart_button(const std::string& version, bool busy);

// Its hover text.
std::string restart_hover_text(const std::string& version, bool busy);

// [SECTION] Destination panel: the five tiles and the chosen kind's details.
void destination_panel(App& app);

// What the size field's text means: a size to apply, an error to show, or
// neither (an empty field).
struct CustomSizeInput {
    std::optional<double> megabytes;
    std::optional<std::string> error;
    bool operator==(const CustomSizeInput&) const = default;
};
CustomSizeInput parse_custom_size(std::string_view text);

// The size field's widget id (the panel asks whether it has keyboard focus).
inline constexpr const char* kCustomSizeFieldId = "custom-size";

// The second line of a destination tile, e.g. "20 MB", "12.5 MB", "Same quality".
std::string destination_tile_limit(const App& app, Destination::Kind kind);

// The note under the chosen destination's controls.
std::string destination_note(const App& app);

// [SECTION] Bottom bar: where the copies go, how many at a time, Make It Fit.
void bottom_bar(App& app);
// The bar's right-hand part: one 32-point row from the cursor to the end of
// the content region, laid out from the right, with the status line in
// `text_secondary`.
void make_it_fit_bar(App& app, ui::Color text_secondary);

// The output-folder pill's text: "Save next to the original" or
// "Save in “{}”" with the folder's last component (the whole path when it
// has none).
std::string output_folder_text(const std::optional<std::filesystem::path>& folder);

// The bar width from which the "1 at a time / 2 at a time" control shows.
inline constexpr float kConcurrencyControlMinWidth = 700;

// The status line under the current jobs, as the bottom bar shows it.
std::string status_line(const App& app);

// [SECTION] The question about automatic update checks

// Asked in the window, above the bottom bar, until it is answered
// (asks_about_update_checks, state/app.h): the card is as wide as the
// content region and as high as its text needs; "Check automatically" turns
// automatic checks on, "Not now" leaves them off, and either is kept in the
// settings as the answer.
void update_question(App& app);

inline constexpr std::string_view update_question_text =
    "Should Tamsel check for updates automatically, shortly after it opens and then once a day?";
inline constexpr std::string_view update_question_yes_hover =
    "Turns on “Check for updates automatically” in Settings.";
inline constexpr std::string_view update_question_no_hover = "Tamsel checks only when you ask, in Settings.";

// [SECTION] Toasts
// One toast's card, `width` wide; the toast's id when its Close was clicked.
std::optional<std::string> toast_card(const Toast& toast, float width, const ui::Palette& palette);

// The card's height at `width` (its texts wrap in the column), and the width
// of the cards in a content rectangle `content_width` wide.
float toast_card_height(const Toast& toast, float width);
float toast_card_width(float content_width);

// Drops the toasts expired at `now` (the monotonic clock's reading for this
// frame) and shows the rest at the bottom right of `content`, 12 points above
// `bottom_panel_top`; removes a toast closed in this frame. While a sheet is
// open the toasts wait, unseen and without ageing, so that none covers the
// sheet's buttons; they show when it closes.
void toast_stack(App& app, const ImRect& content, float bottom_panel_top, std::chrono::steady_clock::time_point now);

}  // namespace tamsel
