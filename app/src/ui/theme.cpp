#include "ui/theme.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <imgui_freetype.h>

#include "descriptors.h"
#include "result.h"
#include "texts.h"
#include "ui/font_fallback.h"
#include "ui/shaped_text.h"
#include "utf8.h"

namespace tamsel::ui {

namespace fs = std::filesystem;

// [SECTION] Palettes

namespace {

constexpr Palette kLight = {
    Color::hex(0xF4F4F4), Color::hex(0xFFFFFF), Color::hex(0xFAFAFA), Color::hex(0xDCDCDC), Color::hex(0xC9C9C9),
    Color::hex(0xECECEC), Color::hex(0xE5E5E5), Color::hex(0xDADADA), Color::hex(0xFFFFFF), Color::hex(0xBDBDBD),
    Color::hex(0xE6E6E6), Color::hex(0xFFFFFF), Color::hex(0xB8B8B8), Color::hex(0x1D1D1F), Color::hex(0x5E5E62),
    Color::hex(0x9A9A9F), Color::hex(0xE5603A), Color::hex(0xB5401C), Color::hex(0xC44A24), Color::hex(0x9C3718),
    Color::hex(0xDEAE9C), Color::hex(0xFFFFFF), Color::hex(0xFCE9E3), Color::hex(0x28A745), Color::hex(0xD97200),
    Color::hex(0xD02E22), Color::black_alpha(30), Color::black_alpha(80), Color::hex(0xE5603A), Color::hex(0xB53B18),
    Color::hex(0xA25500), false,
};

constexpr Palette kDark = {
    Color::hex(0x252525), Color::hex(0x303030), Color::hex(0x2C2C2C), Color::hex(0x404040), Color::hex(0x484848),
    Color::hex(0x383838), Color::hex(0x424242), Color::hex(0x4C4C4C), Color::hex(0x1E1E1E), Color::hex(0x555555),
    Color::hex(0x3A3A3A), Color::hex(0x5E5E5E), Color::hex(0x6A6A6A), Color::hex(0xF2F2F2), Color::hex(0xBEBEC2),
    Color::hex(0x7C7C80), Color::hex(0xFF7A52), Color::hex(0xB5401C), Color::hex(0xC44A24), Color::hex(0x9C3718),
    Color::hex(0x5A3B31), Color::hex(0xFFFFFF), Color::hex(0x4A332C), Color::hex(0x32D74B), Color::hex(0xFF9F0A),
    Color::hex(0xFF6B5E), Color::black_alpha(110), Color::black_alpha(130), Color::hex(0xFF7A52), Color::hex(0xFF9373),
    Color::hex(0xFF9F0A), true,
};

// What the theme module keeps for the window's life: both styles, which one
// is in use, the font files and what the atlas holds.
struct ThemeState {
    std::array<std::optional<ThemeStyle>, 2> styles;
    bool dark = false;

    std::optional<FontDefinitions> fonts;
    std::map<std::pair<FontFamily, float>, ImFont*> baked;
    std::set<std::pair<FontFamily, float>> wanted;
    std::set<ImWchar> extra_characters;
    std::set<ImWchar> baked_characters;
    ImVector<ImWchar> ranges;
    bool rebuild = true;

    // The system's faces for characters the program's fonts lack, the same
    // characters in bold faces where the system has them (for the semibold
    // and bold lines), and the characters already looked for.
    std::vector<FallbackFace> fallbacks;
    std::vector<FallbackFace> bold_fallbacks;
    std::set<char32_t> looked_for;

