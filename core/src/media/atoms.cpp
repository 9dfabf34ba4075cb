/*
 * Reads MP4 boxes in two ways: parse_boxes walks a byte buffer in memory, and walk_file_boxes
 * walks a file's top-level boxes with pread, and both refuse any size that runs past its range.
 * finish_mp4 uses them to finish a copy in a set order. It first overwrites the video track's
 * matrix in place, through read_moov and video_matrix_offset. Then move_index_first writes a new
 * file with the moov, its chunk offsets shifted, placed just before the first mdat, and renames
 * that file over the copy. The other public functions are read-only checks built on read_moov and
 * list_file_boxes.
 */
#include "media/atoms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "descriptors.h"
#include "folders.h"
#include "temporaries.h"
#include "utf8.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// A bigger moov is neither read into memory nor moved: read_moov gives nothing, and
// move_index_first leaves the file as it is.
constexpr std::uint64_t kMaxMoovBytes = 268'435'456;  // 256 MiB
// Caps on box counts, one for each parse_boxes call and one for a whole file's walk, so a file
// made of tiny boxes cannot grow the lists without bound.
constexpr size_t kMaxBoxesPerRange = 100'000;
constexpr size_t kMaxFileBoxes = 1'000'000;
constexpr int kMaxContainerDepth = 32;
// write_index_first copies media data in chunks of this size and never holds a whole mdat in
// memory.
constexpr size_t kCopyBufferBytes = 1'048'576;
// In a tkhd matrix the words a, b, c, d, x and y are 16.16 fixed point, and u, v and w are 2.30.
constexpr std::uint32_t kFixedOne = 0x0001'0000;      // 1.0 in 16.16
constexpr std::uint32_t kFixedMinusOne = 0xFFFF'0000;  // −1.0 in 16.16
constexpr std::uint32_t kUnitW = 0x4000'0000;          // 1.0 in 2.30

constexpr char kRunsPastEnd[] = "a box runs past the end";
constexpr char kGotShorter[] = "the file got shorter";

