/*
 * Builds signed release zips for the update tests. Fixed phrases give two deterministic Ed25519
 * key pairs; make_zip writes local headers, a central directory and an end record by hand, taking
 * the overrides in ZipEntry and ZipLayout to break them. make_release puts one program into such a
 * zip and fills a manifest whose size, hash and signature are all computed over the finished zip
 * bytes.
 */
#include "release_tool.h"

#include <sodium.h>
#include <zlib.h>

#include <cstdlib>


#include "update/verify.h"

namespace tamsel::testing {
namespace {

SigningKey key_from_phrase(std::string_view phrase) {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    // SHA-256 yields exactly the 32 bytes of an Ed25519 seed, so the same phrase always gives the
    // same key pair.
    crypto_hash_sha256(seed, reinterpret_cast<const unsigned char*>(phrase.data()), phrase.size());
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_key, seed);
    return {base64(std::string_view(reinterpret_cast<const char*>(public_key), sizeof public_key)),
            std::string(reinterpret_cast<const char*>(secret_key), sizeof secret_key)};
}

// Zip fields are little-endian: 0x1234 becomes the bytes 34 12.
void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

}  // namespace

const SigningKey& test_release_key() {
    static const SigningKey key = key_from_phrase("tamsel test release key: never shipped");
    return key;
}

const SigningKey& other_release_key() {
    static const SigningKey key = key_from_phrase("someone else's key");
    return key;
}

std::string base64(std::string_view bytes) {
    // The encoded length counts a terminating NUL: 32 key bytes give 44 characters plus one, and a
    // 64-byte signature gives 88 plus one.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

std::string sign(std::string_view message, const SigningKey& key) {
    unsigned char signature[crypto_sign_BYTES];
    // A detached signature is 64 bytes on its own; the message is not copied into it.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(key.secret_key.data()));
    return base64(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));
}

std::string deflate_raw(std::string_view bytes) {
    z_stream stream{};
    // Negative window bits ask zlib for raw DEFLATE with no header or trailer.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    // deflateBound is an upper limit for the whole input, so one Z_FINISH call must reach
    // Z_STREAM_END; anything else aborts.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string make_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
    std::string zip;
    std::string directory;
    for (const ZipEntry& entry : entries) {
        const std::string stored = entry.method == 8 ? deflate_raw(entry.data) : entry.data;
        // The CRC always covers the uncompressed data, even when the entry is deflated.
        const std::uint32_t crc = entry.crc.value_or(crc32(entry.data));
        const std::uint32_t compressed = entry.compressed_size.value_or(static_cast<std::uint32_t>(stored.size()));
        const std::uint32_t uncompressed = entry.uncompressed_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
        // The local header's offset is taken before writing, for the directory entry to point back
        // to it.
        const auto offset = static_cast<std::uint32_t>(zip.size());
        // Local file header.
        put32(zip, 0x04034b50);
        put16(zip, 20);
        put16(zip, entry.flags);
        put16(zip, entry.method);
        put32(zip, 0);  // time and date
        put32(zip, crc);
        put32(zip, compressed);
        put32(zip, uncompressed);
        put16(zip, static_cast<std::uint32_t>(entry.name.size()));
        put16(zip, 0);
        zip += entry.name;
        zip += stored;
        // Central directory header.
        put32(directory, 0x02014b50);
        put16(directory, 0x031E);  // made by: Unix
        put16(directory, 20);
        put16(directory, entry.flags);
        put16(directory, entry.method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, compressed);
        put32(directory, uncompressed);
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        // Zip keeps the Unix mode in the upper 16 bits of this field.
        put32(directory, 0100755u << 16);  // external attributes: a program
        put32(directory, offset);
        directory += entry.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(zip.size());
    zip += directory;
    // The count goes into both "entries on this disk" and "total entries", so one override breaks
    // both alike.
    const std::uint16_t count = layout.entry_count.value_or(static_cast<std::uint16_t>(entries.size()));
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, count);
    put16(zip, count);
    put32(zip, static_cast<std::uint32_t>(directory.size()));
    put32(zip, directory_offset);
    // The comment's length comes from the real comment, so an override of entry_count alone leaves
    // the comment readable.
    put16(zip, static_cast<std::uint32_t>(layout.comment.size()));
    zip += layout.comment;
    return zip;
}

TestRelease make_release(std::string_view program, std::string_view version, std::uint64_t build,
                         const SigningKey& key) {
    TestRelease release;
    release.zip = make_zip({zip_entry(std::string(program_file_name), std::string(program))});
    Manifest& manifest = release.manifest;
    manifest.app = "Tamsel";
    manifest.version = std::string(version);
    manifest.build = build;
    manifest.minimumSystemVersion = "2.31";
    manifest.architectures = {"x64"};
    manifest.url = "/mac-apps/tamsel-linux/tamsel-linux-" + std::string(version) + ".zip";
    // Size, hash and signature all describe the zip bytes, not the program, and must follow
    // make_zip.
    manifest.size = release.zip.size();
    manifest.sha256 = sha256_hex(release.zip);
    // The signature covers the zip only; the manifest text itself is not signed here.
    manifest.signature = sign(release.zip, key);
    manifest.publishedAt = "2026-11-17T18:34:00Z";
    manifest.notes = {"Test release " + std::string(version) + "."};
    return release;
}

// The text write_manifest produces is exactly what gets served as latest.json.
std::string latest_json(const Manifest& manifest) { return write_manifest(manifest); }

}  // namespace tamsel::testing
