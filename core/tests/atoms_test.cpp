/*
 * Tests for reading MP4 boxes and for finishing a copy (moving the index before the media,
 * patching every chunk offset, writing a rotation matrix), run on MP4 files built here byte by
 * byte. `make_mp4` lays out ftyp, free, mdat and moov from an `Mp4Spec`. Each chunk spells out its
 * own track and number, so `expect_chunks_found` can follow offsets after a move.
 * `top_level_types` and `chunk_offsets` read the result back without going through the code under
 * test. The `FinishMp4` fixture gives each test its own folder and cache, and the last tests feed
 * random and deeply nested boxes to every reader.
 */
#include "media/atoms.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// ---- Building MP4 files byte by byte ---------------------------------------

std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Big-endian, high half first: u32(0x12345678) gives the bytes 12 34 56 78, the byte order MP4 box
// fields use.
std::string u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v)); }
std::string u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v)); }
std::string zeros(size_t n) { return std::string(n, '\0'); }

// Big-endian read; `at()` throws on a read past the end, so a wrong offset fails the test instead
// of reading stray memory.
std::uint32_t read_u32(const std::string& bytes, size_t at) {
    std::uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes.at(at + i));
    return v;
}
std::uint64_t read_u64(const std::string& bytes, size_t at) {
    return static_cast<std::uint64_t>(read_u32(bytes, at)) << 32 | read_u32(bytes, at + 4);
}

// The 32-bit size counts the 8-byte header too: box("aaaa", "12") is 10 bytes long and its size
// field says 10.
std::string box(const char* type, const std::string& content) {
    return u32(static_cast<std::uint32_t>(8 + content.size())) + type + content;
}
// A size field of 1 means a 64-bit size follows the type; that size counts the whole 16-byte
// header.
std::string box64(const char* type, const std::string& content) {
    return u32(1) + type + u64(16 + content.size()) + content;
}
// A full box puts one version byte and three zero flag bytes before its content.
std::string full_box(const char* type, std::uint8_t version, const std::string& content) {
    return box(type, std::string(1, static_cast<char>(version)) + zeros(3) + content);
}

// A matrix that no rotation writes, so a test sees whether it was touched.
const std::string kMarkerMatrix = std::string(36, '\x11');

// Version 1 widens the times and duration to 32 bytes, against 20 for version 0. The 16 bytes
// after them come before the matrix, so the matrix starts 40 or 52 bytes into the content. Width
// and height are 16.16 fixed point.
std::string tkhd(std::uint8_t version) {
    const std::string times = version == 1 ? zeros(8 + 8 + 4 + 4 + 8) : zeros(4 + 4 + 4 + 4 + 4);
    return full_box("tkhd", version, times + zeros(8 + 2 + 2 + 2 + 2) + kMarkerMatrix + u32(1920u << 16) + u32(1080u << 16));
}

// Four zero bytes, the four-letter handler type, 12 reserved bytes, then a name ending in a zero
// byte.
std::string hdlr(const char* handler) { return full_box("hdlr", 0, u32(0) + handler + zeros(12) + "name" + zeros(1)); }

// Width sits 24 bytes into the entry's content and height at 26, so a reader needs 28 bytes to
// reach both; the 50 zero bytes after them fill out the entry.
std::string visual_entry(const char* type, std::uint16_t width, std::uint16_t height) {
    return box(type, zeros(6) + u16(1) + zeros(16) + u16(width) + u16(height) + zeros(50));
}

// Which chunk-offset table a track gets: 32-bit entries (stco) or 64-bit entries (co64).
enum class Table { Stco, Co64 };

// Entry count first, then 4 bytes per stco entry or 8 per co64 entry; an stco offset keeps only
// its low 32 bits.
std::string chunk_table(Table table, const std::vector<std::uint64_t>& offsets) {
    std::string entries;
    for (std::uint64_t offset : offsets) entries += table == Table::Co64 ? u64(offset) : u32(static_cast<std::uint32_t>(offset));
    return full_box(table == Table::Co64 ? "co64" : "stco", 0,
                    u32(static_cast<std::uint32_t>(offsets.size())) + entries);
}

// Defaults to a 1920x1080 avc1 video track with a version 0 header.
struct TrackSpec {
    const char* handler = "vide";
    std::uint8_t tkhd_version = 0;
    std::string sample_entry = visual_entry("avc1", 1920, 1080);
};

