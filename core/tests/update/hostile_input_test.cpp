// Seeded random inputs for the readers of outside data: the release
// information, the release zip and the program's release note. Each must
// answer every input with a value or its failure, never crash or hang. (The
// libFuzzer targets in fuzz/ search further; this runs in every test pass.)

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "release_tool.h"
#include "update/manifest.h"
#include "update/program_image.h"
#include "update/release.h"
#include "update/verify.h"

namespace tamsel {
namespace {

// Changes a few bytes of `seed`: flips, overwrites with edge values, cuts,
// duplicates a slice.
std::string mutate(const std::string& seed, std::mt19937_64& random) {
    std::string bytes = seed;
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes && !bytes.empty(); ++i) {
        const size_t at = random() % bytes.size();
        switch (random() % 6) {
            case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
            case 1: bytes[at] = static_cast<char>(std::vector<int>{0, 0xFF, 0x7F, 0x80, '"', '[', '{', '-'}[random() % 8]); break;
            case 2: bytes.resize(at); break;
            case 3: bytes.insert(at, bytes.substr(random() % bytes.size(), random() % 64)); break;
            case 4: bytes.erase(at, random() % 16); break;
            default: bytes[at] = static_cast<char>(random()); break;
        }
    }
    return bytes;
}

std::string random_bytes(std::mt19937_64& random, size_t max) {
    std::string bytes(random() % max, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

constexpr int rounds = 20'000;

TEST(HostileInput, ReleaseInformation) {
    std::mt19937_64 random(20261117);
    const std::string seed = testing::latest_json(testing::make_release("x", "1.0.1", 202611171834).manifest);
    int readable = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string input = i % 10 == 0 ? random_bytes(random, 300) : mutate(seed, random);
        const Result<Manifest> lenient = parse_release_info(input);
        const Result<Manifest> strict = read_manifest(input);
        readable += lenient.ok() ? 1 : 0;
        // Whatever the strict reader takes, the lenient one takes alike.
        if (strict) {
            EXPECT_TRUE(lenient.ok());
        }
        if (lenient) (void)validate_release(*lenient, running_release(), "https://u.example");
    }
    EXPECT_GT(readable, 0);  // the mutations keep some documents whole
}

TEST(HostileInput, ReleaseZip) {
    std::mt19937_64 random(17);
    const std::string program(20'000, 'p');
    const std::vector<std::string> seeds = {
        testing::make_zip({testing::zip_entry("tamsel", program, 8)}),
        testing::make_zip({testing::zip_entry("tamsel", program, 0)}),
        testing::make_zip({testing::zip_entry("tamsel", program, 8)}, {std::string(300, 'c'), std::nullopt}),
    };
    int unpacked = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string input = i % 10 == 0 ? random_bytes(random, 2000) : mutate(seeds[random() % seeds.size()], random);
        const Result<std::string> result = unpack_program(input);
        if (result) {
            ++unpacked;
            EXPECT_LE(result->size(), 536'870'912u);
        } else {
            EXPECT_FALSE(result.error().empty());
        }
    }
    EXPECT_GT(unpacked, 0);
}

TEST(HostileInput, ReleaseNote) {
    std::mt19937_64 random(1834);
    // A small ELF image: the header, one note segment, the release note.
    std::string seed(64, '\0');
    const char header[] = "\x7f" "ELF\x02\x01\x01";
    std::copy(header, header + 7, seed.begin());
    seed[16] = 3;   // ET_DYN
    seed[18] = 62;  // x86-64
    seed[32] = 64;  // program headers right after the header
    seed[54] = 56;  // one entry of 56 bytes
    seed[56] = 1;
    std::string segment(56, '\0');
    segment[0] = 4;   // PT_NOTE
    segment[8] = 120; // notes at 120
    segment[32] = 40; // 40 bytes of notes
    segment[48] = 4;
    std::string note(12, '\0');
    note[0] = 7;
    note[4] = 19;
    note[8] = 1;
    note += std::string("Tamsel\0\0", 8) + std::string("1.0.1\0" "202611171834\0\0", 20);
    seed += segment + note;
    ASSERT_TRUE(read_release_note(seed));
    int found = 0;
    for (int i = 0; i < rounds * 3; ++i) {
        const std::string input = i % 10 == 0 ? random_bytes(random, 400) : mutate(seed, random);
        found += read_release_note(input) ? 1 : 0;
        Manifest manifest;
        manifest.version = "1.0.1";
        manifest.build = 202611171834;
        (void)check_downloaded_program(input, manifest);
    }
    EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace tamsel
