/*
 * Accepts a downloaded release zip only when its size, SHA-256 digest and Ed25519 signature match
 * the release information and the built-in key, then takes out its single program file. libsodium
 * is started once, through a function-local static, before hashing or verifying. `unpack_program`
 * reads the zip structure by hand. It finds the end record, demands exactly one central entry
 * named `program_file_name`, and checks that entry's local header. It then copies or inflates the
 * data and compares the result with the announced size and CRC-32.
 */
#include "update/verify.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "release_identity.h"
#include "update/release.h"
#include "utf8.h"

namespace tamsel {
namespace {

// No program file larger than this (512 MiB) is taken out of a zip.
constexpr std::uint64_t max_program_size = 536'870'912;
// The furthest an end record may lie from the end: its 22 bytes and the
// longest comment.
constexpr size_t end_record_search = 22 + 65'535;

// The sentence used for nearly every structural failure of the zip.
const std::string damaged = "The download couldn’t be unpacked: the zip is damaged.";

std::string not_exactly() {
    return fmt::format("The download doesn’t contain exactly {}, so it is not installed.", program_file_name);
}

// `sodium_init` runs once. A failed start is remembered as false, so every later signature check
// fails.
bool start_sodium() {
    static const bool started = sodium_init() >= 0;
    return started;
}

// Little-endian. The caller must make sure both bytes lie inside. For example, 50 4B gives 0x4B50.
std::uint32_t read16(std::string_view bytes, size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

std::uint32_t read32(std::string_view bytes, size_t at) { return read16(bytes, at) | read16(bytes, at + 2) << 16; }

// Whether `count` bytes from `at` lie inside `size`, without overflow.
bool inside(std::uint64_t at, std::uint64_t count, std::uint64_t size) { return at <= size && count <= size - at; }

std::optional<std::string> trimmed_base64(std::string_view text) {
    // Only ASCII white space can surround Base64 text that decodes at all.
    return decode_base64_strict(trim_unicode_space(text));
}

// Negative window bits select raw deflate, the zip form without a zlib header. More output than
// `expected` fails instead of growing without limit.
Result<std::string> inflate_raw(std::string_view data, std::uint64_t expected) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(damaged);
    std::string out;
    // Grows with what really inflates, so a zip that only announces a large
    // size costs nothing.
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(expected, 1u << 20)));
    std::array<unsigned char, 262'144> buffer;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    int status = Z_OK;
    size_t fed = 0;
    while (status != Z_STREAM_END) {
        // Input goes in only when zlib has used up the last piece. Each piece is at most the
        // `uInt` maximum, because `avail_in` is a `uInt`.
        if (stream.avail_in == 0 && fed < data.size()) {
            const size_t piece = std::min<size_t>(data.size() - fed, std::numeric_limits<uInt>::max());
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            stream.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = buffer.size() - stream.avail_out;
        if (status != Z_OK && status != Z_STREAM_END) break;
        if (out.size() + produced > expected) {
            status = Z_DATA_ERROR;
            break;
        }
        out.append(reinterpret_cast<const char*>(buffer.data()), produced);
        // No progress with all input given: the stream is cut short.
        if (status == Z_OK && produced == 0 && stream.avail_in == 0 && fed == data.size()) {
            status = Z_BUF_ERROR;
            break;
        }
    }
    inflateEnd(&stream);
    // Anything but a clean end of stream is damage. That includes zlib errors, output beyond the
    // announced size and a truncated stream.
    if (status != Z_STREAM_END) return fail(damaged);
    return out;
}

}  // namespace

std::string release_public_key() { return std::string(release_identity().public_key); }

// A 32-byte digest gives 64 hexadecimal digits. The extra byte passed to `sodium_bin2hex` is room
// for the terminator it writes.
std::string sha256_hex(std::string_view bytes) {
    start_sodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex(sizeof digest * 2, '\0');
    sodium_bin2hex(hex.data(), hex.size() + 1, digest, sizeof digest);
    return hex;
}

bool verify_signature(std::string_view message, std::string_view signature, std::string_view key) {
    if (!start_sodium()) return false;
    const std::optional<std::string> public_key = trimmed_base64(key);
    const std::optional<std::string> signature_bytes = trimmed_base64(signature);
    if (!public_key || !signature_bytes) return false;
    // Ed25519 needs a 32-byte key and a 64-byte signature. Other lengths fail before libsodium
    // sees them.
    if (public_key->size() != crypto_sign_PUBLICKEYBYTES || signature_bytes->size() != crypto_sign_BYTES) return false;
    // libsodium's verification is the strict one: S must be below the group
    // order, R and the key must be canonical points of more than small order,
    // and the key must decode to a curve point.
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature_bytes->data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       reinterpret_cast<const unsigned char*>(public_key->data())) == 0;
}

Result<void> check_release_key(std::string_view key) {
    const std::optional<std::string> key_bytes = trimmed_base64(key);
    if (!key_bytes || key_bytes->size() != crypto_sign_PUBLICKEYBYTES) {
        // The sentence names only the host of the built-in address, where a fresh copy can be
        // downloaded.
        return fail(fmt::format(
            "This copy of Tamsel has no key to check updates with. Download the new version from {}.",
            address_host(built_in_base_url())));
    }
    return {};
}