// Nesting: trak holds tkhd and mdia; mdia holds mdhd, hdlr and minf; minf holds stbl, which holds
// stsd and the chunk table.
std::string trak(const TrackSpec& spec, Table table, const std::vector<std::uint64_t>& offsets) {
    const std::string stbl = box("stbl", full_box("stsd", 0, u32(1) + spec.sample_entry) + chunk_table(table, offsets));
    const std::string mdia = box("mdia", full_box("mdhd", 0, zeros(20)) + hdlr(spec.handler) + box("minf", stbl));
    return box("trak", tkhd(spec.tkhd_version) + mdia);
}

// 24 bytes: brand, minor version 512, two compatible brands. Together with the 16-byte kFree, the
// media or the index begins at byte 40.
const std::string kFtyp = box("ftyp", std::string("isom") + u32(512) + "isomavc1");
const std::string kFree = box("free", "padding!");

// Chunks that say where they belong, so moved offsets can be followed.
std::string chunk(const char* track, int n) {
    // Padded with dots to exactly 16 bytes ("vide-chunk-0" is 12 characters, plus 4 dots);
    // `make_mp4` steps offsets by 16 on that length.
    std::string text = std::string(track) + "-chunk-" + std::to_string(n);
    text.resize(16, '.');
    return text;
}

// The built file together with what its chunk offsets must point at.
struct Mp4 {
    std::string bytes;
    // Each chunk in the order its offset appears across the tables (video, then audio).
    std::vector<std::string> chunks;  // every chunk, in table order (video, then audio)
};

// How `make_mp4` lays out a file: where moov goes, its header width, the offset table type, the
// tracks, extra bytes at the end, and a shift of every offset.
struct Mp4Spec {
    bool moov_first = false;
    bool moov64 = false;
    Table table = Table::Stco;
    // By default, a video track followed by a sound track.
    std::vector<TrackSpec> tracks = {TrackSpec{}, TrackSpec{"soun", 0, box("mp4a", zeros(28))}};
    std::string trailer;  // appended after the last box
    // Lets a test push offsets toward the 32-bit limit without writing gigabytes.
    std::uint64_t offset_bias = 0;  // added to every chunk offset
};

// Three chunks per track, all of them in one mdat, in track order.
Mp4 make_mp4(const Mp4Spec& spec) {
    constexpr int kChunksPerTrack = 3;
    Mp4 mp4;
    std::string media;
    for (const TrackSpec& track : spec.tracks) {
        for (int n = 0; n < kChunksPerTrack; ++n) {
            mp4.chunks.push_back(chunk(track.handler, n));
            media += mp4.chunks.back();
        }
    }
    const std::string mdat = box("mdat", media);
    // The index's size does not depend on the offsets it holds: build it
    // twice, the second time with the real offsets.
    auto build_moov = [&](std::uint64_t media_start) {
        std::string traks;
        std::uint64_t at = media_start + spec.offset_bias;
        for (const TrackSpec& track : spec.tracks) {
            std::vector<std::uint64_t> offsets;
            for (int n = 0; n < kChunksPerTrack; ++n, at += 16) offsets.push_back(at);
            traks += trak(track, spec.table, offsets);
        }
        const std::string content = full_box("mvhd", 0, zeros(96)) + traks;
        return spec.moov64 ? box64("moov", content) : box("moov", content);
    };
    // A dry build with offsets from 0 gives the true size, because every table entry has a fixed
    // width.
    const size_t moov_size = build_moov(0).size();
    const size_t head = kFtyp.size() + kFree.size();
    if (spec.moov_first) {
        // With moov first, media starts after ftyp, free, moov and mdat's own 8-byte header, at 40
        // + moov_size + 8.
        mp4.bytes = kFtyp + kFree + build_moov(head + moov_size + 8) + mdat;
    } else {
        // With moov last, media starts right after mdat's header: 40 + 8 = 48.
        mp4.bytes = kFtyp + kFree + mdat + build_moov(head + 8);
    }
    mp4.bytes += spec.trailer;
    return mp4;
}

// A default spec changed by the caller's lambda, then built.
template <class Change>
Mp4 mp4_with(Change change) {
    Mp4Spec spec;
    change(spec);
    return make_mp4(spec);
}

