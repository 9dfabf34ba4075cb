// Names in every writing system laid out as their readers write them: in
// the bidirectional algorithm's order and shaped (held against FriBidi and
// HarfBuzz on their own), cut between graphemes where their reading ends,
// emoji in colour, a box for what no font has, and nothing drawn before its
// glyphs are baked. The fonts are the machine's own (DejaVu holds Hebrew and
// Arabic, Noto Color Emoji the emoji).

#include "ui/shaped_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "imgui_frames.h"
#include "shaping_reference.h"
#include "ui/toolkit.h"
#include "utf8.h"

namespace tamsel::ui {
namespace {

using testing::ImguiFrames;

constexpr TextFont kTitle{15, FontFamily::Semibold};
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kRightToLeftMark = "\u200F";

// A bake between frames, as the window makes one when a text asks for it.
void bake_if_wanted() {
    if (!fonts_need_rebuild()) return;
    ImGuiIO& io = ImGui::GetIO();
    build_font_atlas(*io.Fonts, 1.0f);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

// The line a text is laid out as once the bake it asks for is made.
ShapedLine laid_out(const TextFont& font, std::string_view text) {
    text_size(font, text);
    if (needs_shaping(text)) shaped_ready(font, text);
    bake_if_wanted();
    text_size(font, text);
    const std::optional<ShapedLine> line = laid_out_line(font, text);
    EXPECT_TRUE(line) << text << " was not laid out";
    return line.value_or(ShapedLine{});
}

TEST(ShapedText, OnlyTextsTheToolkitWouldDrawWrongAreShaped) {
    const struct {
        const char* text;
        bool shaped;
    } cases[] = {
        {"holiday.mp4", false},
        {"Crème brûlée à Noël.mp4", false},
        {"Москва 2024.mp4", false},
        {"夏休みの思い出.mp4", false},
        {"한국 여행.mp4", false},
        {"“quoted” – dashes…", false},
        {"חופשה.mp4", true},
        {"عطلة.mp4", true},
        {"Cafe\u0301.mp4", true},        // a combining accent
        {"party 🎉.mp4", true},           // beyond 16 bits, and an emoji
        {"watch \u231A.mp4", true},      // an emoji within 16 bits
        {"a\u200Fb", true},              // a direction mark
        {"ภาษาไทย.mp4", true},
        {"\xff\xfe broken", true},       // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(needs_shaping(c.text), c.shaped) << c.text;
}

TEST(ShapedText, GraphemesKeepMarksModifiersAndJoinedEmojiTogether) {
    const struct {
        std::string text;
        std::vector<std::uint32_t> starts;
    } cases[] = {
        {"ab", {0, 1, 2}},
        {"e\u0301x", {0, 3, 4}},
        {"\U0001F44D\U0001F3FD!", {0, 8, 9}},                          // thumbs up, skin tone
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467.", {0, 18, 19}},  // a family
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", {0, 8, 16}},      // two flags
        {"\u05E9\u05C1\u05B8", {0, 6}},                                // shin with its dots
    };
    for (const auto& c : cases) EXPECT_EQ(grapheme_starts(c.text), c.starts) << c.text;
}

// The three names of right-to-left writing held against FriBidi and
// HarfBuzz: runs in display order, Arabic letters in their joined forms.
TEST(ShapedText, NamesAreLaidOutAsFriBidiAndHarfBuzzLayThemOut) {
    ImguiFrames frames;
    const struct {
        const char* name;
        bool rtl;
        int joined_at_least;
    } cases[] = {
        {"חופשה בים המלח.mp4", true, 0},
        {"عطلة على الشاطئ 2024.mp4", true, 8},
        {"mixed English עברית and العربية 123.mp4", false, 4},
    };
    for (const auto& c : cases) {
        const ShapedLine line = laid_out(kTitle, c.name);
        EXPECT_EQ(line.right_to_left, c.rtl) << c.name;
        EXPECT_TRUE(line.unheld.empty()) << c.name << " has characters no font holds";
        EXPECT_GE(testing::expect_laid_out_as_fribidi_and_harfbuzz(line, c.name), c.joined_at_least) << c.name;
    }
}

// A sentence that begins with a name written right to left still reads from
// left to right once the name is isolated in it: the name's letters in their
// own order, the quotes round it and the rest of the sentence after it on the
// right. Without the isolation the whole sentence would run right to left.
TEST(ShapedText, ANameInsideASentenceKeepsTheSentencesDirection) {
    ImguiFrames frames;
    const std::string name = "הערות שלי.txt";
    const std::string bare = "“" + name + "” isn’t a video";
    const std::string isolated = "“" + name_in_sentence(name) + "” isn’t a video";
    EXPECT_TRUE(right_to_left(bare));
    EXPECT_FALSE(right_to_left(isolated));

    const ShapedLine line = laid_out(kTitle, isolated);
    EXPECT_FALSE(line.right_to_left);
    EXPECT_TRUE(line.unheld.empty()) << "the isolates are drawn as boxes";
    testing::expect_laid_out_as_fribidi_and_harfbuzz(line, isolated);
    // Read from the left: the opening quote first, "isn’t a video" last.
    ASSERT_FALSE(line.glyphs.empty());
    EXPECT_EQ(line.glyphs.front().cluster, 0u);
    EXPECT_EQ(line.glyphs.back().cluster, isolated.size() - 1);
    // The name's glyphs lie between the two quotes.
    const std::size_t name_from = isolated.find(name);
    const std::size_t closing = isolated.find("”");
    float name_left = line.width;
    float name_right = 0;
    float closing_x = -1;
    for (const ShapedGlyph& glyph : line.glyphs) {
        if (glyph.cluster == closing) closing_x = glyph.x;
        if (glyph.cluster < name_from || glyph.cluster >= name_from + name.size()) continue;
        name_left = std::min(name_left, glyph.x);
        name_right = std::max(name_right, glyph.x);
    }
    EXPECT_GT(name_left, line.glyphs.front().x);
    EXPECT_GT(closing_x, name_right);
}

// A title keeps its weight through a name in another script: the Hebrew and
// Arabic letters of a semibold or bold line come from a bold face, as its
// Latin ones do, and those of a regular line from a regular face.
TEST(ShapedText, RightToLeftLettersKeepTheLinesWeight) {
    ImguiFrames frames;
    const struct {
        TextFont font;
        bool bold;
    } fonts[] = {
        {kTitle, true},
        {{14, FontFamily::Bold}, true},
        {{20, FontFamily::Semibold}, true},
        {{14, FontFamily::Proportional}, false},
    };
    for (const std::string name : {"Trip חופשה בים.mp4", "Trip عطلة على الشاطئ.mp4"}) {
        for (const auto& f : fonts) {
            SCOPED_TRACE(fmt::format("{} at {}, {}", name, f.font.size, f.bold ? "bold" : "regular"));
            const ShapedLine line = laid_out(f.font, name);
            int checked = 0;
            for (const ShapedGlyph& glyph : line.glyphs) {
                const FaceSource* source = shaping_face(glyph.face);
                ASSERT_NE(source, nullptr);
                if (!testing::glyph_has_ink(*source, glyph.glyph)) continue;
                const int weight = testing::face_weight(*source);
                if (f.bold) {
                    EXPECT_GE(weight, 600) << "the glyph of byte " << glyph.cluster << " is from a face of weight " << weight;
                } else {
                    EXPECT_LT(weight, 600) << "the glyph of byte " << glyph.cluster << " is from a face of weight " << weight;
                }
                ++checked;
            }
            EXPECT_GT(checked, 10);
        }
    }
}

// The ink of a character's glyph as the atlas baked it for a font: the sum
// of its coverage; none when the font has no glyph of its own for it.
std::optional<long> baked_ink(const TextFont& f, char32_t c) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const ImFontGlyph* glyph = font(f.family, f.size)->FindGlyphNoFallback(static_cast<ImWchar>(c));
    if (glyph == nullptr || atlas.TexPixelsAlpha8 == nullptr) return std::nullopt;
    const auto to_x = [&](float u) { return static_cast<int>(std::lround(u * static_cast<float>(atlas.TexWidth))); };
    const auto to_y = [&](float v) { return static_cast<int>(std::lround(v * static_cast<float>(atlas.TexHeight))); };
    long ink = 0;
    for (int y = to_y(glyph->V0); y < to_y(glyph->V1); ++y) {
        for (int x = to_x(glyph->U0); x < to_x(glyph->U1); ++x) ink += atlas.TexPixelsAlpha8[y * atlas.TexWidth + x];
    }
    return ink;
}

// A script that neither of the program's own faces holds comes from the
// system's fonts, in a bold face for the heavier lines where the system has
// one: a Japanese title is drawn with more ink than the same characters in
// body text of its size.
TEST(ShapedText, CharactersFromTheSystemsFontsKeepTheLinesWeight) {
    ImguiFrames frames;
    const std::string name = "夏休みの思い出.mp4";
    const TextFont regular{15, FontFamily::Proportional};
    for (int bake = 0; bake < 2; ++bake) {
        text_size(kTitle, name);
        text_size(regular, name);
        bake_if_wanted();
    }
    for (const char32_t c : {U'夏', U'休', U'思', U'出'}) {
        const std::optional<long> light = baked_ink(regular, c);
        if (!light) GTEST_SKIP() << "no font of the system holds Japanese (install fonts-noto-cjk)";
        const std::optional<long> heavy = baked_ink(kTitle, c);
        ASSERT_TRUE(heavy);
        EXPECT_GT(*heavy, *light * 115 / 100) << "U+" << fmt::format("{:04X}", static_cast<std::uint32_t>(c))
                                              << " is drawn as light in the title as in body text";
    }
}

// A name too long for its room is cut a whole grapheme at a time, with "…"
// where its reading ends: at the left of a name written right to left.
TEST(ShapedText, CutsBetweenGraphemesWithTheEllipsisWhereReadingEnds) {
    ImguiFrames frames;
    const struct {
        const char* what;
        std::string text;
        float width;
    } cases[] = {
        {"Hebrew", "חופשה ארוכה מאוד בים המלח עם המשפחה והחברים.mp4", 150},
        {"Arabic", "عطلة طويلة جدا على الشاطئ مع العائلة والأصدقاء.mp4", 150},
        {"mixed", "mixed English עברית and العربية 123 and more.mp4", 200},
        {"joined emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F468\u200D\U0001F469\u200D\U0001F467"
                         "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F468\u200D\U0001F469\u200D\U0001F467 trip.mp4",
         50},
        {"accents", "Cafe\u0301 ame\u0301lie\u0301 re\u0301sume\u0301 de\u0301ja\u0300 vu.mp4", 90},
        {"digits before Hebrew", "2024 חופשה ארוכה מאוד בים המלח.mp4", 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        laid_out(kTitle, c.text);
        const std::string cut = truncated_text(kTitle, c.text, c.width);
        ASSERT_NE(cut, c.text);
        EXPECT_LE(text_size(kTitle, cut).x, c.width);
        EXPECT_EQ(right_to_left(cut), right_to_left(c.text)) << cut;
        std::string_view kept = cut;
        if (kept.starts_with(kRightToLeftMark)) kept.remove_prefix(kRightToLeftMark.size());
        ASSERT_TRUE(kept.ends_with(kEllipsis)) << cut;
        kept.remove_suffix(kEllipsis.size());
        const std::vector<std::uint32_t> starts = grapheme_starts(c.text);
        const bool at_boundary = std::any_of(starts.begin(), starts.end(), [&](std::uint32_t s) {
            std::string_view before = std::string_view(c.text).substr(0, s);
            while (before.ends_with(' ')) before.remove_suffix(1);
            return before == kept;
        });
        EXPECT_TRUE(at_boundary) << cut << " is not cut between graphemes";
        // The ellipsis stands at the end of the reading.
        const ShapedLine line = laid_out(kTitle, cut);
        ASSERT_FALSE(line.glyphs.empty());
        const auto ellipsis = static_cast<std::uint32_t>(cut.size() - kEllipsis.size());
        const ShapedGlyph& end = line.right_to_left ? line.glyphs.front() : line.glyphs.back();
        EXPECT_EQ(end.cluster, ellipsis) << cut << ": the ellipsis is not at the "
                                         << (line.right_to_left ? "left" : "right");
    }
}

// What a glyph painted from the atlas looks like there: its pixels, four
// bytes each.
std::vector<std::array<unsigned char, 4>> atlas_pixels(ImVec2 uv0, ImVec2 uv1) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    std::vector<std::array<unsigned char, 4>> out;
    for (int y = static_cast<int>(uv0.y * static_cast<float>(height)); y < static_cast<int>(uv1.y * static_cast<float>(height)); ++y) {
        for (int x = static_cast<int>(uv0.x * static_cast<float>(width)); x < static_cast<int>(uv1.x * static_cast<float>(width)); ++x) {
            const unsigned char* p = pixels + (static_cast<std::ptrdiff_t>(y) * width + x) * 4;
            out.push_back({p[0], p[1], p[2], p[3]});
        }
    }
    return out;
}

// The quads a frame painted from shaped glyphs: which glyph, and its place
// in the atlas.
struct PaintedGlyph {
    AtlasGlyphId id;
    ImVec2 uv0;
    ImVec2 uv1;
};

std::vector<PaintedGlyph> painted_glyphs(const ImDrawList* list) {
    std::vector<PaintedGlyph> out;
    const ImVector<ImDrawVert>& v = list->VtxBuffer;
    for (int k = 0; k + 3 < v.Size; ++k) {
        if (const std::optional<AtlasGlyphId> id = shaped_glyph_at(v[k].uv, v[k + 2].uv)) {
            out.push_back({*id, v[k].uv, v[k + 2].uv});
            k += 3;
        }
    }
    return out;
}

std::vector<PaintedGlyph> paint_once(ImguiFrames& frames, const TextFont& font, std::string_view text) {
    const ImDrawList* list = nullptr;
    frames.frame({0, 0}, false, [&] {
        Painter painter(ImGui::GetWindowDrawList());
        paint_text(painter, {20, 100}, font, current_palette().text, text);
        list = ImGui::GetWindowDrawList();
    });
    return painted_glyphs(list);
}

TEST(ShapedText, EmojiArePaintedInTheirColours) {
    ImguiFrames frames;
    const std::string name = "party \U0001F389 cake \U0001F382.mp4";
    laid_out(kTitle, name);
    const std::vector<PaintedGlyph> painted = paint_once(frames, kTitle, name);
    int coloured = 0;
    for (const PaintedGlyph& glyph : painted) {
        if (!glyph.id.colour) continue;
        ++coloured;
        int colourful = 0;
        for (const auto& p : atlas_pixels(glyph.uv0, glyph.uv1)) {
            const int spread = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
            if (p[3] > 128 && spread > 60) ++colourful;
        }
        EXPECT_GT(colourful, 10) << "an emoji's glyph has no colours";
    }
    EXPECT_EQ(coloured, 2) << "the two emoji are not painted from a colour face";
}

// A character no font of the machine holds is painted as a box, in shaped
// text and in plain text alike, never as "?".
TEST(ShapedText, ACharacterNoFontHoldsIsABox) {
    ImguiFrames frames;
    const std::string name = "x\U0010FFFDy.mp4";
    const ShapedLine line = laid_out(kTitle, name);
    ASSERT_EQ(line.glyphs.size(), 7U);
    EXPECT_EQ(line.glyphs[1].face, kBoxFace);
    const std::vector<PaintedGlyph> painted = paint_once(frames, kTitle, name);
    EXPECT_EQ(std::count_if(painted.begin(), painted.end(), [](const PaintedGlyph& g) { return g.id.face == kBoxFace; }), 1);
    // The toolkit's own drawing: a character never baked.
    const ImFontGlyph* fallback = font(FontFamily::Proportional, 14)->FindGlyph(0xFFFE);
    ASSERT_NE(fallback, nullptr);
    EXPECT_NE(fallback->Codepoint, static_cast<unsigned int>('?'));
    EXPECT_TRUE(fallback->Visible);
}

// Until the bake that brings a name's characters and glyphs, the name is not
// painted and the frame says it waited; after it, the name is painted whole.
TEST(ShapedText, ANameWaitsForItsGlyphsInsteadOfShowingStandIns) {
    const char* names[] = {"夏休みの思い出.mp4", "חופשה בים המלח.mp4", "party \U0001F389.mp4"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ImguiFrames frames;
        const ImDrawList* list = nullptr;
        int before = 0;
        const auto draw = [&] {
            list = ImGui::GetWindowDrawList();
            before = list->VtxBuffer.Size;
            Painter painter(ImGui::GetWindowDrawList());
            paint_text(painter, {20, 100}, kTitle, current_palette().text, name);
        };
        take_text_waited();
        frames.frame({0, 0}, false, draw);
        EXPECT_EQ(list->VtxBuffer.Size, before) << "painted before its glyphs were baked";
        EXPECT_TRUE(take_text_waited());
        EXPECT_TRUE(fonts_need_rebuild());
        bake_if_wanted();
        frames.frame({0, 0}, false, draw);
        EXPECT_GT(list->VtxBuffer.Size, before);
        EXPECT_FALSE(take_text_waited());
        EXPECT_FALSE(fonts_need_rebuild());
    }
}

}  // namespace
}  // namespace tamsel::ui
