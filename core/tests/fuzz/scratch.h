// A fuzz target's own scratch folder, for readers that take a file: in
// memory when the system has such a folder (a file is written and synced
// once an input), removed when the target ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tamsel::fuzz {

inline std::filesystem::path& scratch_folder() {
    static std::filesystem::path folder;
    return folder;
}

// Makes the folder, named "tamsel-fuzz-<name>-…"; a target that can't have
// one can't run.
inline const std::filesystem::path& make_scratch_folder(const std::string& name) {
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
    std::string folder = (base / ("tamsel-fuzz-" + name + "-XXXXXX")).string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    scratch_folder() = folder;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_folder(), ignored);
    });
    return scratch_folder();
}

}  // namespace tamsel::fuzz