    // Each font key's em for a line one pixel high, as the toolkit bakes it.
    std::map<std::string, float> em_per_height;
    // What each baked font draws for a character it lacks: a box.
    std::deque<ImFontGlyph> boxes;
};

ThemeState& state() {
    static ThemeState s;
    return s;
}

}  // namespace

const Palette& light_palette() { return kLight; }
const Palette& dark_palette() { return kDark; }
const Palette& palette_for(bool dark) { return dark ? kDark : kLight; }
const Palette& current_palette() { return palette_for(current_style().dark); }

// [SECTION] Styles

ThemeStyle theme_style(bool dark) {
    const Palette& p = palette_for(dark);
    ThemeStyle s;
    s.dark = dark;
    s.text_styles = {
        {TextStyle::Small, {12, FontFamily::Proportional}},
        {TextStyle::Body, {14, FontFamily::Proportional}},
        {TextStyle::Button, {14, FontFamily::Proportional}},
        {TextStyle::Monospace, {14, FontFamily::Proportional}},
        {TextStyle::Heading, {20, FontFamily::Semibold}},
    };

    s.panel_fill = p.background;
    s.window_fill = p.surface;
    s.window_outline = {1, p.border};
    s.window_rounding = 8;
    s.menu_rounding = 8;
    s.window_shadow = {{0, 8}, 24, 0, p.shadow};
    s.popup_shadow = {{0, 4}, 16, 0, p.shadow};
    s.text_edit_background = p.field;
    s.extreme_background = p.field;
    s.faint_background = p.fill_weak;
    s.hyperlink = p.accent_text;
    s.warning_text = p.warning_text;
    s.error_text = p.error;
    s.selection_fill = p.accent.scaled(dark ? 0.45f : 0.30f);
    s.selection_outline = {1, p.accent};
    s.text_cursor = {1.5f, p.accent};

    s.noninteractive = {p.surface, p.surface, {1, p.border}, {1, p.text}, 6, 0};
    s.inactive = {p.field, p.fill_weak, {1, p.control_border}, {1, p.text}, 6, 0};
    s.hovered = {p.fill_hover, p.fill_hover, {1, p.border_strong}, {1, p.text}, 6, 0};
    s.active = {p.fill_active, p.fill_active, {1.5f, p.accent}, {1, p.text}, 6, 0};
    s.open = s.hovered;
    return s;
}

namespace {

ImVec4 straight(Color c) { return ImGui::ColorConvertU32ToFloat4(c.to_imgui()); }

// The toolkit's own widgets (text edits, scroll bars, tooltips, popups) drawn
// in the theme's colours.
void apply_to_imgui(const ThemeStyle& s) {
    const Palette& p = palette_for(s.dark);
    ImGuiStyle& g = ImGui::GetStyle();
    if (s.dark) {
        ImGui::StyleColorsDark(&g);
    } else {
        ImGui::StyleColorsLight(&g);
    }
    g.ItemSpacing = s.item_spacing;
    g.FramePadding = s.button_padding;
    g.WindowPadding = {s.window_margin, s.window_margin};
    g.PopupRounding = s.menu_rounding;
    g.WindowRounding = s.window_rounding;
    g.ChildRounding = s.window_rounding;
    g.FrameRounding = s.inactive.rounding;
    g.ScrollbarSize = s.scroll_bar_width;
    g.ScrollbarRounding = s.scroll_bar_width / 2;
    g.WindowBorderSize = s.window_outline.width;
    g.PopupBorderSize = s.window_outline.width;
    g.FrameBorderSize = s.inactive.outline.width;
    g.AntiAliasedLines = true;
    g.AntiAliasedFill = true;

    ImVec4* c = g.Colors;
    c[ImGuiCol_Text] = straight(p.text);
    c[ImGuiCol_TextDisabled] = straight(p.text_faint);
    c[ImGuiCol_WindowBg] = straight(s.panel_fill);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = straight(s.window_fill);
    c[ImGuiCol_Border] = straight(s.window_outline.color);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    // Every hairline of the window, the toolkit's separators too.
    c[ImGuiCol_Separator] = straight(p.border);
    c[ImGuiCol_SeparatorHovered] = straight(p.border);
    c[ImGuiCol_SeparatorActive] = straight(p.border);
    c[ImGuiCol_FrameBg] = straight(s.text_edit_background);
    c[ImGuiCol_FrameBgHovered] = straight(s.text_edit_background);
    c[ImGuiCol_FrameBgActive] = straight(s.text_edit_background);
    c[ImGuiCol_TextSelectedBg] = straight(s.selection_fill);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_ScrollbarGrab] = straight(p.border_strong);
    c[ImGuiCol_ScrollbarGrabHovered] = straight(p.control_border);
    c[ImGuiCol_ScrollbarGrabActive] = straight(p.divider);
    c[ImGuiCol_NavHighlight] = straight(p.accent.scaled(0.85f));
    c[ImGuiCol_ModalWindowDimBg] = straight(p.scrim);
}

}  // namespace

