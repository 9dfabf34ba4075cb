/*
 * Lays out one line of text for painting. It decodes UTF-8 into code points with their byte
 * offsets and sorts characters into plain, emoji, mark and ignorable kinds. It also finds grapheme
 * starts and the direction of a paragraph. FaceSet owns the HarfBuzz blobs, faces and fonts for a
 * list of font sources, and caches one font per face and size. shape_line joins the steps in
 * order: FriBidi levels, a face for each character, a script for each character, runs where any of
 * these change, the runs' display order, then HarfBuzz (or plain boxes) for each run. Every
 * glyph's x is then measured from the line's left edge.
 */
#include "ui/text_shaping.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <optional>

#include <fribidi.h>
#include <hb.h>

#include "utf8.h"

namespace tamsel::ui {

// [SECTION] Characters

namespace {

// Stands in for each byte that does not start a valid UTF-8 sequence.
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

namespace {

// Characters the toolkit draws well one glyph after another, left to right.
// Combining marks, controls of direction and joining, and the symbols that
// are emoji by default lie outside these ranges.
constexpr std::pair<char32_t, char32_t> kPlainRanges[] = {
    {0x0000, 0x02FF}, {0x0370, 0x0482}, {0x048A, 0x052F}, {0x1E00, 0x1FFF}, {0x2000, 0x200A},
    {0x2010, 0x2027}, {0x202F, 0x205F}, {0x2070, 0x20CF}, {0x2100, 0x214F}, {0x2150, 0x218F},
    {0x2190, 0x21FF}, {0x2200, 0x22FF}, {0x2500, 0x25FC}, {0x3000, 0x3029}, {0x3030, 0x303F},
    {0x3041, 0x3096}, {0x309B, 0x30FF}, {0x3100, 0x312F}, {0x3190, 0x31FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFF01, 0xFFEF},
};

// Characters shown as emoji unless asked otherwise (the Emoji_Presentation
// property, by ranges).
constexpr std::pair<char32_t, char32_t> kEmojiRanges[] = {
    {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},
    {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F1FF}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
};

// Requires `ranges` sorted by their first character and not overlapping. Only the last range
// starting at or before `c` can then hold it. Example with kEmojiRanges and U+2605: upper_bound
// stops at {0x2614, 0x2615}, the range before is {0x25FD, 0x25FE}, and 0x2605 > 0x25FE gives
// false.
template <std::size_t N>
bool in_ranges(const std::pair<char32_t, char32_t> (&ranges)[N], char32_t c) {
    const auto* after = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                         [](char32_t value, const auto& range) { return value < range.first; });
    return after != std::begin(ranges) && c <= std::prev(after)->second;
}

bool emoji_by_default(char32_t c) { return in_ranges(kEmojiRanges, c); }

bool regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Characters that draw nothing and belong to their neighbours: direction
// marks and isolates, joiners, variation selectors, tags.
bool default_ignorable(char32_t c) {
    // An approximation of Unicode's Default_Ignorable_Code_Point by ranges; U+00AD (soft hyphen)
    // and U+FEFF are among them.
    return c == 0x00AD || c == 0x034F || c == 0x061C || (c >= 0x180B && c <= 0x180F) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Characters that go on the grapheme before them: marks, joiners, variation
// selectors, skin tones and tags.
bool extends_grapheme(char32_t c) {
    // Any combining mark, by general category, extends whatever its script.
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
        case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
        default: break;
    }
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// A coarse test. Every character from U+1F000 up counts, and so does the whole U+2600–U+27BF
// block, not only those in kEmojiRanges.
bool pictographic(char32_t c) { return emoji_by_default(c) || (c >= 0x2600 && c <= 0x27BF) || c >= 0x1F000; }

// Whether `c` continues the grapheme of the characters before it;
// `indicators` counts the regional indicators just before it.
bool continues(char32_t before, char32_t c, int indicators) {
    if (extends_grapheme(c)) return true;
    // A pictographic character after a zero-width joiner stays in the same grapheme, as in joined
    // emoji sequences.
    if (before == 0x200D && pictographic(c)) return true;
    if (before == '\r' && c == '\n') return true;
    return regional_indicator(c) && indicators % 2 == 1;
}

}  // namespace

// A shortcut for the most common characters; both tested spans also lie inside kPlainRanges.
bool plain_character(char32_t c) {
    if (c < 0x0300 || (c >= 0x4E00 && c <= 0x9FFF)) return true;
    return in_ranges(kPlainRanges, c);
}

// Each invalid byte gives one U+FFFD at its own offset and is skipped alone. The output has at
// most text.size() entries, since each code point takes at least one byte.
std::vector<CodePoint> decode_utf8(std::string_view text) {
    std::vector<CodePoint> out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::optional<Utf8Character> c = utf8_character_at(text, at);
        out.push_back({c ? c->code_point : kReplacement, static_cast<std::uint32_t>(at)});
        at += c ? c->length : 1;
    }
    return out;
}

// ASCII bytes are skipped without decoding. Any invalid sequence or any character outside the
// plain ranges asks for shaping, and an empty text needs none.
bool needs_shaping(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::optional<Utf8Character> c = utf8_character_at(text, at);
        if (!c || !plain_character(c->code_point)) return true;
        at += c->length;
    }
    return false;
}

