#pragma once
// Who this build is: the version, the build number, the update server's base
// address and the release-signing public key. Defined by a small source file
// that the build generates, so that the shipped program and test programs
// link different identities into the same code.

#include <string_view>

namespace tamsel {

struct ReleaseIdentity {
    std::string_view version;      // "1.0.0"
    std::string_view build;        // "202611171833"
    std::string_view base_url;     // update server, without a trailing slash
    std::string_view public_key;   // Base64 Ed25519 key; empty: downloads are refused
};

const ReleaseIdentity& release_identity();

}  // namespace tamsel