void apply_theme(bool dark) {
    ThemeState& st = state();
    st.styles[dark ? 1 : 0] = theme_style(dark);
    if (dark == st.dark && ImGui::GetCurrentContext() != nullptr) apply_to_imgui(*st.styles[dark ? 1 : 0]);
}

const ThemeStyle& current_style() {
    ThemeState& st = state();
    std::optional<ThemeStyle>& style = st.styles[st.dark ? 1 : 0];
    if (!style) style = theme_style(st.dark);
    return *style;
}

void set_dark_theme(bool dark) {
    ThemeState& st = state();
    if (st.dark == dark) return;
    st.dark = dark;
    if (ImGui::GetCurrentContext() != nullptr) apply_to_imgui(current_style());
}

// [SECTION] Fonts

FontFolders font_folders() {
    FontFolders folders;
    folders.system = {"/usr/share/fonts", "/usr/local/share/fonts"};
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home != nullptr && *data_home == '/') {
        folders.user = fs::path(data_home) / "fonts";
    } else if (home != nullptr && *home != '\0') {
        folders.user = fs::path(home) / ".local" / "share" / "fonts";
    }
    return folders;
}

namespace {

// The first file of that name in the folder or beneath it, in a fixed order.
std::optional<fs::path> find_file(const fs::path& folder, const std::string& name) {
    std::error_code error;
    if (fs::is_regular_file(folder / name, error)) return folder / name;
    std::vector<fs::path> found;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    if (error) return std::nullopt;
    for (auto at = walk; at != fs::recursive_directory_iterator(); at.increment(error)) {
        if (error) break;
        if (at->path().filename() == name && at->is_regular_file(error)) found.push_back(at->path());
    }
    if (found.empty()) return std::nullopt;
    return *std::min_element(found.begin(), found.end());
}

// The largest font file read: the largest collections of faces the program
// asks for (CJK ones) are some 30 MB.
constexpr std::uint64_t kMaxFontBytes = std::uint64_t{64} << 20;

// A font file's bytes, when it is a regular file of at most kMaxFontBytes;
// the failure says why in a sentence.
Result<std::vector<std::uint8_t>> read_font_file(const fs::path& path) {
    const std::string name = name_in_sentence(path.filename().native());
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("The font “{}” can’t be opened.", name));
    const Result<std::string> bytes = read_bounded_file(fd, kMaxFontBytes);
    ::close(fd);
    if (!bytes) {
        return fail(fmt::format("The font “{}” wasn’t read ({} at most): {}.", name, size_text(static_cast<std::int64_t>(kMaxFontBytes)),
                                bytes.error()));
    }
    if (bytes->empty()) return fail(fmt::format("The font “{}” is empty.", name));
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::optional<std::vector<std::uint8_t>> read_from(const fs::path& folder, const std::string& name) {
    const std::optional<fs::path> path = find_file(folder, name);
    if (!path) return std::nullopt;
    Result<std::vector<std::uint8_t>> bytes = read_font_file(*path);
    if (!bytes) return std::nullopt;  // the next candidate, as for a file that isn't there
    return std::move(bytes).value();
}

}  // namespace

std::optional<std::pair<std::string, std::vector<std::uint8_t>>> load_first_font(
    const FontFolders& folders, const std::vector<std::string>& candidates) {
    for (const std::string& name : candidates) {
        for (const fs::path& folder : folders.system) {
            if (auto bytes = read_from(folder, name)) return std::make_pair(name, std::move(*bytes));
        }
        if (folders.user) {
            if (auto bytes = read_from(*folders.user, name)) return std::make_pair(name, std::move(*bytes));
        }
    }
    return std::nullopt;
}

