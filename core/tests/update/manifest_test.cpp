/*
 * Tests the two readers and the one writer of release manifests. parse_release_info reads a
 * downloaded document leniently. Required keys must be present with the right types, optional keys
 * of the wrong type are dropped, and every failure in these cases yields the single unreadable
 * message. write_manifest emits one fixed pretty-printed layout, and read_manifest reads that
 * layout back strictly, refusing duplicate keys and mistyped optional values. The round-trip test
 * ties the three together: whatever write_manifest emits must come back equal through both
 * readers.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsel {
namespace {

// The one error text the lenient reader gives for every rejected document in these tests; the
// failing cases compare against it verbatim.
const std::string unreadable = "The release information on updates.orvane.example can’t be read.";

// A complete "latest.json" with `extra` spliced in after the required keys.
std::string latest(const std::string& extra = "", const std::string& build = "202611171834",
                   const std::string& size = "1234") {
    // build and size are spliced in as raw JSON text, not quoted, so callers can pass malformed
    // numbers or values of other types; extra lands right after the signature value and before the
    // closing brace, so it must start with a comma.
    return R"({"app": "Tamsel", "version": "1.0.1", "build": )" + build +
           R"(, "minimumSystemVersion": "2.31", "architectures": ["x64"], "url": "/r/tamsel-linux-1.0.1.zip", "size": )" +
           size + R"(, "sha256": "ab", "signature": "cd")" + extra + "}";
}

// An unknown top-level key and an unknown key inside dmg are both ignored, not refused; dmg must
// equal an Artifact built from url, size, sha256 and signature in that order.
TEST(ReleaseInformation, ReadsEveryField) {
    const Result<Manifest> read = parse_release_info(latest(
        R"(, "publishedAt": "2026-11-17", "notes": ["a"], "critical": true, "displayName": "Tamsel 1.0.1",)"
        R"( "dmg": {"url": "/d.zip", "size": 5, "sha256": "ef", "signature": "gh", "other": 1}, "unknown": [1])"));
    // ASSERT stops the test before the dereferences below if reading failed, and streams the error
    // text into the failure report.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->app, "Tamsel");
    EXPECT_EQ(read->version, "1.0.1");
    EXPECT_EQ(read->build, 202611171834u);
    EXPECT_EQ(read->minimumSystemVersion, "2.31");
    EXPECT_EQ(read->architectures, std::vector<std::string>{"x64"});
    EXPECT_EQ(read->url, "/r/tamsel-linux-1.0.1.zip");
    EXPECT_EQ(read->size, 1234u);
    EXPECT_EQ(read->sha256, "ab");
    EXPECT_EQ(read->signature, "cd");
    EXPECT_EQ(read->publishedAt, "2026-11-17");
    EXPECT_EQ(read->notes, std::vector<std::string>{"a"});
    EXPECT_TRUE(read->critical);
    EXPECT_EQ(read->displayName, "Tamsel 1.0.1");
    ASSERT_TRUE(read->dmg);
    EXPECT_EQ(*read->dmg, (Artifact{"/d.zip", 5, "ef", "gh"}));
}

// Each non-string element (number, null, list, object) is dropped on its own rather than failing
// the document, and a kept note keeps its surrounding spaces.
TEST(ReleaseInformation, NotesKeepOnlyTextThatIsNotBlank) {
    // Blank means Unicode white space only: U+00A0 and U+3000 count too.
    const Result<Manifest> read = parse_release_info(
        latest(R"(, "notes": ["", "   ", 7, null, "word", "  word  ", "\u00a0\u3000", ["x"], {"a": "b"}])"));
    ASSERT_TRUE(read) << read.error();
    // Kept notes stay in document order, and "  word  " is not trimmed.
    EXPECT_EQ(read->notes, (std::vector<std::string>{"word", "  word  "}));
}

// Each case adds one mistyped or incomplete optional key, and the document must still read, with
// that key left at its default: empty notes, critical false, no publishedAt, displayName or dmg.
TEST(ReleaseInformation, OptionalKeysOfTheWrongTypeAreDropped) {
    // The flags give the expected state per case; only the last case, a repeated critical key,
    // expects true, because the later value wins.
    const struct {
        const char* extra;
        bool has_notes, critical, published, display, dmg;
    } cases[] = {
        {R"(, "notes": "one string")", false, false, false, false, false},
        {R"(, "critical": "true")", false, false, false, false, false},
        {R"(, "critical": 1)", false, false, false, false, false},
        {R"(, "publishedAt": 2026)", false, false, false, false, false},
        {R"(, "publishedAt": null, "displayName": null)", false, false, false, false, false},
        {R"(, "displayName": ["x"])", false, false, false, false, false},
        {R"(, "dmg": {})", false, false, false, false, false},
        {R"(, "dmg": null)", false, false, false, false, false},
        {R"(, "dmg": {"url": "/d.zip", "size": -5, "sha256": "e", "signature": "g"})", false, false, false, false, false},
        {R"(, "dmg": {"url": "/d.zip", "sha256": "e", "signature": "g"})", false, false, false, false, false},
        {R"(, "dmg": "x")", false, false, false, false, false},
        {R"(, "critical": false, "critical": true)", false, true, false, false, false},
    };
    // A dmg with a negative or missing size is dropped as a whole, not kept with a default size.
    for (const auto& c : cases) {
        const Result<Manifest> read = parse_release_info(latest(c.extra));
        ASSERT_TRUE(read) << c.extra;
        EXPECT_EQ(!read->notes.empty(), c.has_notes) << c.extra;
        EXPECT_EQ(read->critical, c.critical) << c.extra;
        EXPECT_EQ(read->publishedAt.has_value(), c.published) << c.extra;
        EXPECT_EQ(read->displayName.has_value(), c.display) << c.extra;
        EXPECT_EQ(read->dmg.has_value(), c.dmg) << c.extra;
    }
}

// Unlike optional keys, a bad build or size makes the whole document unreadable; only plain
// non-negative decimal integers that fit in 64 bits pass, so fractions, exponents, any sign (even
// -0), strings, null and booleans are all refused.
TEST(ReleaseInformation, NumberForms) {
    const struct {
        const char* build;
        const char* size;
        bool readable;
    } cases[] = {
        {"202611171834", "1", true},
        {"0", "0", true},
        {"18446744073709551615", "1", true},  // the largest unsigned 64-bit number
        {"18446744073709551616", "1", false},
        {"1.0", "1", false},
        {"1e3", "1", false},
        {"1E3", "1", false},
        {"-1", "1", false},
        {"-0", "1", false},
        {"\"1\"", "1", false},
        {"null", "1", false},
        {"true", "1", false},
        {"1", "2.5", false},
        {"1", "1e2", false},
        {"1", "-3", false},
        {"1", "\"3\"", false},
    };
    for (const auto& c : cases) {
        const Result<Manifest> read = parse_release_info(latest("", c.build, c.size));
        // ok() and the bool conversion used elsewhere report the same thing.
        EXPECT_EQ(read.ok(), c.readable) << c.build << " " << c.size;
        // Every refused number yields the same unreadable text, not a message naming the key.
        if (!read.ok()) {
            EXPECT_EQ(read.error(), unreadable);
        }
    }
    // Checks the stored value, not just acceptance: a reader that went through a double could not
    // hold 18446744073709551615 exactly, so this would fail.
    EXPECT_EQ(parse_release_info(latest("", "18446744073709551615"))->build, 18446744073709551615u);
}

// Each body must be refused with the unreadable message. The table covers framing (byte-order
// mark, text or a second value after the object, a non-object top level), encoding, missing or
// mistyped required keys, and the nesting limit.
TEST(ReleaseInformation, UnreadableDocuments) {
    // replace(find(text), n, new) swaps one substring of the default document, where n is that
    // substring's length, e.g. 7 for ["x64"].
    const struct {
        const char* why;
        std::string body;
    } cases[] = {
        {"byte-order mark in front", "\xEF\xBB\xBF" + latest()},
        {"text after the object", latest() + " x"},
        {"a second value after the object", latest() + " {}"},
        {"a JSON array", "[" + latest() + "]"},
        {"a string", "\"Tamsel\""},
        {"empty", ""},
        {"not JSON", "<html></html>"},
        {"not UTF-8", latest(", \"notes\": [\"\xC3\x28\"]")},
        {"an architecture that is no string", latest().replace(latest().find("[\"x64\"]"), 7, "[\"x64\", 64]")},
        {"architectures missing", R"({"app": "Tamsel", "version": "1.0.1", "build": 1, "minimumSystemVersion": "2.31",)"
                                  R"( "url": "/a.zip", "size": 1, "sha256": "ab", "signature": "cd"})"},
        {"architectures as one string", latest().replace(latest().find("[\"x64\"]"), 7, "\"x64\"")},
        {"app missing", latest().replace(latest().find("\"app\": \"Tamsel\", "), 16, "")},
        {"version as a number", latest().replace(latest().find("\"1.0.1\""), 7, "101")},
        {"url as null", latest().replace(latest().find("\"/r/tamsel-linux-1.0.1.zip\""), 26, "null")},
        {"nested 128 deep", latest(", \"notes\": " + std::string(127, '[') + std::string(127, ']'))},
    };
    // An architecture that is not a string fails the document, whereas a note that is not a string
    // is only dropped.
    for (const auto& c : cases) {
        const Result<Manifest> read = parse_release_info(c.body);
        ASSERT_FALSE(read) << c.why;
        EXPECT_EQ(read.error(), unreadable) << c.why;
    }
    // 127 levels deep is still allowed: the object and 126 lists.
    EXPECT_TRUE(parse_release_info(latest(", \"x\": " + std::string(126, '[') + std::string(126, ']'))));
}

// An empty architectures list is still a list, so the reader accepts it; release validation is
// what refuses a manifest without x64.
TEST(ReleaseInformation, EmptyArchitecturesReadAndRepeatedKeysTakeTheLaterValue) {
    const Result<Manifest> empty = parse_release_info(latest().replace(latest().find("[\"x64\"]"), 7, "[]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->architectures.empty());
    // The spliced version and build follow the first ones, and the lenient reader keeps the later
    // values; read_manifest refuses such a document instead.
    const Result<Manifest> twice = parse_release_info(latest(R"(, "version": "2.0.0", "build": 7)"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->version, "2.0.0");
    EXPECT_EQ(twice->build, 7u);
}

// Sets only required fields; write_manifest still writes the default notes [] and critical false,
// but leaves out publishedAt, displayName and dmg.
Manifest minimal_manifest() {
    Manifest manifest;
    manifest.app = "Tamsel";
    manifest.version = "1.0.1";
    manifest.build = 202611171834;
    manifest.minimumSystemVersion = "2.31";
    manifest.architectures = {"x64", "arm64"};
    manifest.url = "/mac-apps/tamsel-linux/tamsel-linux-1.0.1.zip";
    manifest.size = 1234;
    manifest.sha256 = "AB01";
    manifest.signature = "c2ln";
    return manifest;
}

// Compares the whole text: two-space indent, one key per line in a fixed order, no trailing
// newline after the closing brace.
TEST(StagedManifest, IsWrittenInItsExactLayout) {
    EXPECT_EQ(write_manifest(minimal_manifest()),
              "{\n"
              "  \"app\": \"Tamsel\",\n"
              "  \"version\": \"1.0.1\",\n"
              "  \"build\": 202611171834,\n"
              "  \"minimumSystemVersion\": \"2.31\",\n"
              "  \"architectures\": [\n"
              "    \"x64\",\n"
              "    \"arm64\"\n"
              "  ],\n"
              "  \"url\": \"/mac-apps/tamsel-linux/tamsel-linux-1.0.1.zip\",\n"
              "  \"size\": 1234,\n"
              "  \"sha256\": \"AB01\",\n"
              "  \"signature\": \"c2ln\",\n"
              "  \"notes\": [],\n"
              "  \"critical\": false\n"
              "}");

    // Sets every optional field and empties architectures to pin the inline [] form for an empty
    // list.
    Manifest full = minimal_manifest();
    full.architectures = {};
    full.publishedAt = "2026-11-17";
    full.notes = {"tab\tand \"quote\"", "\x01\b\f\n\r\\/ é"};
    full.critical = true;
    full.displayName = "Tamsel";
    full.dmg = Artifact{"/d.zip", 5, "ef", "gh"};
    // publishedAt goes between signature and notes; displayName and dmg follow critical, and dmg
    // is a nested object indented one level deeper.
    EXPECT_EQ(write_manifest(full),
              "{\n"
              "  \"app\": \"Tamsel\",\n"
              "  \"version\": \"1.0.1\",\n"
              "  \"build\": 202611171834,\n"
              "  \"minimumSystemVersion\": \"2.31\",\n"
              "  \"architectures\": [],\n"
              "  \"url\": \"/mac-apps/tamsel-linux/tamsel-linux-1.0.1.zip\",\n"
              "  \"size\": 1234,\n"
              "  \"sha256\": \"AB01\",\n"
              "  \"signature\": \"c2ln\",\n"
              "  \"publishedAt\": \"2026-11-17\",\n"
              "  \"notes\": [\n"
              "    \"tab\\tand \\\"quote\\\"\",\n"
              "    \"\\u0001\\b\\f\\n\\r\\\\/ é\"\n"
              "  ],\n"
              "  \"critical\": true,\n"
              "  \"displayName\": \"Tamsel\",\n"
              "  \"dmg\": {\n"
              "    \"url\": \"/d.zip\",\n"
              "    \"size\": 5,\n"
              "    \"sha256\": \"ef\",\n"
              "    \"signature\": \"gh\"\n"
              "  }\n"
              "}");
    // Both read back unchanged, by the strict reader and the lenient one.
    for (const Manifest& manifest : {minimal_manifest(), full}) {
        // Equality needs every written field to come back, so a field added to Manifest but not to
        // the writer or either reader fails here.
        const Result<Manifest> strict = read_manifest(write_manifest(manifest));
        ASSERT_TRUE(strict) << strict.error();
        EXPECT_EQ(*strict, manifest);
        const Result<Manifest> lenient = parse_release_info(write_manifest(manifest));
        ASSERT_TRUE(lenient);
        EXPECT_EQ(*lenient, manifest);
    }
}

// read_manifest refuses what the lenient reader tolerates: a repeated key (also inside dmg),
// mistyped optional values and an incomplete or non-object dmg. It still accepts unknown keys of
// any shape and explicit nulls for publishedAt, displayName and dmg.
TEST(StagedManifest, IsReadStrictly) {
    const std::string good = write_manifest(minimal_manifest());
    // good ends with "\n}"; dropping those two characters puts extra right after the critical
    // line, and "\n}" closes the object again, so extra must start with a comma.
    const auto with = [&](const std::string& extra) { return good.substr(0, good.size() - 2) + extra + "\n}"; };
    const struct {
        const char* why;
        std::string text;
        bool loads;
    } cases[] = {
        {"as written", good, true},
        {"an extra key", with(R"(, "extra": {"deep": [1, 2]})"), true},
        {"nulls for the optional texts and dmg", with(R"(, "publishedAt": null, "displayName": null, "dmg": null)"), true},
        {"a key twice", with(R"(, "app": "Tamsel")"), false},
        {"a key twice inside dmg",
         with(R"(, "dmg": {"url": "/d.zip", "size": 5, "sha256": "e", "signature": "g", "size": 5})"), false},
        {"build as a string", with("").replace(good.find("202611171834"), 12, "\"202611171834\""), false},
        {"a note that is no string", with("").replace(good.find("\"notes\": []"), 11, "\"notes\": [1]"), false},
        {"notes as a string", with("").replace(good.find("\"notes\": []"), 11, "\"notes\": \"x\""), false},
        {"critical as a string", with("").replace(good.find("false"), 5, "\"no\""), false},
        {"publishedAt as a number", with(R"(, "publishedAt": 3)"), false},
        {"dmg missing a key", with(R"(, "dmg": {"url": "/d.zip", "size": 5, "sha256": "e"})"), false},
        {"dmg as a list", with(R"(, "dmg": [])"), false},
        {"signature missing", with("").replace(good.find("  \"signature\": \"c2ln\",\n"), 24, ""), false},
        {"byte-order mark", "\xEF\xBB\xBF" + good, false},
        {"text after the object", good + "x", false},
        {"a list", "[" + good + "]", false},
    };
    // The first "false" in good is the critical value, so the "critical as a string" case replaces
    // exactly that.
    for (const auto& c : cases) EXPECT_EQ(read_manifest(c.text).ok(), c.loads) << c.why;
}

}  // namespace
}  // namespace tamsel
