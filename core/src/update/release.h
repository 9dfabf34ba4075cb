#pragma once
// Release validation: is a release for this program, newer than the running
// one, complete, runnable on this system, and fetched from a safe address?

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.h"
#include "update/manifest.h"

namespace tamsel {

// The running system's version that a release's `minimumSystemVersion` is
// compared with. (It stands for the Windows version of the Windows client; on
// Linux it is the GNU C Library's version, read as major, minor and 0.)
struct SystemVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
};

// What a release is compared with.
struct RunningRelease {
    std::string version;
    std::uint64_t build = 0;
    SystemVersion system;
};

// The release identity of this build with the running C library.
RunningRelease running_release();

// The running GNU C Library as (major, minor, 0); the version this program
// was compiled against when the running one can't be read.
SystemVersion running_system_version();
// The same rule applied to a version text such as "2.36"; nothing when the
// text is not at least "major.minor" with numbers.
std::optional<SystemVersion> libc_version_from_text(std::string_view text);

// A parsed release version: major.minor.patch with an optional pre-release.
struct ReleaseVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::optional<std::string> pre_release;  // never empty when present
};

std::optional<ReleaseVersion> parse_version(std::string_view text);
// Negative, zero or positive as a is older than, the same as or newer than b.
int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);
bool is_newer_release(std::string_view candidate_version, std::uint64_t candidate_build,
                      std::string_view running_version, std::uint64_t running_build);

// "2.36" → {2, 36}: one to three numbers separated by ".".
std::optional<std::vector<std::uint64_t>> parse_system_version(std::string_view text);
bool system_older_than(const SystemVersion& running, const std::vector<std::uint64_t>& required);

// The host of an address, for messages: after "://", up to ":" or "/".
std::string address_host(std::string_view address);
// The update server's base address built into this program.
std::string built_in_base_url();

// The base address followed by the release's relative `url`, when that url
// is a plain path to a zip on the same server.
Result<std::string> download_address(std::string_view url, std::string_view base);

// The outcome of a release test that did not fail.
struct NewerRelease {
    std::string download_address;
};
struct NotNewer {};
using ReleaseVerdict = std::variant<NewerRelease, NotNewer>;

Result<ReleaseVerdict> validate_release(const Manifest& manifest, const RunningRelease& running, std::string_view base);

// Standard Base64 with "=" padding, nothing trimmed; nothing when the text
// breaks any rule (other characters, missing padding, stray low bits).
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace tamsel
