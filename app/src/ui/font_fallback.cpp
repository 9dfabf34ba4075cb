#include "ui/font_fallback.h"

#include <algorithm>
#include <memory>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

namespace tamsel::ui {

namespace {

// A name rarely needs more than a script or two; the cap keeps a name of
// odd characters from loading every font of the system.
constexpr size_t kMostFaces = 4;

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

std::vector<FallbackFace> fallback_faces(const std::set<char32_t>& characters) {
    std::vector<FallbackFace> faces;
    if (characters.empty() || FcInit() != FcTrue) return faces;
    const std::unique_ptr<FcCharSet, CharSetFree> wanted(FcCharSetCreate());
    const std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
    if (!wanted || !pattern) return faces;
    for (const char32_t c : characters) FcCharSetAddChar(wanted.get(), c);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    const std::unique_ptr<FcFontSet, FontSetFree> sorted(FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &result));
    if (!sorted) return faces;

    std::set<char32_t> left = characters;
    for (int i = 0; i < sorted->nfont && !left.empty() && faces.size() < kMostFaces; ++i) {
        FcPattern* font = sorted->fonts[i];
        FcChar8* file = nullptr;
        FcCharSet* holds = nullptr;
        FcBool scalable = FcFalse;
        int index = 0;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
            FcPatternGetCharSet(font, FC_CHARSET, 0, &holds) != FcResultMatch ||
            FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || scalable != FcTrue) {
            continue;
        }
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        // The upper bits name an instance of a variable font; its default
        // instance serves.
        FallbackFace face{reinterpret_cast<const char*>(file), index & 0xFFFF, {}};
        for (const char32_t c : left) {
            if (FcCharSetHasChar(holds, c) == FcTrue) face.characters.insert(c);
        }
        if (face.characters.empty()) continue;
        for (const char32_t c : face.characters) left.erase(c);
        faces.push_back(std::move(face));
    }
    return faces;
}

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

GlyphDrawer::GlyphDrawer(const std::vector<FallbackFace>& faces) {
    if (faces.empty() || FT_Init_FreeType(&library_) != 0) return;
    std::set<char32_t> taken;
    for (const FallbackFace& face : faces) {
        FT_Face opened = nullptr;
        if (FT_New_Face(library_, face.file.c_str(), face.index, &opened) != 0) continue;
        std::set<char32_t> characters;
        for (const char32_t c : face.characters) {
            if (taken.insert(c).second) characters.insert(c);
        }
        faces_.emplace_back(opened, std::move(characters));
    }
}

GlyphDrawer::~GlyphDrawer() {
    for (const auto& [face, characters] : faces_) FT_Done_Face(face);
    if (library_ != nullptr) FT_Done_FreeType(library_);
}

std::vector<DrawnGlyph> GlyphDrawer::draw(float em_pixels) {
    std::vector<DrawnGlyph> glyphs;
    const auto em = static_cast<FT_F26Dot6>(em_pixels * 64 + 0.5f);
    for (const auto& [face, characters] : faces_) {
        if (FT_Set_Char_Size(face, 0, em, 72, 72) != 0) continue;
        for (const char32_t c : characters) {
            if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot slot = face->glyph;
            const FT_Bitmap& bitmap = slot->bitmap;
            if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.rows > 0) continue;
            DrawnGlyph glyph;
            glyph.character = c;
            glyph.width = static_cast<int>(bitmap.width);
            glyph.height = static_cast<int>(bitmap.rows);
            glyph.left = slot->bitmap_left;
            glyph.top = slot->bitmap_top;
            glyph.advance = static_cast<float>(slot->advance.x) / 64;
            glyph.coverage.resize(static_cast<size_t>(glyph.width) * static_cast<size_t>(glyph.height));
            for (int row = 0; row < glyph.height; ++row) {
                const unsigned char* from = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
                std::copy(from, from + glyph.width, glyph.coverage.begin() + static_cast<std::ptrdiff_t>(row) * glyph.width);
            }
            glyphs.push_back(std::move(glyph));
        }
    }
    return glyphs;
}

}  // namespace tamsel::ui