// The caller must make sure that at+4 lies within the span, because span's [] does not check.
std::uint32_t be32(std::span<const std::uint8_t> b, size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// The high word comes first: bytes 00 00 00 01 00 00 00 10 give 4294967296 + 16 = 4294967312.
std::uint64_t be64(std::span<const std::uint8_t> b, size_t at) {
    return static_cast<std::uint64_t>(be32(b, at)) << 32 | be32(b, at + 4);
}

// Writes the most significant byte first, so 0x0001'0000 becomes 00 01 00 00.
void put_be32(std::span<std::uint8_t> b, size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void put_be64(std::span<std::uint8_t> b, size_t at, std::uint64_t value) {
    put_be32(b, at, static_cast<std::uint32_t>(value >> 32));
    put_be32(b, at + 4, static_cast<std::uint32_t>(value));
}

FourCC type_at(std::span<const std::uint8_t> b, size_t at) {
    return {static_cast<char>(b[at]), static_cast<char>(b[at + 1]), static_cast<char>(b[at + 2]),
            static_cast<char>(b[at + 3])};
}

// The bytes after the header: a 24-byte box with an 8-byte header has 16.
size_t content_size(const BoxSpan& box) { return box.end - box.content; }

// The boxes directly inside `box`; this has meaning only for containers, because any box's bytes
// would be read as boxes.
std::vector<BoxSpan> children(std::span<const std::uint8_t> buffer, const BoxSpan& box) {
    return parse_boxes(buffer, box.content, box.end);
}

// The first one in list order wins, and later boxes of the same type are ignored.
std::optional<BoxSpan> first_of(const std::vector<BoxSpan>& boxes, FourCC type) {
    for (const BoxSpan& box : boxes) {
        if (box.box_type == type) return box;
    }
    return std::nullopt;
}

std::optional<BoxSpan> first_child(std::span<const std::uint8_t> buffer, const BoxSpan& box, FourCC type) {
    return first_of(children(buffer, box), type);
}

// An hdlr's content holds 4 bytes of version and flags and then 4 bytes of pre_defined, so the
// handler type sits at content+8; 12 bytes make sure all of it is there.
bool is_video_handler(std::span<const std::uint8_t> buffer, const BoxSpan& hdlr) {
    return content_size(hdlr) >= 12 && type_at(buffer, hdlr.content + 8) == fourcc("vide");
}

// An open file descriptor, closed when it goes out of scope.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // Skips the close when close() has already run and set fd_ to -1.
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

    // Closes now, reporting what the system says (a write may fail only here).
    Result<void> close() {
        // fd_ is cleared before ::close, so the destructor does not close the descriptor a second
        // time, even when this close reports an error.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return fail(errno_text(errno));
        return {};
    }

private:
    int fd_;
};

// Reads exactly `size` bytes at `offset`; a file that ends first is an error.
Result<void> read_at(int fd, std::uint8_t* data, size_t size, std::uint64_t offset) {
    while (size > 0) {
        // pread leaves the file position as it is, so each read names its own offset and needs no
        // seek.
        const ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (got < 0) {
            // A signal that arrives before any byte is read only makes the loop try again.
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // Zero bytes means the file ended before `size` bytes arrived.
        if (got == 0) return fail(kGotShorter);
        data += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return {};
}

Result<void> write_bytes(int fd, const std::uint8_t* data, size_t size) {
    const auto written = write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
    if (!written) return fail(errno_text(written.failure().value()));
    return {};
}

Result<std::uint64_t> file_size(int fd) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return fail(errno_text(errno));
    // The size at the moment of the call; a file that shrinks later shows up as kGotShorter in
    // read_at.
    return static_cast<std::uint64_t>(info.st_size);
}

// Walks the top-level boxes of a file, handing each to `visit` until it
// returns false. A box that breaks a rule is the error "a box runs past the
// end".
Result<void> walk_file_boxes(int fd, const std::function<bool(const FileBox&)>& visit) {
    // Each step reads an 8-byte header, and 8 more when the size is 1; fewer than 8 bytes left at
    // the end are ignored rather than failed.
    const Result<std::uint64_t> size = file_size(fd);
    if (!size) return size.failure();
    std::uint64_t offset = 0;
    size_t count = 0;
    while (offset + 8 <= *size) {
        // The post-increment check fails on box number kMaxFileBoxes + 1, so at most kMaxFileBoxes
        // boxes are visited.
        if (count++ == kMaxFileBoxes) return fail("the file has too many boxes");
        // Room for the 16-byte header of a box with a 64-bit size.
        std::array<std::uint8_t, 16> header{};
        if (auto read = read_at(fd, header.data(), 8, offset); !read) return read;
        std::uint64_t box_size = be32(header, 0);
        bool sound = box_size >= 8;
        if (box_size == 1) {
            // A 64-bit size needs the whole 16-byte header to lie inside the file.
            if (offset + 16 > *size) return fail(kRunsPastEnd);
            if (auto read = read_at(fd, header.data() + 8, 8, offset + 8); !read) return read;
            box_size = be64(header, 8);
            sound = box_size >= 16;
        } else if (box_size == 0) {
            // Size 0 runs the box to the end of the file, so this box is the last one visited.
            box_size = *size - offset;
            sound = true;
        }
        // The size is compared with what is left instead of adding it to offset, so a huge 64-bit
        // size cannot wrap. At offset 100 of a 1000-byte file, a box of 901 bytes fails against
        // the 900 bytes left.
        if (!sound || box_size > *size - offset) return fail(kRunsPastEnd);
        // A false from `visit` ends the walk with success.
        if (!visit(FileBox{offset, type_at(header, 4), box_size})) return {};
        offset += box_size;
    }
    return {};
}

// Indexes into the list of top-level boxes: the first moov, the first mdat, and whether an mdat
// turns up after the first moov.
struct BoxOrder {
    std::optional<size_t> first_moov;
    std::optional<size_t> first_mdat;
    bool mdat_after_moov = false;
};

BoxOrder box_order(const std::vector<FileBox>& boxes) {
    BoxOrder order;
    for (size_t k = 0; k < boxes.size(); ++k) {
        if (boxes[k].box_type == fourcc("moov") && !order.first_moov) order.first_moov = k;
        if (boxes[k].box_type == fourcc("mdat")) {
            if (!order.first_mdat) order.first_mdat = k;
            // For ftyp, mdat, moov, mdat this is true (first_mdat 1, first_moov 2).
            if (order.first_moov) order.mdat_after_moov = true;
        }
    }
    return order;
}

// Recurses only into the five containers that lead to sample tables, and adds `delta` to each
// entry of every stco or co64 table found there.
bool patch_offsets(std::span<std::uint8_t> buffer, size_t start, size_t limit, std::uint64_t delta, int depth) {
    if (depth > kMaxContainerDepth) return true;  // no real file nests its tables this deep
    for (const BoxSpan& box : parse_boxes(buffer, start, limit)) {
        const FourCC type = box.box_type;
        if (type == fourcc("moov") || type == fourcc("trak") || type == fourcc("mdia") || type == fourcc("minf") ||
            type == fourcc("stbl")) {
            if (!patch_offsets(buffer, box.content, box.end, delta, depth + 1)) return false;
        } else if ((type == fourcc("stco") || type == fourcc("co64")) && content_size(box) >= 8) {
            const bool wide = type == fourcc("co64");
            const size_t width = wide ? 8 : 4;
            const std::uint32_t count = be32(buffer, box.content + 4);
            for (std::uint64_t k = 0; k < count; ++k) {
                const size_t at = box.content + 8 + static_cast<size_t>(k) * width;
                // A count that is larger than the table can hold stops at the box's end instead of
                // writing past it.
                if (at + width > box.end) break;
                if (wide) {
                    put_be64(buffer, at, be64(buffer, at) + delta);  // wraps at 64 bits
                } else {
                    const std::uint64_t moved = be32(buffer, at) + delta;
                    // moved < delta catches a wrap of the 64-bit sum. 0xFFFF'FF00 + 0x200 =
                    // 0x1'0000'0100 does not fit in 32 bits, so the result is false. The entries
                    // patched before it stay changed, and move_index_first then drops the buffer.
                    if (moved > 0xFFFF'FFFFu || moved < delta) return false;
                    put_be32(buffer, at, static_cast<std::uint32_t>(moved));
                }
            }
        }
    }
    return true;
}

// Reads the moov again to find the matrix, then overwrites only those 36 bytes in place; the
// file's length and box layout stay the same.
Result<void> write_rotation(const fs::path& path, std::uint32_t rotation, std::uint32_t width, std::uint32_t height) {
    const std::optional<MoovBox> moov = read_moov(path);
    if (!moov) return fail("no video track matrix");
    const std::optional<size_t> matrix_at = video_matrix_offset(moov->bytes);
    if (!matrix_at) return fail("no video track matrix");

    std::array<std::uint8_t, 36> words{};
    const std::array<std::uint32_t, 9> matrix = rotation_matrix(rotation, width, height);
    for (size_t k = 0; k < matrix.size(); ++k) put_be32(words, k * 4, matrix[k]);

    // Without O_CREAT or O_TRUNC the file must already exist, and its other bytes stay as they
    // are.
    File file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.is_open()) return fail(errno_text(errno));
    // matrix_at counts from the moov's own first byte (the bytes include the header), so adding
    // the moov's file offset gives the place in the file.
    const std::uint64_t at = moov->offset + *matrix_at;
    const ssize_t put = ::pwrite(file.fd(), words.data(), words.size(), static_cast<off_t>(at));
    if (put < 0) return fail(errno_text(errno));
    // A short write is reported as EIO and is not tried again.
    if (static_cast<size_t>(put) != words.size()) return fail(errno_text(EIO));
    // The result of close is returned because a write error may appear only there.
    return file.close();
}

// Writes every top-level box of the source into `out`, with the patched
// index put just before the first media data and left out where it was.
Result<void> write_index_first(int source, int out, const std::vector<FileBox>& boxes, size_t moov_index,
                               size_t mdat_index, std::span<const std::uint8_t> moov) {
    std::vector<std::uint8_t> buffer(kCopyBufferBytes);
    for (size_t k = 0; k < boxes.size(); ++k) {
        // The patched moov goes in just before the first mdat's own bytes, so ftyp, mdat, moov
        // becomes ftyp, moov, mdat.
        if (k == mdat_index) {
            if (auto written = write_bytes(out, moov.data(), moov.size()); !written) return written;
        }
        // The old moov is left out where it stood.
        if (k == moov_index) continue;
        std::uint64_t offset = boxes[k].offset;
        std::uint64_t left = boxes[k].size;
        while (left > 0) {
            const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (auto read = read_at(source, buffer.data(), chunk, offset); !read) return read;
            if (auto written = write_bytes(out, buffer.data(), chunk); !written) return written;
            offset += chunk;
            left -= chunk;
        }
    }
    return {};
}

// Rewrites a file whose first moov follows its first mdat, with no mdat after that moov, so that
// the moov comes first. Every other layout returns success and the file is left untouched.
Result<void> move_index_first(const fs::path& path, TemporaryFiles& temporaries) {
    File source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.is_open()) return fail(errno_text(errno));
    const Result<std::vector<FileBox>> boxes = list_file_boxes(source.fd());
    if (!boxes) return boxes.failure();

    const BoxOrder order = box_order(*boxes);
    // There is nothing to do when either box is missing or the index already comes first.
    if (!order.first_moov || !order.first_mdat || *order.first_moov < *order.first_mdat) return {};
    // Media data after the index would not move with the rest; such a file is
    // left as it is rather than have its offsets made wrong.
    if (order.mdat_after_moov) return {};
    const FileBox& moov_box = (*boxes)[*order.first_moov];
    // An index that is too large stays where it is, and the result is still success.
    if (moov_box.size > kMaxMoovBytes) return {};

    std::vector<std::uint8_t> moov(static_cast<size_t>(moov_box.size));
    if (auto read = read_at(source.fd(), moov.data(), moov.size(), moov_box.offset); !read) return read;
    // Inserting the moov before all the media moves every chunk by the moov's size: with a
    // 4,000-byte moov, a chunk at 48 moves to 4,048. A 32-bit overflow leaves the file as it was.
    if (!patch_chunk_offsets(moov, 0, moov.size(), moov_box.size)) return {};

    struct stat info{};
    // Keeps the source's permission bits, including setuid, setgid and sticky, and uses 0644 when
    // fstat fails.
    const mode_t mode = ::fstat(source.fd(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    // The rewrite is a temporary file beside the copy like the copy itself:
    // journalled before it is made, never made over anything, and removed
    // (by the caller's `temporaries` on a failure, by a later sweep after a
    // kill) unless it is placed.
    Result<TemporaryFiles::Created, std::error_code> created =
        temporaries.create(index_first_path(path), mode);
    if (!created) return fail(errno_text(created.failure().value()));
    const fs::path rewritten = created->path;
    File out(created->fd);
    Result<void> written = write_index_first(source.fd(), out.fd(), *boxes, *order.first_moov, *order.first_mdat, moov);
    // Sets the mode on the open descriptor, whatever mode the create gave it.
    if (written && ::fchmod(out.fd(), mode) != 0) written = fail(errno_text(errno));
    // On disk before it replaces the copy, so a crash never leaves an empty file.
    if (written && ::fsync(out.fd()) != 0) written = fail(errno_text(errno));
    if (written) written = out.close();
    if (!written) return written;
    // rename swaps the rewrite in for the copy in one step.
    if (::rename(rewritten.c_str(), path.c_str()) != 0) return fail(errno_text(errno));
    // The rewrite is kept only after the rename succeeds, so every earlier return leaves it to
    // `temporaries`.
    temporaries.keep(rewritten);
    return {};
}

}  // namespace

// Walks the same way as walk_file_boxes, but in memory and without failing: a box that breaks a
// rule just ends the list.
std::vector<BoxSpan> parse_boxes(std::span<const std::uint8_t> buffer, size_t start, size_t limit) {
    std::vector<BoxSpan> boxes;
    // Clamping to the buffer means a caller's limit past the data reads nothing beyond it.
    limit = std::min(limit, buffer.size());
    size_t a = start;
    // a <= limit keeps limit - a from wrapping when start lies past limit.
    while (a <= limit && limit - a >= 8 && boxes.size() < kMaxBoxesPerRange) {
        std::uint64_t size = be32(buffer, a);
        size_t header = 8;
        if (size == 1) {
            if (limit - a < 16) break;
            size = be64(buffer, a + 8);
            if (size < 16) break;
            header = 16;
        } else if (size == 0) {
            // Size 0 runs the box to the end of this range, not of the file.
            size = limit - a;
        } else if (size < 8) {
            break;
        }
        // Comparing with what remains keeps a 64-bit size from overflowing a + size, and it bounds
        // the cast below.
        if (size > limit - a) break;
        const size_t end = a + static_cast<size_t>(size);
        // With a 64-bit size the header is 16 bytes, so the content starts at a+16.
        boxes.push_back(BoxSpan{a, a + header, type_at(buffer, a + 4), end});
        a = end;
    }
    return boxes;
}

Result<std::vector<FileBox>> list_file_boxes(int fd) {
    std::vector<FileBox> boxes;
    Result<void> walked = walk_file_boxes(fd, [&](const FileBox& box) {
        boxes.push_back(box);
        return true;
    });
    if (!walked) return walked.failure();
    return boxes;
}

std::optional<MoovBox> read_moov(const fs::path& path) {
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) return std::nullopt;
    std::optional<FileBox> found;
    // Every problem before the index gives nothing; what follows it is not read.
    const Result<void> walked = walk_file_boxes(file.fd(), [&](const FileBox& box) {
        if (box.box_type != fourcc("moov")) return true;
        found = box;
        return false;
    });
    // Only the first moov counts, and one over the cap gives nothing at all.
    if (!found || found->size > kMaxMoovBytes) return std::nullopt;
    (void)walked;
    MoovBox moov{found->offset, found->size, std::vector<std::uint8_t>(static_cast<size_t>(found->size))};
    // A short read, for example from a file that was cut since the walk, also gives nothing.
    if (!read_at(file.fd(), moov.bytes.data(), moov.bytes.size(), moov.offset)) return std::nullopt;
    return moov;
}

// Takes the buffer's first box as the moov and goes through its trak children; a track is video
// when any of its mdia boxes holds a video hdlr.
std::optional<size_t> video_matrix_offset(std::span<const std::uint8_t> moov, std::optional<std::uint32_t> track_id) {
    const std::vector<BoxSpan> top = parse_boxes(moov, 0, moov.size());
    if (top.empty()) return std::nullopt;
    for (const BoxSpan& trak : children(moov, top.front())) {
        if (trak.box_type != fourcc("trak")) continue;
        const std::vector<BoxSpan> parts = children(moov, trak);
        const bool video = std::any_of(parts.begin(), parts.end(), [&](const BoxSpan& mdia) {
            if (mdia.box_type != fourcc("mdia")) return false;
            const std::vector<BoxSpan> inside = children(moov, mdia);
            return std::any_of(inside.begin(), inside.end(), [&](const BoxSpan& hdlr) {
                return hdlr.box_type == fourcc("hdlr") && is_video_handler(moov, hdlr);
            });
        });
        if (!video) continue;
        const std::optional<BoxSpan> tkhd = first_of(parts, fourcc("tkhd"));
        // A video track without a tkhd gives nothing at once, even when later tracks have one.
        if (!tkhd) return std::nullopt;
        // Version 1 widens the creation time, modification time and duration to 64 bits. This
        // moves the track ID from 12 to 20 and the matrix from 40 to 52.
        const bool version_one = content_size(*tkhd) > 0 && moov[tkhd->content] == 1;
        if (track_id) {
            const size_t id_at = tkhd->content + (version_one ? 20 : 12);
            // A video track with another ID, or with a tkhd too short to hold one, is skipped.
            if (tkhd->end < id_at + 4 || be32(moov, id_at) != *track_id) continue;
        }
        const size_t at = tkhd->content + (version_one ? 52 : 40);
        // The whole 36-byte matrix must fit inside the tkhd.
        if (tkhd->end < at + 36) return std::nullopt;
        return at;
    }
    return std::nullopt;
}

bool patch_chunk_offsets(std::span<std::uint8_t> buffer, size_t start, size_t limit, std::uint64_t delta) {
    return patch_offsets(buffer, start, limit, delta, 0);
}

// Looks for location metadata by box type: a loci box, a kCopyrightXyz item, or a keys box whose
// bytes, lower-cased, contain "location", "iso6709" or "gps" anywhere.
bool has_location_in(std::span<const std::uint8_t> buffer, size_t start, size_t limit, int depth) {
    // Anything deeper than level 8 counts as having no location.
    if (depth > 8) return false;
    static constexpr FourCC kCopyrightXyz = {'\xA9', 'x', 'y', 'z'};
    for (const BoxSpan& box : parse_boxes(buffer, start, limit)) {
        const FourCC type = box.box_type;
        if (type == fourcc("loci") || type == kCopyrightXyz) return true;
        if (type == fourcc("keys")) {
            std::string text(buffer.begin() + static_cast<std::ptrdiff_t>(box.content),
                             buffer.begin() + static_cast<std::ptrdiff_t>(box.end));
            // Lower-cases ASCII letters only, so "GPS" matches but other bytes stay as they are.
            for (char& c : text) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            if (text.find("location") != std::string::npos || text.find("iso6709") != std::string::npos ||
                text.find("gps") != std::string::npos) {
                return true;
            }
        } else if (type == fourcc("moov") || type == fourcc("trak") || type == fourcc("mdia") ||
                   type == fourcc("minf") || type == fourcc("udta") || type == fourcc("ilst")) {
            // Descends only into the containers where such metadata is looked for.
            if (has_location_in(buffer, box.content, box.end, depth + 1)) return true;
        } else if (type == fourcc("meta")) {
            // A meta box holds its boxes directly (when the first one is an
            // hdlr) or after a 4-byte version and flags field.
            const bool direct = content_size(box) >= 8 && type_at(buffer, box.content + 4) == fourcc("hdlr");
            if (has_location_in(buffer, direct ? box.content : box.content + 4, box.end, depth + 1)) return true;
        }
    }
    return false;
}

// For 90 degrees a 1920×1080 picture gets b = 1.0, c = −1.0 and x = 1080 in 16.16. The turned
// picture then maps x' = h − y, which brings it back into view.
std::array<std::uint32_t, 9> rotation_matrix(std::uint32_t rotation, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = width << 16;  // 16.16 fixed point, wrapping as the field does
    const std::uint32_t h = height << 16;
    switch (rotation) {
        case 90: return {0, kFixedOne, 0, kFixedMinusOne, 0, 0, h, 0, kUnitW};
        case 180: return {kFixedMinusOne, 0, 0, 0, kFixedMinusOne, 0, w, h, kUnitW};
        case 270: return {0, kFixedMinusOne, 0, kFixedOne, 0, 0, 0, w, kUnitW};
        default: return {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, kUnitW};
    }
}

Result<void> finish_mp4(const fs::path& path, std::uint32_t rotation, std::uint32_t width, std::uint32_t height) {
    // Rotation 0 needs no write, because the writer's matrix is already the identity.
    if (rotation != 0) {
        if (Result<void> written = write_rotation(path, rotation, width, height); !written) {
            return fail(fmt::format("The copy’s rotation couldn’t be written: {}.", written.error()));
        }
    }
    // A rewrite that failed lies beside the copy until this returns: when the
    // disk filled, that is said while the rewrite still holds the room.
    TemporaryFiles rewrite;
    if (Result<void> moved = move_index_first(path, rewrite); !moved) {
        // A failed move is put down to a full disk when the folder has next to no room left;
        // otherwise the system's text goes into the sentence.
        if (out_of_room(path.parent_path())) return fail(disk_full_text(path.parent_path()));
        return fail(fmt::format("The copy couldn’t be finished: {}.", moved.error()));
    }
    return {};
}

// True only when both boxes exist and the first moov comes before the first mdat; a file that
// cannot be opened or walked gives false.
bool index_is_first(const fs::path& path) {
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) return false;
    const Result<std::vector<FileBox>> boxes = list_file_boxes(file.fd());
    if (!boxes) return false;
    const BoxOrder order = box_order(*boxes);
    return order.first_moov && order.first_mdat && *order.first_moov < *order.first_mdat;
}

