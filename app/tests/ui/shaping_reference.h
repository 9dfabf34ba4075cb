#pragma once
// What FriBidi and HarfBuzz make of a text on their own, to hold a laid-out
// line against: each character's place in display order by the bidirectional
// algorithm, and the glyphs HarfBuzz gives a stretch of the text in one face
// and direction. A line agrees when its glyphs, read from left to right, come
// in FriBidi's order and each stretch of one face and level is the glyphs
// HarfBuzz gives it (joined Arabic forms, ligatures and all).

#include <gtest/gtest.h>

#include <fribidi.h>
#include <hb.h>
#include <hb-ot.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/shaped_text.h"
#include "ui/text_shaping.h"

namespace tamsel::testing {

// FriBidi's levels and display places of the text's characters (the
// paragraph's direction from its first strong character).
struct BidiReference {
    std::vector<FriBidiLevel> levels;
    std::vector<int> place;  // display place of each character
    bool rtl = false;        // the paragraph's direction
};

inline BidiReference fribidi_reference(const std::vector<ui::CodePoint>& characters) {
    std::vector<FriBidiChar> chars;
    for (const ui::CodePoint& p : characters) chars.push_back(p.c);
    const auto n = static_cast<FriBidiStrIndex>(chars.size());
    std::vector<FriBidiCharType> types(chars.size());
    std::vector<FriBidiBracketType> brackets(chars.size());
    fribidi_get_bidi_types(chars.data(), n, types.data());
    fribidi_get_bracket_types(chars.data(), n, types.data(), brackets.data());
    BidiReference out;
    out.levels.resize(chars.size());
    std::vector<FriBidiStrIndex> map(chars.size());
    for (FriBidiStrIndex i = 0; i < n; ++i) map[static_cast<std::size_t>(i)] = i;
    FriBidiParType base = FRIBIDI_PAR_ON;
    EXPECT_GT(fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, out.levels.data()), 0);
    EXPECT_GT(fribidi_reorder_line(FRIBIDI_FLAGS_DEFAULT, types.data(), n, 0, base, out.levels.data(), nullptr,
                                   map.data()),
              0);
    out.rtl = FRIBIDI_IS_RTL(base);
    out.place.resize(chars.size());
    for (std::size_t v = 0; v < map.size(); ++v) out.place[static_cast<std::size_t>(map[v])] = static_cast<int>(v);
    return out;
}

// A face opened by HarfBuzz on its own, from where the shaped texts took it.
class ReferenceFont {
public:
    explicit ReferenceFont(const ui::FaceSource& source)
        : blob_(source.bytes != nullptr
                    ? hb_blob_create(reinterpret_cast<const char*>(source.bytes->data()),
                                     static_cast<unsigned int>(source.bytes->size()), HB_MEMORY_MODE_READONLY, nullptr,
                                     nullptr)
                    : hb_blob_create_from_file(source.file.c_str())),
          face_(hb_face_create(blob_, static_cast<unsigned int>(source.index))),
          font_(hb_font_create(face_)) {}
    ~ReferenceFont() {
        hb_font_destroy(font_);
        hb_face_destroy(face_);
        hb_blob_destroy(blob_);
    }
    ReferenceFont(const ReferenceFont&) = delete;
    ReferenceFont& operator=(const ReferenceFont&) = delete;
    hb_font_t* get() const { return font_; }

private:
    hb_blob_t* blob_;
    hb_face_t* face_;
    hb_font_t* font_;
};

// HarfBuzz's glyphs for text[begin, end) in a face, with the rest of the text
// as context, from left to right.
inline std::vector<std::uint32_t> harfbuzz_glyphs(const ui::FaceSource& source, std::string_view text,
                                                  std::uint32_t begin, std::uint32_t end, bool rtl) {
    const ReferenceFont font(source);
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), begin, static_cast<int>(end - begin));
    hb_buffer_set_direction(buffer, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font.get(), buffer, nullptr, 0);
    unsigned int count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    std::vector<std::uint32_t> glyphs;
    for (unsigned int k = 0; k < count; ++k) glyphs.push_back(infos[k].codepoint);
    hb_buffer_destroy(buffer);
    return glyphs;
}

