#pragma once
// Release information: "latest.json" as the update server writes it, and
// "manifest.json", the program's own copy of it beside a staged update.
//
// "latest.json" comes from outside and is read leniently: optional keys of
// the wrong type are dropped, a repeated key takes its later value. The
// program's own "manifest.json" is read strictly: any wrong type, repeated
// key or missing required key fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tamsel {

// Every failure of the update work: one finished English sentence.
using ReleaseError = Failure;

// One downloadable file.
struct Artifact {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::string signature;

    bool operator==(const Artifact&) const = default;
};

// The release information of one release. The field order is the key order
// of "manifest.json".
struct Manifest {
    std::string app;
    std::string version;
    std::uint64_t build = 0;
    std::string minimumSystemVersion;  // the oldest GNU C Library the release runs on
    std::vector<std::string> architectures;
    std::string url;  // the release zip, relative to the server's base address
    std::uint64_t size = 0;
    std::string sha256;
    std::string signature;
    std::optional<std::string> publishedAt;
    std::vector<std::string> notes;
    bool critical = false;
    std::optional<std::string> displayName;
    std::optional<Artifact> dmg;  // carried along and written back, never fetched

    bool operator==(const Manifest&) const = default;
};

// Reads "latest.json". Every failure is the one sentence naming the
// built-in update server's host.
Result<Manifest> parse_release_info(std::string_view body);

// Writes "manifest.json" in its fixed layout. Cannot fail.
std::string write_manifest(const Manifest& manifest);

// Reads "manifest.json" strictly. The reason of a failure is for tests only.
Result<Manifest> read_manifest(std::string_view bytes);

}  // namespace tamsel