// Follows the first trak with a video hdlr through mdia, minf and stbl to stsd, and reads the
// type, width and height of its first sample entry.
std::optional<SampleEntry> video_sample_entry(const fs::path& path) {
    const std::optional<MoovBox> moov = read_moov(path);
    if (!moov) return std::nullopt;
    const std::span<const std::uint8_t> bytes = moov->bytes;
    const std::vector<BoxSpan> top = parse_boxes(bytes, 0, bytes.size());
    if (top.empty()) return std::nullopt;
    for (const BoxSpan& trak : children(bytes, top.front())) {
        if (trak.box_type != fourcc("trak")) continue;
        const std::optional<BoxSpan> mdia = first_child(bytes, trak, fourcc("mdia"));
        if (!mdia) continue;
        const std::optional<BoxSpan> hdlr = first_child(bytes, *mdia, fourcc("hdlr"));
        if (!hdlr || !is_video_handler(bytes, *hdlr)) continue;

        const std::optional<BoxSpan> minf = first_child(bytes, *mdia, fourcc("minf"));
        const std::optional<BoxSpan> stbl = minf ? first_child(bytes, *minf, fourcc("stbl")) : std::nullopt;
        const std::optional<BoxSpan> stsd = stbl ? first_child(bytes, *stbl, fourcc("stsd")) : std::nullopt;
        if (!stsd) return std::nullopt;
        // The stsd content starts with 4 bytes of version and flags and a 4-byte entry count, so
        // the entries start at content+8.
        const std::vector<BoxSpan> entries = parse_boxes(bytes, stsd->content + 8, stsd->end);
        // A visual sample entry keeps its width at content+24 and its height at content+26, after
        // 8 bytes of the general sample entry and 16 of pre_defined and reserved fields; 28 bytes
        // hold both.
        if (entries.empty() || content_size(entries.front()) < 28) return std::nullopt;
        const BoxSpan& entry = entries.front();
        const FourCC type = entry.box_type;
        // The four type bytes come from the file and may be any bytes, so they are made valid
        // UTF-8.
        return SampleEntry{to_valid_utf8(std::string_view(type.data(), type.size())),
                           static_cast<std::uint16_t>(bytes[entry.content + 24] << 8 | bytes[entry.content + 25]),
                           static_cast<std::uint16_t>(bytes[entry.content + 26] << 8 | bytes[entry.content + 27])};
    }
    return std::nullopt;
}

bool has_location(const fs::path& path) {
    const std::optional<MoovBox> moov = read_moov(path);
    if (!moov) return false;
    // Searches the whole moov, starting from depth 0.
    return has_location_in(moov->bytes, 0, moov->bytes.size(), 0);
}

}  // namespace tamsel
