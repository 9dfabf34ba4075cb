// The settings sheet's General tab: appearance, how many copies are made at
// once, where copies are saved, and the app-menu entry.

#include <filesystem>

#include <fmt/format.h>

#include "shell/desktop/desktop.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "view/settings_sheet.h"
#include "window/window_icon.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr float kButtonHeight = 32;

// The width segmented_control takes for these options: each label at 14
// points plus 24, and 4 for the track's edges.
float segmented_width(const std::vector<std::string>& options) {
    float total = 4;
    for (const std::string& option : options) total += ui::text_size({14, ui::FontFamily::Proportional}, option).x + 24;
    return total;
}

// A segmented control whose right edge is at `right`, on the row's top.
std::optional<size_t> segmented_at(float right, std::string_view id, const std::vector<std::string>& options,
                                   size_t selected) {
    ImGui::SetCursorScreenPos({right - segmented_width(options), ImGui::GetCursorScreenPos().y});
    return ui::segmented_control(id, options, selected);
}

void appearance_control(App& app, float right) {
    static const std::vector<std::string> kOptions = {"System", "Light", "Dark"};
    constexpr std::array<Appearance, 3> kValues = {Appearance::System, Appearance::Light, Appearance::Dark};
    const size_t selected = static_cast<size_t>(app.prefs.appearance);
    if (const std::optional<size_t> clicked = segmented_at(right, "appearance", kOptions, selected)) {
        // The selected segment saves too.
        app.prefs.appearance = kValues.at(*clicked);
        save_settings(*app.queue, app.prefs);
    }
}

void concurrency_control(App& app, float right) {
    static const std::vector<std::string> kOptions = {"One at a time", "Two at a time"};
    const size_t selected = app.queue->concurrency >= 2 ? 1 : 0;
    if (const std::optional<size_t> clicked = segmented_at(right, "settings-concurrency", kOptions, selected)) {
        // The queue pump starts or holds jobs by the new value from the next frame on.
        const unsigned value = std::min<unsigned>(static_cast<unsigned>(*clicked) + 1, 2);
        app.queue->concurrency = value;
        app.prefs.concurrency = static_cast<std::uint8_t>(value);
        save_settings(*app.queue, app.prefs);
    }
}

void save_copies_control(App& app, const std::optional<fs::path>& shown, float right) {
    const float top = ImGui::GetCursorScreenPos().y;
    ui::RightToLeftRow row({{right - 1000, top}, {right, top + kButtonHeight}}, 8);
    const auto place = [&](std::string_view label, ui::ButtonStyle style) {
        ImGui::SetCursorScreenPos(row.next({ui::text_width(ui::kNoIcon, label, style), kButtonHeight}).Min);
    };
    place("Choose…", ui::ButtonStyle::Secondary);
    const bool choose = ui::styled_button(ui::kNoIcon, "Choose…", ui::ButtonStyle::Secondary, true, kButtonHeight).clicked;
    bool beside = false;
    if (shown) {
        place("Next to the original", ui::ButtonStyle::Quiet);
        beside = ui::styled_button(ui::kNoIcon, "Next to the original", ui::ButtonStyle::Quiet, true, kButtonHeight)
                     .clicked;
    }
    if (choose) {
        choose_output_folder(app);
    } else if (beside) {
        set_output_folder(app, std::nullopt);
    }
}

}  // namespace

std::string save_copies_description(const std::optional<fs::path>& folder) {
    if (!folder) return "Next to the original";
    return folder->string();
}

void appearance_make_card(App& app) {
    settings_card([&](float width) {
        setting_row("Appearance", "System follows the desktop’s light or dark mode.", width, 230,
                    [&](float right) { appearance_control(app, right); });
        card_separator(width);
        setting_row("Make", "Two at a time can be faster on PCs whose graphics chip has more than one video encoder.",
                    width, 260, [&](float right) { concurrency_control(app, right); });
    });
}

void save_copies_card(App& app) {
    const std::optional<fs::path> shown = app.queue->output_folder;
    settings_card([&](float width) {
        setting_row("Save copies", save_copies_description(shown), width, 250,
                    [&](float right) { save_copies_control(app, shown, right); });
        card_separator(width);
        ui::sized_label("A copy is called “<name> (Discord).mp4”, with a number added when that name is taken. "
                        "Nothing is ever overwritten, and the original is never changed. When the original’s "
                        "folder can’t be written, the copy goes to Downloads.",
                        12, ui::current_palette().text_secondary);
    });
}

std::string app_menu_description(bool own, bool package) {
    if (!package) return "A shortcut to Tamsel in the app menu, so you can open it by typing its name.";
    if (!own) return "Tamsel is already in the app menu, from its package.";
    return "Tamsel is already in the app menu, from its package. Switch off to remove the shortcut you added "
           "yourself.";
}

void app_menu_card(App& app) {
    const bool own = app.ui.app_menu_entry == AppMenuEntryState::Present;
    const bool package = app.ui.app_menu_from_package;
    // With the package's entry there the switch shows on; it can still take
    // away the user's own entry beside it, but not the package's.
    bool value = own || package;
    const bool enabled = own || !package;
    std::optional<std::string> error;
    settings_card([&](float width) {
        setting_row("Add to app menu", app_menu_description(own, package), width, 48, [&](float right) {
            ImGui::SetCursorScreenPos({right - 44, ImGui::GetCursorScreenPos().y});
            if (!ui::toggle_switch("start-menu", value, enabled).changed) return;
            const Result<void> changed =
                change_app_menu_entry(value, {own_program_path, install_menu_icon, menu_icon_files});
            if (!changed) error = changed.error();
            // The switch shows the files as they now are, also after a failure.
            read_app_menu_state(app.ui);
        });
    });
    if (error) push_toast(app.toasts, error_toast("start-menu", "Couldn’t change the app menu", *error));
}

}  // namespace tamsel