// The offsets are in bytes and end with text.size(), so each pair of neighbours bounds one
// grapheme; an empty text gives {0}. The rules are a subset of full grapheme segmentation:
// extenders, joined pictographs, CR LF and indicator pairs.
std::vector<std::uint32_t> grapheme_starts(std::string_view text) {
    const std::vector<CodePoint> characters = decode_utf8(text);
    std::vector<std::uint32_t> starts;
    int indicators = 0;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const char32_t c = characters[i].c;
        if (i == 0 || !continues(characters[i - 1].c, c, indicators)) starts.push_back(characters[i].byte);
        // The count restarts at any other character, so pairing starts afresh after each break in
        // a sequence of indicators.
        indicators = regional_indicator(c) ? indicators + 1 : 0;
    }
    starts.push_back(static_cast<std::uint32_t>(text.size()));
    return starts;
}

namespace {

std::vector<FriBidiChar> bidi_characters(const std::vector<CodePoint>& characters) {
    std::vector<FriBidiChar> out;
    out.reserve(characters.size());
    for (const CodePoint& p : characters) out.push_back(p.c);
    return out;
}

std::vector<FriBidiCharType> bidi_types(const std::vector<FriBidiChar>& characters) {
    std::vector<FriBidiCharType> types(characters.size());
    // One bidi class for each code point, in the same order, for the classification below.
    fribidi_get_bidi_types(characters.data(), static_cast<FriBidiStrIndex>(characters.size()), types.data());
    return types;
}

}  // namespace

// A text with no strong character outside isolates reads left to right, and so does an empty text.
bool right_to_left(std::string_view text) {
    // The first strong character outside any isolate (a name isolated in a
    // sentence leaves the sentence's direction to the sentence's own words),
    // as the line's layout reads it.
    int isolates = 0;
    for (const FriBidiCharType type : bidi_types(bidi_characters(decode_utf8(text)))) {
        // Isolates may nest, and each PDI closes the innermost one.
        if (type == FRIBIDI_TYPE_LRI || type == FRIBIDI_TYPE_RLI || type == FRIBIDI_TYPE_FSI) {
            ++isolates;
        } else if (type == FRIBIDI_TYPE_PDI) {
            // A PDI with no open isolate is ignored rather than letting the count go below zero.
            isolates = std::max(isolates - 1, 0);
        } else if (isolates == 0 && type == FRIBIDI_TYPE_LTR) {
            return false;
        } else if (isolates == 0 && (type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL)) {
            return true;
        }
    }
    return false;
}

// [SECTION] Faces

namespace {

// Bytes in memory are wrapped read-only without a copy, so the vector that `source.bytes` points
// to must outlive the FaceSet.
hb_blob_t* blob_of(const FaceSource& source) {
    if (source.bytes != nullptr) {
        return hb_blob_create(reinterpret_cast<const char*>(source.bytes->data()),
                              static_cast<unsigned int>(source.bytes->size()), HB_MEMORY_MODE_READONLY, nullptr,
                              nullptr);
    }
    return hb_blob_create_from_file(source.file.c_str());
}

}  // namespace