// An independent reading of a file's top-level box types.
std::vector<std::string> top_level_types(const std::string& bytes) {
    std::vector<std::string> types;
    size_t at = 0;
    // A size of 1 reads the 64-bit size; a size of 0 runs to the end of the file, so a trailing
    // size-0 box is the last one listed.
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = read_u32(bytes, at);
        if (size == 1) size = read_u64(bytes, at + 8);
        if (size == 0) size = bytes.size() - at;
        types.push_back(bytes.substr(at + 4, 4));
        at += static_cast<size_t>(size);
    }
    return types;
}

// Every chunk offset in every stco and co64 table, in file order.
std::vector<std::uint64_t> chunk_offsets(const std::string& bytes) {
    std::vector<std::uint64_t> offsets;
    for (const char* type : {"stco", "co64"}) {
        // Searches the raw bytes for the type text instead of walking boxes. Count and entries
        // follow the version and flags, so entries start 8 bytes after the type. All stco tables
        // come first, then co64; the tests build only one kind per file.
        for (size_t at = bytes.find(type); at != std::string::npos; at = bytes.find(type, at + 4)) {
            const size_t content = at + 4;
            const std::uint32_t count = read_u32(bytes, content + 4);
            for (std::uint32_t k = 0; k < count; ++k) {
                offsets.push_back(std::string(type) == "co64" ? read_u64(bytes, content + 8 + 8 * k)
                                                              : read_u32(bytes, content + 8 + 4 * k));
            }
        }
    }
    return offsets;
}

// The k-th offset found must point at the k-th chunk built, which holds because `make_mp4` writes
// its tables in the same order it writes the chunks.
void expect_chunks_found(const Mp4& mp4, const std::string& bytes) {
    const std::vector<std::uint64_t> offsets = chunk_offsets(bytes);
    ASSERT_EQ(offsets.size(), mp4.chunks.size());
    for (size_t k = 0; k < offsets.size(); ++k) {
        ASSERT_LE(offsets[k] + 16, bytes.size());
        EXPECT_EQ(bytes.substr(static_cast<size_t>(offsets[k]), 16), mp4.chunks[k]) << "chunk " << k;
    }
}

// The nine 32-bit words of a 3x3 matrix, read big-endian from `at`.
std::array<std::uint32_t, 9> matrix_words(const std::string& bytes, size_t at) {
    std::array<std::uint32_t, 9> words{};
    for (size_t k = 0; k < 9; ++k) words[k] = read_u32(bytes, at + 4 * k);
    return words;
}

// Where the first tkhd's matrix lies in a file.
size_t matrix_position(const std::string& bytes) {
    // +4 skips the type text to the content, whose first byte is the version; the matrix follows
    // 40 or 52 bytes later, as laid out by `tkhd`.
    const size_t tkhd = bytes.find("tkhd");
    const bool version_one = bytes.at(tkhd + 4) == 1;
    return tkhd + 4 + (version_one ? 52 : 40);
}

// Views the string's bytes as unsigned, without copying, for the span-taking readers.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- Reading boxes ----------------------------------------------------------

TEST(Mp4Boxes, ParseBoxesStopsAtTheFirstBoxThatBreaksARule) {
    // Each case gives the number of boxes read before a rule stops the walk. A size-0 box takes
    // "rest" and "anything" as its content, so it counts as the second box. A 64-bit size of 12 is
    // below the 16-byte header, so the walk stops after the first box.
    const std::string a = box("aaaa", "12");
    const struct {
        const char* why;
        std::string buffer;
        size_t boxes;
    } cases[] = {
        {"two boxes", a + a, 2},
        {"size 0 runs to the end", a + u32(0) + "rest" + "anything", 2},
        {"64-bit size", box64("wide", "x") + a, 2},
        {"64-bit size below 16", a + u32(1) + "wide" + u64(12) + "xxxx", 1},
        {"64-bit header cut short", a + u32(1) + "wide" + "1234", 1},
        {"size below 8", a + u32(7) + "tiny" + a, 1},
        {"runs past the end", a + u32(100) + "long", 1},
        {"fewer than 8 bytes left", a + "1234567", 1},
        {"empty", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_boxes(as_bytes(c.buffer), 0, c.buffer.size()).size(), c.boxes) << c.why;

    const std::string two = a + a;
    // A limit past the buffer is cut to the buffer's 20 bytes; the second span starts at 10, its
    // content at 18, and it ends at 20.
    const std::vector<BoxSpan> spans = parse_boxes(as_bytes(two), 0, 1000);  // limit cut to the buffer
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[1].start, a.size());
    EXPECT_EQ(spans[1].content, a.size() + 8);
    EXPECT_EQ(spans[1].end, two.size());
    EXPECT_EQ(spans[1].box_type, fourcc("aaaa"));
    // A start of 20 is the end of the 20-byte buffer, so no box fits.
    EXPECT_TRUE(parse_boxes(as_bytes(two), 20, 5).empty());
}

