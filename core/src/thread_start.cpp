/*
 * Wraps thread creation so that a refused start comes back as a failure value rather than an
 * exception, and builds three kinds of start on it. named_thread is the one place a thread is
 * made: it checks the test refusal list, names the thread and turns system_error and bad_alloc
 * into failure text. start_named_thread detaches the thread and JoinedThread keeps it to join.
 * start_counted_thread also detaches, while a process-wide counter lets wait_for_counted_threads
 * block until every counted thread has ended; the counter is raised before the start and lowered
 * once the body and its captures are gone.
 */
#include "thread_start.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace tamsel {
namespace {

// Guards the refusal list, which RefuseThreadStarts changes and every named_thread start reads.
std::mutex refused_mutex;

std::vector<std::string>& refused_names() {
    // A function-local static, so the list exists at its first use whatever the order of static
    // initialisation.
    static std::vector<std::string> names;
    return names;
}

bool refused(std::string_view name) {
    const std::lock_guard lock(refused_mutex);
    const std::vector<std::string>& names = refused_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The count of counted threads. Never destroyed: a thread that outlived the
// close's wait may still end while the process ends.
struct Counted {
    std::mutex mutex;
    std::condition_variable ended;
    unsigned running = 0;
};

Counted& counted() {
    // Allocated and never deleted, so no static destructor can run while a detached counted thread
    // still locks it.
    static Counted* const state = new Counted;
    return *state;
}

void end_counted() {
    Counted& state = counted();
    const std::lock_guard lock(state.mutex);
    --state.running;
    state.ended.notify_all();
}

// A new thread that runs `body` under `name`, or the system's words for why
// there is none.
Result<std::thread> named_thread(std::string_view name, std::function<void()> body) {
    // A refused name fails with the same message the system gives for a thread it cannot make, so
    // tests see what a real refusal shows.
    if (refused(name)) return fail(std::make_error_code(std::errc::resource_unavailable_try_again).message());
    try {
        // The system keeps 15 bytes of a name and refuses a longer one whole.
        return std::thread([shown = std::string(name.substr(0, 15)), body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), shown.c_str());
            // The name is set by the new thread on itself before the body runs.
            body();
        });
    } catch (const std::system_error& error) {
        // std::thread throws system_error when the system refuses a thread; the message of its
        // code becomes the failure.
        return fail(error.code().message());
    } catch (const std::bad_alloc&) {
        return fail(std::make_error_code(std::errc::not_enough_memory).message());
    }
}

}  // namespace

Result<void> start_named_thread(std::string_view name, std::function<void()> body) {
    Result<std::thread> thread = named_thread(name, std::move(body));
    if (!thread) return thread.failure();
    thread->detach();
    return {};
}

Result<JoinedThread> JoinedThread::start(std::string_view name, std::function<void()> body) {
    Result<std::thread> thread = named_thread(name, std::move(body));
    if (!thread) return thread.failure();
    return JoinedThread(std::move(*thread));
}

JoinedThread& JoinedThread::operator=(JoinedThread&& other) noexcept {
    if (this != &other) {
        // Joins first: assigning over a joinable std::thread would call std::terminate.
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void JoinedThread::join() {
    if (thread_.joinable()) thread_.join();
}

Result<void> start_counted_thread(std::string_view name, std::function<void()> body) {
    Counted& state = counted();
    {
        const std::lock_guard lock(state.mutex);
        // Counted before the start, so a wait that begins right after this call already sees the
        // thread.
        ++state.running;
    }
    Result<void> started = start_named_thread(name, [body = std::move(body)]() mutable {
        body();
        body = nullptr;  // what the body holds goes before the count drops
        end_counted();
    });
    // A refused start never runs the wrapper, so the count raised above is lowered here instead.
    if (!started) end_counted();
    return started;
}

unsigned counted_threads_running() {
    Counted& state = counted();
    const std::lock_guard lock(state.mutex);
    return state.running;
}

bool wait_for_counted_threads(std::chrono::steady_clock::duration bound) {
    Counted& state = counted();
    std::unique_lock lock(state.mutex);
    // The predicate guards against spurious wakeups and returns at once when nothing runs.
    return state.ended.wait_for(lock, bound, [&state] { return state.running == 0; });
}

RefuseThreadStarts::RefuseThreadStarts(std::string name) : name_(std::move(name)) {
    const std::lock_guard lock(refused_mutex);
    refused_names().push_back(name_);
}

RefuseThreadStarts::~RefuseThreadStarts() {
    const std::lock_guard lock(refused_mutex);
    std::vector<std::string>& names = refused_names();
    if (const auto at = std::find(names.begin(), names.end(), name_); at != names.end()) names.erase(at);
}

}  // namespace tamsel