// Each source gets one blob, one face and one unscaled font, at the same place in each vector. A
// face number is therefore an index into the sources given here. The unscaled fonts serve only
// coverage checks in holds.
FaceSet::FaceSet(std::vector<FaceSource> sources) : sources_(std::move(sources)) {
    for (const FaceSource& source : sources_) {
        hb_blob_t* blob = blob_of(source);
        hb_face_t* face = hb_face_create(blob, static_cast<unsigned int>(source.index));
        blobs_.push_back(blob);
        faces_.push_back(face);
        plain_.push_back(hb_font_create(face));
    }
}

// Scaled fonts, then unscaled ones, then faces, then blobs: each is released before what it was
// made from.
FaceSet::~FaceSet() {
    for (const auto& [key, font] : scaled_) hb_font_destroy(font);
    for (hb_font_t* font : plain_) hb_font_destroy(font);
    for (hb_face_t* face : faces_) hb_face_destroy(face);
    for (hb_blob_t* blob : blobs_) hb_blob_destroy(blob);
}

bool FaceSet::holds(std::uint16_t face, char32_t c) const {
    hb_codepoint_t glyph = 0;
    // A face number out of range holds nothing rather than indexing past the vector. The check is
    // a plain cmap lookup for one code point, not for sequences.
    return face < plain_.size() && hb_font_get_nominal_glyph(plain_[face], c, &glyph) != 0;
}

hb_font_t* FaceSet::font(std::uint16_t face, float em_pixels) {
    // The scale is in 64ths of a pixel, so hb_shape reports positions in the same unit. Example:
    // an em of 13.3 pixels gives 851.
    const int em64 = static_cast<int>(std::lround(em_pixels * 64));
    // Fonts are cached per face and rounded size until the FaceSet goes. `face` must be below the
    // number of sources, as faces_ is indexed without a check.
    hb_font_t*& font = scaled_[{face, em64}];
    if (font == nullptr) {
        font = hb_font_create(faces_[face]);
        hb_font_set_scale(font, em64, em64);
    }
    return font;
}

// [SECTION] Lines

BoxGlyph box_glyph(float em) {
    // Sizes are in whole pixels with floors that keep a box visible at tiny sizes. Example for em
    // 16: width 8, height 11, stroke 1, left 1, advance 8 + 2·1 = 10. For em 4 the width is 3 and
    // the height 4, both from the floors.
    BoxGlyph box;
    box.width = std::max(3, static_cast<int>(std::lround(0.5f * em)));
    box.height = std::max(4, static_cast<int>(std::lround(0.7f * em)));
    box.stroke = std::max(1, static_cast<int>(std::lround(em / 14)));
    box.left = std::max(1, static_cast<int>(std::lround(0.08f * em)));
    box.advance = static_cast<float>(box.width + 2 * box.left);
    return box;
}

