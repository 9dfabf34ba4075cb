/*
 * Finds system fonts through fontconfig that hold given characters, and draws glyphs from font
 * files with FreeType. fallback_faces picks up to four scalable faces in fontconfig's preference
 * order, each claiming only characters no earlier face claimed; colour_emoji_face picks one colour
 * face. GlyphDrawer opens the plain faces once and renders every claimed character as a coverage
 * bitmap at a chosen em size. GlyphRasterizer instead opens its sources lazily by position and
 * draws single glyphs by glyph number, scaling colour bitmap strikes to the wanted size. drawn_box
 * draws a hollow box for the box face.
 */
#include "ui/font_fallback.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

namespace tamsel::ui {

namespace {

// A name rarely needs more than a script or two; the cap keeps a name of
// odd characters from loading every font of the system.
constexpr size_t kMostFaces = 4;

// Deleters, so every fontconfig object made below is destroyed on every return path.
struct PatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct CharSetFree {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
struct FontSetFree {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};

}  // namespace

std::vector<FallbackFace> fallback_faces(const std::set<char32_t>& characters, FaceWeight weight) {
    std::vector<FallbackFace> faces;
    // An empty set or a failing FcInit gives no faces. The pattern asks for a scalable sans-serif
    // face holding the characters at the given weight; both substitution steps must run before
    // FcFontSort, as fontconfig's matching requires.
    if (characters.empty() || FcInit() != FcTrue) return faces;
    const std::unique_ptr<FcCharSet, CharSetFree> wanted(FcCharSetCreate());
    const std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
    if (!wanted || !pattern) return faces;
    for (const char32_t c : characters) FcCharSetAddChar(wanted.get(), c);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, weight == FaceWeight::Bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // With trim on, fontconfig drops fonts that add no coverage beyond those sorted before them.
    const std::unique_ptr<FcFontSet, FontSetFree> sorted(FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result));
    if (!sorted) return faces;

    // `left` holds the characters no face has claimed yet; the walk stops when it is empty, when
    // the sorted list ends, or at kMostFaces faces.
    std::set<char32_t> left = characters;
    for (int i = 0; i < sorted->nfont && !left.empty() && faces.size() < kMostFaces; ++i) {
        FcPattern* font = sorted->fonts[i];
        FcChar8* file = nullptr;
        FcCharSet* holds = nullptr;
        FcBool scalable = FcFalse;
        int index = 0;
        // A font without a file, a character set or a scalable outline is passed over.
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
            FcPatternGetCharSet(font, FC_CHARSET, 0, &holds) != FcResultMatch ||
            FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || scalable != FcTrue) {
            continue;
        }
        // When the font has no index entry, `index` stays 0.
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        // The upper bits name an instance of a variable font; its default
        // instance serves.
        FallbackFace face{reinterpret_cast<const char*>(file), index & 0xFFFF, {}};
        for (const char32_t c : left) {
            if (FcCharSetHasChar(holds, c) == FcTrue) face.characters.insert(c);
        }
        // A face that holds none of the remaining characters is skipped, so it does not use up one
        // of the kMostFaces places.
        if (face.characters.empty()) continue;
        // Each character goes to at most one face: the first in sort order that holds it. For
        // example with Greek and Japanese characters, a face holding only the Greek ones claims
        // them and a later face is sought for the Japanese.
        for (const char32_t c : face.characters) left.erase(c);
        faces.push_back(std::move(face));
    }
    return faces;
}

// Only the single best match is taken, not a sorted list; no match, a missing file or character
// set, a face that is not colour, or one holding none of the characters gives none. The fourth
// field marks the face as colour.
std::optional<FallbackFace> colour_emoji_face(const std::set<char32_t>& characters) {
    if (characters.empty() || FcInit() != FcTrue) return std::nullopt;
    const std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
    if (!pattern) return std::nullopt;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("emoji"));
    FcPatternAddBool(pattern.get(), FC_COLOR, FcTrue);
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    const std::unique_ptr<FcPattern, PatternFree> font(FcFontMatch(nullptr, pattern.get(), &result));
    FcChar8* file = nullptr;
    FcCharSet* holds = nullptr;
    FcBool colour = FcFalse;
    int index = 0;
    if (!font || FcPatternGetString(font.get(), FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetCharSet(font.get(), FC_CHARSET, 0, &holds) != FcResultMatch ||
        FcPatternGetBool(font.get(), FC_COLOR, 0, &colour) != FcResultMatch || colour != FcTrue) {
        return std::nullopt;
    }
    FcPatternGetInteger(font.get(), FC_INDEX, 0, &index);
    FallbackFace face{reinterpret_cast<const char*>(file), index & 0xFFFF, {}, true};
    for (const char32_t c : characters) {
        if (FcCharSetHasChar(holds, c) == FcTrue) face.characters.insert(c);
    }
    if (face.characters.empty()) return std::nullopt;
    return face;
}

