#pragma once
// Small helpers shared by the tests: a scratch folder removed at the end, an
// environment variable set for one test, whole-file reads and writes, the
// descriptors a started program would inherit.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "result.h"

namespace tamsel::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tamsel-test-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Sets (or with nullopt unsets) one variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        apply(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { apply(old_); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// The failure's text, none when it worked: what a table of cases compares.
inline std::optional<std::string> failure_text(const Result<void>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// The whole file, copied a buffer at a time (the program files are tens of
// megabytes), and files of /proc too, whose size is unknown until read.
// Empty when it can't be read.
inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    if (file) bytes << file.rdbuf();
    return std::move(bytes).str();
}

// Anything at the path, a link that points nowhere included.
inline bool exists_on_disk(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A zenity in `bin` that writes its arguments, a line each, to
// $STUB_DIR/args.txt, prints $STUB_DIR/answer.txt and exits with the status
// in $STUB_DIR/status.txt (0 without one). Put `bin` first on PATH.
inline void write_zenity_stub(const fs::path& bin) {
    fs::create_directories(bin);
    write_file(bin / "zenity",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > \"$STUB_DIR/args.txt\"\n"
               "cat \"$STUB_DIR/answer.txt\" 2>/dev/null\n"
               "exit $(cat \"$STUB_DIR/status.txt\" 2>/dev/null || echo 0)\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all);
}

inline std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

// This process's descriptors that are not close-on-exec, as "{fd} {target}".
inline std::set<std::string> inherited_descriptors() {
    std::set<std::string> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int flags = ::fcntl(std::stoi(entry.path().filename().native()), F_GETFD);
        std::error_code error;
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            open.insert(entry.path().filename().native() + " " + fs::read_symlink(entry.path(), error).native());
        }
    }
    return open;
}

}  // namespace tamsel::testing
