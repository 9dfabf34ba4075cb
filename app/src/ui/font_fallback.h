#pragma once
// Faces for the characters the program's own fonts lack (a file name in
// Japanese, Chinese, Korean, Thai …), found where the system's own text
// finds them: through fontconfig.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace tamsel::ui {

// One face of a font file: the file, the face's number in it (a collection
// holds several), and which of the characters asked for it holds.
struct FallbackFace {
    std::filesystem::path file;
    int index = 0;
    std::set<char32_t> characters;
};

// The faces that between them hold as many of `characters` as the system's
// scalable fonts have, in fontconfig's order of preference for sans-serif
// text; each holds some that the faces before it lack. Empty when no font
// holds any of them or fontconfig can't be used.
std::vector<FallbackFace> fallback_faces(const std::set<char32_t>& characters);

// The `characters` that face `index` of a font file (its whole bytes) has a
// glyph for.
std::set<char32_t> characters_in_face(const std::vector<std::uint8_t>& bytes, int index,
                                      const std::set<char32_t>& characters);

// How many pixels the em of face 0 of a font file (its whole bytes) is when
// the face is baked `pixels` high from its ascender to its descender, as
// the toolkit bakes its fonts; none when the face can't be read.
std::optional<float> em_for_height(const std::vector<std::uint8_t>& bytes, float pixels);

// One glyph drawn for the atlas, in pixels: its coverage (a byte a pixel,
// `height` rows of `width`), where it lies from the pen on the baseline
// (`left` to the right, `top` up) and how far it moves the pen.
struct DrawnGlyph {
    char32_t character = 0;
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    float advance = 0;
    std::vector<std::uint8_t> coverage;
};

// Draws the fallback faces' characters, each from the first face that holds
// it; the files are opened once (mapped, not read) for every size drawn.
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

}  // namespace tamsel::ui
