/*
 * Checks the theme in four groups: the role colours of the light and dark palettes, the contrast
 * of every text against each ground it is drawn on, the colour arithmetic and widget style built
 * from a palette, and the search that picks font files from system and user folders. Contrast rows
 * read their colours through small functions of a palette, so every row is measured in both
 * themes. The font tests build throwaway folders of fake font files in a TempDir. They compare
 * which file each font key reads and which keys make up the semibold family.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include <fmt/format.h>

#include "contrast.h"
#include "test_support.h"

namespace tamsel::ui {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

// Each case names a role by a pointer to a Palette member, so one loop can compare that member in
// both palettes. Roles that must equal another role or a fixed colour in both themes are checked
// after it.
TEST(Palettes, HoldEachRoleOfBothThemes) {
    struct Case {
        Color Palette::*role;
        Color light;
        Color dark;
    };
    const Case cases[] = {
        {&Palette::background, Color::hex(0xF4F4F4), Color::hex(0x252525)},
        {&Palette::surface, Color::hex(0xFFFFFF), Color::hex(0x303030)},
        {&Palette::field, Color::hex(0xFFFFFF), Color::hex(0x1E1E1E)},
        {&Palette::text, Color::hex(0x1D1D1F), Color::hex(0xF2F2F2)},
        {&Palette::text_secondary, Color::hex(0x5E5E62), Color::hex(0xBEBEC2)},
        {&Palette::accent, Color::hex(0xE5603A), Color::hex(0xFF7A52)},
        {&Palette::accent_text, Color::hex(0xB53B18), Color::hex(0xFF9373)},
        {&Palette::warning, Color::hex(0xD97200), Color::hex(0xFF9F0A)},
        {&Palette::warning_text, Color::hex(0xA25500), Color::hex(0xFF9F0A)},
        {&Palette::accent_strong, Color::hex(0xB5401C), Color::hex(0xB5401C)},
        {&Palette::accent_disabled, Color::hex(0xDEAE9C), Color::hex(0x5A3B31)},
        {&Palette::accent_tint, Color::hex(0xFCE9E3), Color::hex(0x4A332C)},
        {&Palette::error, Color::hex(0xD02E22), Color::hex(0xFF6B5E)},
        {&Palette::shadow, Color{0, 0, 0, 30}, Color{0, 0, 0, 110}},
        {&Palette::scrim, Color{0, 0, 0, 80}, Color{0, 0, 0, 130}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(light_palette().*c.role, c.light);
        EXPECT_EQ(dark_palette().*c.role, c.dark);
    }
    // palette_for(dark) must return the palette whose dark flag matches. In both themes focus is
    // the accent, and text on the accent is white.
    for (const bool dark : {false, true}) {
        const Palette& p = palette_for(dark);
        EXPECT_EQ(p.dark, dark);
        EXPECT_EQ(p.focus, p.accent);
        EXPECT_EQ(p.on_accent, Color::white());
    }
}

// [SECTION] Contrast

using testing::contrast_ratio;
using testing::over;

using Pick = Color (*)(const Palette&);

// Every text the window draws, by its colour and each ground it is drawn on,
// with its size: a bold text of 18.66 points (14 pt) or more is large, and
// may keep 3:1; every other text needs 4.5:1. Disabled controls' texts are
// not in it.
struct TextOnGround {
    const char* what;
    // Text and ground are picked per palette, so a row names its roles once and is measured in
    // both themes.
    Pick text;
    Pick ground;
    // A size in points; together with bold it decides between the 3:1 and 4.5:1 thresholds.
    float size;
    bool bold;
};

// Expands to a capture-less lambda returning that palette member, which converts to a Pick
// function pointer. Rows needing a fixed or blended colour write their own lambda instead.
#define ROLE(role) [](const Palette& p) { return p.role; }

// Where a ground is a blend, it is composed with over() before the ratio is taken. Examples are
// the sheet title's tint over the background and the badge's translucent black over white.
const TextOnGround kTexts[] = {
    // The bars, panels and the list
    {"top bar name", ROLE(text), ROLE(bar), 18, true},
    {"bottom bar status", ROLE(text_secondary), ROLE(bar), 13, false},
    {"destination detail, Size, MB", ROLE(text_secondary), ROLE(surface), 12, false},
    {"custom size error", ROLE(error), ROLE(surface), 12, false},
    {"destination tile name", ROLE(text), ROLE(fill_weak), 14, true},
    {"hovered destination tile name", ROLE(text), ROLE(fill_hover), 14, true},
    {"pressed destination tile name", ROLE(text), ROLE(fill_active), 14, true},
    {"chosen destination tile name", ROLE(text), ROLE(accent_tint), 14, true},
    {"destination tile limit", ROLE(text_secondary), ROLE(fill_weak), 12, false},
    {"hovered destination tile limit", ROLE(text_secondary), ROLE(fill_hover), 12, false},
    {"pressed destination tile limit", ROLE(text_secondary), ROLE(fill_active), 12, false},
    {"chosen destination tile limit", ROLE(text_secondary), ROLE(accent_tint), 12, false},
    {"empty list title", ROLE(text), ROLE(background), 22, true},
    {"empty list intro and hint", ROLE(text_secondary), ROLE(background), 12, false},
    {"drop veil", ROLE(on_accent), ROLE(accent_strong), 15, true},
    {"card name, plan, size", ROLE(text), ROLE(surface), 14, false},
    {"card details, status, notes", ROLE(text_secondary), ROLE(surface), 12, false},
    {"too-long title", ROLE(warning_text), ROLE(surface), 14, true},
    {"failure text", ROLE(error), ROLE(surface), 14, false},
    {"picture badge over a white picture",
     [](const Palette&) { return Color::white(); },
     [](const Palette&) { return over(Color::black_alpha(165), Color::white()); }, 12, true},
    {"toast title", ROLE(text), ROLE(surface), 14, true},
    {"toast body", ROLE(text_secondary), ROLE(surface), 13, false},
    {"hover text", ROLE(text), ROLE(surface), 14, false},
    // Controls
    {"Primary button", ROLE(on_accent), ROLE(accent_strong), 14, true},
    {"hovered Primary button", ROLE(on_accent), ROLE(accent_hover), 14, true},
    {"pressed Primary button", ROLE(on_accent), ROLE(accent_pressed), 14, true},
    {"Secondary, pill, menu row", ROLE(text), ROLE(surface), 14, false},
    {"hovered Secondary, pill, menu row", ROLE(text), ROLE(fill_hover), 14, false},
    {"pressed Secondary, pill, menu row", ROLE(text), ROLE(fill_active), 14, false},
    {"Quiet button in a bar", ROLE(text), ROLE(bar), 14, false},
    {"Quiet button on the window", ROLE(text), ROLE(background), 14, false},
    {"segment", ROLE(text), ROLE(track), 14, false},
    {"chosen segment", ROLE(text), ROLE(thumb), 14, true},
    {"text field", ROLE(text), ROLE(field), 14, false},
    // Sheets
    {"sheet title",
     ROLE(text), [](const Palette& p) { return over(p.accent_tint.scaled(p.dark ? 0.7f : 0.8f), p.background); }, 17,
     true},
    {"help text, titles, rows", ROLE(text), ROLE(background), 14, false},
    {"chosen help row", [](const Palette&) { return Color::white(); }, ROLE(accent_strong), 14, false},
    {"help and limit links", ROLE(accent_text), ROLE(background), 13, false},
    {"limit links in their card", ROLE(accent_text), ROLE(surface), 13, false},
    {"sheet footer version", ROLE(text_secondary), ROLE(bar), 13, false},
    {"settings tile", ROLE(text), ROLE(background), 13, false},
    {"hovered settings tile", ROLE(text), ROLE(fill_weak), 13, false},
    {"pressed settings tile", ROLE(text), ROLE(fill_active), 13, false},
    {"chosen settings tile", ROLE(accent_text), ROLE(fill_hover), 13, true},
    {"setting title", ROLE(text), ROLE(surface), 14, false},
    {"setting description, limits' detail", ROLE(text_secondary), ROLE(surface), 12, false},
    {"footnotes", ROLE(text_secondary), ROLE(background), 12, false},
    {"failed update check", ROLE(warning_text), ROLE(surface), 14, false},
    {"trim labels", ROLE(text_secondary), ROLE(background), 13, false},
    {"trim time hint", ROLE(error), ROLE(background), 12, false},
};

#undef ROLE

// Builds a table of every row's colours and ratio in both themes and prints it whether or not any
// row fails, so a failing run shows all the numbers at once.
TEST(Contrast, EveryTextReadsOnEveryGroundItIsDrawnOnInBothThemes) {
    std::string table;
    for (const bool dark : {false, true}) {
        const Palette& p = palette_for(dark);
        for (const TextOnGround& row : kTexts) {
            const Color text = row.text(p);
            const Color ground = row.ground(p);
            const double ratio = contrast_ratio(text, ground);
            // Both conditions are needed. The 18-point bold top bar name falls below 18.66, so it
            // must reach 4.5:1. The 22-point bold empty list title is large and needs only 3:1.
            const bool large = row.bold && row.size >= 18.66f;
            const double needed = large ? 3.0 : 4.5;
            // The hex columns show r, g and b only; alpha is left out of the table.
            table += fmt::format("{:<5} {:<38} #{:02X}{:02X}{:02X} on #{:02X}{:02X}{:02X} {:5.2f}:1 (needs {})\n",
                                 dark ? "dark" : "light", row.what, text.r, text.g, text.b, ground.r, ground.g,
                                 ground.b, ratio, needed);
            EXPECT_GE(ratio, needed) << (dark ? "dark: " : "light: ") << row.what;
        }
    }
    std::cout << table;
}

// Black on white must give 21:1, and 0x777777 on white about 4.48 whichever of the two is the
// text, so the order of the arguments must not change the ratio.
TEST(Contrast, TheRatioIsTheWcagOne) {
    EXPECT_NEAR(contrast_ratio(Color::hex(0x000000), Color::white()), 21.0, 1e-9);
    EXPECT_NEAR(contrast_ratio(Color::hex(0x777777), Color::white()), 4.48, 0.01);
    EXPECT_NEAR(contrast_ratio(Color::white(), Color::hex(0x777777)), 4.48, 0.01);
    EXPECT_EQ(over(Color::black_alpha(255), Color::white()), Color::hex(0x000000));
}

// scaled multiplies all four channels and rounds. The light accent 0xE5603A scaled by 0.85 gives
// 229×0.85≈195, 96×0.85≈82, 58×0.85≈49 and alpha 255×0.85≈217.
TEST(ColourArithmetic, FadesEveryPremultipliedChannel) {
    const Palette& light = light_palette();
    const Palette& dark = dark_palette();
    EXPECT_EQ(light.accent.scaled(0.85f), (Color{195, 82, 49, 217}));  // focus ring
    EXPECT_EQ(dark.accent.scaled(0.85f), (Color{217, 104, 70, 217}));
    // These equal the light accent scaled by 0.3 (229×0.3≈69, alpha 76.5 rounded to 77) and the
    // dark accent 0xFF7A52 scaled by 0.45 (255×0.45≈115, 122×0.45≈55, 82×0.45≈37).
    EXPECT_EQ(theme_style(false).selection_fill, (Color{69, 29, 17, 77}));
    EXPECT_EQ(theme_style(true).selection_fill, (Color{115, 55, 37, 115}));
    EXPECT_EQ(light.accent.scaled(0.3f).a, 77);        // header badge shadow
    EXPECT_EQ(light.border_strong.scaled(0.6f).a, 153);  // segmented track
    EXPECT_EQ(light.border_strong.scaled(0.7f).a, 179);  // segment divider
    // Scaling by more than 1 must leave white as it is rather than pushing the 8-bit channels past
    // 255.
    EXPECT_EQ(Color::white().scaled(2.0f), Color::white());
}

// to_imgui turns premultiplied channels back into straight ones. {195, 82, 49, 217} gives
// 195×255/217≈229, 82×255/217≈96 and 49×255/217≈58, which are the light accent's channels again.
TEST(ColourArithmetic, PaintsInStraightAlpha) {
    EXPECT_EQ(Color::white_alpha(204).to_imgui(), IM_COL32(255, 255, 255, 204));
    EXPECT_EQ(Color::black_alpha(30).to_imgui(), IM_COL32(0, 0, 0, 30));
    EXPECT_EQ(Color::hex(0xE5603A).to_imgui(), IM_COL32(0xE5, 0x60, 0x3A, 255));
    EXPECT_EQ((Color{195, 82, 49, 217}).to_imgui(), IM_COL32(229, 96, 58, 217));
    // Transparent must pack to 0, with every channel zero.
    EXPECT_EQ(Color::transparent().to_imgui(), 0u);
}

// The style is built from the dark palette here. Monospace text keeps the proportional family at
// 14 points, and an active widget's outline is 1.5 points of accent while idle and hovered
// outlines are 1 point.
TEST(ThemeStyles, SetTextSpacingAndWidgetVisuals) {
    const ThemeStyle s = theme_style(true);
    EXPECT_EQ(s.text_styles.at(TextStyle::Heading), (TextFont{20, FontFamily::Semibold}));
    EXPECT_EQ(s.text_styles.at(TextStyle::Monospace), (TextFont{14, FontFamily::Proportional}));
    EXPECT_EQ(s.text_styles.at(TextStyle::Small), (TextFont{12, FontFamily::Proportional}));
    EXPECT_EQ(s.item_spacing.x, 8);
    EXPECT_EQ(s.interact_size.y, 32);
    EXPECT_EQ(s.inactive.outline, (Stroke{1, dark_palette().control_border}));
    EXPECT_EQ(s.hovered.outline, (Stroke{1, dark_palette().border_strong}));
    EXPECT_EQ(s.active.outline, (Stroke{1.5f, dark_palette().accent}));
    // An open widget shares the hovered widget's fill.
    EXPECT_EQ(s.open.fill, s.hovered.fill);
    EXPECT_EQ(s.window_shadow.offset.y, 8);
    EXPECT_EQ(s.popup_shadow.blur, 16);
}

// A font file as the search sees it: any bytes will do.
void font_file(const fs::path& path) {
    // Parent folders are made first, so a candidate can sit several folder levels deep.
    fs::create_directories(path.parent_path());
    // The contents only carry the file name, so each fake font is non-empty and distinct.
    write_file(path, "font " + path.filename().native());
}

// One row of the font search table: the files to create, the key-to-file map expected back, and
// the semibold family's keys.
struct FontCase {
    const char* name;
    std::vector<std::string> system_files;  // under the system folder, maybe in sub-folders
    std::vector<std::string> user_files;
    std::map<std::string, std::string> keys;  // key → the file it reads
    // The keys the Semibold family must list, in this order; only keys whose file was found appear
    // in it.
    std::vector<std::string> semibold_family;
};

// gtest prints a parameter with PrintTo in failure messages, so a failing case shows its name.
void PrintTo(const FontCase& c, std::ostream* out) { *out << c.name; }

class FontSearch : public ::testing::TestWithParam<FontCase> {};

TEST_P(FontSearch, TakesTheFirstCandidateSystemBeforeUser) {
    const FontCase& c = GetParam();
    TempDir dir;
    for (const std::string& file : c.system_files) font_file(dir / "system" / file);
    for (const std::string& file : c.user_files) font_file(dir / "user" / file);
    // The system list includes a folder that is never created, so the search must pass over a
    // missing folder without failing.
    FontFolders folders{{dir / "system", dir / "missing"}, dir / "user"};
    const FontDefinitions defs = font_definitions(folders);
    std::map<std::string, std::string> keys;
    // Only the file name the search reports (the first of each datum) is compared; the bytes read
    // are not.
    for (const auto& [key, datum] : defs.data) keys[key] = datum.first;
    std::map<std::string, std::string> expected;
    for (const auto& [key, file] : c.keys) expected[key] = fs::path(file).filename();
    EXPECT_EQ(keys, expected);
    // at() throws when the family is absent, so every case, nothing_found included, must yield a
    // Semibold family, even an empty one.
    EXPECT_EQ(defs.families.at(FontFamily::Semibold), c.semibold_family);
}

// The last argument turns each case's name into the test's name, so names must stay valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Fonts, FontSearch,
    ::testing::Values(
        FontCase{"all_present",
                 {"opentype/inter/Inter-Regular.otf", "opentype/inter/Inter-SemiBold.otf",
                  "opentype/inter/Inter-Bold.otf", "truetype/dejavu/DejaVuSans.ttf",
                  "truetype/dejavu/DejaVuSansMono.ttf"},
                 {},
                 {{"text", "Inter-Regular.otf"},
                  {"symbols", "DejaVuSans.ttf"},
                  {"semibold", "Inter-SemiBold.otf"},
                  {"bold", "Inter-Bold.otf"},
                  {"mono", "DejaVuSansMono.ttf"}},
                 {"semibold", "text", "symbols"}},
        // The bold cut of the symbols' face comes before the regular faces
        // in the heavier families.
        FontCase{"a_bold_symbols_face",
                 {"opentype/inter/Inter-Regular.otf", "opentype/inter/Inter-SemiBold.otf",
                  "truetype/dejavu/DejaVuSans.ttf", "truetype/dejavu/DejaVuSans-Bold.ttf"},
                 {},
                 {{"text", "Inter-Regular.otf"},
                  {"symbols", "DejaVuSans.ttf"},
                  {"symbols-bold", "DejaVuSans-Bold.ttf"},
                  {"semibold", "Inter-SemiBold.otf"},
                  {"bold", "Inter-SemiBold.otf"}},
                 {"semibold", "symbols-bold", "text", "symbols"}},
        FontCase{"only_the_fallback_face",
                 {"DejaVuSans.ttf"},
                 {},
                 {{"text", "DejaVuSans.ttf"}, {"symbols", "DejaVuSans.ttf"}},
                 {"text", "symbols"}},
        FontCase{"earlier_candidate_in_the_user_folder_wins",
                 {"DejaVuSans.ttf"},
                 {"Inter-Regular.otf"},
                 {{"text", "Inter-Regular.otf"}, {"symbols", "DejaVuSans.ttf"}},
                 {"text", "symbols"}},
        FontCase{"bold_stands_in_for_semibold",
                 {"Inter-Bold.otf"},
                 {},
                 {{"semibold", "Inter-Bold.otf"}, {"bold", "Inter-Bold.otf"}},
                 {"semibold"}},
        FontCase{"nothing_found", {}, {}, {}, {}}),
    [](const ::testing::TestParamInfo<FontCase>& c) { return std::string(c.param.name); });

// The system folder is searched into its sub-folders and before the user folder. The copy two
// levels down beats the user's file of the same name, as its bytes show. With no user folder
// (nullopt) and no match, the result is empty.
TEST(FontSearchOrder, TheSystemCopyBeatsTheUsersOfTheSameName) {
    TempDir dir;
    fs::create_directories(dir / "system" / "deep" / "er");
    write_file(dir / "system" / "deep" / "er" / "DejaVuSans.ttf", "system copy");
    fs::create_directories(dir / "user");
    write_file(dir / "user" / "DejaVuSans.ttf", "user copy");
    const auto found = load_first_font({{dir / "system"}, dir / "user"}, {"DejaVuSans.ttf"});
    ASSERT_TRUE(found);
    EXPECT_EQ(std::string(found->second.begin(), found->second.end()), "system copy");
    EXPECT_FALSE(load_first_font({{dir / "system"}, std::nullopt}, {"Missing.ttf"}));
}

// A file far larger than any font (here a sparse one, which costs no disk)
// is not read into memory: the next candidate is taken, as for a file that
// can't be read.
TEST(FontSearchOrder, AFileTooLargeForAFontIsPassedOver) {
    TempDir dir;
    fs::create_directories(dir / "system");
    write_file(dir / "system" / "Huge.ttf", "");
    // 65 << 20 is 65 MiB; resize_file extends the empty file to that length without writing its
    // contents.
    fs::resize_file(dir / "system" / "Huge.ttf", std::uintmax_t{65} << 20);
    write_file(dir / "system" / "Small.ttf", "small font");
    const auto found = load_first_font({{dir / "system"}, std::nullopt}, {"Huge.ttf", "Small.ttf"});
    ASSERT_TRUE(found);
    // found->first is the name of the candidate that was read and found->second its bytes.
    EXPECT_EQ(found->first, "Small.ttf");
    EXPECT_EQ(std::string(found->second.begin(), found->second.end()), "small font");
}

TEST(FontFolders, FollowTheDataHome) {
    const testing::ScopedEnv data_home("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(font_folders().user, fs::path("/data/home/fonts"));
    // Unsetting the variable after the first check means the second lookup can only go by HOME,
    // under which the user folder is .local/share/fonts.
    const testing::ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
    const testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(font_folders().user, fs::path("/home/someone/.local/share/fonts"));
    EXPECT_EQ(font_folders().system, (std::vector<fs::path>{"/usr/share/fonts", "/usr/local/share/fonts"}));
}

}  // namespace
}  // namespace tamsel::ui
