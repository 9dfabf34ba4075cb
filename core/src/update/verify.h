#pragma once
// Download verification and unpacking: a release zip is accepted only with
// the announced size, SHA-256 digest and an Ed25519 signature by the release
// key built into this program; then its one program file is taken out.

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"
#include "update/manifest.h"

namespace tamsel {

// The one file a release zip holds.
inline constexpr std::string_view program_file_name = "tamsel";

// The release key of this build: 44 Base64 characters, or empty.
std::string release_public_key();

// Nothing when `key` is a usable release key (Base64 of 32 bytes), else the
// sentence about the missing key. The update check asks this before it
// downloads anything; `verify_download` asks again.
Result<void> check_release_key(std::string_view key);

// Size, digest, key and signature, in this order; the first failure decides.
Result<void> verify_download(std::string_view zip, const Manifest& manifest, std::string_view key);

// Strict Ed25519 (canonical S, no small-order R or key) over `message`.
bool verify_signature(std::string_view message, std::string_view signature, std::string_view key);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

std::uint32_t crc32(std::string_view bytes);

// The bytes of the program file inside a release zip.
Result<std::string> unpack_program(std::string_view zip);

}  // namespace tamsel