// Checks a face held in memory: FreeType's glyph index 0 means the character is missing. An empty
// set, a failing library or a face that will not open gives an empty set; the library lives only
// for this call.
std::set<char32_t> characters_in_face(const std::vector<std::uint8_t>& bytes, int index,
                                      const std::set<char32_t>& characters) {
    std::set<char32_t> held;
    FT_Library library = nullptr;
    if (characters.empty() || FT_Init_FreeType(&library) != 0) return held;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), index, &face) == 0) {
        for (const char32_t c : characters) {
            if (FT_Get_Char_Index(face, c) != 0) held.insert(c);
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return held;
}

// The em size in pixels at which the face's ascender-to-descender height is `pixels`. Example:
// 1000 units per em, ascender 900, descender −300 gives height 1200, so 24 pixels needs an em of
// 20. Only face 0 of the bytes is read; a failed open or a non-positive height gives none.
std::optional<float> em_for_height(const std::vector<std::uint8_t>& bytes, float pixels) {
    std::optional<float> em;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return em;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
        const int height = face->ascender - face->descender;
        if (height > 0 && face->units_per_EM > 0) em = pixels * static_cast<float>(face->units_per_EM) / static_cast<float>(height);
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return em;
}

// Colour faces are skipped. A face keeps only characters not taken by a face before it, and claims
// them only once it has opened, so the characters of a face that fails to open can still go to a
// later one.
GlyphDrawer::GlyphDrawer(const std::vector<FallbackFace>& faces) {
    if (faces.empty() || FT_Init_FreeType(&library_) != 0) return;
    std::set<char32_t> taken;
    for (const FallbackFace& face : faces) {
        if (face.colour) continue;
        std::set<char32_t> characters;
        for (const char32_t c : face.characters) {
            if (taken.count(c) == 0) characters.insert(c);
        }
        // A face whose characters the faces before it drew stays closed.
        FT_Face opened = nullptr;
        if (characters.empty() || FT_New_Face(library_, face.file.c_str(), face.index, &opened) != 0) continue;
        taken.insert(characters.begin(), characters.end());
        faces_.emplace_back(opened, std::move(characters));
    }
}

// Each opened face is closed before the library that made it.
GlyphDrawer::~GlyphDrawer() {
    for (const auto& [face, characters] : faces_) FT_Done_Face(face);
    if (library_ != nullptr) FT_Done_FreeType(library_);
}

namespace {

// The glyph just loaded into the face's slot, from its coverage bitmap.
std::optional<DrawnGlyph> coverage_glyph(FT_Face face) {
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    // Only 8-bit grey bitmaps are taken, but an empty bitmap (no rows, as for a space) passes
    // whatever its mode, giving a glyph with only an advance.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.rows > 0) return std::nullopt;
    DrawnGlyph glyph;
    glyph.width = static_cast<int>(bitmap.width);
    glyph.height = static_cast<int>(bitmap.rows);
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    // FreeType's advance is in 26.6 fixed point, hence the division by 64.
    glyph.advance = static_cast<float>(slot->advance.x) / 64;
    glyph.coverage.resize(static_cast<size_t>(glyph.width) * static_cast<size_t>(glyph.height));
    // Rows are copied one by one because a bitmap row holds `pitch` bytes, which can exceed the
    // width.
    for (int row = 0; row < glyph.height; ++row) {
        const unsigned char* from = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
        std::copy(from, from + glyph.width, glyph.coverage.begin() + static_cast<std::ptrdiff_t>(row) * glyph.width);
    }
    return glyph;
}

bool set_em(FT_Face face, float em_pixels) {
    // The size is in 26.6 points at 72 dots per inch, where a point is a pixel: an em of 13.5
    // pixels becomes 864.
    return FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(em_pixels * 64 + 0.5f), 72, 72) == 0;
}

}  // namespace