FontDefinitions font_definitions(const FontFolders& folders) {
    FontDefinitions defs;
    std::vector<std::string>& proportional = defs.families[FontFamily::Proportional];
    std::vector<std::string>& monospace = defs.families[FontFamily::Monospace];

    if (auto text = load_first_font(folders, {"Inter-Regular.otf", "DejaVuSans.ttf"})) {
        defs.data["text"] = std::move(*text);
        proportional.insert(proportional.begin(), "text");
    }
    if (auto symbols = load_first_font(folders, {"DejaVuSans.ttf"})) {
        defs.data["symbols"] = std::move(*symbols);
        proportional.push_back("symbols");
    }
    const std::vector<std::string> base = proportional;
    // The heavier lines take what their own face lacks (Hebrew, Arabic, the
    // symbols) from the bold cut of the symbols' face, so that a title keeps
    // its weight through a name in another script.
    const bool bold_symbols = [&] {
        auto face = load_first_font(folders, {"DejaVuSans-Bold.ttf"});
        if (face) defs.data["symbols-bold"] = std::move(*face);
        return face.has_value();
    }();
    const std::pair<FontFamily, std::pair<const char*, std::vector<std::string>>> weights[] = {
        {FontFamily::Semibold, {"semibold", {"Inter-SemiBold.otf", "Inter-Bold.otf"}}},
        {FontFamily::Bold, {"bold", {"Inter-Bold.otf", "Inter-SemiBold.otf"}}},
    };
    for (const auto& [family, key_and_files] : weights) {
        std::vector<std::string>& keys = defs.families[family];
        keys.clear();
        if (auto face = load_first_font(folders, key_and_files.second)) {
            defs.data[key_and_files.first] = std::move(*face);
            keys.push_back(key_and_files.first);
        }
        if (bold_symbols) keys.push_back("symbols-bold");
        keys.insert(keys.end(), base.begin(), base.end());
    }
    if (auto mono = load_first_font(folders, {"DejaVuSansMono.ttf"})) {
        defs.data["mono"] = std::move(*mono);
        monospace.insert(monospace.begin(), "mono");
    }
    monospace.insert(monospace.end(), base.begin(), base.end());
    return defs;
}

void install_fonts() {
    ThemeState& st = state();
    st.fonts = font_definitions(font_folders());
    st.em_per_height.clear();
    // What the fonts lacked is looked for again among the system's.
    st.extra_characters.clear();
    st.baked_characters.clear();
    st.looked_for.clear();
    st.fallbacks.clear();
    st.bold_fallbacks.clear();
    st.rebuild = true;
    reset_shaped_text();
}

