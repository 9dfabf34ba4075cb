#pragma once
// MP4 boxes: a small reader of ISO base media file boxes, and the finishing
// of a copy written by the writer: the video track's matrix carries the
// rotation the copy needs to be shown upright, and the index (`moov`) comes
// before the media data (`mdat`).
//
// All numbers in the file are big-endian. A box header is a 32-bit size and a
// 4-byte type; size 1 means a 64-bit size follows (16-byte header, size at
// least 16); size 0 means the box runs to the end of its range. Sizes include
// the header. The readers never trust a size: a box that breaks a rule ends
// the walk, and the number of boxes walked is capped.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tamsel {

using FourCC = std::array<char, 4>;

constexpr FourCC fourcc(const char (&text)[5]) { return {text[0], text[1], text[2], text[3]}; }

// A box inside a byte buffer, as offsets into it.
struct BoxSpan {
    size_t start = 0;    // the header
    size_t content = 0;  // just after the header
    FourCC box_type{};
    size_t end = 0;      // just past the box
};

// A top-level box of a file.
struct FileBox {
    std::uint64_t offset = 0;
    FourCC box_type{};
    std::uint64_t size = 0;  // header included
};

struct MoovBox {
    std::uint64_t offset = 0;  // where the box starts in the file
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;  // the whole box, header included
};

struct SampleEntry {
    std::string type;  // "avc1", "hvc1", "hev1" …
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// The boxes that lie one after another in buffer[start, limit); the first box
// that breaks a rule ends the walk and the boxes before it are returned.
std::vector<BoxSpan> parse_boxes(std::span<const std::uint8_t> buffer, size_t start, size_t limit);

// The top-level boxes of an open file (a file descriptor), or an I/O error:
// "a box runs past the end", or the system's text.
Result<std::vector<FileBox>> list_file_boxes(int fd);

// The file's first `moov` box, read whole when it is at most 256 MiB.
std::optional<MoovBox> read_moov(const std::filesystem::path& path);

// Where, inside the `moov` bytes, the 3×3 matrix of the video track with
// that ID starts, or without an ID that of the first video track.
std::optional<size_t> video_matrix_offset(std::span<const std::uint8_t> moov,
                                          std::optional<std::uint32_t> track_id = std::nullopt);

// Adds `delta` to every chunk offset in the `stco` and `co64` tables found in
// buffer[start, limit), descending into moov, trak, mdia, minf and stbl.
// False when a 32-bit offset would overflow.
bool patch_chunk_offsets(std::span<std::uint8_t> buffer, size_t start, size_t limit, std::uint64_t delta);

// Whether the boxes in buffer[start, limit) carry location metadata, looking
// at nesting levels `depth` to 8.
bool has_location_in(std::span<const std::uint8_t> buffer, size_t start, size_t limit, int depth);

// The nine matrix words {a, b, u, c, d, v, x, y, w} that show a decoded
// picture of width × height turned by `rotation` degrees (90, 180 or 270;
// any other value gives the identity).
std::array<std::uint32_t, 9> rotation_matrix(std::uint32_t rotation, std::uint32_t width, std::uint32_t height);

// Writes the rotation (when not 0) and moves the index before the media data.
// Works on a closed file; failures are finished sentences.
Result<void> finish_mp4(const std::filesystem::path& path, std::uint32_t rotation, std::uint32_t width,
                        std::uint32_t height);

// Checks for the self-test; they never fail (problems give false or nothing).
bool index_is_first(const std::filesystem::path& path);
std::optional<SampleEntry> video_sample_entry(const std::filesystem::path& path);
bool has_location(const std::filesystem::path& path);

}  // namespace tamsel