// A face whose size cannot be set is skipped whole; a character that fails to load or renders to
// anything but grey is left out, so the result can hold fewer glyphs than characters.
std::vector<DrawnGlyph> GlyphDrawer::draw(float em_pixels) {
    std::vector<DrawnGlyph> glyphs;
    for (const auto& [face, characters] : faces_) {
        if (!set_em(face, em_pixels)) continue;
        for (const char32_t c : characters) {
            if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
            std::optional<DrawnGlyph> glyph = coverage_glyph(face);
            if (!glyph) continue;
            glyph->character = c;
            glyphs.push_back(std::move(*glyph));
        }
    }
    return glyphs;
}

DrawnGlyph drawn_box(float em_pixels) {
    const BoxGlyph box = box_glyph(em_pixels);
    DrawnGlyph glyph;
    glyph.width = box.width;
    glyph.height = box.height;
    glyph.left = box.left;
    // Top equals the height, so the box's bottom row sits on the baseline.
    glyph.top = box.height;
    glyph.advance = box.advance;
    glyph.coverage.assign(static_cast<size_t>(box.width) * static_cast<size_t>(box.height), 0);
    for (int y = 0; y < box.height; ++y) {
        for (int x = 0; x < box.width; ++x) {
            // Pixels within `stroke` of any edge are fully covered and the inside stays clear:
            // with width 6, height 8 and stroke 1, a one-pixel ring around a 4 by 6 hole.
            const bool edge = x < box.stroke || y < box.stroke || x >= box.width - box.stroke || y >= box.height - box.stroke;
            if (edge) glyph.coverage[static_cast<size_t>(y * box.width + x)] = 255;
        }
    }
    return glyph;
}

// [SECTION] Glyphs by number

namespace {

// The strike of a bitmap face to scale from: the smallest at least `em`
// pixels, else the largest.
int best_strike(FT_Face face, float em) {
    int best = 0;
    for (int i = 0; i < face->num_fixed_sizes; ++i) {
        const float ppem = static_cast<float>(face->available_sizes[i].y_ppem) / 64;
        const float best_ppem = static_cast<float>(face->available_sizes[best].y_ppem) / 64;
        // While the best so far is below `em`, any larger strike replaces it; once it reaches
        // `em`, only a smaller strike still at least `em` does. Strikes of 20, 64 and 136 pixels
        // give 64 for an em of 48, and 136 for an em of 200.
        const bool better = best_ppem < em ? ppem > best_ppem : ppem >= em && ppem < best_ppem;
        if (better) best = i;
    }
    return best;
}

// The colours of one output pixel: the premultiplied source pixels whose
// centres fall in it, averaged, then made straight.
void average_pixels(const FT_Bitmap& bitmap, float x0, float x1, float y0, float y1, std::uint8_t* out) {
    float sum[4] = {0, 0, 0, 0};
    int count = 0;
    // Source pixel i has its centre at i + 0.5, so first(at) is the first pixel whose centre is at
    // or past `at`; the range takes pixels with centres in [start, end).
    const auto first = [](float at) { return static_cast<int>(std::ceil(at - 0.5f)); };
    for (int y = first(y0); y < first(y1); ++y) {
        for (int x = first(x0); x < first(x1); ++x) {
            if (x < 0 || y < 0 || x >= static_cast<int>(bitmap.width) || y >= static_cast<int>(bitmap.rows)) continue;
            const unsigned char* bgra = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch + x * 4;
            for (int k = 0; k < 4; ++k) sum[k] += bgra[k];
            ++count;
        }
    }
    // A pixel that catches no source pixel, or only transparent ones, is left as it was (zero in
    // colour_glyph).
    if (count == 0 || sum[3] <= 0) return;
    const float alpha = sum[3] / static_cast<float>(count);
    const auto straight = [&](float premultiplied) {
        // Premultiplied sums divided by the alpha sum give the straight colour: one pixel of red
        // 100 at alpha 200 plus one transparent pixel give red 128 at alpha 100. FreeType's BGRA
        // order becomes RGBA.
        return static_cast<std::uint8_t>(std::clamp(std::lround(premultiplied / sum[3] * 255), 0L, 255L));
    };
    out[0] = straight(sum[2]);
    out[1] = straight(sum[1]);
    out[2] = straight(sum[0]);
    out[3] = static_cast<std::uint8_t>(std::clamp(std::lround(alpha), 0L, 255L));
}

// The colour glyph just loaded into the face's slot, scaled by `scale`.
DrawnGlyph colour_glyph(FT_Face face, float scale) {
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    DrawnGlyph glyph;
    // The output size is the bitmap's times `scale`, rounded, and at least one pixel; each output
    // pixel then averages a step_x by step_y patch of the source. At scale 1 each output pixel
    // gets exactly one source pixel.
    glyph.width = std::max(1, static_cast<int>(std::lround(static_cast<float>(bitmap.width) * scale)));
    glyph.height = std::max(1, static_cast<int>(std::lround(static_cast<float>(bitmap.rows) * scale)));
    glyph.left = static_cast<int>(std::lround(static_cast<float>(slot->bitmap_left) * scale));
    glyph.top = static_cast<int>(std::lround(static_cast<float>(slot->bitmap_top) * scale));
    glyph.advance = static_cast<float>(slot->advance.x) / 64 * scale;
    glyph.rgba.assign(static_cast<size_t>(glyph.width) * static_cast<size_t>(glyph.height) * 4, 0);
    const float step_x = static_cast<float>(bitmap.width) / static_cast<float>(glyph.width);
    const float step_y = static_cast<float>(bitmap.rows) / static_cast<float>(glyph.height);
    for (int y = 0; y < glyph.height; ++y) {
        for (int x = 0; x < glyph.width; ++x) {
            const auto fx = static_cast<float>(x);
            const auto fy = static_cast<float>(y);
            average_pixels(bitmap, fx * step_x, (fx + 1) * step_x, fy * step_y, (fy + 1) * step_y,
                           &glyph.rgba[static_cast<size_t>(y * glyph.width + x) * 4]);
        }
    }
    return glyph;
}

}  // namespace