namespace {

// The sizes every start bakes: the text styles and the widgets' own labels.
const std::pair<FontFamily, float> kStartSizes[] = {
    {FontFamily::Proportional, 12}, {FontFamily::Proportional, 13}, {FontFamily::Proportional, 14},
    {FontFamily::Proportional, 20}, {FontFamily::Semibold, 12},     {FontFamily::Semibold, 14},
    {FontFamily::Semibold, 20},     {FontFamily::Bold, 14},         {FontFamily::Monospace, 14},
};

// Latin with its supplements, general punctuation, arrows, the mathematical
// signs and shapes the program's texts use.
const ImWchar kRanges[] = {
    0x0020, 0x024F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x25A0, 0x25FF, 0,
};

// Adds a face found to the fallbacks, or the characters it was found for to
// the same face found before.
void add_fallback(std::vector<FallbackFace>& fallbacks, FallbackFace face) {
    const auto same = std::find_if(fallbacks.begin(), fallbacks.end(), [&](const FallbackFace& known) {
        return known.file == face.file && known.index == face.index;
    });
    if (same != fallbacks.end()) {
        same->characters.insert(face.characters.begin(), face.characters.end());
    } else {
        fallbacks.push_back(std::move(face));
    }
}

bool heavy(FontFamily family) { return family == FontFamily::Semibold || family == FontFamily::Bold; }

// The faces a family's lines take what the program's fonts lack from: the
// bold ones first for the heavier families, the regular ones after them for
// whatever the bold ones lack.
std::vector<FallbackFace> fallbacks_for(const ThemeState& st, FontFamily family) {
    std::vector<FallbackFace> faces = heavy(family) ? st.bold_fallbacks : std::vector<FallbackFace>{};
    faces.insert(faces.end(), st.fallbacks.begin(), st.fallbacks.end());
    return faces;
}

// Characters met that none of the program's faces holds (a name in another
// script, an emoji) are looked for once among the system's fonts; the faces
// found join every family, after the program's own (the heavier families
// take the bold faces found for them first). Emoji get the system's colour
// face even where a face of the program draws them without colours.
void find_fallbacks(ThemeState& st, const std::set<char32_t>& shaped_characters) {
    if (!st.fonts) return;
    std::set<char32_t> fresh;
    for (const ImWchar c : st.extra_characters) {
        if (st.looked_for.insert(c).second) fresh.insert(c);
    }
    for (const char32_t c : shaped_characters) {
        if (st.looked_for.insert(c).second) fresh.insert(c);
    }
    if (fresh.empty()) return;
    if (std::optional<FallbackFace> emoji = colour_emoji_face(fresh)) {
        for (const char32_t c : emoji->characters) fresh.erase(c);
        add_fallback(st.fallbacks, std::move(*emoji));
    }
    for (const auto& [key, datum] : st.fonts->data) {
        for (const char32_t c : characters_in_face(datum.second, 0, fresh)) fresh.erase(c);
    }
    for (FallbackFace& face : fallback_faces(fresh)) add_fallback(st.fallbacks, std::move(face));
    for (FallbackFace& face : fallback_faces(fresh, FaceWeight::Bold)) add_fallback(st.bold_fallbacks, std::move(face));
}

float em_per_height(ThemeState& st, const std::string& key) {
    const auto known = st.em_per_height.find(key);
    if (known != st.em_per_height.end()) return known->second;
    const auto datum = st.fonts->data.find(key);
    const float em = datum == st.fonts->data.end() ? 1.0f : em_for_height(datum->second.second, 1000).value_or(1000) / 1000;
    st.em_per_height[key] = em;
    return em;
}

// The faces of the shaped texts: the program's, then the fallbacks, in
// every family.
ShapingFaces shaping_faces(ThemeState& st) {
    ShapingFaces out;
    if (!st.fonts) return out;
    out.box_em_per_height = em_per_height(st, "text");
    std::map<std::string, std::uint16_t> ids;
    for (const auto& [key, datum] : st.fonts->data) {
        ids[key] = static_cast<std::uint16_t>(out.sources.size());
        out.sources.push_back({&datum.second, {}, 0, false});
        out.em_per_height.push_back(em_per_height(st, key));
    }
    // Each face of the system's once, numbered by its file and index.
    std::map<std::pair<fs::path, int>, std::uint16_t> fallback_ids;
    const auto fallback_id = [&](const FallbackFace& face) {
        const auto [at, made] =
            fallback_ids.try_emplace({face.file, face.index}, static_cast<std::uint16_t>(out.sources.size()));
        if (made) {
            out.sources.push_back({nullptr, face.file, face.index, face.colour});
            out.em_per_height.push_back(out.box_em_per_height);
        }
        return at->second;
    };
    for (const auto& [family, keys] : st.fonts->families) {
        std::vector<std::uint16_t>& faces = out.families[family];
        for (const std::string& key : keys) {
            if (const auto id = ids.find(key); id != ids.end()) faces.push_back(id->second);
        }
        for (const FallbackFace& face : fallbacks_for(st, family)) {
            const std::uint16_t id = fallback_id(face);
            if (std::find(faces.begin(), faces.end(), id) == faces.end()) faces.push_back(id);
        }
    }
    return out;
}

// A box a baked font draws for the characters it lacks, in place of "?".
struct PlacedBox {
    ImFont* font;
    int rect;
    DrawnGlyph glyph;
};

// The box as a glyph of its font, standing on the baseline.
ImFontGlyph box_glyph_of(const PlacedBox& box, ImFontAtlas& atlas) {
    ImFontGlyph glyph{};
    glyph.Visible = 1;
    glyph.Codepoint = 0xFFFF;
    glyph.AdvanceX = box.glyph.advance;
    glyph.X0 = static_cast<float>(box.glyph.left);
    glyph.X1 = glyph.X0 + static_cast<float>(box.glyph.width);
    glyph.Y1 = box.font->Ascent;
    glyph.Y0 = glyph.Y1 - static_cast<float>(box.glyph.height);
    ImVec2 uv0;
    ImVec2 uv1;
    atlas.CalcCustomRectUV(atlas.GetCustomRectByIndex(box.rect), &uv0, &uv1);
    glyph.U0 = uv0.x;
    glyph.V0 = uv0.y;
    glyph.U1 = uv1.x;
    glyph.V1 = uv1.y;
    return glyph;
}

// The font draws and measures the glyph for every character it lacks.
void use_as_fallback(ImFont* font, const ImFontGlyph& glyph) {
    font->FallbackGlyph = &glyph;
    font->FallbackAdvanceX = glyph.AdvanceX;
    for (int c = 0; c < font->IndexAdvanceX.Size; ++c) {
        if (c >= font->IndexLookup.Size || font->IndexLookup[c] == static_cast<ImWchar>(-1)) {
            font->IndexAdvanceX[c] = glyph.AdvanceX;
        }
    }
}

void use_boxes(ThemeState& st, ImFontAtlas& atlas, const std::vector<PlacedBox>& boxes) {
    for (const PlacedBox& box : boxes) {
        if (copy_glyph_pixels(atlas, box.rect, box.glyph)) use_as_fallback(box.font, st.boxes.emplace_back(box_glyph_of(box, atlas)));
    }
}

}  // namespace

