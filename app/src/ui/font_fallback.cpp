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

}  // namespace tamsel::ui
