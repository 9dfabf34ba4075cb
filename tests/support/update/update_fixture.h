#pragma once
// Test support, never shipped: releases of the built test programs, changed
// copies of them, and a staged folder laid out by hand as the updater leaves
// it.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "release_tool.h"
#include "test_support.h"

namespace tamsel::testing {

// The bytes of a file, read once per test process.
inline const std::string& cached_file(const std::string& path) {
    static std::map<std::string, std::string> files;
    auto found = files.find(path);
    if (found == files.end()) found = files.emplace(path, read_file(path)).first;
    return found->second;
}

// `bytes` with the first `from` replaced by `to` (the same length); aborts
// when `from` is missing, so a test never runs on an unchanged file.
inline std::string patched(std::string bytes, std::string_view from, std::string_view to) {
    const size_t at = bytes.find(from);
    if (at == std::string::npos || from.size() != to.size()) std::abort();
    bytes.replace(at, from.size(), to);
    return bytes;
}

// Loader and library names whose change stops a program from starting.
inline constexpr std::string_view program_loader = "/lib64/ld-linux-x86-64.so.2";
inline constexpr std::string_view missing_loader = "/lib64/ld-linux-x86-64.so.9";
inline constexpr std::string_view needed_library = "libsodium.so.23";
inline constexpr std::string_view missing_library = "libsodium.so.99";

// "Updates/staged" under `cache`, made private, holding `program` as
// "tamsel" and `manifest_json` as "manifest.json".
inline std::filesystem::path stage_by_hand(const std::filesystem::path& cache, const std::string& program,
                                           const std::string& manifest_json) {
    const std::filesystem::path staged = cache / "Updates" / "staged";
    std::filesystem::create_directories(staged);
    ::chmod((cache / "Updates").c_str(), 0700);
    ::chmod(staged.c_str(), 0700);
    write_file(staged / "tamsel", program);
    ::chmod((staged / "tamsel").c_str(), 0700);
    write_file(staged / "manifest.json", manifest_json);
    return staged;
}

}  // namespace tamsel::testing