TEST(Mp4Boxes, ListsTheTopLevelBoxesOfAFile) {
    TempDir dir;
    // The trailer is a size-0 free box, which makes five top-level boxes: ftyp, free, mdat, moov,
    // free.
    const Mp4 mp4 = mp4_with([](Mp4Spec& s) { s.trailer = u32(0) + "free" + "tail bytes"; });
    write_file(dir / "a.mp4", mp4.bytes);
    // `list_file_boxes` works on an open descriptor, which the test opens and closes around the
    // call.
    const int fd = ::open((dir / "a.mp4").c_str(), O_RDONLY);
    const Result<std::vector<FileBox>> boxes = list_file_boxes(fd);
    ::close(fd);
    ASSERT_TRUE(boxes) << boxes.error();
    ASSERT_EQ(boxes->size(), 5u);
    EXPECT_EQ((*boxes)[2].box_type, fourcc("mdat"));
    EXPECT_EQ((*boxes)[4].box_type, fourcc("free"));
    EXPECT_EQ((*boxes)[4].offset + (*boxes)[4].size, mp4.bytes.size());  // a trailing size-0 box runs to the end
}

TEST(Mp4Boxes, FindsTheVideoSampleEntry) {
    TempDir dir;
    Mp4Spec spec;
    // The sound track comes first, so the video entry must be found by its handler, not by being
    // first.
    spec.tracks = {TrackSpec{"soun", 0, box("mp4a", zeros(28))}, TrackSpec{"vide", 0, visual_entry("hvc1", 3840, 2160)}};
    write_file(dir / "hevc.mp4", make_mp4(spec).bytes);
    const std::optional<SampleEntry> entry = video_sample_entry(dir / "hevc.mp4");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "hvc1");
    EXPECT_EQ(entry->width, 3840);
    EXPECT_EQ(entry->height, 2160);

    write_file(dir / "avc.mp4", make_mp4({}).bytes);
    EXPECT_EQ(video_sample_entry(dir / "avc.mp4")->type, "avc1");

    Mp4Spec short_entry;
    // 27 zero bytes are one short of the 28 that hold both width and height, so no entry is
    // reported.
    short_entry.tracks = {TrackSpec{"vide", 0, box("avc1", zeros(27))}};
    write_file(dir / "short.mp4", make_mp4(short_entry).bytes);
    EXPECT_FALSE(video_sample_entry(dir / "short.mp4"));

    Mp4Spec audio_only;
    audio_only.tracks = {TrackSpec{"soun", 0, box("mp4a", zeros(28))}};
    write_file(dir / "audio.mp4", make_mp4(audio_only).bytes);
    EXPECT_FALSE(video_sample_entry(dir / "audio.mp4"));
    EXPECT_FALSE(video_sample_entry(dir / "missing.mp4"));
}

TEST(Mp4Boxes, MatrixOffsetDependsOnTheTrackHeaderVersion) {
    for (std::uint8_t version : {std::uint8_t{0}, std::uint8_t{1}}) {
        Mp4Spec spec;
        spec.tracks = {TrackSpec{"soun", 0, box("mp4a", zeros(28))}, TrackSpec{"vide", version}};
        const std::string bytes = make_mp4(spec).bytes;
        // The moov box starts four bytes before its type; the offset returned is counted from
        // there.
        const size_t moov = bytes.find("moov") - 4;
        const std::string moov_bytes = bytes.substr(moov);
        const std::optional<size_t> offset = video_matrix_offset(as_bytes(moov_bytes));
        ASSERT_TRUE(offset);
        // The video track's header, not the sound track's.
        const size_t video_tkhd = bytes.find("tkhd", bytes.find("tkhd") + 4);
        EXPECT_EQ(moov + *offset, video_tkhd + 4 + (version == 1 ? 52u : 40u));
    }
}

