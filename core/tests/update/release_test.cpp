/*
 * Tests release validation and the helpers it relies on: version grammar and order, C library
 * version parsing and comparison, download address building, host extraction for messages, and
 * strict Base64. validate_release checks a manifest against the running release and the server
 * address, and the first rule broken decides the message. A release that is not newer gives
 * NotNewer; otherwise NewerRelease carries the full download address. Every message names only the
 * host taken from the server address.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsel {
namespace {

const std::string base = "https://updates.example.org";
// 88 Base64 characters with two padding signs; the cases below shorten it to test the exact
// decoded length.
const std::string signature_88 = std::string(86, 'A') + "==";  // 64 zero bytes

// Passes every rule: the app name, x64 listed, a three-part version, a size within bounds, 64 hex
// digits and a 64-byte signature.
Manifest valid_manifest() {
    Manifest manifest;
    manifest.app = "Tamsel";
    manifest.version = "1.0.1";
    manifest.build = 202611171834;
    manifest.minimumSystemVersion = "2.31";
    manifest.architectures = {"x64"};
    manifest.url = "/mac-apps/tamsel-linux/tamsel-linux-1.0.1.zip";
    manifest.size = 1000;
    manifest.sha256 = std::string(64, 'a');
    manifest.signature = signature_88;
    return manifest;
}

// The manifest's build is one greater than this running build, so valid_manifest counts as newer
// by default.
RunningRelease running_1_0_0(SystemVersion libc = {2, 36, 0}) { return {"1.0.0", 202611171833, libc}; }

// The outcome of validate_release as one text: the address, "not newer", or the message.
std::string verdict(const Manifest& manifest, const RunningRelease& running = running_1_0_0(),
                    const std::string& server = base) {
    // Folds the three outcomes into one string, so each table row compares a single column.
    const Result<ReleaseVerdict> result = validate_release(manifest, running, server);
    if (!result) return result.error();
    if (std::holds_alternative<NotNewer>(*result)) return "not newer";
    return std::get<NewerRelease>(*result).download_address;
}

// The cases also show the order of the rules. A bad url is reported even for a release that is not
// newer, but a bad system version is not, so the url is checked before the newer test and the C
// library version only after it.
TEST(ReleaseValidation, FirstBrokenRuleDecides) {
    const std::string ok = "https://updates.example.org/mac-apps/tamsel-linux/tamsel-linux-1.0.1.zip";
    // One shared message for size, checksum and signature. Size must be from 1 up to 536'870'912
    // (512 × 1024 × 1024) bytes, sha256 exactly 64 hex digits in either case, and the signature
    // strict padded Base64 that decodes to 64 bytes.
    const std::string incomplete = "The release information on updates.example.org is incomplete (size, checksum or signature).";
    // Each row applies one change to valid_manifest. The app name and the "x64" entry are matched
    // case-sensitively, and other architectures beside x64 are allowed.
    const struct {
        const char* why;
        void (*change)(Manifest&);
        std::string message;
    } cases[] = {
        {"valid", [](Manifest&) {}, ok},
        {"app in lower case", [](Manifest& m) { m.app = "tamsel"; },
         "The release information on updates.example.org is for \u201ctamsel\u201d, not Tamsel."},
        {"X64 in capitals", [](Manifest& m) { m.architectures = {"X64"}; },
         "Tamsel 1.0.1 on updates.example.org isn’t built for 64-bit (x64) Linux, so it can’t be installed."},
        {"no architectures", [](Manifest& m) { m.architectures = {}; },
         "Tamsel 1.0.1 on updates.example.org isn’t built for 64-bit (x64) Linux, so it can’t be installed."},
        {"arm64 and x64", [](Manifest& m) { m.architectures = {"arm64", "x64"}; }, ok},
        {"two-part version", [](Manifest& m) { m.version = "1.2"; },
         "The release information on updates.example.org has an invalid version (1.2, build 202611171834)."},
        {"build 0", [](Manifest& m) { m.build = 0; },
         "The release information on updates.example.org has an invalid version (1.0.1, build 0)."},
        {"size 0", [](Manifest& m) { m.size = 0; }, incomplete},
        {"size above 512 MiB", [](Manifest& m) { m.size = 536'870'913; }, incomplete},
        {"size of exactly 512 MiB", [](Manifest& m) { m.size = 536'870'912; }, ok},
        {"checksum of 63", [](Manifest& m) { m.sha256.pop_back(); }, incomplete},
        {"checksum of 65", [](Manifest& m) { m.sha256 += 'a'; }, incomplete},
        {"checksum with a g", [](Manifest& m) { m.sha256[5] = 'g'; }, incomplete},
        {"checksum in capitals", [](Manifest& m) { m.sha256 = std::string(64, 'F'); }, ok},
        {"signature with a line break", [](Manifest& m) { m.signature += "\n"; }, incomplete},
        {"signature without padding", [](Manifest& m) { m.signature = std::string(86, 'A'); }, incomplete},
        {"signature of 63 bytes", [](Manifest& m) { m.signature = std::string(84, 'A'); }, incomplete},
        {"url to another server", [](Manifest& m) { m.url = "//evil.example/a.zip"; },
         "The release’s download address (//evil.example/a.zip) isn’t on updates.example.org."},
        {"same release", [](Manifest& m) { m.version = "1.0.0"; m.build = 202611171833; }, "not newer"},
        {"greater build, same version", [](Manifest& m) { m.version = "1.0.0"; }, "not newer"},
        {"greater version, same build", [](Manifest& m) { m.build = 202611171833; }, "not newer"},
        {"pre-release of the next version", [](Manifest& m) { m.version = "1.0.1-rc.1"; },
         "https://updates.example.org/mac-apps/tamsel-linux/tamsel-linux-1.0.1.zip"},
        {"pre-release of the running version", [](Manifest& m) { m.version = "1.0.0-rc.1"; m.build = 999'999'999'999; },
         "not newer"},
        {"not newer with a bad system version", [](Manifest& m) { m.build = 1; m.minimumSystemVersion = "x"; }, "not newer"},
        {"not newer with a bad url", [](Manifest& m) { m.build = 1; m.url = "a.zip"; },
         "The release’s download address (a.zip) isn’t on updates.example.org."},
        {"empty system version", [](Manifest& m) { m.minimumSystemVersion = ""; },
         "The release information on updates.example.org has an invalid GNU C Library version ()."},
        {"newer C library needed", [](Manifest& m) { m.minimumSystemVersion = "2.37"; },
         "Tamsel 1.0.1 needs the GNU C Library 2.37 or later."},
        {"the running C library", [](Manifest& m) { m.minimumSystemVersion = "2.36"; }, ok},
        {"a build number of the C library", [](Manifest& m) { m.minimumSystemVersion = "2.36.1"; },
         "Tamsel 1.0.1 needs the GNU C Library 2.36.1 or later."},
        {"major only", [](Manifest& m) { m.minimumSystemVersion = "2"; }, ok},
    };
    // A pre-release of the next version counts as newer, while a pre-release of the running
    // version sorts below it and is not newer despite a far greater build.
    for (const auto& c : cases) {
        Manifest manifest = valid_manifest();
        c.change(manifest);
        EXPECT_EQ(verdict(manifest), c.message) << c.why;
    }
}

// One to three dot-separated decimal numbers, each fitting in 64 bits, with leading zeros allowed
// but no sign, space or empty part.
TEST(ReleaseValidation, SystemVersionForms) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {{"2", true},   {"2.36", true},  {"2.36.0", true}, {"02.036", true}, {"", false},
                 {"2.", false}, {".1", false},   {"1.2.3.4", false}, {"+2", false}, {"-2", false},
                 {" 2", false}, {"2 .1", false}, {"18446744073709551616", false}, {"18446744073709551615", true}};
    for (const auto& c : cases) EXPECT_EQ(parse_system_version(c.text).has_value(), c.valid) << c.text;
    // A missing number counts as 0; an equal version is not older.
    EXPECT_FALSE(system_older_than({2, 36, 0}, {2, 36}));
    EXPECT_FALSE(system_older_than({2, 36, 0}, {2}));
    EXPECT_TRUE(system_older_than({2, 36, 0}, {2, 36, 1}));
    EXPECT_TRUE(system_older_than({2, 36, 0}, {3}));
    // Major decides first: 3.0.0 is not older than 2.99.99.
    EXPECT_FALSE(system_older_than({3, 0, 0}, {2, 99, 99}));
}

TEST(ReleaseValidation, RunningCLibraryVersion) {
    // The running C library is read as (major, minor, 0).
    const struct {
        const char* text;
        std::optional<std::uint32_t> major, minor;
    } cases[] = {{"2.36", 2, 36}, {"2.36.1", 2, 36}, {"2.40.9000", 2, 40}, {"2", std::nullopt, std::nullopt},
                 {"", std::nullopt, std::nullopt}, {"x.36", std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        // At least major and minor must be numbers; a third part such as 1 or 9000 is dropped and
        // build is fixed at 0.
        const std::optional<SystemVersion> read = libc_version_from_text(c.text);
        ASSERT_EQ(read.has_value(), c.major.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(read->major, *c.major);
            EXPECT_EQ(read->minor, *c.minor);
            EXPECT_EQ(read->build, 0u);
        }
    }
    // Reads the C library of the machine running the tests, so only loose bounds are checked.
    const SystemVersion running = running_system_version();
    EXPECT_EQ(running.major, 2u);
    EXPECT_GE(running.minor, 31u);
    EXPECT_EQ(running.build, 0u);
    // running_release must describe the same release as running_1_0_0.
    const RunningRelease release = running_release();
    EXPECT_EQ(release.version, "1.0.0");
    EXPECT_EQ(release.build, 202611171833u);
}

// Exactly three dot-separated numbers with leading zeros allowed; 999999999 is accepted and
// 1234567890 is not. An optional non-empty pre-release follows "-" and may hold dots and hyphens,
// while build metadata after "+" and surrounding spaces are refused.
TEST(ReleaseVersions, Grammar) {
    const struct {
        const char* text;
        bool valid;
        std::uint32_t major, minor, patch;
        const char* pre_release;
    } cases[] = {
        {"1.2.3", true, 1, 2, 3, nullptr},       {"01.02.03", true, 1, 2, 3, nullptr},
        {"999999999.0.0", true, 999999999, 0, 0, nullptr},
        {"1.2.3-beta.1", true, 1, 2, 3, "beta.1"}, {"1.2.3-rc-2", true, 1, 2, 3, "rc-2"},
        {"1.2", false, 0, 0, 0, nullptr},        {"1.2.3.4", false, 0, 0, 0, nullptr},
        {"1234567890.0.0", false, 0, 0, 0, nullptr}, {"1.2.3-", false, 0, 0, 0, nullptr},
        {"1.2.3+7", false, 0, 0, 0, nullptr},    {" 1.2.3", false, 0, 0, 0, nullptr},
        {"1.2.3 ", false, 0, 0, 0, nullptr},     {"+1.2.3", false, 0, 0, 0, nullptr},
        {"1..3", false, 0, 0, 0, nullptr},       {"", false, 0, 0, 0, nullptr},
        {"-rc", false, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<ReleaseVersion> parsed = parse_version(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->major, c.major) << c.text;
        EXPECT_EQ(parsed->minor, c.minor) << c.text;
        EXPECT_EQ(parsed->patch, c.patch) << c.text;
        // A plain release has no pre_release at all, not an empty one.
        EXPECT_EQ(parsed->pre_release.has_value(), c.pre_release != nullptr) << c.text;
        if (c.pre_release != nullptr) {
            EXPECT_EQ(*parsed->pre_release, c.pre_release) << c.text;
        }
    }
}

// Numbers compare numerically (1.10 above 1.9, leading zeros ignored), and a pre-release sorts
// below its release. Pre-release parts compare digit runs as numbers (rc.2 below rc.10, rc01 equal
// to rc1, rc.0010 above rc.9), "rc" sorts below "rc1", and upper-case letters sort before
// lower-case.
TEST(ReleaseVersions, Order) {
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.0.0", "1.0.0", 0},          {"1.0.1", "1.0.0", 1},          {"1.10.0", "1.9.0", 1},
        {"2.0.0", "1.99.99", 1},        {"1.0.0-rc.1", "1.0.0", -1},    {"1.0.0-rc.2", "1.0.0-rc.10", -1},
        {"1.0.0-rc01", "1.0.0-rc1", 0}, {"1.0.0-alpha", "1.0.0-beta", -1}, {"1.0.0-rc", "1.0.0-rc1", -1},
        {"1.0.0-RC1", "1.0.0-rc1", -1}, {"1.0.0-a.1", "1.0.0-a.1", 0},  {"1.0.0-1.2", "1.0.0-1.10", -1},
        {"01.0.0", "1.0.0", 0},         {"1.0.0-rc.0010", "1.0.0-rc.9", 1},
    };
    for (const auto& c : cases) {
        const int order = compare_versions(*parse_version(c.a), *parse_version(c.b));
        EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
        // Every pair is checked in both directions, so the order stays antisymmetric.
        EXPECT_EQ(compare_versions(*parse_version(c.b), *parse_version(c.a)), -c.order) << c.b << " vs " << c.a;
    }
}

// Both the version and the build must be strictly greater, and an unparseable version on either
// side gives false rather than an error.
TEST(ReleaseVersions, NewerNeedsBothAGreaterVersionAndAGreaterBuild) {
    EXPECT_TRUE(is_newer_release("1.0.1", 2, "1.0.0", 1));
    EXPECT_FALSE(is_newer_release("1.0.1", 1, "1.0.0", 1));
    EXPECT_FALSE(is_newer_release("1.0.0", 2, "1.0.0", 1));
    EXPECT_FALSE(is_newer_release("1.0.1", 0, "1.0.0", 1));
    EXPECT_FALSE(is_newer_release("1.0", 2, "1.0.0", 1));
    EXPECT_FALSE(is_newer_release("1.0.1", 2, "bad", 1));
    EXPECT_TRUE(is_newer_release("1.0.1-rc.1", 2, "1.0.0", 1));
    EXPECT_FALSE(is_newer_release("1.0.0-rc.1", 99, "1.0.0", 1));
}

// url must be an absolute path on the base server that ends in .zip, in any case, before an
// optional query. Refused: relative or scheme-relative paths, dot or empty segments, encoded dots,
// slashes or backslashes, backslashes, fragments, any space or control character including
// non-ASCII ones, and ".zip" only in the query. "../" inside the query is accepted.
TEST(DownloadAddress, OnlyPlainZipPathsOnTheSameServer) {
    const std::string host_message_end = ") isn’t on updates.example.org.";
    const struct {
        const char* url;
        const char* address;  // nullptr: refused
    } cases[] = {
        {"/a/b.zip", "https://updates.example.org/a/b.zip"},
        {"/a/B.ZIP", "https://updates.example.org/a/B.ZIP"},
        {"/a/b.zip?x=../1", "https://updates.example.org/a/b.zip?x=../1"},
        {"/b.zip", "https://updates.example.org/b.zip"},
        {"a.zip", nullptr},
        {"", nullptr},
        {"//host/b.zip", nullptr},
        {"/a/../b.zip", nullptr},
        {"/a/./b.zip", nullptr},
        {"/a//b.zip", nullptr},
        {"/a/%2E%2E/b.zip", nullptr},
        {"/a/%2e%2e/b.zip", nullptr},
        {"/a%2Fb.zip", nullptr},
        {"/a%5cb.zip", nullptr},
        {"/a/b.zip#x", nullptr},
        {"/a/b c.zip", nullptr},
        {"/a/b\u00a0c.zip", nullptr},
        {"/a/b\u2028c.zip", nullptr},
        {"/a/b\tc.zip", nullptr},
        {"/a/b\x7f" "c.zip", nullptr},
        {"/a/b\u0085c.zip", nullptr},
        {"/a\\b.zip", nullptr},
        {"/a/http://b.zip", nullptr},
        {"/a/b.zip.txt", nullptr},
        {"/a/", nullptr},
        {"/a/b.txt?f=x.zip", nullptr},
        {"/", nullptr},
        {"/a/b.zip/", nullptr},
    };
    for (const auto& c : cases) {
        const Result<std::string> address = download_address(c.url, base);
        if (c.address != nullptr) {
            ASSERT_TRUE(address) << c.url;
            EXPECT_EQ(*address, c.address);
        } else {
            ASSERT_FALSE(address) << c.url;
            // The refusal quotes the url exactly as given.
            EXPECT_EQ(address.error(), "The release’s download address (" + std::string(c.url) + host_message_end);
        }
    }
    // One "/" between base and url, however many the base ends with.
    EXPECT_EQ(*download_address("/a/b.zip", base + "//"), "https://updates.example.org/a/b.zip");
}

// address_host drops the scheme, port and path, and also works on an address without a scheme; an
// empty or scheme-only address gives an empty host.
TEST(DownloadAddress, HostForMessages) {
    const struct {
        const char* address;
        const char* host;
    } cases[] = {
        {"https://updates.example.org", "updates.example.org"},
        {"https://updates.example.org:8443/x", "updates.example.org"},
        {"http://127.0.0.1:8080/x", "127.0.0.1"},
        {"updates.example.org:80/x", "updates.example.org"},
        {"updates.example.org/x", "updates.example.org"},
        {"https://", ""},
        {"", ""},
        {"https://[::1]:8080", "["},
    };
    for (const auto& c : cases) EXPECT_EQ(address_host(c.address), c.host) << c.address;
    // The built-in base url has the same host that the manifest tests' unreadable message names.
    EXPECT_EQ(built_in_base_url(), "https://updates.orvane.example");
}

// Only the standard alphabet with + and / is accepted, and padding is required to a multiple of 4.
// Unused low bits in the last character must be zero, and whitespace, URL-safe characters, padding
// inside the text or data after it are refused. Empty text decodes to empty bytes.
TEST(Base64, StrictStandardAlphabetWithPadding) {
    const struct {
        const char* text;
        const char* bytes;  // nullptr: refused
    } cases[] = {
        {"", ""},           {"TQ==", "M"},       {"TWE=", "Ma"},   {"TWFu", "Man"},     {"+/8=", "\xfb\xff"},
        {"TQ", nullptr},    {"TQ=", nullptr},    {"TR==", nullptr}, {"TWF=", nullptr},  {"-_8=", nullptr},
        {" TQ==", nullptr}, {"TQ==\n", nullptr}, {"T Q==", nullptr}, {"TQ==TQ==", nullptr}, {"T===", nullptr},
        {"TW=u", nullptr},  {"====", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> decoded = decode_base64_strict(c.text);
        ASSERT_EQ(decoded.has_value(), c.bytes != nullptr) << c.text;
        if (decoded) {
            EXPECT_EQ(*decoded, c.bytes) << c.text;
        }
    }
}

}  // namespace
}  // namespace tamsel