void build_font_atlas(ImFontAtlas& atlas, float pixels_per_point) {
    ThemeState& st = state();
    atlas.Clear();
    st.baked.clear();
    st.boxes.clear();
    st.rebuild = false;
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = 0;

    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(kRanges);
    for (const ImWchar c : st.extra_characters) builder.AddChar(c);
    st.ranges.clear();
    builder.BuildRanges(&st.ranges);
    st.baked_characters = st.extra_characters;

    // The fallback faces' glyphs are drawn here, each face opened once for
    // every font, and placed in the atlas as glyphs of their own: given the
    // faces, the toolkit would open a large one anew for every font, taking
    // hundreds of megabytes for the bake. Their em is the program's text
    // face's at the same height, so that the two scripts look one size.
    find_fallbacks(st, take_unheld_characters());
    GlyphDrawer drawer(st.fallbacks);
    GlyphDrawer heavy_drawer(fallbacks_for(st, FontFamily::Bold));
    const float text_em_per_height = st.fonts ? em_per_height(st, "text") : 1.0f;
    struct Placed {
        ImFont* font;
        int rect;
        DrawnGlyph glyph;
    };
    std::vector<Placed> placed;
    std::vector<PlacedBox> boxes;

    for (const auto& size : kStartSizes) st.wanted.insert(size);
    for (const auto& [family, size] : st.wanted) {
        ImFont* made = nullptr;
        if (st.fonts) {
            const auto keys = st.fonts->families.find(family);
            bool merge = false;
            for (const std::string& key : keys != st.fonts->families.end() ? keys->second : std::vector<std::string>{}) {
                const auto datum = st.fonts->data.find(key);
                if (datum == st.fonts->data.end()) continue;
                ImFontConfig config;
                config.FontDataOwnedByAtlas = false;  // the bytes live in the definitions
                config.MergeMode = merge;
                config.OversampleH = 1;
                config.OversampleV = 1;
                std::vector<std::uint8_t>& bytes = datum->second.second;
                ImFont* f = atlas.AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()),
                                                       size * pixels_per_point, &config, st.ranges.Data);
                if (!merge) made = f;
                merge = true;
            }
            if (merge) {
                GlyphDrawer& glyphs = heavy(family) ? heavy_drawer : drawer;
                for (DrawnGlyph& glyph : glyphs.draw(size * pixels_per_point * text_em_per_height)) {
                    if (glyph.character > 0xFFFF) continue;
                    // The pen's place below the line's top is known once the
                    // atlas is built: the rectangle's offset is from the baseline.
                    const int rect = atlas.AddCustomRectFontGlyph(
                        made, static_cast<ImWchar>(glyph.character), std::max(glyph.width, 1),
                        std::max(glyph.height, 1), glyph.advance,
                        {static_cast<float>(glyph.left), static_cast<float>(-glyph.top)});
                    placed.push_back({made, rect, std::move(glyph)});
                }
            }
        }
        if (made == nullptr) {
            // No face found: the toolkit's own font keeps the program usable.
            ImFontConfig config;
            config.SizePixels = size * pixels_per_point;
            made = atlas.AddFontDefault(&config);
        }
        st.baked[{family, size}] = made;
        DrawnGlyph box = drawn_box(std::floor(size * pixels_per_point) * text_em_per_height);
        boxes.push_back({made, atlas.AddCustomRectRegular(box.width, box.height), std::move(box)});
    }
    prepare_shaped_glyphs(atlas, shaping_faces(st), pixels_per_point);
    atlas.Build();
    std::map<ImFont*, std::set<unsigned int>> drawn;
    for (const Placed& p : placed) {
        if (copy_glyph_pixels(atlas, p.rect, p.glyph)) drawn[p.font].insert(p.glyph.character);
    }
    for (auto& [face, characters] : drawn) {
        for (ImFontGlyph& glyph : face->Glyphs) {
            if (characters.count(glyph.Codepoint) == 0) continue;
            glyph.Y0 += face->Ascent;
            glyph.Y1 += face->Ascent;
        }
    }
    use_boxes(st, atlas, boxes);
    finish_shaped_glyphs(atlas);
}

