#pragma once
// The window's side of texts that need shaping (text_shaping): each line is
// laid out once and kept while it is drawn, its glyphs drawn into the font
// atlas by number at the next bake, and painted from there as quads of its
// own; colour glyphs (emoji) keep their colours. A text whose characters have
// not been looked for among the system's fonts yet, or whose glyphs are not
// in the atlas yet, waits: it is measured but not painted, the frame says so
// (the window then shows the next frame instead, see take_text_waited), and
// the next bake brings what it lacks. The atlas is only ever rebuilt between
// frames.
//
// Units: points for the callers, as the rest of the toolkit; pixels of the
// bake inside. UI thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ui/color.h"
#include "ui/text_shaping.h"
#include "ui/theme.h"

namespace tamsel::ui {

// [SECTION] Measuring and painting

// The width in points of the text on one line.
float shaped_width(const TextFont& font, std::string_view text, Direction direction = Direction::Auto);

// Paints the text on one line with the top-left corner of its line at `pos`
// (points; its glyphs stand on whole pixels). False when the text waits.
bool paint_shaped(ImDrawList* list, ImVec2 pos, const TextFont& font, Color color, std::string_view text,
                  Direction direction = Direction::Auto);

// Whether the text can be painted now; when it can't, what it lacks is
// noted for the next bake.
bool shaped_ready(const TextFont& font, std::string_view text);

// The text cut so that it fits `width` points: a whole grapheme at a time
// from its end, with "…" at the end of its reading, which is the left for a
// paragraph written right to left (a cut that leaves no character written
// right to left keeps its direction with a right-to-left mark).
std::string shaped_truncated(const TextFont& font, std::string_view text, float width);

// [SECTION] Waiting

// Notes that a text waited in this frame (the toolkit's own drawing of plain
// text waits too, for characters not yet baked).
void note_text_waited();

// Whether a text waited since the last call, and forgets it.
bool take_text_waited();

// Whether a bake is wanted: characters to look for or glyphs to draw.
bool shaped_bake_wanted();

// [SECTION] Baking

// Forgets every line, glyph and face: for fonts installed anew.
void reset_shaped_text();

// What a bake hands the shaped texts: the faces, each family's faces in the
// order they are tried (the program's own, then the system's for what they
// lack), and each face's em for a line one pixel high, as the toolkit bakes
// its fonts (the system's faces take the em of the program's text face).
struct ShapingFaces {
    std::vector<FaceSource> sources;
    std::map<FontFamily, std::vector<std::uint16_t>> families;
    std::vector<float> em_per_height;
    float box_em_per_height = 1;
};

// The characters that texts lacked since the last bake, for the bake to
// look for among the system's fonts (and forgets them).
std::set<char32_t> take_unheld_characters();

// Before the atlas is built: takes the faces, lays out again every text used
// since the last bake, draws their glyphs and reserves their places.
void prepare_shaped_glyphs(ImFontAtlas& atlas, ShapingFaces faces, float pixels_per_point);

// After the atlas is built: copies the glyphs into its pixels (which become
// RGBA when a glyph has colours).
void finish_shaped_glyphs(ImFontAtlas& atlas);

struct DrawnGlyph;

// Copies a drawn glyph into its place in the built atlas: its coverage, or
// its colours once the pixels are RGBA. False when the place was not packed.
bool copy_glyph_pixels(ImFontAtlas& atlas, int rect_index, const DrawnGlyph& glyph);

// [SECTION] For tests

// The line the text was laid out as when it was last measured or painted.
std::optional<ShapedLine> laid_out_line(const TextFont& font, std::string_view text);

// While recording, every line painted is kept with what it was laid out as.
struct PaintedLine {
    std::string text;
    TextFont font;
    ShapedLine line;
};
void record_painted_lines(bool on);

// The lines painted since the last call, and forgets them.
std::vector<PaintedLine> take_painted_lines();

// The glyph whose place in the atlas runs from `uv0` to `uv1` (a painted
// quad's first and third corners), and whether it has colours.
struct AtlasGlyphId {
    std::uint16_t face = kBoxFace;
    std::uint32_t glyph = 0;
    bool colour = false;
};
std::optional<AtlasGlyphId> shaped_glyph_at(ImVec2 uv0, ImVec2 uv1);

// Where a face of the shaped texts comes from; null for a number no face has.
const FaceSource* shaping_face(std::uint16_t face);

}  // namespace tamsel::ui
