/*
 * Decides whether release information describes a newer, complete and installable release of this
 * program, and builds its download address. validate_release runs its tests in a fixed order: the
 * app name and x64 architecture, then the version and build, then the size, checksum and
 * signature, then the download path. Next it asks whether the release is newer, and only for a
 * newer release does it check the minimum GNU C Library version. Version texts become
 * ReleaseVersion values, with three numbers and an optional pre-release that is compared piece by
 * piece. The running side comes from running_release and the C library's version text.
 */
#include "update/release.h"

#include <gnu/libc-version.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "release_identity.h"
#include "utf8.h"

namespace tamsel {
namespace {

// No zip the program accepts is larger than this (512 MiB).
constexpr std::uint64_t max_download_size = 536'870'912;

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Anything but a complete, in-range number gives nothing: trailing characters leave end short of
// the text's end, and too large a value sets error.
template <class T>
std::optional<T> read_number(std::string_view digits) {
    T value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Always returns at least one piece: empty text gives one empty piece, and "1..2" gives "1", ""
// and "2".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

// The run of ASCII digits that starts at `at` (empty when there is none).
std::string_view digit_run(std::string_view text, size_t at) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return text.substr(at, end - at);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digit runs found in both texts compare as numbers, with leading zeros dropped and then by length
// before digits. So "beta.10" is above "beta.9" and "rc01" equals "rc1". Other bytes compare by
// value, and a text that ends first is lower.
int compare_pre_releases(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (true) {
        if (i == a.size() || j == b.size()) {
            if (i == a.size() && j == b.size()) return 0;
            return i == a.size() ? -1 : 1;
        }
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::string_view run_a = digit_run(a, i);
            std::string_view run_b = digit_run(b, j);
            i += run_a.size();
            j += run_b.size();
            while (!run_a.empty() && run_a.front() == '0') run_a.remove_prefix(1);
            while (!run_b.empty() && run_b.front() == '0') run_b.remove_prefix(1);
            if (run_a.size() != run_b.size()) return run_a.size() < run_b.size() ? -1 : 1;
            if (const int order = run_a.compare(run_b); order != 0) return order < 0 ? -1 : 1;
            continue;
        }
        const auto byte_a = static_cast<unsigned char>(a[i]);
        const auto byte_b = static_cast<unsigned char>(b[j]);
        if (byte_a != byte_b) return byte_a < byte_b ? -1 : 1;
        ++i;
        ++j;
    }
}

// Exactly 64 hexadecimal characters of either case, the length of a SHA-256 digest written in hex.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

RunningRelease running_release() {
    const ReleaseIdentity& identity = release_identity();
    RunningRelease running;
    running.version = std::string(identity.version);
    // A build text that isn't a whole number reads as 0.
    running.build = read_number<std::uint64_t>(identity.build).value_or(0);
    running.system = running_system_version();
    return running;
}

std::optional<SystemVersion> libc_version_from_text(std::string_view text) {
    const std::vector<std::string_view> pieces = split(text, '.');
    // Fewer than two pieces means there is no minor number. A third piece, such as the 1 of
    // "2.35.1", is ignored.
    if (pieces.size() < 2) return std::nullopt;
    // Only the leading digits of the minor piece count ("2.36-9" would be odd,
    // but costs nothing to accept).
    const std::optional<std::uint32_t> major = read_number<std::uint32_t>(pieces[0]);
    const std::optional<std::uint32_t> minor = read_number<std::uint32_t>(digit_run(pieces[1], 0));
    // An empty minor run, as in "2." or "2.x", fails read_number, so it gives nothing too.
    if (!major || !minor || !all_digits(pieces[0])) return std::nullopt;
    return SystemVersion{*major, *minor, 0};
}

SystemVersion running_system_version() {
    // When the text from gnu_get_libc_version can't be read, the compile-time __GLIBC__ and
    // __GLIBC_MINOR__ stand in.
    if (const std::optional<SystemVersion> running = libc_version_from_text(gnu_get_libc_version())) return *running;
    return SystemVersion{static_cast<std::uint32_t>(__GLIBC__), static_cast<std::uint32_t>(__GLIBC_MINOR__), 0};
}

std::optional<ReleaseVersion> parse_version(std::string_view text) {
    ReleaseVersion version;
    std::string_view core = text;
    // Only the first dash splits. Everything after it, further dashes included, is the
    // pre-release, and a trailing dash with nothing after it is refused.
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        const std::string_view pre_release = text.substr(dash + 1);
        if (pre_release.empty()) return std::nullopt;
        version.pre_release = std::string(pre_release);
    }
    const std::vector<std::string_view> pieces = split(core, '.');
    if (pieces.size() != 3) return std::nullopt;
    std::uint32_t* const parts[] = {&version.major, &version.minor, &version.patch};
    for (size_t i = 0; i < 3; ++i) {
        // At most nine digits keep each number below 1,000,000,000, under the uint32_t limit, so
        // the read_number result is always present. Leading zeros are accepted, so "01.2.3" reads
        // as 1.2.3.
        if (pieces[i].size() > 9 || !all_digits(pieces[i])) return std::nullopt;
        *parts[i] = *read_number<std::uint32_t>(pieces[i]);
    }
    return version;
}

int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
    const std::uint32_t parts_a[] = {a.major, a.minor, a.patch};
    const std::uint32_t parts_b[] = {b.major, b.minor, b.patch};
    for (size_t i = 0; i < 3; ++i) {
        if (parts_a[i] != parts_b[i]) return parts_a[i] < parts_b[i] ? -1 : 1;
    }
    // With the same three numbers, a version without a pre-release is newer: "1.2.3" is above
    // "1.2.3-rc1". Two versions without one are equal.
    if (!a.pre_release || !b.pre_release) {
        if (a.pre_release.has_value() == b.pre_release.has_value()) return 0;
        return a.pre_release ? -1 : 1;
    }
    return compare_pre_releases(*a.pre_release, *b.pre_release);
}

