#pragma once
// Starting the program's own threads. The system may refuse a thread (no
// memory, a process or thread limit reached), which std::thread reports by
// throwing; here that is a failure value, so the caller ends what the thread
// was for with a sentence instead of ending the program or waiting for good.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "result.h"

namespace tamsel {

// Starts `body` on a new detached thread that the system shows as `name` (its
// first 15 bytes). When no thread can be had, `body` is dropped without
// running and the failure is the system's own words, such as "Resource
// temporarily unavailable".
Result<void> start_named_thread(std::string_view name, std::function<void()> body);

// A thread that one owner waits for: started and named as start_named_thread
// starts one (a start the system refuses is a failure value, and no body
// runs), joined when the owner lets it go. Its body must come to an end by
// itself or through something the owner holds (a closed channel end, a flag,
// an eventfd) and uses before the join.
class JoinedThread {
public:
    // No thread.
    JoinedThread() = default;
    static Result<JoinedThread> start(std::string_view name, std::function<void()> body);

    JoinedThread(JoinedThread&&) noexcept = default;
    // Waits for the thread it held before.
    JoinedThread& operator=(JoinedThread&& other) noexcept;
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread() { join(); }

    // Waits for the body to end; nothing when there is no thread (any more).
    void join();

private:
    explicit JoinedThread(std::thread thread) : thread_(std::move(thread)) {}
    std::thread thread_;
};

// Threads the process must not end under: those that use the media layer,
// whose library state goes when the process ends, and the few that change
// the user's files. Each starts as start_named_thread starts a thread and is
// counted from before its start until its body, and everything the body
// holds, is gone. The window's close stops what it can (cancel flags, queues
// dropped) and then waits for the count to reach zero.
Result<void> start_counted_thread(std::string_view name, std::function<void()> body);

// How many counted threads run now.
unsigned counted_threads_running();

// Waits until no counted thread runs, or `bound` has passed; true when none
// runs.
bool wait_for_counted_threads(std::chrono::steady_clock::duration bound);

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