ImFont* font(FontFamily family, float size) {
    ThemeState& st = state();
    const auto exact = st.baked.find({family, size});
    if (exact != st.baked.end()) return exact->second;
    if (st.wanted.insert({family, size}).second) st.rebuild = true;
    ImFont* nearest = nullptr;
    float distance = 0;
    for (const auto& [key, baked] : st.baked) {
        const float d = std::fabs(key.second - size) + (key.first == family ? 0.0f : 1000.0f);
        if (nearest == nullptr || d < distance) {
            nearest = baked;
            distance = d;
        }
    }
    return nearest != nullptr ? nearest : ImGui::GetFont();
}

TextKind text_kind(std::string_view text) {
    ThemeState& st = state();
    const ImFont* probe = st.baked.empty() ? nullptr : st.baked.begin()->second;
    // Characters the atlas lacks, noted only once the text is known to be
    // plain: a text that needs shaping bakes its glyphs its own way.
    std::vector<ImWchar> lacking;
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Utf8Character> character = utf8_character_at(text, at);
        if (!character || (character->code_point >= 0x80 && !plain_character(character->code_point))) {
            return TextKind::Shaped;
        }
        const char32_t c = character->code_point;
        at += character->length;
        if (c < 0x250 || probe == nullptr) continue;  // baked at every start
        const auto wide = static_cast<ImWchar>(c);
        if (probe->FindGlyphNoFallback(wide) == nullptr && st.baked_characters.count(wide) == 0) lacking.push_back(wide);
    }
    for (const ImWchar c : lacking) {
        if (st.extra_characters.insert(c).second) st.rebuild = true;
    }
    return lacking.empty() ? TextKind::Plain : TextKind::PlainWaiting;
}

bool note_characters(std::string_view text) { return text_kind(text) != TextKind::PlainWaiting; }

bool fonts_need_rebuild() { return state().rebuild || shaped_bake_wanted(); }

}  // namespace tamsel::ui