namespace {

// Characters of one level, face (a place in the choice, or kBoxFace) and
// script, [first, last) of the line's characters.
struct Run {
    // Indices into the line's characters, not bytes.
    std::size_t first = 0;
    std::size_t last = 0;
    FriBidiLevel level = 0;
    // A place in FaceChoice::faces, not a face number of the FaceSet.
    std::uint16_t choice = kBoxFace;
    hb_script_t script = HB_SCRIPT_COMMON;
};

// References that live only for one shape_line call.
struct Context {
    FaceSet& faces;
    const FaceChoice& choice;
    std::string_view text;
    const std::vector<CodePoint>& characters;
};

// With Direction::Auto the paragraph starts as ON, which FriBidi resolves from the text and writes
// back into `base`; `rtl` is read only afterwards for that reason. Bracket types let paired
// brackets take the direction of their contents.
std::vector<FriBidiLevel> bidi_levels(const std::vector<CodePoint>& characters, Direction direction, bool& rtl) {
    const std::vector<FriBidiChar> chars = bidi_characters(characters);
    std::vector<FriBidiCharType> types = bidi_types(chars);
    const auto n = static_cast<FriBidiStrIndex>(chars.size());
    std::vector<FriBidiBracketType> brackets(chars.size());
    fribidi_get_bracket_types(chars.data(), n, types.data(), brackets.data());
    FriBidiParType base = direction == Direction::Auto          ? FRIBIDI_PAR_ON
                          : direction == Direction::RightToLeft ? FRIBIDI_PAR_RTL
                                                                : FRIBIDI_PAR_LTR;
    std::vector<FriBidiLevel> levels(chars.size(), 0);
    // Spaces at the line's end go back to the paragraph's level as the line
    // is reordered (its order itself is made of runs below).
    if (n == 0 || fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, levels.data()) == 0 ||
        fribidi_reorder_line(FRIBIDI_FLAGS_DEFAULT, types.data(), n, 0, base, levels.data(), nullptr, nullptr) == 0) {
        // For empty text or a FriBidi failure, every character takes the paragraph's level, 1 or
        // 0.
        std::fill(levels.begin(), levels.end(), FRIBIDI_IS_RTL(base) ? 1 : 0);
    }
    // An empty text resolves no direction, so an explicit right-to-left request is honoured here.
    rtl = FRIBIDI_IS_RTL(base) || (n == 0 && direction == Direction::RightToLeft);
    return levels;
}

// The first face of the choice that holds `c`: a colour face first for an
// emoji.
std::uint16_t first_holding(const Context& at, char32_t c, bool emoji) {
    const std::vector<SizedFace>& faces = at.choice.faces;
    // For an emoji, pass 0 tries only colour faces, and pass 1 tries every face in choice order.
    // Other characters start at pass 1, so a colour face can hold them only where it comes first
    // in the choice. The result is the place in the choice, or kBoxFace.
    for (int pass = emoji ? 0 : 1; pass < 2; ++pass) {
        for (std::size_t k = 0; k < faces.size(); ++k) {
            if (pass == 0 && !at.faces.source(faces[k].face).colour) continue;
            if (at.faces.holds(faces[k].face, c)) return static_cast<std::uint16_t>(k);
        }
    }
    return kBoxFace;
}

bool script_neutral(char32_t c) {
    const hb_script_t script = hb_unicode_script(hb_unicode_funcs_get_default(), c);
    // Inherited (marks) counts as neutral here too.
    return script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED;
}

// Whether character i stays in the face of the character before it: what
// belongs to it, or a space, digit or sign that face holds (after an emoji,
// only another emoji: a colour face's spaces are an emoji wide).
bool stays_with_previous(const Context& at, std::size_t i, std::uint16_t previous) {
    const char32_t c = at.characters[i].c;
    const bool held = previous != kBoxFace && at.faces.holds(at.choice.faces[previous].face, c);
    // A mark stays on a box even though no face is known for it, so a base and its marks are not
    // split across faces.
    if (extends_grapheme(c)) return previous == kBoxFace || held;
    // A colour face keeps only pictographs, so a space after an emoji goes back to the first face
    // that holds it.
    if (held && at.faces.source(at.choice.faces[previous].face).colour) return pictographic(c);
    // Letters of any real script always choose again from the start of the choice, so they never
    // stay in a fallback face that an earlier face could replace.
    return held && script_neutral(c);
}

// Direction marks, joiners and other characters that draw nothing take the
// face of the character before them, or after them at the start.
void place_ignorables(const Context& at, std::vector<std::uint16_t>& chosen) {
    // Ignorables after the first drawing character copy the character before them, which is
    // already resolved. Those before it take its face, and in a text of ignorables alone they stay
    // on the box. Keeping them in their neighbour's run lets HarfBuzz see joiners and selectors
    // with their base.
    const auto draws = [&](std::size_t i) { return !default_ignorable(at.characters[i].c); };
    std::size_t first = 0;
    while (first < chosen.size() && !draws(first)) ++first;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (draws(i)) continue;
        if (i > first) {
            chosen[i] = chosen[i - 1];
        } else if (first < chosen.size()) {
            chosen[i] = chosen[first];
        }
    }
}