TEST(Mp4Boxes, FindsLocationMetadata) {
    // A keys box: version and flags, one entry, then an mdta entry whose text holds the word
    // "LOCATION".
    const std::string keys_box = box("keys", u32(0) + u32(1) + box("mdta", "com.apple.quicktime.LOCATION.ISO6709"));
    const std::string xyz = box("\xA9xyz", "+48.85+002.35/");
    const struct {
        const char* why;
        std::string moov;
        bool location;
    } cases[] = {
        {"nothing", box("moov", box("udta", box("name", "x"))), false},
        {"loci in a track", box("moov", box("trak", box("udta", box("loci", "x")))), true},
        {"xyz in udta", box("moov", box("udta", xyz)), true},
        {"keys with location in any case", box("moov", box("meta", hdlr("mdta") + keys_box)), true},
        {"keys with gps", box("moov", box("meta", hdlr("mdta") + box("keys", "com.GPS.data"))), true},
        {"keys without", box("moov", box("meta", hdlr("mdta") + box("keys", "com.author"))), false},
        {"meta with version and flags", box("moov", box("udta", full_box("meta", 0, hdlr("mdir") + box("ilst", xyz)))),
         true},
        {"xyz outside the places looked at", box("moov", box("free", xyz)), false},
    };
    // Per the cases: udta under moov or under a trak, and ilst under a full-box meta, are
    // searched; keys count when their text holds "location" in any case or "gps". A free box is
    // not searched.
    for (const auto& c : cases) {
        EXPECT_EQ(has_location_in(as_bytes(c.moov), 0, c.moov.size(), 0), c.location) << c.why;
    }

    TempDir dir;
    Mp4 mp4 = make_mp4({});
    // The file-level check is false for a plain file and for a missing one.
    write_file(dir / "plain.mp4", mp4.bytes);
    EXPECT_FALSE(has_location(dir / "plain.mp4"));
    write_file(dir / "located.mp4", kFtyp + box("moov", box("udta", xyz)) + box("mdat", "x"));
    EXPECT_TRUE(has_location(dir / "located.mp4"));
    EXPECT_FALSE(has_location(dir / "missing.mp4"));
}

TEST(Mp4Boxes, LocationIsLookedForDownToLevelEight) {
    // Counting moov as level 1, loci ends up at level `levels + 1`: it is found at level 8 but not
    // at level 9.
    for (int levels : {7, 8}) {
        std::string inner = box("loci", "x");  // at level `levels + 1`
        for (int k = 0; k < levels; ++k) inner = box("udta", inner);
        const std::string moov = box("moov", inner);
        EXPECT_EQ(has_location_in(as_bytes(moov), 0, moov.size(), 0), levels + 1 <= 8) << levels;
    }
}

// ---- Finishing a copy -------------------------------------------------------

class FinishMp4 : public ::testing::Test {
protected:
    // Every write reuses this one dot-led name; `TheRewriteNeverTakesANameThatIsTaken` builds its
    // rewrite name from it.
    fs::path write(const std::string& bytes) {
        const fs::path path = dir_ / ".copy.tamsel-00000001.mp4";
        write_file(path, bytes);
        return path;
    }
    // No temporary file may be left beside the copy, whether the call succeeds or fails.
    void expect_only_the_copy_left() { EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{".copy.tamsel-00000001.mp4"}); }

    TempDir dir_;
    // The journal of temporary files in a cache of the test's own.
    TempDir cache_;
    // Declared after `cache_`, so the folder already exists when the variable is set. It keeps the
    // temporary-file journal out of the user's own cache.
    ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
};

