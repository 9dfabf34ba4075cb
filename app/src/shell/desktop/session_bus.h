#pragma once
// Helpers the desktop services share: a private connection to the session
// bus, work handed to a GLib loop's thread, and child processes started with
// an argument list.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::desktop {

// A connection of our own to the session bus, or null when there is no bus
// (or `cancel` was cancelled while it was being made). Never starts a bus (no
// autolaunch). Closed and released by the destructor.
class SessionBus {
public:
    explicit SessionBus(GCancellable* cancel = nullptr);
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    ~SessionBus();
    GDBusConnection* get() const { return connection_; }
    explicit operator bool() const { return connection_ != nullptr; }

private:
    GDBusConnection* connection_ = nullptr;
};

// Runs `call` with `data` on the loop of `context`, whichever thread asks
// (the loop's thread owns what `data` points to).
void run_on(GMainContext* context, GSourceFunc call, gpointer data);

// Starts the program (looked up on PATH) with the arguments and standard
// input on /dev/null, and waits for it to end. False when it couldn't start.
bool run_and_reap(const std::vector<std::string>& arguments);

// Runs `body` on a thread named `name` that nobody waits for; when no thread
// can be started, `body` is dropped with a line on standard error.
void start_detached(std::string_view name, std::function<void()> body);

}  // namespace tamsel::desktop