std::vector<std::uint16_t> choose_faces(const Context& at) {
    const std::vector<CodePoint>& characters = at.characters;
    std::vector<std::uint16_t> chosen(characters.size(), kBoxFace);
    // Ignorables never update this; their faces come from place_ignorables.
    std::optional<std::uint16_t> previous;  // of the last character that draws
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const char32_t c = characters[i].c;
        if (default_ignorable(c)) continue;
        if (previous && stays_with_previous(at, i, *previous)) {
            chosen[i] = *previous;
        } else {
            // A following U+FE0F asks for emoji presentation, so a colour face is tried first for
            // the character before it.
            const bool emoji = emoji_by_default(c) || (i + 1 < characters.size() && characters[i + 1].c == 0xFE0F);
            chosen[i] = first_holding(at, c, emoji);
        }
        previous = chosen[i];
    }
    place_ignorables(at, chosen);
    return chosen;
}

// Each character's script; spaces, digits and signs take the script of the
// text around them.
std::vector<hb_script_t> scripts_of(const std::vector<CodePoint>& characters) {
    // Two passes. The forward pass carries the last real script onto neutral characters. The
    // backward pass gives leading neutrals the first real script after them, or Common when the
    // text has none. Example: in "12 abc" the digits and space take Latin, and in "abc 12" they
    // take Latin from the forward pass.
    std::vector<hb_script_t> scripts(characters.size(), HB_SCRIPT_INVALID);
    hb_script_t last = HB_SCRIPT_INVALID;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const hb_script_t own = hb_unicode_script(hb_unicode_funcs_get_default(), characters[i].c);
        const bool neutral = own == HB_SCRIPT_COMMON || own == HB_SCRIPT_INHERITED || own == HB_SCRIPT_UNKNOWN;
        if (!neutral) last = own;
        scripts[i] = last;
    }
    hb_script_t next = HB_SCRIPT_COMMON;
    for (std::size_t i = characters.size(); i-- > 0;) {
        if (scripts[i] == HB_SCRIPT_INVALID) scripts[i] = next;
        next = scripts[i];
    }
    return scripts;
}

// A new run starts wherever level, face or script changes. The runs are in logical order and cover
// every character once, and no characters give no runs.
std::vector<Run> split_runs(const std::vector<FriBidiLevel>& levels, const std::vector<std::uint16_t>& chosen,
                            const std::vector<hb_script_t>& scripts) {
    std::vector<Run> runs;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (runs.empty() || runs.back().level != levels[i] || runs.back().choice != chosen[i] ||
            runs.back().script != scripts[i]) {
            runs.push_back({i, i, levels[i], chosen[i], scripts[i]});
        }
        runs.back().last = i + 1;
    }
    return runs;
}

// The runs' display order: from the highest level down to the lowest odd
// one, every stretch of runs at that level or above is reversed.
std::vector<std::size_t> visual_order(const std::vector<Run>& runs) {
    std::vector<std::size_t> order(runs.size());
    std::iota(order.begin(), order.end(), 0);
    int highest = 0;
    int lowest_odd = 255;
    for (const Run& run : runs) {
        highest = std::max<int>(highest, run.level);
        if (run.level % 2 == 1) lowest_odd = std::min<int>(lowest_odd, run.level);
    }
    for (int level = highest; level >= lowest_odd && level > 0; --level) {
        for (std::size_t i = 0; i < order.size();) {
            std::size_t end = i;
            while (end < order.size() && runs[order[end]].level >= level) ++end;
            std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(end));
            // Moves past a run below `level` that made an empty stretch, so the scan always
            // advances.
            i = std::max(end, i + 1);
        }
    }
    return order;
}