// The glyph a face gives a character on its own (its isolated form).
inline std::uint32_t nominal_glyph(const ui::FaceSource& source, char32_t c) {
    const ReferenceFont font(source);
    hb_codepoint_t glyph = 0;
    hb_font_get_nominal_glyph(font.get(), c, &glyph);
    return glyph;
}

// Whether a glyph of the face leaves ink (HarfBuzz's extents): a space
// paints nothing.
inline bool glyph_has_ink(const ui::FaceSource& source, std::uint32_t glyph) {
    const ReferenceFont font(source);
    hb_glyph_extents_t extents{};
    return hb_font_get_glyph_extents(font.get(), glyph, &extents) != 0 && extents.width != 0 && extents.height != 0;
}

// The weight a face declares (its OS/2 class: 400 regular, 600 semibold,
// 700 bold).
inline int face_weight(const ui::FaceSource& source) {
    const ReferenceFont font(source);
    return static_cast<int>(hb_style_get_value(font.get(), HB_STYLE_TAG_WEIGHT));
}

// The index of the character that begins at `byte`.
inline std::size_t character_at(const std::vector<ui::CodePoint>& characters, std::uint32_t byte) {
    const auto at = std::find_if(characters.begin(), characters.end(),
                                 [&](const ui::CodePoint& p) { return p.byte == byte; });
    return static_cast<std::size_t>(at - characters.begin());
}

// Holds the line against FriBidi and HarfBuzz (see the top of this file);
// gives how many of its glyphs are of a joined Arabic form.
inline int expect_laid_out_as_fribidi_and_harfbuzz(const ui::ShapedLine& line, std::string_view text) {
    SCOPED_TRACE(std::string(text));
    const std::vector<ui::CodePoint> characters = ui::decode_utf8(text);
    const BidiReference bidi = fribidi_reference(characters);
    EXPECT_EQ(line.right_to_left, bidi.rtl);
    // Order: the characters of the glyphs, left to right, in FriBidi's order.
    int last_place = -1;
    for (const ui::ShapedGlyph& glyph : line.glyphs) {
        const int place = bidi.place[character_at(characters, glyph.cluster)];
        EXPECT_GE(place, last_place) << "glyph of the character at byte " << glyph.cluster << " is out of order";
        last_place = place;
    }
    // Glyphs: each stretch of one face and level as HarfBuzz shapes it.
    std::vector<std::uint32_t> clusters;
    for (const ui::ShapedGlyph& glyph : line.glyphs) clusters.push_back(glyph.cluster);
    std::sort(clusters.begin(), clusters.end());
    int joined = 0;
    for (std::size_t first = 0; first < line.glyphs.size();) {
        const ui::ShapedGlyph& head = line.glyphs[first];
        const FriBidiLevel level = bidi.levels[character_at(characters, head.cluster)];
        const bool rtl = level % 2 == 1;
        std::size_t last = first;
        std::uint32_t low = head.cluster;
        std::uint32_t high = head.cluster;
        while (last < line.glyphs.size() && line.glyphs[last].face == head.face &&
               bidi.levels[character_at(characters, line.glyphs[last].cluster)] == level) {
            low = std::min(low, line.glyphs[last].cluster);
            high = std::max(high, line.glyphs[last].cluster);
            ++last;
        }
        const auto after = std::upper_bound(clusters.begin(), clusters.end(), high);
        const std::uint32_t end = after == clusters.end() ? static_cast<std::uint32_t>(text.size()) : *after;
        std::vector<std::uint32_t> ours;
        for (std::size_t k = first; k < last; ++k) ours.push_back(line.glyphs[k].glyph);
        if (head.face != ui::kBoxFace) {
            const ui::FaceSource* source = ui::shaping_face(head.face);
            EXPECT_NE(source, nullptr);
            if (source == nullptr) return joined;
            EXPECT_EQ(ours, harfbuzz_glyphs(*source, text, low, end, rtl))
                << "the stretch of bytes " << low << " to " << end << " is not shaped as HarfBuzz shapes it";
            for (std::size_t k = first; k < last; ++k) {
                const char32_t c = characters[character_at(characters, line.glyphs[k].cluster)].c;
                if (c >= 0x0620 && c <= 0x064A && line.glyphs[k].glyph != nominal_glyph(*source, c)) ++joined;
            }
        }
        first = last;
    }
    return joined;
}

}  // namespace tamsel::testing