bool is_newer_release(std::string_view candidate_version, std::uint64_t candidate_build,
                      std::string_view running_version, std::uint64_t running_build) {
    const std::optional<ReleaseVersion> candidate = parse_version(candidate_version);
    // Both the build and the version must rise. Build 50 over 40 with 1.3.0 over 1.2.0 is newer; a
    // higher build with the same version is not. A running version that doesn't parse never yields
    // a newer release.
    if (!candidate || candidate_build <= running_build) return false;
    const std::optional<ReleaseVersion> running = parse_version(running_version);
    return running && compare_versions(*candidate, *running) > 0;
}

// Empty text splits into one empty piece, which all_digits refuses. A number past uint64_t fails
// read_number.
std::optional<std::vector<std::uint64_t>> parse_system_version(std::string_view text) {
    const std::vector<std::string_view> pieces = split(text, '.');
    if (pieces.size() > 3) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const std::string_view piece : pieces) {
        if (!all_digits(piece)) return std::nullopt;
        const std::optional<std::uint64_t> number = read_number<std::uint64_t>(piece);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    return numbers;
}

// Missing required parts count as 0. Running {2, 36, 0} is older than {2, 38} but not older than
// {2, 36}.
bool system_older_than(const SystemVersion& running, const std::vector<std::uint64_t>& required) {
    const std::uint64_t have[] = {running.major, running.minor, running.build};
    for (size_t i = 0; i < 3; ++i) {
        const std::uint64_t need = i < required.size() ? required[i] : 0;
        if (have[i] != need) return have[i] < need;
    }
    return false;
}

