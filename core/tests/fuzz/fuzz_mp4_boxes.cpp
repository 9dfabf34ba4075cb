// libFuzzer target: the MP4 box reader and the finishing of a copy, on the
// bytes of a file. The readers that work on a buffer see the input itself;
// those that work on a file (the finishing, the self-test's checks) see it
// written to a file of the target's own scratch folder, as the program sees
// the copy beside the user's video.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "media/atoms.h"
#include "scratch.h"

namespace {

std::filesystem::path scratch;

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = tamsel::fuzz::make_scratch_folder("mp4");
    // The finishing journals its rewrite in the cache folder: this one's own.
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (const tamsel::BoxSpan& box : tamsel::parse_boxes(bytes, 0, bytes.size())) {
        if (box.content > box.end || box.end > bytes.size()) {
            std::fprintf(stderr, "parse_boxes gave a box that runs past its range\n");
            std::abort();
        }
    }
    (void)tamsel::video_matrix_offset(bytes);
    (void)tamsel::video_matrix_offset(bytes, 1);
    (void)tamsel::has_location_in(bytes, 0, bytes.size(), 0);
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    (void)tamsel::patch_chunk_offsets(copy, 0, copy.size(), size > 0 ? std::uint64_t{data[0]} << 24 : 0);

    const std::filesystem::path clip = scratch / "clip.mp4";
    write_file(clip, bytes);
    (void)tamsel::index_is_first(clip);
    (void)tamsel::video_sample_entry(clip);
    (void)tamsel::has_location(clip);
    (void)tamsel::read_moov(clip);
    // A quarter turn when the input asks for one (its last byte), so both
    // the rotation and the move of the index are reached.
    const std::uint32_t rotation = size > 0 ? static_cast<std::uint32_t>(data[size - 1] % 4) * 90 : 0;
    (void)tamsel::finish_mp4(clip, rotation, 1920, 1080);
    return 0;
}
