#pragma once
// A user at a real file dialog on the test's X display, through xdotool: finds
// the dialog's window by its title once it shows, types a path into its
// location field and accepts it, or cancels it. GTK's file chooser takes keys
// only some time after it shows and completes a typed path as the folder's
// listing comes in, so the user waits for the dialog's picture to settle
// before each key that decides, and presses Return again while the dialog
// stays open; and it starts among the recent files, where a typed folder
// can't be chosen, so the user goes to the home folder first.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "command.h"
#include "waits.h"

namespace tamsel::testing {

// The windows shown now whose title begins with `title` (kdialog adds its
// own name), one id a line.
inline std::string shown_windows(const std::string& title) {
    return run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + title}).output;
}

// The first such window once it shows; none when `stop` comes first.
inline std::optional<std::string> wait_for_window(const std::string& title, const std::atomic<bool>& stop) {
    std::string ids;
    if (!wait_until([&] { return stop || !(ids = shown_windows(title)).empty(); }) || stop) return std::nullopt;
    return ids.substr(0, ids.find('\n'));
}

// Waits until two pictures of the window in a row are alike, or it is gone.
inline void wait_until_settled(const std::string& window) {
    std::optional<std::size_t> before;
    wait_until([&] {
        const CommandResult picture = run_command({"xwd", "-silent", "-id", window});
        if (picture.exit_code != 0) return true;
        const std::size_t now = std::hash<std::string>{}(picture.output);
        const bool settled = before == now;
        before = now;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return settled;
    });
}

// Whether the window `window` is still there. (A search by title may miss
// it while the dialog's popups come and go.)
inline bool window_exists(const std::string& window) {
    return run_command({"xdotool", "getwindowname", window}).exit_code == 0;
}

// Presses `key` in the dialog until it closes, letting it settle between.
inline void press_until_closed(const std::string& window, const std::string& key, const std::atomic<bool>& stop) {
    wait_until([&] {
        if (stop || !window_exists(window)) return true;
        run_command({"xdotool", "key", key});
        wait_until_settled(window);
        return false;
    });
}

// Chooses `path` (a file or a folder) in the dialog titled `title`.
inline void choose_in_dialog(const std::string& title, const std::string& path, const std::atomic<bool>& stop) {
    const std::optional<std::string> window = wait_for_window(title, stop);
    if (!window) return;
    run_command({"xdotool", "windowfocus", "--sync", *window});
    wait_until_settled(*window);
    // Out of the recent files first, where a typed folder can't be taken.
    run_command({"xdotool", "key", "alt+Home"});
    wait_until_settled(*window);
    run_command({"xdotool", "key", "ctrl+l", "type", path});
    wait_until_settled(*window);
    press_until_closed(*window, "Return", stop);
}

// Closes the dialog titled `title` with Esc.
inline void cancel_dialog(const std::string& title, const std::atomic<bool>& stop) {
    const std::optional<std::string> window = wait_for_window(title, stop);
    if (!window) return;
    run_command({"xdotool", "windowfocus", "--sync", *window});
    wait_until_settled(*window);
    press_until_closed(*window, "Escape", stop);
}

// Runs `user` on a thread of its own while the test goes on; the thread is
// told to stop and joined when this goes, unless finish() waited for it.
class DialogUser {
public:
    explicit DialogUser(std::function<void(const std::atomic<bool>& stop)> user)
        : thread_([this, user = std::move(user)] { user(stop_); }) {}
    DialogUser(const DialogUser&) = delete;
    DialogUser& operator=(const DialogUser&) = delete;
    ~DialogUser() {
        stop_ = true;
        finish();
    }

    // Waits until the user is done with the dialog.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tamsel::testing
