#pragma once
// The program's look: the two colour palettes that every drawing reads, the
// style of each theme (text sizes, spacing, widget visuals by state, shadows,
// corner radii), and the fonts, found in the system's and the user's font
// folders, with the system's own fonts (through fontconfig) for characters
// they lack.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/color.h"
#include "ui/shapes.h"

namespace tamsel::ui {

// [SECTION] Palettes

// Every colour the program paints, by role. Opaque but for shadow and scrim.
struct Palette {
    Color background;       // window background, panel fill
    Color surface;          // cards, popups, tooltips, Secondary and pill buttons
    Color bar;              // top and bottom bars
    Color border;           // hairlines, window outline, menu separators
    Color border_strong;    // Secondary and pill buttons, hovered widgets, segmented track
    Color fill_weak;        // faint fills; the idle widget's light fill
    Color fill_hover;       // under the pointer
    Color fill_active;      // while the pointer button is held on a widget
    Color field;            // text-field background
    Color control_border;   // idle input widgets
    Color track;            // segmented-control track, spinner ring
    Color thumb;            // selected segment
    Color divider;          // outline of the selected segment
    Color text;
    Color text_secondary;   // secondary text, icons of buttons
    Color text_faint;       // disabled text and icons
    Color accent;           // links, focus, selection, badges
    Color accent_strong;    // Primary button fill; a switch that is on
    Color accent_hover;
    Color accent_pressed;
    Color accent_disabled;
    Color on_accent;        // text and icons on accent fills
    Color accent_tint;      // fill of a selected tile
    Color success;
    Color warning;
    Color error;
    Color shadow;
    Color scrim;            // a veil that dims what lies behind it
    Color focus;            // the same as accent
    // Accent and warning as text: a darker orange of the same hue in the light
    // theme (a lighter one for the accent in the dark theme), so that they read
    // at 4.5:1 on every ground they are drawn on; fills and outlines keep
    // `accent` and `warning`.
    Color accent_text;      // links, the chosen settings tile's name
    Color warning_text;
    bool dark = false;
};

const Palette& light_palette();
const Palette& dark_palette();
const Palette& palette_for(bool dark);

// The palette of the theme in use.
const Palette& current_palette();

// [SECTION] Text

enum class FontFamily : std::uint8_t { Proportional, Semibold, Bold, Monospace };

enum class TextStyle : std::uint8_t { Small, Body, Button, Monospace, Heading };

struct TextFont {
    float size = 14;
    FontFamily family = FontFamily::Proportional;
    bool operator==(const TextFont&) const = default;
};

// [SECTION] Styles

// How a widget looks in one state.
struct WidgetVisuals {
    Color fill;
    Color weak_fill;
    Stroke outline;
    Stroke foreground;  // text and icons
    float rounding = 6;
    float expansion = 0;
};

struct ShadowSpec {
    ImVec2 offset;
    float blur = 0;
    float spread = 0;
    Color color;
};

// The toolkit's style of one theme. Both are installed at start-up; the
// theme in use picks one.
struct ThemeStyle {
    bool dark = false;
    std::map<TextStyle, TextFont> text_styles;

    // Spacing
    ImVec2 item_spacing{8, 6};
    ImVec2 button_padding{12, 6};
    ImVec2 interact_size{32, 32};
    float window_margin = 16;
    float menu_margin = 6;
    float text_edit_width = 120;
    float scroll_bar_width = 8;
    bool floating_scroll_bars = true;
    double animation_time = 0.2;

    // Visuals
    Color panel_fill;
    Color window_fill;
    Stroke window_outline;
    float window_rounding = 8;
    float menu_rounding = 8;
    ShadowSpec window_shadow;
    ShadowSpec popup_shadow;
    Color text_edit_background;
    Color extreme_background;
    Color faint_background;
    Color hyperlink;
    Color warning_text;
    Color error_text;
    Color selection_fill;
    Stroke selection_outline;
    Stroke text_cursor;
    WidgetVisuals noninteractive;
    WidgetVisuals inactive;
    WidgetVisuals hovered;
    WidgetVisuals active;
    WidgetVisuals open;
};

// The style of the light (false) or dark (true) theme.
ThemeStyle theme_style(bool dark);

// Installs the style of one theme in the toolkit; both stay installed and the
// toolkit shows the one that matches its theme.
void apply_theme(bool dark);

// The style of the theme in use, and switching between the installed two.
const ThemeStyle& current_style();
void set_dark_theme(bool dark);

// [SECTION] Fonts

// The font files the program looks for, by key, with the families that the
// keys make up. `bytes` are whole font files.
struct FontDefinitions {
    std::map<std::string, std::pair<std::string, std::vector<std::uint8_t>>> data;  // key → (file, bytes)
    std::map<FontFamily, std::vector<std::string>> families;                        // keys, first first
};

// The font folders: the system's (searched first) and the user's.
struct FontFolders {
    std::vector<std::filesystem::path> system;  // /usr/share/fonts, /usr/local/share/fonts
    std::optional<std::filesystem::path> user;  // $XDG_DATA_HOME/fonts or ~/.local/share/fonts
};

FontFolders font_folders();

// The first candidate that can be read: for each name in order, the system
// folders (each searched through its sub-folders) and then the user's.
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> load_first_font(
    const FontFolders& folders, const std::vector<std::string>& candidates);

// The six keys ("text", "symbols", "symbols-bold", "semibold", "bold",
// "mono") and four families that the program installs, from the files
// found.
FontDefinitions font_definitions(const FontFolders& folders);

// Finds the fonts once and keeps them for every later bake; what they lack
// is looked for anew among the system's fonts.
void install_fonts();

// Bakes the installed fonts into the atlas at `pixels_per_point` for every
// size asked for so far, with the glyphs of the shaped texts in use
// (shaped_text); called at start and whenever the scale or the wanted sizes,
// characters and glyphs change. Each font draws a box, never "?", for a
// character it lacks.
void build_font_atlas(ImFontAtlas& atlas, float pixels_per_point);

// The font of a family at a size in points: baked at that size when it has
// been asked for before a bake, else the nearest one, and the size is noted
// for the next bake. Never null once an atlas is built.
ImFont* font(FontFamily family, float size);

// How a text is drawn: by the toolkit glyph by glyph (plain), now or once
// the next bake has brought characters the atlas lacks, or shaped
// (shaped_text, text_shaping's needs_shaping).
enum class TextKind : std::uint8_t { Plain, PlainWaiting, Shaped };

// The text's kind, in one pass over it; the characters of a plain text that
// the atlas has not been baked with yet are noted, and the next bake looks
// for them among the system's fonts and adds them. A character that was
// looked for and that no font has is drawn as a box, and does not wait.
TextKind text_kind(std::string_view text);

// Notes a text's characters (text_kind); true unless it is plain and waits.
bool note_characters(std::string_view text);

// Whether a bake is wanted: sizes, characters or glyphs were asked for that
// the atlas lacks.
bool fonts_need_rebuild();

}  // namespace tamsel::ui
