/*
 * Checks the strict JSON reader. One value surrounded only by JSON whitespace is read. Inputs the
 * underlying library would let through are refused: a byte-order mark, comments, trailing text or
 * values, an empty text, bad UTF-8, lone surrogates, and repeated keys at any depth. A later key
 * may instead win when the caller asks for that, and nesting past 127 levels fails with a stated
 * error.
 */
#include "json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsel {
namespace {

// Builds depth opening brackets followed by as many closing ones; depth 3 gives "[[[]]]", arrays
// nested three levels.
std::string nested_arrays(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

TEST(JsonRead, ReadsOneValueSurroundedByJsonWhitespace) {
    const Result<nlohmann::json> read = read_json(" \r\n\t{\"a\": [1, 2.5, \"x\", null, true]}\r\n ");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["a"][1], 2.5);
}

TEST(JsonRead, RefusesWhatTheLibraryWouldLetThrough) {
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"trailing comma after the value", "{},"},
        {"two values", "{} {}"},
        {"empty", ""},
        {"form feed is no JSON whitespace", "\f{}"},
        {"comment", "{} // note"},
        {"repeated key", R"({"a": 1, "a": 2})"},
        {"repeated key in a nested object", R"({"a": {"b": 1, "b": 1}})"},
        {"repeated key in an object in a list", R"([{"b": 1, "b": 1}])"},
        {"bad UTF-8", "\"\xC3\x28\""},
        {"lone surrogate", R"("\ud800")"},
    };
    for (const auto& c : cases) EXPECT_FALSE(read_json(c.text)) << c.why;
}

TEST(JsonRead, SameKeyInSiblingObjectsIsFine) {
    // Repeated keys are judged per object, so "a" may appear in sibling objects and again in an
    // object nested inside one of them.
    EXPECT_TRUE(read_json(R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}, "a": 4}])"));
}

TEST(JsonRead, LaterKeyWinsWhenAsked) {
    // The options are the maximum depth and the rule for repeated keys, in that order; with
    // LaterWins the second "a" sets the value to 2.
    const Result<nlohmann::json> read = read_json(R"({"a": 1, "a": 2})", {127, RepeatedKeys::LaterWins});
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["a"], 2);
}

TEST(JsonRead, NestingIsCappedAt127Levels) {
    EXPECT_TRUE(read_json(nested_arrays(127)));
    const Result<nlohmann::json> deep = read_json(nested_arrays(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "the value is nested deeper than 127 levels");
    // Very deep input must also be refused, whether its brackets are closed or left open.
    EXPECT_FALSE(read_json(nested_arrays(100'000)));
    EXPECT_FALSE(read_json(std::string(100'000, '[')));
}

}  // namespace
}  // namespace tamsel