Result<void> verify_download(std::string_view zip, const Manifest& manifest, std::string_view key) {
    // Size comes first, the cheapest test. A cut-off download is reported by its byte counts.
    if (zip.size() != manifest.size) {
        return fail(fmt::format("The download has {} bytes instead of {}, so it is not installed.", zip.size(),
                                manifest.size));
    }
    // `sha256_hex` yields lower-case digits, so the announced digest is folded to match: "AB12…"
    // equals "ab12…".
    if (sha256_hex(zip) != ascii_lower(manifest.sha256)) {
        return fail(
            "The download’s checksum doesn’t match the release information: it was changed or damaged on the way, "
            "so it is not installed.");
    }
    // The key is checked before the signature, so a build without a key gets the key sentence, not
    // "isn't signed".
    if (Result<void> usable = check_release_key(key); !usable) return usable;
    if (!verify_signature(zip, manifest.signature, key)) {
        return fail("The download isn’t signed with the Tamsel release key, so it is not installed.");
    }
    return {};
}

std::uint32_t crc32(std::string_view bytes) {
    // zlib's starting value. Bytes are fed in `uInt`-sized pieces, because that is the length type
    // of `::crc32`.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (!bytes.empty()) {
        const size_t piece = std::min<size_t>(bytes.size(), std::numeric_limits<uInt>::max());
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
        bytes.remove_prefix(piece);
    }
    return static_cast<std::uint32_t>(crc);
}

Result<std::string> unpack_program(std::string_view zip) {
    const std::uint64_t size = zip.size();
    // The end of central directory record, searched backwards.
    std::optional<size_t> end;
    // `last` is the latest start at which the 22-byte record fits, and `first` lies 65,535 comment
    // bytes before it. For a 100,000-byte zip, the search runs from 99,978 down to 34,443. For a
    // 100-byte zip, it runs from 78 down to 0.
    const size_t last = size >= 22 ? size - 22 : 0;
    const size_t first = last >= end_record_search - 22 ? last - (end_record_search - 22) : 0;
    // Counts down from `last` to `first` inclusive. The `p-- > first` form stops without wrapping
    // below 0.
    for (size_t p = last + 1; p-- > first;) {
        if (inside(p, 4, size) && read32(zip, p) == 0x06054b50) {
            end = p;
            break;
        }
    }
    // The record's fields read here reach offset 16 + 4 = 20.
    if (!end || !inside(*end, 20, size)) return fail(damaged);
    // Both disk numbers must be 0: an archive split over disks is refused.
    if (read16(zip, *end + 4) != 0 || read16(zip, *end + 6) != 0) return fail(damaged);
    // The entries on this disk and in total must both be 1.
    if (read16(zip, *end + 8) != 1 || read16(zip, *end + 10) != 1) return fail(not_exactly());
    const std::uint64_t directory_size = read32(zip, *end + 12);
    const std::uint64_t directory = read32(zip, *end + 16);
    // The directory must start with a central header signature and end before the end record.
    if (!inside(directory, 4, size) || read32(zip, directory) != 0x02014b50 || directory + directory_size > *end) {
        return fail(damaged);
    }
    if (!inside(directory, 46, size)) return fail(damaged);
    const std::uint32_t flags = read16(zip, directory + 8);
    const std::uint32_t method = read16(zip, directory + 10);
    const std::uint32_t crc = read32(zip, directory + 16);
    const std::uint64_t compressed = read32(zip, directory + 20);
    const std::uint64_t uncompressed = read32(zip, directory + 24);
    const std::uint64_t name_length = read16(zip, directory + 28);
    const std::uint64_t extra_length = read16(zip, directory + 30);
    const std::uint64_t comment_length = read16(zip, directory + 32);
    const std::uint64_t local = read32(zip, directory + 42);
    if (!inside(directory + 46, name_length, size)) return fail(damaged);
    const std::string_view name = zip.substr(directory + 46, name_length);
    // The directory's size must be exactly this one entry. The name must equal `program_file_name`
    // byte for byte, so a folder prefix is refused.
    if (directory_size != 46 + name_length + extra_length + comment_length || name != program_file_name) {
        return fail(not_exactly());
    }
    // Refused: flag bit 0 (encryption), the Zip64 marker in the compressed size, and anything
    // above 512 MiB once unpacked.
    if ((flags & 1) != 0 || compressed == 0xFFFFFFFF || uncompressed > max_program_size) return fail(damaged);
    // The local header starts with its own signature and has a 30-byte fixed part.
    if (!inside(local, 4, size) || read32(zip, local) != 0x04034b50 || !inside(local, 30, size)) return fail(damaged);
    const std::uint64_t local_name_length = read16(zip, local + 26);
    const std::uint64_t local_extra_length = read16(zip, local + 28);
    // The local name must repeat the central name exactly.
    if (local_name_length != name.size() || !inside(local + 30, local_name_length, size) ||
        zip.substr(local + 30, local_name_length) != name) {
        return fail(not_exactly());
    }
    // The local extra field's length may differ from the central one, so the data's start comes
    // from the local header.
    const std::uint64_t data_start = local + 30 + local_name_length + local_extra_length;
    const std::uint64_t data_end = data_start + compressed;
    // The data must end before the central directory starts.
    if (data_end > size || data_end > directory) return fail(damaged);
    const std::string_view data = zip.substr(data_start, compressed);
    std::string program;
    // Method 0 is stored and method 8 is deflate. These are the only two read here.
    if (method == 0) {
        program = std::string(data);
    } else if (method == 8) {
        Result<std::string> inflated = inflate_raw(data, uncompressed);
        if (!inflated) return inflated.failure();
        program = std::move(inflated).value();
    } else {
        return fail("The download couldn’t be unpacked: the zip uses an unknown compression.");
    }
    // Both compression methods must yield exactly the announced size and the central directory's
    // CRC-32.
    if (program.size() != uncompressed || crc32(program) != crc) return fail(damaged);
    return program;
}

}  // namespace tamsel
