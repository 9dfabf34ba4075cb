#pragma once
// The process's standard error, sent into a file while the object lives, for
// tests of what a program says there (a line that must come once, or never).

#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_support.h"

namespace tamsel::testing {

class CapturedErrors {
public:
    CapturedErrors() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        if (std::FILE* file = std::fopen((folder_ / "errors").c_str(), "w")) {
            ::dup2(::fileno(file), STDERR_FILENO);
            std::fclose(file);
        }
    }
    CapturedErrors(const CapturedErrors&) = delete;
    CapturedErrors& operator=(const CapturedErrors&) = delete;
    ~CapturedErrors() { restore(); }

    // What was written so far; standard error goes back where it went.
    std::string text() {
        restore();
        return read_file(folder_ / "errors");
    }

    // What was written so far, standard error still captured.
    std::string so_far() const {
        std::fflush(stderr);
        return read_file(folder_ / "errors");
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    TempDir folder_;
    int saved_ = -1;
};

}  // namespace tamsel::testing
