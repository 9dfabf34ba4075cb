#pragma once
// Starting the program's own threads. The system may refuse a thread (no
// memory, a process or thread limit reached), which std::thread reports by
// throwing; here that is a failure value, so the caller ends what the thread
// was for with a sentence instead of ending the program or waiting for good.
#include <functional>
#include <string>
#include <string_view>

#include "result.h"

namespace tamsel {

// Starts `body` on a new detached thread that the system shows as `name` (its
// first 15 bytes). When no thread can be had, `body` is dropped without
// running and the failure is the system's own words, such as "Resource
// temporarily unavailable".
Result<void> start_named_thread(std::string_view name, std::function<void()> body);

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
