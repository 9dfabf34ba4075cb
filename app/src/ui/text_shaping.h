#pragma once
// One line of text laid out as its readers write it: its characters put in
// display order by the Unicode bidirectional algorithm (FriBidi), each given
// the first face that holds it, and shaped run by run (HarfBuzz), so that
// Arabic letters join, marks sit on their letters and an emoji sequence
// becomes one picture. Also what cutting a text needs: where its graphemes
// begin, and which way its paragraph runs; and whether a text needs any of
// this at all (most of the program's texts don't, and keep the toolkit's own
// glyph-by-glyph drawing).
//
// Units: pixels of the baked fonts. No toolkit here; the window's side of
// shaped text (the atlas, the cache, the drawing) is shaped_text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

struct hb_blob_t;
struct hb_face_t;
struct hb_font_t;

namespace tamsel::ui {

// [SECTION] Characters

struct CodePoint {
    char32_t c = 0;
    std::uint32_t byte = 0;  // where it begins in the text
};

// The characters of a UTF-8 text; a byte that begins no valid character
// stands for U+FFFD.
std::vector<CodePoint> decode_utf8(std::string_view text);

// Whether the toolkit draws the character well glyph by glyph, left to right
// (see needs_shaping).
bool plain_character(char32_t c);

// Whether any character of the text asks for more than the toolkit's own
// drawing, glyph by glyph from left to right, gives: a script written right
// to left or shaped (Arabic, Hebrew, the scripts of India, Thai …), a
// combining mark, an emoji, a character beyond the toolkit's 16 bits, a
// direction or joiner control. Plain Latin, Greek, Cyrillic, Chinese,
// Japanese and Korean syllables need none.
bool needs_shaping(std::string_view text);

// The byte offsets where the text's graphemes begin (a letter with its
// marks, an emoji with its modifiers and joined emoji, a flag's two letters),
// followed by the text's size.
std::vector<std::uint32_t> grapheme_starts(std::string_view text);

// Whether the text's paragraph runs right to left: its first strong
// character outside any direction isolate is written right to left.
bool right_to_left(std::string_view text);

enum class Direction : std::uint8_t { Auto, LeftToRight, RightToLeft };

// [SECTION] Faces

// A face a font file holds, where its bytes are: `bytes` when the file is
// read already (kept alive by the caller), else `file`.
struct FaceSource {
    const std::vector<std::uint8_t>* bytes = nullptr;
    std::filesystem::path file;
    int index = 0;
    bool colour = false;  // colour bitmaps (emoji)
};

// The faces lines are shaped with, each numbered by its place.
class FaceSet {
public:
    explicit FaceSet(std::vector<FaceSource> sources);
    ~FaceSet();
    FaceSet(const FaceSet&) = delete;
    FaceSet& operator=(const FaceSet&) = delete;

    std::size_t size() const { return faces_.size(); }
    const FaceSource& source(std::uint16_t face) const { return sources_[face]; }
    bool holds(std::uint16_t face, char32_t c) const;
    // The face scaled to an em of `em_pixels`, made once.
    hb_font_t* font(std::uint16_t face, float em_pixels);

private:
    std::vector<FaceSource> sources_;
    std::vector<hb_blob_t*> blobs_;
    std::vector<hb_face_t*> faces_;
    std::vector<hb_font_t*> plain_;  // unscaled, for what a face holds
    std::map<std::pair<std::uint16_t, int>, hb_font_t*> scaled_;
};

// [SECTION] Lines

// A face a line may take its glyphs from, with its em in pixels.
struct SizedFace {
    std::uint16_t face = 0;
    float em = 0;
};

// The faces of a line in the order they are tried, and the em of the box
// drawn for a character that none of them holds.
struct FaceChoice {
    std::vector<SizedFace> faces;
    float box_em = 0;
};

// The box drawn for a character no face holds, for an em: its size, where it
// stands from the pen (on the baseline) and how far it moves the pen.
struct BoxGlyph {
    int width = 0;
    int height = 0;
    int left = 0;
    int stroke = 1;
    float advance = 0;
};
BoxGlyph box_glyph(float em);

constexpr std::uint16_t kBoxFace = 0xFFFF;

// One glyph of a laid-out line: which glyph of which face at what em (in
// 1/64 pixel), where its pen stands from the line's left on the baseline
// (`y` upward), and the byte of the text where its characters begin.
struct ShapedGlyph {
    std::uint16_t face = kBoxFace;
    std::uint32_t glyph = 0;
    std::int32_t em64 = 0;
    float x = 0;
    float y = 0;
    std::uint32_t cluster = 0;
};

// A line laid out, its glyphs from left to right; its width in pixels, its
// paragraph's direction, and the characters that no face held (with the
// emoji that only a face without colours held).
struct ShapedLine {
    std::vector<ShapedGlyph> glyphs;
    float width = 0;
    bool right_to_left = false;
    std::vector<char32_t> unheld;
};

// Lays the text out on one line; `direction` overrides the paragraph's own.
ShapedLine shape_line(FaceSet& faces, const FaceChoice& choice, std::string_view text,
                      Direction direction = Direction::Auto);

}  // namespace tamsel::ui