std::string address_host(std::string_view address) {
    // Keeps only what lies between "://" and the first ":" or "/". Without "://", the host is read
    // from the start of the text.
    if (const size_t scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
    return std::string(address.substr(0, address.find_first_of(":/")));
}

std::string built_in_base_url() {
    std::string base(release_identity().base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

Result<std::string> download_address(std::string_view url, std::string_view base) {
    // The refusal is built once, up front, and returned by each test below.
    const ReleaseError refused = fail(fmt::format("The release’s download address ({}) isn’t on {}.", url, address_host(base)));
    // The url must be a path on the base's own server: it starts with one "/", and never with
    // "//", which would name another host.
    if (url.empty() || url.front() != '/' || url.starts_with("//")) return refused;
    if (url.find('\\') != std::string_view::npos || url.find("://") != std::string_view::npos ||
        url.find('#') != std::string_view::npos) {
        return refused;
    }
    for (size_t at = 0; at < url.size();) {
        const std::optional<Utf8Character> c = utf8_character_at(url, at);
        if (!c) return refused;
        const char32_t code_point = c->code_point;
        if (is_unicode_white_space(code_point) || code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F)) {
            return refused;
        }
        at += c->length;
    }
    // ASCII lower-casing is enough here: no other letter lower-cases into
    // the ASCII letters that these tests look for.
    const std::string path = ascii_lower(url.substr(0, url.find('?')));
    // Percent-encoded ".", "/" and "\" are refused, so no encoded form gets past the piece test
    // below. These tests and the ".zip" test look only at the part before "?".
    if (path.find("%2e") != std::string::npos || path.find("%2f") != std::string::npos ||
        path.find("%5c") != std::string::npos) {
        return refused;
    }
    // Piece 0 is the empty text before the leading "/", so checks start at 1. An empty piece comes
    // from "//" inside the path or from a trailing "/".
    const std::vector<std::string_view> pieces = split(path, '/');
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].empty() || pieces[i] == "." || pieces[i] == "..") return refused;
    }
    // Because the path was lower-cased, ".ZIP" passes as well.
    if (!path.ends_with(".zip")) return refused;
    std::string address(base);
    while (!address.empty() && address.back() == '/') address.pop_back();
    // The url is appended in its original case and with its query, after the base's trailing
    // slashes are dropped.
    address += url;
    return address;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    // Empty text decodes to an empty string. Any length that isn't a multiple of 4 is refused, so
    // unpadded text is refused.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        int values[4];
        int padding = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[at + k];
            // "=" is allowed only in the third and fourth places of the last group, so "a===" is
            // refused, as is "=" in an earlier group.
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // a character after "="
            values[k] = base64_value(c);
            if (values[k] < 0) return std::nullopt;
        }
        const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                    (static_cast<std::uint32_t>(values[1]) << 12) |
                                    (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
        // Padding leaves low bits that must be zero. "QQ==" decodes to "A", but "QR==" sets a bit
        // in the low 16 and is refused.
        if (padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
        if (padding == 1 && (group & 0xFF) != 0) return std::nullopt;
        bytes += static_cast<char>(group >> 16);
        if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1) bytes += static_cast<char>(group & 0xFF);
    }
    return bytes;
}

Result<ReleaseVerdict> validate_release(const Manifest& manifest, const RunningRelease& running, std::string_view base) {
    const std::string host = address_host(base);
    if (manifest.app != "Tamsel") {
        return fail(fmt::format("The release information on {} is for \u201c{}\u201d, not Tamsel.", host, manifest.app));
    }
    if (std::find(manifest.architectures.begin(), manifest.architectures.end(), "x64") == manifest.architectures.end()) {
        return fail(fmt::format("Tamsel {} on {} isn’t built for 64-bit (x64) Linux, so it can’t be installed.",
                                manifest.version, host));
    }
    if (!parse_version(manifest.version) || manifest.build == 0) {
        return fail(fmt::format("The release information on {} has an invalid version ({}, build {}).", host,
                                manifest.version, manifest.build));
    }
    const std::optional<std::string> signature = decode_base64_strict(manifest.signature);
    // The size must be from 1 byte to 512 MiB, and the signature must decode to exactly 64 bytes.
    if (manifest.size < 1 || manifest.size > max_download_size || !is_hex_digest(manifest.sha256) || !signature ||
        signature->size() != 64) {
        return fail(fmt::format("The release information on {} is incomplete (size, checksum or signature).", host));
    }
    Result<std::string> address = download_address(manifest.url, base);
    if (!address) return address.failure();
    // A release that isn't newer is reported as NotNewer before its minimum system version is
    // read, so a bad value there is an error only for a newer release.
    if (!is_newer_release(manifest.version, manifest.build, running.version, running.build)) return ReleaseVerdict{NotNewer{}};
    const std::optional<std::vector<std::uint64_t>> minimum = parse_system_version(manifest.minimumSystemVersion);
    if (!minimum) {
        return fail(fmt::format("The release information on {} has an invalid GNU C Library version ({}).", host,
                                manifest.minimumSystemVersion));
    }
    if (system_older_than(running.system, *minimum)) {
        return fail(fmt::format("Tamsel {} needs the GNU C Library {} or later.", manifest.version,
                                manifest.minimumSystemVersion));
    }
    return ReleaseVerdict{NewerRelease{std::move(address).value()}};
}

}  // namespace tamsel
