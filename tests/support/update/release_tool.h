#pragma once
// Test support, never shipped: makes release zips (well-formed and broken),
// signs them with test keys and writes the release information for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest.h"

namespace tamsel::testing {

struct SigningKey {
    std::string public_key;  // 44 Base64 characters
    std::string secret_key;  // 64 bytes, libsodium's layout
};

// The test release key that test programs carry; never the shipped one.
const SigningKey& test_release_key();
// Another valid key, for downloads signed by someone else.
const SigningKey& other_release_key();

std::string base64(std::string_view bytes);
// The Ed25519 signature of `message` in Base64.
std::string sign(std::string_view message, const SigningKey& key);

// Raw DEFLATE (no zlib or gzip wrapper).
std::string deflate_raw(std::string_view bytes);

// One entry of a zip. The overrides break the zip on purpose.
struct ZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 0 stored, 8 deflated; anything else is written as stored bytes
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;                // else the data's CRC-32
    std::optional<std::uint32_t> compressed_size;    // else the stored bytes' length
    std::optional<std::uint32_t> uncompressed_size;  // else the data's length
};

inline ZipEntry zip_entry(std::string name, std::string data, std::uint16_t method = 8) {
    ZipEntry entry;
    entry.name = std::move(name);
    entry.data = std::move(data);
    entry.method = method;
    return entry;
}

struct ZipLayout {
    std::string comment;  // the zip comment after the end record
    // The end record's entry counts, when they should differ from the entries.
    std::optional<std::uint16_t> entry_count;
};

std::string make_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {});

// A release of `program` as "tamsel" in a deflated zip, signed by `key`,
// with its release information.
struct TestRelease {
    std::string zip;
    Manifest manifest;
};
TestRelease make_release(std::string_view program, std::string_view version, std::uint64_t build,
                         const SigningKey& key = test_release_key());

// "latest.json" for a release, as the server would publish it.
std::string latest_json(const Manifest& manifest);

}  // namespace tamsel::testing