// Faces open on first use; `tried_` marks an attempt so a face that failed to open is not tried
// again. A failing library leaves every face but the box unavailable.
GlyphRasterizer::GlyphRasterizer(std::vector<FaceSource> sources)
    : sources_(std::move(sources)), faces_(sources_.size(), nullptr), tried_(sources_.size(), false) {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
}

GlyphRasterizer::~GlyphRasterizer() {
    for (FT_Face face : faces_) {
        if (face != nullptr) FT_Done_Face(face);
    }
    if (library_ != nullptr) FT_Done_FreeType(library_);
}

FT_Face GlyphRasterizer::opened(std::uint16_t face) {
    if (face >= sources_.size() || library_ == nullptr) return nullptr;
    if (!tried_[face]) {
        tried_[face] = true;
        const FaceSource& source = sources_[face];
        FT_Face made = nullptr;
        // Bytes, when given, are used in place of the file; FreeType reads memory faces in place,
        // so the bytes must stay alive while the face is open.
        const FT_Error error =
            source.bytes != nullptr
                ? FT_New_Memory_Face(library_, source.bytes->data(), static_cast<FT_Long>(source.bytes->size()),
                                     source.index, &made)
                : FT_New_Face(library_, source.file.c_str(), source.index, &made);
        if (error == 0) faces_[face] = made;
    }
    return faces_[face];
}

std::optional<DrawnGlyph> GlyphRasterizer::draw(std::uint16_t face, std::uint32_t glyph, float em_pixels) {
    // The box face is answered before any range check or font lookup.
    if (face == kBoxFace) return drawn_box(em_pixels);
    const FT_Face opened_face = opened(face);
    if (opened_face == nullptr) return std::nullopt;
    if (!sources_[face].colour || FT_IS_SCALABLE(opened_face)) {
        // Plain faces render from outlines only, embedded bitmaps ignored; scalable colour faces
        // may yield a BGRA bitmap, kept at its rendered size, or else fall back to grey coverage.
        const FT_Int32 flags = sources_[face].colour ? FT_LOAD_COLOR | FT_LOAD_RENDER : FT_LOAD_NO_BITMAP | FT_LOAD_RENDER;
        if (!set_em(opened_face, em_pixels) || FT_Load_Glyph(opened_face, glyph, flags) != 0) return std::nullopt;
        if (opened_face->glyph->bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) return colour_glyph(opened_face, 1);
        return coverage_glyph(opened_face);
    }
    // A colour face without outlines has only fixed bitmap strikes: the closest strike is drawn,
    // and it must come out BGRA.
    const int strike = best_strike(opened_face, em_pixels);
    if (FT_Select_Size(opened_face, strike) != 0 || FT_Load_Glyph(opened_face, glyph, FT_LOAD_COLOR) != 0 ||
        opened_face->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_BGRA) {
        return std::nullopt;
    }
    const float ppem = static_cast<float>(opened_face->available_sizes[strike].y_ppem) / 64;
    // Scaled from the strike to the wanted em: a 136-pixel strike for an em of 34 is drawn at a
    // quarter size.
    return colour_glyph(opened_face, em_pixels / ppem);
}

}  // namespace tamsel::ui
