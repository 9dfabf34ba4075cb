#pragma once
// Starting the program's own threads. A thread the system cannot give is a
// failure like any other: it comes back as a value, so the caller can end
// what the thread was for with a sentence instead of waiting for it for good.

#include <functional>
#include <string>

#include "result.h"

namespace tamsel {

// Starts a detached thread that the system shows as `name` (its first 15
// bytes) and runs `body` on it. When no thread can be had, `body` is dropped
// without running and the failure carries the system's own words.
Result<void> start_named_thread(const char* name, std::function<void()> body);

// For tests: while one lives, every start of a thread of this name fails as
// if the system had no thread to give.
class RefuseThreadStarts {
public:
    explicit RefuseThreadStarts(std::string name);
    ~RefuseThreadStarts();
    RefuseThreadStarts(const RefuseThreadStarts&) = delete;
    RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;

private:
    std::string name_;
};

}  // namespace tamsel
