#include "ui/shaped_text.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>

#include "ui/font_fallback.h"

namespace tamsel::ui {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kRightToLeftMark = "\u200F";
// Lines kept at most: a list of a few thousand names, each in a font or two.
constexpr std::size_t kMostLines = 8192;
// Widths a line keeps its cut for (a window being resized asks for many).
constexpr std::size_t kMostCuts = 4;

struct GlyphKey {
    std::uint16_t face = 0;
    std::uint32_t glyph = 0;
    std::int32_t em64 = 0;
    bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& key) const {
        const std::uint64_t packed = (std::uint64_t{key.face} << 48) ^ (std::uint64_t{key.glyph} << 20) ^
                                     static_cast<std::uint32_t>(key.em64);
        return std::hash<std::uint64_t>()(packed);
    }
};

// A glyph in the atlas: its place (-1 for one that draws nothing), where it
// lies from the pen on the baseline, and its pixels until the atlas is built.
struct AtlasGlyph {
    int rect = -1;
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool colour = false;
    ImVec2 uv0;
    ImVec2 uv1;
    DrawnGlyph drawn;
};

// One glyph to paint: its corners in pixels from where the line's pen starts
// on the baseline.
struct Quad {
    ImVec2 min;
    ImVec2 max;
    ImVec2 uv0;
    ImVec2 uv1;
    bool colour = false;
};

struct Cut {
    float width = 0;
    std::string text;
};

