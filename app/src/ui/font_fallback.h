#pragma once
// Faces for the characters the program's own fonts lack (a file name in
// Japanese, Chinese, Korean, Thai …, an emoji), found where the system's own
// text finds them: through fontconfig; and the drawing of glyphs for the
// font atlas, from those faces and the program's own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ui/text_shaping.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace tamsel::ui {

// One face of a font file: the file, the face's number in it (a collection
// holds several), which of the characters asked for it holds, and whether
// its glyphs are colour pictures (emoji).
struct FallbackFace {
    std::filesystem::path file;
    int index = 0;
    std::set<char32_t> characters;
    bool colour = false;
};

enum class FaceWeight : std::uint8_t { Regular, Bold };

// The faces that between them hold as many of `characters` as the system's
// scalable fonts have, in fontconfig's order of preference for sans-serif
// text of that weight (a family's bold face where it has one, else the
// nearest); each holds some that the faces before it lack. Empty when no
// font holds any of them or fontconfig can't be used.
std::vector<FallbackFace> fallback_faces(const std::set<char32_t>& characters,
                                         FaceWeight weight = FaceWeight::Regular);

// The system's colour emoji face (fontconfig's "emoji" family) with those of
// `characters` it holds; none when it holds none of them or there is none.
std::optional<FallbackFace> colour_emoji_face(const std::set<char32_t>& characters);

// The `characters` that face `index` of a font file (its whole bytes) has a
// glyph for.
std::set<char32_t> characters_in_face(const std::vector<std::uint8_t>& bytes, int index,
                                      const std::set<char32_t>& characters);

// How many pixels the em of face 0 of a font file (its whole bytes) is when
// the face is baked `pixels` high from its ascender to its descender, as
// the toolkit bakes its fonts; none when the face can't be read.
std::optional<float> em_for_height(const std::vector<std::uint8_t>& bytes, float pixels);

// One glyph drawn for the atlas, in pixels: its coverage (a byte a pixel,
// `height` rows of `width`) or, for a colour glyph, its colours (red, green,
// blue and straight alpha, four bytes a pixel), where it lies from the pen
// on the baseline (`left` to the right, `top` up) and how far it moves the
// pen.
struct DrawnGlyph {
    char32_t character = 0;
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    float advance = 0;
    std::vector<std::uint8_t> coverage;
    std::vector<std::uint8_t> rgba;
};

// The box drawn for a character no font holds, at an em of `em_pixels`: a
// hollow rectangle standing on the baseline.
DrawnGlyph drawn_box(float em_pixels);

// Draws the fallback faces' characters, each from the first face that holds
// it; the files are opened once (mapped, not read) for every size drawn.
// Colour faces are left to the shaped texts.
class GlyphDrawer {
public:
    explicit GlyphDrawer(const std::vector<FallbackFace>& faces);
    ~GlyphDrawer();
    GlyphDrawer(const GlyphDrawer&) = delete;
    GlyphDrawer& operator=(const GlyphDrawer&) = delete;

    // Every character the faces were found for, drawn with an em of
    // `em_pixels`; a character a face fails to draw is left out.
    std::vector<DrawnGlyph> draw(float em_pixels);

private:
    FT_LibraryRec_* library_ = nullptr;
    std::vector<std::pair<FT_FaceRec_*, std::set<char32_t>>> faces_;
};

// Draws glyphs by their number in a face of a FaceSet's sources, for the
// shaped texts: coverage from outline faces, colours from colour faces
// (their bitmaps scaled to the em), the box for kBoxFace. Each face is
// opened once, when first drawn from.
class GlyphRasterizer {
public:
    explicit GlyphRasterizer(std::vector<FaceSource> sources);
    ~GlyphRasterizer();
    GlyphRasterizer(const GlyphRasterizer&) = delete;
    GlyphRasterizer& operator=(const GlyphRasterizer&) = delete;

    // None when the face can't be opened or the glyph can't be drawn.
    std::optional<DrawnGlyph> draw(std::uint16_t face, std::uint32_t glyph, float em_pixels);

private:
    FT_FaceRec_* opened(std::uint16_t face);

    FT_LibraryRec_* library_ = nullptr;
    std::vector<FaceSource> sources_;
    std::vector<FT_FaceRec_*> faces_;
    std::vector<bool> tried_;
};

}  // namespace tamsel::ui
