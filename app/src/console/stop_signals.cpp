#include "console/stop_signals.h"

#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "program_log.h"
#include "thread_start.h"

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// What the handler leaves for the thread: the signals in the order they came
// (the first two are all that matter), and a post of the semaphore for each.
// Lock-free atomics and sem_post are what a handler may use; no descriptor
// is held, so none shows up in the process's list of open files.
sem_t wake;
std::atomic<int> arrived{0};
std::atomic<int> numbers[2] = {0, 0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler uses them");

std::atomic<int> first_signal{0};

struct StopAction {
    std::mutex lock;
    std::function<void()> stop;
    std::optional<std::chrono::milliseconds> bound;
};

StopAction& stop_action() {
    static StopAction action;
    return action;
}

// The handler: notes the signal and wakes the thread; nothing else.
void note_signal(int number) {
    const int saved = errno;
    const int index = arrived.fetch_add(1);
    if (index < 2) numbers[index].store(number);
    ::sem_post(&wake);
    errno = saved;
}

// Ends the process as the signal does by default.
[[noreturn]] void end_now(int number) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    std::_Exit(128 + number);  // a signal whose default does not end the process
}

// Until the handler posts; false once `deadline` has passed first.
bool wait_for_signal(std::optional<Clock::time_point> deadline) {
    for (;;) {
        int waited = 0;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
            timespec until{};
            ::clock_gettime(CLOCK_MONOTONIC, &until);
            const std::int64_t nanoseconds = until.tv_nsec + std::max<std::int64_t>(left.count(), 0);
            until.tv_sec += static_cast<time_t>(nanoseconds / 1'000'000'000);
            until.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
            waited = ::sem_clockwait(&wake, CLOCK_MONOTONIC, &until);
        } else {
            waited = ::sem_wait(&wake);
        }
        if (waited == 0) return true;
        if (errno != EINTR) return false;
    }
}

// The "signals" thread: the first signal asks the program to stop, a
// second ends it at once, and so does a stop that outlasts its bound.
void watch() {
    std::optional<Clock::time_point> deadline;
    for (int handled = 0;; ++handled) {
        if (!wait_for_signal(deadline)) end_now(first_signal.load());
        const int number = numbers[std::min(handled, 1)].load();
        if (handled > 0) end_now(number);
        first_signal.store(number);
        std::function<void()> stop;
        std::optional<std::chrono::milliseconds> bound;
        {
            StopAction& action = stop_action();
            const std::lock_guard hold(action.lock);
            stop = action.stop;
            bound = action.bound;
        }
        if (!stop) end_now(number);
        // The log tells a stop from outside from a crash or a kill.
        write_log(fmt::format("SIG{} asked the program to stop.", ::sigabbrev_np(number)));
        stop();
        if (bound) deadline = Clock::now() + *bound;
    }
}

}  // namespace

void catch_stop_signals() {
    if (::sem_init(&wake, 0, 0) != 0) return;
    // Without the thread the signals keep their default.
    if (!start_named_thread("signals", watch)) return;
    for (const int number : kStopSignals) {
        struct sigaction before {};
        if (::sigaction(number, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
        struct sigaction caught {};
        caught.sa_handler = note_signal;
        sigemptyset(&caught.sa_mask);
        caught.sa_flags = SA_RESTART;
        ::sigaction(number, &caught, nullptr);
    }
}

void on_stop_signal(std::function<void()> stop, std::optional<std::chrono::milliseconds> bound) {
    StopAction& action = stop_action();
    const std::lock_guard hold(action.lock);
    action.stop = std::move(stop);
    action.bound = bound;
}

int stop_signal() { return first_signal.load(); }

void end_as_signalled() {
    const int number = first_signal.load();
    if (number == 0) return;
    std::fflush(nullptr);
    end_now(number);
}

}  // namespace tamsel