TEST_F(FinishMp4, MovesTheIndexBeforeTheMediaAndPatchesEveryOffset) {
    const Mp4 mp4 = make_mp4({});
    const fs::path path = write(mp4.bytes);
    ASSERT_FALSE(index_is_first(path));
    ::chmod(path.c_str(), 0640);

    // The arguments are rotation 0 and a 1920x1080 picture.
    const Result<void> finished = finish_mp4(path, 0, 1920, 1080);
    ASSERT_TRUE(finished) << finished.error();
    const std::string bytes = read_file(path);
    EXPECT_EQ(top_level_types(bytes), (std::vector<std::string>{"ftyp", "free", "moov", "mdat"}));
    // Moving the index only reorders the boxes, so the length stays the same.
    EXPECT_EQ(bytes.size(), mp4.bytes.size());
    expect_chunks_found(mp4, bytes);
    EXPECT_TRUE(index_is_first(path));
    expect_only_the_copy_left();
    struct stat info{};
    ::stat(path.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FinishMp4, MovesA64BitIndexWith64BitOffsets) {
    const Mp4 mp4 = mp4_with([](Mp4Spec& s) {
        s.moov64 = true;
        s.table = Table::Co64;
    });
    const fs::path path = write(mp4.bytes);
    ASSERT_TRUE(finish_mp4(path, 0, 1920, 1080));
    const std::string bytes = read_file(path);
    EXPECT_EQ(top_level_types(bytes), (std::vector<std::string>{"ftyp", "free", "moov", "mdat"}));
    // Byte 40, where the moved moov now begins, still holds a size field of 1.
    EXPECT_EQ(read_u32(bytes, kFtyp.size() + kFree.size()), 1u);  // still a 64-bit header
    expect_chunks_found(mp4, bytes);
}

TEST_F(FinishMp4, KeepsATrailingBoxThatRunsToTheEnd) {
    const std::string trailer = u32(0) + "free" + "trailing bytes";
    const Mp4 mp4 = mp4_with([&](Mp4Spec& s) { s.trailer = trailer; });
    const fs::path path = write(mp4.bytes);
    ASSERT_TRUE(finish_mp4(path, 0, 1920, 1080));
    const std::string bytes = read_file(path);
    EXPECT_EQ(top_level_types(bytes), (std::vector<std::string>{"ftyp", "free", "moov", "mdat", "free"}));
    // A trailing size-0 box must stay last, or it would swallow the boxes after it.
    EXPECT_TRUE(bytes.ends_with(trailer));
    expect_chunks_found(mp4, bytes);
}

TEST_F(FinishMp4, LeavesFilesItNeedNotOrMustNotChangeByteForByte) {
    const std::string ftyp_mdat = kFtyp + box("mdat", "media");
    // Offsets start 256 below 2^32. Moving a moov of several hundred bytes in front of the media
    // would push the 32-bit offsets past 2^32, so the file must stay as it is.
    const Mp4 overflowing = mp4_with([](Mp4Spec& s) { s.offset_bias = 0xFFFF'FF00u; });
    Mp4 media_after_index = make_mp4({});
    // A second mdat after the index would stay behind it.
    media_after_index.bytes += box("mdat", "more media");
    const struct {
        const char* why;
        std::string bytes;
    } cases[] = {
        {"index already first", mp4_with([](Mp4Spec& s) { s.moov_first = true; }).bytes},
        {"no index", ftyp_mdat},
        {"no media", kFtyp + box("moov", box("mvhd", zeros(100)))},
        {"a 32-bit offset would overflow", overflowing.bytes},
        {"media data after the index", media_after_index.bytes},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path path = write(c.bytes);
        const Result<void> finished = finish_mp4(path, 0, 1920, 1080);
        EXPECT_TRUE(finished) << finished.error();
        // Every case succeeds and leaves the file exactly as it was.
        EXPECT_EQ(read_file(path), c.bytes);
        expect_only_the_copy_left();
    }
}

TEST_F(FinishMp4, LeavesAnIndexOver256MiBWhereItIs) {
    // A sparse file: the index claims 300 MiB that take no disk space.
    const std::string head = kFtyp + box("mdat", "media") + u32(300u << 20) + "moov";
    const fs::path path = write(head);
    // moov begins at `head.size() - 8`; extending the file to that point plus 300 MiB makes the
    // claimed box end exactly at the end of the file.
    ASSERT_EQ(::truncate(path.c_str(), (300 << 20) + static_cast<off_t>(head.size()) - 8), 0);
    const auto size_before = fs::file_size(path);
    EXPECT_TRUE(finish_mp4(path, 0, 1920, 1080));
    EXPECT_EQ(fs::file_size(path), size_before);
    std::string start(head.size(), '\0');
    std::ifstream(path, std::ios::binary).read(start.data(), static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start, head);
    EXPECT_FALSE(index_is_first(path));
}

TEST_F(FinishMp4, ReportsDamagedFilesAndLeavesThemUnchanged) {
    const std::string mdat = box("mdat", "media");
    const struct {
        const char* why;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"a box runs past the end", kFtyp + mdat + u32(1000) + "moov" + "short",
         "The copy couldn’t be finished: a box runs past the end."},
        {"a box below its header", kFtyp + u32(4) + "mdat" + mdat, "The copy couldn’t be finished: a box runs past the end."},
        {"a 64-bit size below 16", kFtyp + mdat + u32(1) + "moov" + u64(12) + "xxxx",
         "The copy couldn’t be finished: a box runs past the end."},
    };
    // All three kinds of damage give the same message, and the file stays unchanged. A size of 4
    // is below the 8-byte header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path path = write(c.bytes);
        const Result<void> finished = finish_mp4(path, 0, 1920, 1080);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), c.message);
        EXPECT_EQ(read_file(path), c.bytes);
        expect_only_the_copy_left();
    }
    // A missing file reports the system's error text.
    const Result<void> missing = finish_mp4(dir_ / "missing.mp4", 0, 1920, 1080);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The copy couldn’t be finished: No such file or directory.");
}

