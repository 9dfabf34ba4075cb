#pragma once
// Who this build is: the version, the build number, the update server's base
// address and the release-signing public key. Defined by a small source file
// that the build generates, so that the shipped program and test programs
// link different identities into the same code.
//
// The same source file puts the version and the build into the program file
// as an ELF note (the release note), so that the updater can tell which
// release a downloaded program file is without running it:
//   name "Tamsel", type `release_note_type`,
//   description: the version, a NUL byte, the build number, a NUL byte.
// `readelf -n` shows it.

#include <cstdint>
#include <string_view>

namespace tamsel {

struct ReleaseIdentity {
    std::string_view version;      // "1.0.0"
    std::string_view build;        // "202611171833"
    std::string_view base_url;     // update server, without a trailing slash
    std::string_view public_key;   // Base64 Ed25519 key; empty: downloads are refused
};

const ReleaseIdentity& release_identity();

inline constexpr std::string_view release_note_name = "Tamsel";
inline constexpr std::uint32_t release_note_type = 1;

}  // namespace tamsel
