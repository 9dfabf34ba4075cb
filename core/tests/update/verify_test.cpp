/*
 * Tests release verification. verify_signature checks 64-byte signatures and 32-byte keys given as
 * base64 text. verify_download checks a downloaded zip against its manifest and key, reporting a
 * wrong size before a missing key. crc32 and sha256_hex are checked against known vectors, and
 * unpack_program must take exactly one program entry out of a release zip. Helpers from
 * release_tool build signed releases and zips with chosen flaws, and each result is compared with
 * the exact user-facing message held in the constants below.
 */
#include "update/verify.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "release_tool.h"
#include "update/release.h"

namespace tamsel {
namespace {

using testing::base64;
using testing::make_zip;
using testing::sign;
using testing::test_release_key;
using testing::zip_entry;
using testing::ZipEntry;
using testing::ZipLayout;

// The exact user-facing texts; whole strings are compared, so any change of wording has to be made
// here as well.
const std::string bad_signature = "The download isn’t signed with the Tamsel release key, so it is not installed.";
const std::string no_key =
    "This copy of Tamsel has no key to check updates with. Download the new version from updates.orvane.example.";
const std::string damaged = "The download couldn’t be unpacked: the zip is damaged.";
const std::string not_exactly = "The download doesn’t contain exactly tamsel, so it is not installed.";
const std::string unknown_compression = "The download couldn’t be unpacked: the zip uses an unknown compression.";

// Adds the group order L to the 32-byte little-endian scalar S of a signature.
std::string add_group_order(std::string signature) {
    static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        // Bytes 32 to 63 of the signature hold S. Each byte's sum carries into the next one, and
        // the final carry beyond byte 63 is dropped.
        const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
        signature[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    return signature;
}

// Only for base64 the test has produced itself, where the strict decoder succeeds.
std::string decode(const std::string& text) { return *decode_base64_strict(text); }

TEST(ReleaseSignature, Vectors) {
    const std::string message = "the bytes of a release zip";
    const std::string key = test_release_key().public_key;
    const std::string good = sign(message, test_release_key());
    std::string flipped_message = message;
    flipped_message[3] ^= 1;
    // The 32-byte encoding of the identity point: a first byte of 1 and the rest zero.
    const std::string identity_key = base64(std::string("\x01", 1) + std::string(31, '\0'));
    std::string not_a_point(32, '\0');
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    // A signature whose R is the identity point (small order) and S is 0:
    // with the identity as key the equation [S]B = R + [k]A holds, yet the
    // strict check refuses it.
    const std::string small_order_signature = base64(std::string("\x01", 1) + std::string(63, '\0'));
    // Blanks around the key and the signature are trimmed. Otherwise the text must be standard
    // base64 with padding: 44 characters for the 32-byte key and 88 for the 64-byte signature, as
    // the 43-, 45- and 86-character cases show.
    const struct {
        const char* why;
        std::string message, signature, key;
        bool valid;
    } cases[] = {
        {"valid", message, good, key, true},
        {"valid with blanks around key and signature", message, " " + good + "\n", "\t" + key + " ", true},
        {"one message byte flipped", flipped_message, good, key, false},
        {"S + L (not canonical)", message, base64(add_group_order(decode(good))), key, false},
        {"small-order key and R", message, small_order_signature, identity_key, false},
        {"identity key with a real signature", message, good, identity_key, false},
        {"key that is no curve point", message, good, base64(not_a_point), false},
        {"another key", message, good, testing::other_release_key().public_key, false},
        {"key of 43 characters", message, good, key.substr(0, 43), false},
        {"key of 45 characters", message, good, key + "A", false},
        {"key of 31 bytes", message, good, base64(decode(key).substr(0, 31)), false},
        {"signature without padding", message, good.substr(0, 86), key, false},
        {"signature in the URL-safe alphabet", message, std::string(86, '-') + "==", key, false},
        {"signature of 63 bytes", message, base64(decode(good).substr(0, 63)), key, false},
        {"empty signature", message, "", key, false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_signature(c.message, c.signature, c.key), c.valid) << c.why;
}

TEST(ReleaseDownload, SizeChecksumKeyAndSignatureInThisOrder) {
    // The release is signed with the test key; foreign below uses the other key, so its own
    // manifest matches while the signature fails.
    const testing::TestRelease release = testing::make_release("program bytes", "1.0.1", 202611171834);
    const std::string key = test_release_key().public_key;
    const Manifest& manifest = release.manifest;
    std::string flipped = release.zip;
    flipped[flipped.size() / 2] ^= 0x20;
    Manifest upper = manifest;
    // The case "announced digest in capitals" is accepted, so the digest is compared without
    // regard to case.
    for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Manifest one_digit_off = manifest;
    // Always changes the first digit: '0' becomes '1', and anything else becomes '0'.
    one_digit_off.sha256[0] = one_digit_off.sha256[0] == '0' ? '1' : '0';
    const testing::TestRelease foreign =
        testing::make_release("program bytes", "1.0.1", 202611171834, testing::other_release_key());
    const struct {
        const char* why;
        std::string zip;
        Manifest manifest;
        std::string key;
        // An empty message stands for an accepted download.
        std::string message;  // empty: accepted
    } cases[] = {
        {"as released", release.zip, manifest, key, ""},
        {"announced digest in capitals", release.zip, upper, key, ""},
        {"one byte more", release.zip + "x", manifest, key,
         "The download has " + std::to_string(release.zip.size() + 1) + " bytes instead of " +
             std::to_string(release.zip.size()) + ", so it is not installed."},
        {"one byte less", release.zip.substr(1), manifest, "",
         "The download has " + std::to_string(release.zip.size() - 1) + " bytes instead of " +
             std::to_string(release.zip.size()) + ", so it is not installed."},
        {"one byte flipped", flipped, manifest, key,
         "The download’s checksum doesn’t match the release information: it was changed or damaged on the way, so "
         "it is not installed."},
        {"one digit of the digest wrong", release.zip, one_digit_off, key,
         "The download’s checksum doesn’t match the release information: it was changed or damaged on the way, so "
         "it is not installed."},
        {"empty key", release.zip, manifest, "", no_key},
        {"key of 43 characters", release.zip, manifest, key.substr(0, 43), no_key},
        {"signed with another key", foreign.zip, foreign.manifest, key, bad_signature},
    };
    for (const auto& c : cases) {
        const Result<void> verified = verify_download(c.zip, c.manifest, c.key);
        EXPECT_EQ(verified ? std::string() : verified.error(), c.message) << c.why;
    }
    EXPECT_TRUE(check_release_key(key));
    EXPECT_EQ(check_release_key("").error(), no_key);
    // 33 bytes is not a key length, so this is treated as having no key at all.
    EXPECT_EQ(check_release_key(base64(std::string(33, 'k'))).error(), no_key);
    // The key built into this test program is the test key.
    EXPECT_EQ(release_public_key(), TAMSEL_TEST_PUBLIC_KEY);
    EXPECT_EQ(release_public_key(), key);
}

TEST(ReleaseDownload, Crc32) {
    EXPECT_EQ(crc32(""), 0u);
    // The standard CRC-32 check value for "123456789", and the standard SHA-256 digest of "abc".
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

std::string program_bytes() {
    std::string bytes;
    // 5000 numbered lines compress well, so a deflated entry is much smaller than the stored one.
    for (int i = 0; i < 5000; ++i) bytes += "program line " + std::to_string(i) + "\n";
    return bytes;
}

// Method 8 is deflate and 0 is stored, as in the ZIP format; 12 (bzip2) is used below as a method
// the unpacker does not know.
ZipEntry program_entry(std::uint16_t method = 8) { return zip_entry("tamsel", program_bytes(), method); }

// Changes the `width`-byte little-endian field at `at` of the end record.
std::string patch_end_record(std::string zip, size_t at, std::uint32_t value, int width) {
    // The end-of-central-directory record is located by its last "PK\x05\x06" signature. Offset 4
    // holds the disk number (2 bytes), 12 the directory size and 16 the directory offset (4 bytes
    // each).
    const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    for (int i = 0; i < width; ++i) zip[end + at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return zip;
}

TEST(ReleaseZip, Cases) {
    ZipEntry encrypted = program_entry();
    encrypted.flags = 1;
    ZipEntry zip64 = program_entry();
    // 0xFFFFFFFF in a size field is the ZIP64 marker.
    zip64.compressed_size = 0xFFFFFFFF;
    ZipEntry huge = program_entry(0);
    // One byte above the 512 MiB (536,870,912-byte) limit; the next entry claims exactly the limit
    // but holds fewer bytes, and is refused for that mismatch.
    huge.uncompressed_size = 536'870'913;
    ZipEntry at_limit_claim = program_entry(0);
    at_limit_claim.uncompressed_size = 536'870'912;
    ZipEntry bzip2 = program_entry(12);
    ZipEntry stored_size_mismatch = program_entry(0);
    stored_size_mismatch.uncompressed_size = static_cast<std::uint32_t>(program_bytes().size() + 1);
    ZipEntry short_inflate = program_entry(8);
    short_inflate.uncompressed_size = static_cast<std::uint32_t>(program_bytes().size() + 1);
    ZipEntry long_inflate = program_entry(8);
    long_inflate.uncompressed_size = static_cast<std::uint32_t>(program_bytes().size() - 1);
    ZipEntry bad_crc = program_entry();
    bad_crc.crc = crc32(program_bytes()) ^ 1;
    ZipEntry past_directory = program_entry(0);
    // The claimed compressed size runs 100 bytes past the real data, into the central directory.
    past_directory.compressed_size = static_cast<std::uint32_t>(program_bytes().size() + 100);
    const std::string good = make_zip({program_entry()});
    std::string truncated_stream = make_zip({program_entry()});
    const struct {
        const char* why;
        std::string zip;
        std::string message;  // empty: the program comes out
    } cases[] = {
        {"deflated", good, ""},
        {"stored", make_zip({program_entry(0)}), ""},
        {"empty program, stored", make_zip({zip_entry("tamsel", "", 0)}), ""},
        {"comment of 65,535 bytes", make_zip({program_entry()}, ZipLayout{std::string(65'535, 'c'), std::nullopt}), ""},
        {"end record further than 65,535 bytes of comment from the end",
         make_zip({program_entry()}, ZipLayout{std::string(65'535, 'c'), std::nullopt}) + "x", damaged},
        {"two entries", make_zip({program_entry(), zip_entry("README", "hi")}), not_exactly},
        {"two entries counted as one", make_zip({program_entry(), zip_entry("README", "hi")}, ZipLayout{"", 1}),
         not_exactly},
        {"no entries", make_zip({}), not_exactly},
        {"name in another case", make_zip({zip_entry("Tamsel", program_bytes())}), not_exactly},
        {"inside a folder", make_zip({zip_entry("bin/tamsel", program_bytes())}), not_exactly},
        {"a folder entry", make_zip({zip_entry("tamsel/", "", 0)}), not_exactly},
        {"encrypted", make_zip({encrypted}), damaged},
        {"ZIP64 marker", make_zip({zip64}), damaged},
        {"announces more than 512 MiB", make_zip({huge}), damaged},
        {"announces exactly 512 MiB but holds less", make_zip({at_limit_claim}), damaged},
        {"bzip2", make_zip({bzip2}), unknown_compression},
        {"stored with sizes that differ", make_zip({stored_size_mismatch}), damaged},
        {"inflates to fewer bytes than announced", make_zip({short_inflate}), damaged},
        {"inflates to more bytes than announced", make_zip({long_inflate}), damaged},
        {"bad CRC-32", make_zip({bad_crc}), damaged},
        {"data runs into the directory", make_zip({past_directory}), damaged},
        {"not a zip", "just text, no zip at all", damaged},
        {"empty", "", damaged},
        {"only an end record", make_zip({}).substr(0, 22), not_exactly},
        {"end record cut short", good.substr(0, good.size() - 4), damaged},
        {"second disk", patch_end_record(good, 4, 1, 2), damaged},
        {"directory offset past the end", patch_end_record(good, 16, 0xFFFFFF00, 4), damaged},
        {"directory size past the end record", patch_end_record(good, 12, 0x10000, 4), damaged},
        {"directory size too small", patch_end_record(good, 12, 10, 4), not_exactly},
    };
    for (const auto& c : cases) {
        const Result<std::string> program = unpack_program(c.zip);
        EXPECT_EQ(program ? std::string() : program.error(), c.message) << c.why;
    }
    // Beyond success, the unpacked bytes must equal the program, both deflated and stored.
    EXPECT_EQ(*unpack_program(good), program_bytes());
    EXPECT_EQ(*unpack_program(make_zip({program_entry(0)})), program_bytes());
}

TEST(ReleaseZip, DeflatedStreamCutShortIsDamaged) {
    // The central directory still announces the whole program; the data ends
    // half way through the stream.
    const std::string program = program_bytes();
    const std::string deflated = testing::deflate_raw(program);
    ZipEntry cut = zip_entry("tamsel", program, 8);
    // Half of the deflated bytes end the stream before its final block, while the sizes still
    // announce the whole program.
    cut.compressed_size = static_cast<std::uint32_t>(deflated.size() / 2);
    EXPECT_EQ(unpack_program(make_zip({cut})).error(), damaged);
}

}  // namespace
}  // namespace tamsel
