#pragma once
// Faces for the characters the program's own fonts lack (a file name in
// Japanese, Chinese, Korean, Thai …), found where the system's own text
// finds them: through fontconfig.

#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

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

}  // namespace tamsel::ui
