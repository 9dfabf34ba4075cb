#include "utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {
namespace {

namespace fs = std::filesystem;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes as outside text brings them, and their display form: each byte that
// starts no valid sequence becomes one U+FFFD, and reading goes on at the
// next byte.
TEST(Utf8, InvalidBytesAreEachReplacedAndValidTextIsKept) {
    const std::string r = kReplacement;
    const struct {
        const char* name;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"empty", "", ""},
        {"ASCII", "clip 01.mp4", "clip 01.mp4"},
        {"two, three and four bytes", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
        {"the ends of the range", "\xC2\x80\xF4\x8F\xBF\xBF", "\xC2\x80\xF4\x8F\xBF\xBF"},
        {"a NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a stray byte", "bad\xFF.mp4", "bad" + r + ".mp4"},
        {"a lone continuation byte", "\x80x", r + "x"},
        {"a sequence cut short", "\xE2\x82", r + r},
        {"a sequence cut short by ASCII", "\xE2\x82x", r + r + "x"},
        {"an overlong slash", "\xC0\xAF", r + r},
        {"an overlong three-byte form", "\xE0\x80\xAF", r + r + r},
        {"a surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"a lead byte that is never valid", "\xF5\x80\x80\x80", r + r + r + r},
        {"Latin-1 text", "caf\xE9", "caf" + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_valid_utf8(c.bytes), c.shown);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.shown);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes)));
    }
}

// The one decoder: a code point and its length where a valid sequence
// begins, nothing elsewhere.
// A name in a sentence is its display form, between FIRST STRONG ISOLATE and
// POP DIRECTIONAL ISOLATE where it could turn the sentence round it.
TEST(Utf8, ANameThatCouldTurnASentenceIsIsolatedInIt) {
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"notes.txt", "notes.txt"},
        {"Москва 2024.mp4", "Москва 2024.mp4"},
        {"bad \xff.mp4", "bad \uFFFD.mp4"},
        {"", ""},
        {"הערות שלי.txt", "\u2068הערות שלי.txt\u2069"},
        {"عطلة 2024.mp4", "\u2068عطلة 2024.mp4\u2069"},
        {"mixed עברית \xff", "\u2068mixed עברית \uFFFD\u2069"},
        {"a\u202Eb.mp4", "\u2068a\u202Eb.mp4\u2069"},  // a right-to-left override
        {"\U00010900.mp4", "\u2068\U00010900.mp4\u2069"},    // Phoenician
    };
    for (const auto& c : cases) EXPECT_EQ(name_in_sentence(c.name), c.shown) << c.name;
}

TEST(Utf8, ACharacterIsReadWhereAValidSequenceBegins) {
    const struct {
        const char* name;
        std::string text;
        std::size_t at;
        std::optional<Utf8Character> read;
    } cases[] = {
        {"ASCII", "ab", 1, Utf8Character{U'b', 1}},
        {"two bytes", "\xC3\xA4", 0, Utf8Character{0xE4, 2}},
        {"three bytes", "x\xE2\x80\xAF", 1, Utf8Character{0x202F, 3}},
        {"four bytes", "\xF0\x9F\x8E\xAC", 0, Utf8Character{0x1F3AC, 4}},
        {"the last code point", "\xF4\x8F\xBF\xBF", 0, Utf8Character{0x10FFFF, 4}},
        {"inside a sequence", "\xC3\xA4", 1, std::nullopt},
        {"cut short", "\xE2\x80", 0, std::nullopt},
        {"overlong", "\xC0\xA0", 0, std::nullopt},
        {"a surrogate", "\xED\xA0\x80", 0, std::nullopt},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, std::nullopt},
        {"past the end", "a", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Utf8Character> read = utf8_character_at(c.text, c.at);
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (!read) continue;
        EXPECT_EQ(read->code_point, c.read->code_point);
        EXPECT_EQ(read->length, c.read->length);
    }
}

// White space by Unicode's property at the ends and between pieces; a broken
// sequence is no white space, and a byte that only looks like one (a lone
// 0x85 or 0xA0) is not either.
TEST(Utf8, UnicodeWhiteSpaceIsTrimmedAndSplitOn) {
    const struct {
        const char* name;
        std::string text;
        std::string trimmed;
        std::vector<std::string> pieces;
    } cases[] = {
        {"nothing", "", "", {}},
        {"only white space", " \t\xC2\xA0\xE3\x80\x80", "", {}},
        {"ASCII", "  a b\n", "a b", {"a", "b"}},
        {"no-break and ideographic spaces", "\xC2\xA0" "a\xE2\x80\xAF" "b\xE3\x80\x80", "a\xE2\x80\xAF" "b", {"a", "b"}},
        {"next line and the en quad", "\xC2\x85" "a\xE2\x80\x80", "a", {"a"}},
        {"a lone 0xA0 and 0x85 are no space", "\xA0" "a\x85", "\xA0" "a\x85", {"\xA0" "a\x85"}},
        {"a cut sequence stops the trim", "\xE2\x80 a ", "\xE2\x80 a", {"\xE2\x80", "a"}},
        {"other letters stay", "\xC3\xA4 \xF0\x9F\x8E\xAC", "\xC3\xA4 \xF0\x9F\x8E\xAC", {"\xC3\xA4", "\xF0\x9F\x8E\xAC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
        const std::vector<std::string_view> pieces = split_unicode_space(c.text);
        EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces);
    }
}

TEST(Utf8, TextIsLowerCasedByTheFullUnicodeRules) {
    const struct {
        std::string text;
        std::string lower;
    } cases[] = {
        {"MAKE IT FIT", "make it fit"},
        {"ÄRGER Über", "ärger über"},
        {"ΣΟΦΙΑ", "σοφια"},
        {"ДОБРЫЙ", "добрый"},
        {"İ", "i\xCC\x87"},  // a dotted capital I keeps its dot as a combining mark
        {"straße", "straße"},
        {"BAD\xFF", "bad" + kReplacement},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_case_text(c.text), c.lower) << c.text;
}

TEST(FileNameOrder, LowerCasesTheNameAndComparesItsBytes) {
    EXPECT_EQ(file_name_key("/videos/Ärger.MP4"), "ärger.mp4");
    EXPECT_EQ(file_name_key("/videos/ΣΟΦΙΑ.mov"), "σοφια.mov");
    EXPECT_EQ(file_name_key("/videos/"), "");
    EXPECT_EQ(file_name_key(""), "");
    EXPECT_EQ(file_name_key(fs::path("/videos/bad\xff.mp4")), "bad\xef\xbf\xbd.mp4");

    std::vector<fs::path> paths = {"/z/b.mp4", "/a/A.mov", "/c.mkv", "/x/clip 10.mp4", "/x/clip 2.mp4",
                                   "/x/clip.mp4", "/x/Ärger.mp4", "/x/Zebra.mp4", "/"};
    std::stable_sort(paths.begin(), paths.end(), compare_by_file_name);
    // No name first; then bytes: a prefix before what extends it, "ä"
    // (0xC3 0xA4) after every ASCII letter.
    EXPECT_EQ(paths, (std::vector<fs::path>{"/", "/a/A.mov", "/z/b.mp4", "/c.mkv", "/x/clip 10.mp4", "/x/clip 2.mp4",
                                            "/x/clip.mp4", "/x/Zebra.mp4", "/x/Ärger.mp4"}));
    EXPECT_FALSE(compare_by_file_name("/a/Same.mp4", "/b/same.mp4"));
    EXPECT_FALSE(compare_by_file_name("/b/same.mp4", "/a/Same.mp4"));
}

}  // namespace
}  // namespace tamsel