TEST_F(FinishMp4, TheRewriteNeverTakesANameThatIsTaken) {
    // The rewrite's name: the copy's name with a dot in front and ".index-first" after, in the
    // same folder. Whether a folder, a file or a link already holds it, the call must fail with
    // "File exists" and write nothing through it.
    const fs::path rewrite = dir_ / "..copy.tamsel-00000001.mp4.index-first";
    const fs::path target = dir_ / "target";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a folder", [&] { fs::create_directory(rewrite); }},
        {"a file of the user's", [&] { write_file(rewrite, "mine"); }},
        {"a link to a file of the user's",
         [&] {
             write_file(target, "mine");
             fs::create_symlink(target, rewrite);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Mp4 mp4 = make_mp4({});
        const fs::path path = write(mp4.bytes);
        c.plant();
        const Result<void> finished = finish_mp4(path, 0, 1920, 1080);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), "The copy couldn’t be finished: File exists.");
        EXPECT_EQ(read_file(path), mp4.bytes);
        // `symlink_status` does not follow the link, so only a planted regular file is read back
        // here; the link's target is checked below.
        if (fs::is_regular_file(fs::symlink_status(rewrite))) {
            EXPECT_EQ(read_file(rewrite), "mine");
        }
        if (fs::exists(target)) {
            EXPECT_EQ(read_file(target), "mine");
        }
        // The plants are removed so that the next case starts from an empty folder.
        fs::remove(rewrite);
        fs::remove(target);
    }
}

TEST_F(FinishMp4, WritesTheRotationMatrix) {
    // 1 and -1 in 16.16 fixed point; kW is 1.0 in 2.30 fixed point, the form of the matrix's last
    // column.
    constexpr std::uint32_t kOne = 0x0001'0000;
    constexpr std::uint32_t kMinusOne = 0xFFFF'0000;
    constexpr std::uint32_t kW = 0x4000'0000;
    // For 90 degrees, the picture moves right by the height (1080). For 180, it moves by 1920 and
    // 1080. For 270, it moves down by the width (1920). A rotation of 45 writes the identity.
    const struct {
        std::uint32_t rotation;
        std::array<std::uint32_t, 9> words;
    } cases[] = {
        {90, {0, kOne, 0, kMinusOne, 0, 0, 1080u * 65536, 0, kW}},
        {180, {kMinusOne, 0, 0, 0, kMinusOne, 0, 1920u * 65536, 1080u * 65536, kW}},
        {270, {0, kMinusOne, 0, kOne, 0, 0, 0, 1920u * 65536, kW}},
        {45, {kOne, 0, 0, 0, kOne, 0, 0, 0, kW}},
    };
    for (std::uint8_t version : {std::uint8_t{0}, std::uint8_t{1}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "rotation " << c.rotation << ", tkhd version " << int(version));
            Mp4Spec spec;
            spec.tracks = {TrackSpec{"vide", version}};
            const fs::path path = write(make_mp4(spec).bytes);
            ASSERT_TRUE(finish_mp4(path, c.rotation, 1920, 1080));
            const std::string bytes = read_file(path);
            EXPECT_EQ(matrix_words(bytes, matrix_position(bytes)), c.words);
            EXPECT_TRUE(index_is_first(path));
        }
    }
    // `rotation_matrix` gives the same words directly.
    EXPECT_EQ(rotation_matrix(90, 1920, 1080), cases[0].words);
}

TEST_F(FinishMp4, RotationZeroLeavesTheMatrixAlone) {
    const fs::path path = write(make_mp4({}).bytes);
    ASSERT_TRUE(finish_mp4(path, 0, 1920, 1080));
    const std::string bytes = read_file(path);
    // Rotation 0 must leave the marker matrix untouched.
    EXPECT_EQ(bytes.substr(matrix_position(bytes), 36), kMarkerMatrix);
}

