#include "program/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "thread_start.h"

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The pipe's end the handler writes into; set before any handler is.
std::atomic<int> wake_end{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it");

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

// The handler: one byte, the signal's number, into the pipe; nothing else.
void note_signal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    (void)!::write(wake_end.load(std::memory_order_relaxed), &byte, 1);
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

// The next signal's number; none once `deadline` has passed, or when the
// pipe can't be read any more.
std::optional<int> next_signal(int fd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, timeout);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        unsigned char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) return std::nullopt;
        return byte;
    }
}

// The "signals" thread: the first signal asks the program to stop, a
// second ends it at once, and so does a stop that outlasts its bound.
void watch(int fd) {
    std::optional<Clock::time_point> deadline;
    for (;;) {
        const std::optional<int> number = next_signal(fd, deadline);
        if (!number) {
            if (deadline) end_now(first_signal.load());
            return;
        }
        int none = 0;
        if (!first_signal.compare_exchange_strong(none, *number)) end_now(*number);
        std::function<void()> stop;
        std::optional<std::chrono::milliseconds> bound;
        {
            StopAction& action = stop_action();
            const std::lock_guard hold(action.lock);
            stop = action.stop;
            bound = action.bound;
        }
        if (!stop) end_now(*number);
        stop();
        if (bound) deadline = Clock::now() + *bound;
    }
}

}  // namespace

void catch_stop_signals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    // The handler never waits: a full pipe already holds more than a second signal.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    wake_end.store(ends[1]);
    if (!start_named_thread("signals", [fd = ends[0]] { watch(fd); })) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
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