// A text laid out in one font and direction, with its quads as the atlas of
// one bake places them.
struct CachedLine {
    TextFont font;
    Direction direction = Direction::Auto;
    ShapedLine line;
    std::uint64_t resolved = 0;  // the bake its quads are for; 0 for none
    bool ready = false;
    std::vector<Quad> quads;
    std::uint64_t used = 0;  // the bake in whose time it was last asked for
    std::vector<Cut> cuts;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

struct ShapedState {
    std::unique_ptr<FaceSet> faces = std::make_unique<FaceSet>(std::vector<FaceSource>{});
    ShapingFaces given;
    float pixels_per_point = 1;
    std::uint64_t bake = 1;
    std::map<std::pair<FontFamily, float>, FaceChoice> choices;
    std::unordered_map<GlyphKey, AtlasGlyph, GlyphKeyHash> glyphs;
    std::unordered_map<std::string, std::vector<CachedLine>, StringHash, std::equal_to<>> lines;
    std::set<char32_t> looked_for;  // among the system's fonts, by a bake
    std::set<char32_t> unheld;      // not looked for yet
    bool bake_wanted = false;
    bool waited = false;
    bool recording = false;
    std::vector<PaintedLine> painted;
};

ShapedState& shaped() {
    static ShapedState s;
    return s;
}

const FaceChoice& choice_for(ShapedState& st, const TextFont& font) {
    auto [at, made] = st.choices.try_emplace({font.family, font.size});
    if (made) {
        // The toolkit bakes a font a whole number of pixels high.
        const float height = std::floor(font.size * st.pixels_per_point);
        FaceChoice& choice = at->second;
        choice.box_em = st.given.box_em_per_height * height;
        if (const auto family = st.given.families.find(font.family); family != st.given.families.end()) {
            for (const std::uint16_t face : family->second) {
                choice.faces.push_back({face, st.given.em_per_height[face] * height});
            }
        }
    }
    return at->second;
}

// Lays the text out; characters it lacks that no bake has looked for yet
// are noted for the next.
ShapedLine lay_out(ShapedState& st, const TextFont& font, std::string_view text, Direction direction) {
    ShapedLine line = shape_line(*st.faces, choice_for(st, font), text, direction);
    for (const char32_t c : line.unheld) {
        if (st.looked_for.count(c) == 0 && st.unheld.insert(c).second) st.bake_wanted = true;
    }
    return line;
}

// Drops the lines not asked for since the last bake; all of them when every
// line was.
void forget_unused(ShapedState& st) {
    const std::size_t before = st.lines.size();
    std::erase_if(st.lines, [&](const auto& entry) {
        return std::none_of(entry.second.begin(), entry.second.end(),
                            [&](const CachedLine& line) { return line.used == st.bake; });
    });
    if (st.lines.size() == before) st.lines.clear();
}

CachedLine& cached(ShapedState& st, const TextFont& font, std::string_view text, Direction direction) {
    auto found = st.lines.find(text);
    if (found == st.lines.end()) {
        if (st.lines.size() >= kMostLines) forget_unused(st);
        found = st.lines.try_emplace(std::string(text)).first;
    }
    for (CachedLine& line : found->second) {
        if (line.font == font && line.direction == direction) {
            line.used = st.bake;
            return line;
        }
    }
    CachedLine& made = found->second.emplace_back();
    made.font = font;
    made.direction = direction;
    made.line = lay_out(st, font, text, direction);
    made.used = st.bake;
    return made;
}

// The line's quads in this bake's atlas; the line is ready when the atlas
// holds all its glyphs and every character it lacks was looked for.
void resolve(ShapedState& st, CachedLine& cached) {
    if (cached.resolved == st.bake) return;
    cached.resolved = st.bake;
    cached.quads.clear();
    cached.ready = std::all_of(cached.line.unheld.begin(), cached.line.unheld.end(),
                               [&](char32_t c) { return st.looked_for.count(c) != 0; });
    for (const ShapedGlyph& glyph : cached.line.glyphs) {
        const auto found = st.glyphs.find({glyph.face, glyph.glyph, glyph.em64});
        if (found == st.glyphs.end()) {
            cached.ready = false;
            continue;
        }
        const AtlasGlyph& a = found->second;
        if (a.rect < 0) continue;
        const ImVec2 at{std::round(glyph.x) + static_cast<float>(a.left), -std::round(glyph.y) - static_cast<float>(a.top)};
        cached.quads.push_back({at, {at.x + static_cast<float>(a.width), at.y + static_cast<float>(a.height)}, a.uv0,
                                a.uv1, a.colour});
    }
    if (!cached.ready) st.bake_wanted = true;
}

// How far below a line's top its baseline lies, in pixels, as the toolkit
// places it for this font.
float ascent_pixels(const ShapedState& st, const TextFont& font) {
    const ImFont* face = ui::font(font.family, font.size);
    if (face == nullptr || face->FontSize <= 0) return font.size * st.pixels_per_point * 0.8f;
    return face->Ascent * font.size * st.pixels_per_point / face->FontSize;
}

void add_quads(ImDrawList* list, ImVec2 origin, float pixels_per_point, const std::vector<Quad>& quads, Color color) {
    if (quads.empty()) return;
    const ImU32 tint = color.to_imgui();
    // Colour glyphs keep their colours and fade with the text.
    const ImU32 untinted = Color::white_alpha(color.a).to_imgui();
    const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
    const bool push = list->_CmdHeader.TextureId != atlas;
    if (push) list->PushTextureID(atlas);
    list->PrimReserve(static_cast<int>(quads.size()) * 6, static_cast<int>(quads.size()) * 4);
    for (const Quad& q : quads) {
        const ImVec2 min{(origin.x + q.min.x) / pixels_per_point, (origin.y + q.min.y) / pixels_per_point};
        const ImVec2 max{(origin.x + q.max.x) / pixels_per_point, (origin.y + q.max.y) / pixels_per_point};
        list->PrimRectUV(min, max, q.uv0, q.uv1, q.colour ? untinted : tint);
    }
    if (push) list->PopTextureID();
}

std::string cut_candidate(std::string_view text, std::uint32_t end) {
    std::string cut(text.substr(0, end));
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + std::string(kEllipsis);
}

// The longest cut at a grapheme boundary that fits with "…" after it, laid
// out in the whole text's direction.
std::string cut_to_width(ShapedState& st, const TextFont& font, std::string_view text, float width, bool rtl) {
    const std::vector<std::uint32_t> starts = grapheme_starts(text);
    if (starts.size() < 2) return std::string(text);
    const Direction direction = rtl ? Direction::RightToLeft : Direction::LeftToRight;
    const FaceChoice& choice = choice_for(st, font);
    const auto fits = [&](std::size_t kept) {
        return shape_line(*st.faces, choice, cut_candidate(text, starts[kept]), direction).width / st.pixels_per_point <=
               width;
    };
    std::size_t low = 0;
    std::size_t high = starts.size() - 2;
    while (low < high) {
        const std::size_t mid = (low + high + 1) / 2;
        if (fits(mid)) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    std::string result = cut_candidate(text, starts[low]);
    if (rtl && !right_to_left(result)) result = std::string(kRightToLeftMark) + result;
    return result;
}

}  // namespace

// [SECTION] Measuring and painting

float shaped_width(const TextFont& font, std::string_view text, Direction direction) {
    ShapedState& st = shaped();
    return cached(st, font, text, direction).line.width / st.pixels_per_point;
}

bool paint_shaped(ImDrawList* list, ImVec2 pos, const TextFont& font, Color color, std::string_view text,
                  Direction direction) {
    ShapedState& st = shaped();
    CachedLine& line = cached(st, font, text, direction);
    resolve(st, line);
    if (!line.ready) {
        st.waited = true;
        return false;
    }
    const float p = st.pixels_per_point;
    const ImVec2 origin{std::round(pos.x * p), std::round(pos.y * p + ascent_pixels(st, font))};
    add_quads(list, origin, p, line.quads, color);
    if (st.recording) st.painted.push_back({std::string(text), font, line.line});
    return true;
}

bool shaped_ready(const TextFont& font, std::string_view text) {
    ShapedState& st = shaped();
    CachedLine& line = cached(st, font, text, Direction::Auto);
    resolve(st, line);
    return line.ready;
}

std::string shaped_truncated(const TextFont& font, std::string_view text, float width) {
    ShapedState& st = shaped();
    CachedLine& line = cached(st, font, text, Direction::Auto);
    if (line.line.width / st.pixels_per_point <= width) return std::string(text);
    for (const Cut& cut : line.cuts) {
        if (cut.width == width) return cut.text;
    }
    std::string made = cut_to_width(st, font, text, width, line.line.right_to_left);
    if (line.cuts.size() >= kMostCuts) line.cuts.erase(line.cuts.begin());
    line.cuts.push_back({width, made});
    return made;
}

// [SECTION] Waiting

void note_text_waited() { shaped().waited = true; }

bool take_text_waited() { return std::exchange(shaped().waited, false); }

bool shaped_bake_wanted() { return shaped().bake_wanted; }

// [SECTION] Baking

void reset_shaped_text() { shaped() = ShapedState{}; }

std::set<char32_t> take_unheld_characters() {
    ShapedState& st = shaped();
    st.looked_for.insert(st.unheld.begin(), st.unheld.end());
    return std::exchange(st.unheld, {});
}

namespace {

// Lays out again, in the new faces, every line asked for since the last
// bake, and forgets the others.
void lay_out_again(ShapedState& st) {
    const std::uint64_t last = st.bake - 1;
    for (auto entry = st.lines.begin(); entry != st.lines.end();) {
        std::vector<CachedLine>& lines = entry->second;
        std::erase_if(lines, [&](const CachedLine& line) { return line.used != last; });
        for (CachedLine& line : lines) {
            line = CachedLine{line.font, line.direction, lay_out(st, line.font, entry->first, line.direction), 0, false,
                              {}, st.bake, {}};
        }
        entry = lines.empty() ? st.lines.erase(entry) : std::next(entry);
    }
}

void draw_glyph(ImFontAtlas& atlas, GlyphRasterizer& rasterizer, const GlyphKey& key, AtlasGlyph& out) {
    std::optional<DrawnGlyph> drawn = rasterizer.draw(key.face, key.glyph, static_cast<float>(key.em64) / 64);
    if (!drawn || drawn->width <= 0 || drawn->height <= 0) return;
    out.rect = atlas.AddCustomRectRegular(drawn->width, drawn->height);
    out.left = drawn->left;
    out.top = drawn->top;
    out.width = drawn->width;
    out.height = drawn->height;
    out.colour = !drawn->rgba.empty();
    out.drawn = std::move(*drawn);
}

}  // namespace

void prepare_shaped_glyphs(ImFontAtlas& atlas, ShapingFaces faces, float pixels_per_point) {
    ShapedState& st = shaped();
    st.faces = std::make_unique<FaceSet>(faces.sources);
    st.given = std::move(faces);
    st.pixels_per_point = pixels_per_point;
    st.choices.clear();
    st.glyphs.clear();
    st.bake_wanted = false;
    ++st.bake;
    lay_out_again(st);
    GlyphRasterizer rasterizer(st.given.sources);
    for (const auto& [text, lines] : st.lines) {
        for (const CachedLine& line : lines) {
            for (const ShapedGlyph& glyph : line.line.glyphs) {
                const GlyphKey key{glyph.face, glyph.glyph, glyph.em64};
                if (const auto [at, made] = st.glyphs.try_emplace(key); made) draw_glyph(atlas, rasterizer, key, at->second);
            }
        }
    }
}

void finish_shaped_glyphs(ImFontAtlas& atlas) {
    ShapedState& st = shaped();
    const bool colours = std::any_of(st.glyphs.begin(), st.glyphs.end(),
                                     [](const auto& entry) { return entry.second.rect >= 0 && entry.second.colour; });
    for (const auto& [key, glyph] : st.glyphs) {
        if (glyph.rect >= 0 && !glyph.colour) copy_glyph_pixels(atlas, glyph.rect, glyph.drawn);
    }
    // The toolkit's own glyphs become white with their coverage as alpha.
    if (colours) {
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
        atlas.TexPixelsUseColors = true;
    }
    for (auto& [key, glyph] : st.glyphs) {
        if (glyph.rect < 0) continue;
        if (glyph.colour) copy_glyph_pixels(atlas, glyph.rect, glyph.drawn);
        atlas.CalcCustomRectUV(atlas.GetCustomRectByIndex(glyph.rect), &glyph.uv0, &glyph.uv1);
        glyph.drawn = {};
    }
}

bool copy_glyph_pixels(ImFontAtlas& atlas, int rect_index, const DrawnGlyph& glyph) {
    const ImFontAtlasCustomRect& rect = *atlas.GetCustomRectByIndex(rect_index);
    const bool colour = !glyph.rgba.empty();
    unsigned char* to = colour ? reinterpret_cast<unsigned char*>(atlas.TexPixelsRGBA32) : atlas.TexPixelsAlpha8;
    if (to == nullptr || !rect.IsPacked()) return false;
    const std::size_t bytes = colour ? 4 : 1;
    const std::uint8_t* from = colour ? glyph.rgba.data() : glyph.coverage.data();
    const std::size_t row_bytes = static_cast<std::size_t>(glyph.width) * bytes;
    for (int row = 0; row < glyph.height; ++row) {
        const std::size_t at = (static_cast<std::size_t>(rect.Y + row) * static_cast<std::size_t>(atlas.TexWidth) + rect.X) * bytes;
        std::copy(from + static_cast<std::size_t>(row) * row_bytes, from + static_cast<std::size_t>(row + 1) * row_bytes,
                  to + at);
    }
    return true;
}

// [SECTION] For tests

std::optional<ShapedLine> laid_out_line(const TextFont& font, std::string_view text) {
    ShapedState& st = shaped();
    const auto found = st.lines.find(text);
    if (found == st.lines.end()) return std::nullopt;
    for (const CachedLine& line : found->second) {
        if (line.font == font && line.direction == Direction::Auto) return line.line;
    }
    return std::nullopt;
}

void record_painted_lines(bool on) {
    shaped().recording = on;
    shaped().painted.clear();
}

std::vector<PaintedLine> take_painted_lines() { return std::exchange(shaped().painted, {}); }

std::optional<AtlasGlyphId> shaped_glyph_at(ImVec2 uv0, ImVec2 uv1) {
    for (const auto& [key, glyph] : shaped().glyphs) {
        if (glyph.rect >= 0 && glyph.uv0.x == uv0.x && glyph.uv0.y == uv0.y && glyph.uv1.x == uv1.x &&
            glyph.uv1.y == uv1.y) {
            return AtlasGlyphId{key.face, key.glyph, glyph.colour};
        }
    }
    return std::nullopt;
}

const FaceSource* shaping_face(std::uint16_t face) {
    const ShapedState& st = shaped();
    return face < st.faces->size() ? &st.faces->source(face) : nullptr;
}

}  // namespace tamsel::ui