TEST_F(FinishMp4, RotationWithoutAVideoTrackFails) {
    Mp4Spec spec;
    spec.tracks = {TrackSpec{"soun", 0, box("mp4a", zeros(28))}};
    const std::string original = make_mp4(spec).bytes;
    const fs::path path = write(original);
    // Rotation 90 with only a sound track fails and leaves the file unchanged.
    const Result<void> finished = finish_mp4(path, 90, 1920, 1080);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), "The copy’s rotation couldn’t be written: no video track matrix.");
    EXPECT_EQ(read_file(path), original);

    // A video track header too short to hold a whole matrix.
    const std::string cut = kFtyp + box("moov", box("trak", full_box("tkhd", 0, zeros(40)) +
                                                                 box("mdia", hdlr("vide")))) + box("mdat", "m");
    const fs::path cut_path = write(cut);
    EXPECT_EQ(finish_mp4(cut_path, 90, 1920, 1080).error(),
              "The copy’s rotation couldn’t be written: no video track matrix.");
}

// ---- Garbage never crashes or hangs -----------------------------------------

TEST(Mp4Boxes, SurvivesGarbage) {
    TempDir dir;
    // A fixed seed makes every run feed the same bytes.
    std::mt19937 random(20261214);
    const std::string valid = make_mp4({}).bytes;
    const std::string container_types[] = {"moov", "trak", "mdia", "minf", "stbl", "stco", "co64",
                                           "udta", "meta", "keys", "ilst", "tkhd", "hdlr", "mdat"};
    // 1500 rounds that cycle through the three kinds of garbage.
    for (int round = 0; round < 1500; ++round) {
        std::string bytes;
        switch (round % 3) {
            case 0: {  // random bytes
                bytes.resize(random() % 300);
                for (char& c : bytes) c = static_cast<char>(random());
                break;
            }
            case 1: {  // a valid file with bytes flipped
                bytes = valid;
                for (int flips = 1 + static_cast<int>(random() % 8); flips > 0; --flips) {
                    bytes[random() % bytes.size()] = static_cast<char>(random());
                }
                break;
            }
            default: {  // boxes of known types with random sizes
                while (bytes.size() < 400) {
                    // One size in five is 0 to 3 (to end, 64-bit, or below the header); the rest
                    // are below 64.
                    const std::uint32_t size = random() % 5 == 0 ? static_cast<std::uint32_t>(random() % 4)
                                                                 : static_cast<std::uint32_t>(random() % 64);
                    bytes += u32(size) + container_types[random() % std::size(container_types)];
                    // Eight bytes after each header: a word from 0 to 2, then a random word.
                    bytes += u32(static_cast<std::uint32_t>(random() % 3)) + u32(static_cast<std::uint32_t>(random()));
                }
                // Wrapped inside a moov after ftyp and mdat, so the file-level walks reach these
                // boxes.
                bytes = box("ftyp", "isom") + box("mdat", "m") + box("moov", bytes);
                break;
            }
        }
        std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
        (void)parse_boxes(buffer, 0, buffer.size());
        (void)video_matrix_offset(buffer);
        (void)has_location_in(buffer, 0, buffer.size(), 0);
        (void)patch_chunk_offsets(buffer, 0, buffer.size(), 12345);

        // The same bytes go through every file-level entry point, with rotation 90 so the matrix
        // path runs too.
        const fs::path path = dir / "garbage.mp4";
        write_file(path, bytes);
        (void)finish_mp4(path, 90, 640, 360);
        (void)index_is_first(path);
        (void)video_sample_entry(path);
        (void)has_location(path);
    }
    // The test passes by getting here without a crash or a hang.
    SUCCEED();
}

TEST(Mp4Boxes, SurvivesDeepNesting) {
    // 200,000 boxes each inside the one before: no walk may recurse that deep.
    std::string bytes;
    // Each box is sized (kLevels - k) * 8, so it holds exactly all the boxes after it; moov and
    // trak take turns.
    constexpr std::uint32_t kLevels = 200'000;
    bytes.reserve(kLevels * 8);
    for (std::uint32_t k = 0; k < kLevels; ++k) bytes += u32((kLevels - k) * 8) + (k % 2 ? "trak" : "moov");
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    // Nothing to patch counts as success; no location and no matrix are found.
    EXPECT_TRUE(patch_chunk_offsets(buffer, 0, buffer.size(), 1));
    EXPECT_FALSE(has_location_in(buffer, 0, buffer.size(), 0));
    EXPECT_FALSE(video_matrix_offset(buffer));
}

}  // namespace
}  // namespace tamsel
