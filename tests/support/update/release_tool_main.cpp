// Test support, never shipped: publishes a program file as a test release.
//
//   tamsel_release_tool PROGRAM VERSION BUILD FOLDER [other-key]
//
// writes FOLDER/mac-apps/tamsel-linux/tamsel-linux-VERSION.zip (the program
// as "tamsel", deflated, signed with the test release key, or with another
// key when "other-key" follows) and FOLDER/mac-apps/tamsel-linux/latest.json,
// so that a plain file server on FOLDER is an update server.

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "release_tool.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

bool write_whole(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fputs("usage: tamsel_release_tool PROGRAM VERSION BUILD FOLDER [other-key]\n", stderr);
        return 2;
    }
    const std::string_view build_text = argv[3];
    std::uint64_t build = 0;
    if (std::from_chars(build_text.data(), build_text.data() + build_text.size(), build).ptr !=
        build_text.data() + build_text.size()) {
        std::fputs("the build must be a whole number\n", stderr);
        return 2;
    }
    const std::string program = tamsel::testing::read_file(argv[1]);
    if (program.empty()) {
        std::fprintf(stderr, "can't read %s\n", argv[1]);
        return 1;
    }
    const bool other = argc == 6 && std::string_view(argv[5]) == "other-key";
    const tamsel::testing::TestRelease release = tamsel::testing::make_release(
        program, argv[2], build, other ? tamsel::testing::other_release_key() : tamsel::testing::test_release_key());
    const fs::path folder = fs::path(argv[4]) / "mac-apps" / "tamsel-linux";
    std::error_code error;
    fs::create_directories(folder, error);
    const fs::path zip = fs::path(argv[4]) / fs::path(release.manifest.url).relative_path();
    if (error || !write_whole(zip, release.zip) ||
        !write_whole(folder / "latest.json", tamsel::testing::latest_json(release.manifest))) {
        std::fprintf(stderr, "can't write into %s\n", argv[4]);
        return 1;
    }
    std::printf("%s\n", zip.c_str());
    return 0;
}