// A run no face holds: a box for each of its graphemes.
float box_run(const Context& at, const Run& run, std::vector<ShapedGlyph>& out) {
    const BoxGlyph box = box_glyph(at.choice.box_em);
    const std::size_t first = out.size();
    float pen = 0;
    for (std::size_t k = run.first; k < run.last; ++k) {
        const char32_t c = at.characters[k].c;
        if (default_ignorable(c) || (k > run.first && extends_grapheme(c))) continue;
        out.push_back({kBoxFace, 0, static_cast<std::int32_t>(std::lround(at.choice.box_em * 64)), pen, 0,
                       at.characters[k].byte});
        pen += box.advance;
    }
    // A right-to-left run puts its first character rightmost: the boxes are reversed and their x
    // values counted again from 0.
    if (run.level % 2 == 1) {
        float x = 0;
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
        for (auto glyph = out.begin() + static_cast<std::ptrdiff_t>(first); glyph != out.end(); ++glyph) {
            glyph->x = x;
            x += box.advance;
        }
    }
    return pen;
}

// A run shaped in its face, its glyphs from left to right.
float shaped_run(const Context& at, const Run& run, std::vector<ShapedGlyph>& out) {
    const SizedFace& sized = at.choice.faces[run.choice];
    const std::uint32_t begin = at.characters[run.first].byte;
    const std::uint32_t end =
        run.last < at.characters.size() ? at.characters[run.last].byte : static_cast<std::uint32_t>(at.text.size());
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, at.text.data(), static_cast<int>(at.text.size()), begin, static_cast<int>(end - begin));
    hb_buffer_set_direction(buffer, run.level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer, run.script);
    hb_buffer_set_language(buffer, hb_language_get_default());
    hb_shape(at.faces.font(sized.face, sized.em), buffer, nullptr, 0);
    unsigned int count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    // Stored with each glyph, so the bake can draw it at the size it was shaped at.
    const auto em64 = static_cast<std::int32_t>(std::lround(sized.em * 64));
    float pen = 0;
    for (unsigned int k = 0; k < count; ++k) {
        // Offsets and advances are divided by 64 to get pixels, since the font's scale is in 64ths
        // of a pixel.
        out.push_back({sized.face, infos[k].codepoint, em64, pen + static_cast<float>(positions[k].x_offset) / 64,
                       static_cast<float>(positions[k].y_offset) / 64, infos[k].cluster});
        pen += static_cast<float>(positions[k].x_advance) / 64;
    }
    hb_buffer_destroy(buffer);
    return pen;
}

// Characters no face holds, and emoji that only a face without colours
// holds: what a search among the system's fonts may find a better face for.
void note_unheld(const Context& at, const std::vector<std::uint16_t>& chosen, ShapedLine& line) {
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const char32_t c = at.characters[i].c;
        if (chosen[i] == kBoxFace) {
            if (!default_ignorable(c)) line.unheld.push_back(c);
        } else if (emoji_by_default(c) && !at.faces.source(at.choice.faces[chosen[i]].face).colour) {
            line.unheld.push_back(c);
        }
    }
}

}  // namespace

// Glyph x values from a run start at 0 and are shifted by the width of the runs before it in
// display order. Each x is therefore measured from the line's left edge, and the line's width is
// the sum of the run advances.
ShapedLine shape_line(FaceSet& faces, const FaceChoice& choice, std::string_view text, Direction direction) {
    ShapedLine line;
    const std::vector<CodePoint> characters = decode_utf8(text);
    const Context at{faces, choice, text, characters};
    const std::vector<FriBidiLevel> levels = bidi_levels(characters, direction, line.right_to_left);
    const std::vector<std::uint16_t> chosen = choose_faces(at);
    note_unheld(at, chosen, line);
    const std::vector<Run> runs = split_runs(levels, chosen, scripts_of(characters));
    for (const std::size_t index : visual_order(runs)) {
        const Run& run = runs[index];
        const std::size_t first = line.glyphs.size();
        const float advance = run.choice == kBoxFace ? box_run(at, run, line.glyphs) : shaped_run(at, run, line.glyphs);
        for (std::size_t k = first; k < line.glyphs.size(); ++k) line.glyphs[k].x += line.width;
        line.width += advance;
    }
    return line;
}

}  // namespace tamsel::ui
