#pragma once
// Notifications on the desktop: what one says and does, and the
// "notifications" thread that tells the desktop and hears the clicks.
//
//  - The thread owns one connection to the session bus, kept for its whole
//    life: the desktop's notification server (org.freedesktop.Notifications)
//    sends a notification's ActionInvoked and NotificationClosed only to the
//    connection that asked for it. Inside a Flatpak sandbox the desktop
//    portal's org.freedesktop.portal.Notification stands in for the server,
//    on the same terms.
//  - The window's thread never waits for the bus: notify() hands the notice
//    over and returns; what the user clicked comes back through
//    take_invoked(), each with a repaint.
//  - A notice of a batch takes the place of the batch's notification shown
//    before it (the server's replaces_id; the same id at the portal).
//  - No server answering is not a failure: the notice is dropped, and the
//    first time a line on standard error says so; nothing else shows it.
//  - Letting the Notifier go cancels a call under way and waits for the
//    thread to end.
//
// On the bus: the application's name is "Tamsel", its icon and desktop entry
// "Orvane.Tamsel"; a click on the notification itself is the action
// "default", the buttons are "show-in-folder" and "play".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "result.h"

namespace tamsel {

// What clicking a notification, or one of its buttons, does: the window
// comes up, or a finished copy's card button (Show in folder, Play) does
// its work on that copy.
enum class NoticeAction : std::uint8_t { Raise, ShowInFolder, Play };

struct NoticeButton {
    NoticeAction action = NoticeAction::ShowInFolder;
    std::string label;
    std::filesystem::path copy;
};

// One notification. A click on the notification itself raises the window;
// its buttons are besides.
struct Notice {
    // Notices of one batch are one notification: the later takes the place
    // of the earlier.
    std::uint64_t batch = 0;
    std::string summary;
    std::string body;  // plain text; escaped where the server reads markup
    std::string category;  // "transfer.complete", "transfer.error"
    std::vector<NoticeButton> buttons;
    // A click on the notification raises the window; a notice of a run with
    // no window (`tamsel fit --notify`) has no click to hear.
    bool raises = true;
};

// One copy's end as a notice tells it.
struct CopyEnd {
    bool made = true;
    std::string name;            // the copy's file name (made) or the video's (failed), as shown
    std::filesystem::path copy;  // the copy (made)
    std::string size;            // the copy's size (made): "9.2 MB"
    // Made: the line the card shows beside the size ("under the 10 MB for
    // Discord · was 154 MB"); failed: the card's sentence.
    std::string detail;
    bool operator==(const CopyEnd&) const = default;
};

// The notice of a batch with these ends, oldest first (at least one). One
// copy made: its name, size and limit, with "Show in folder" and "Play";
// one failed: its name and sentence; several: how many are ready and how
// many failed, a line each (the first few), and "Show in folder" for the
// newest copy made.
Notice copy_notice(std::uint64_t batch, const std::vector<CopyEnd>& ends);

// What the user clicked: the notification itself (Raise) or a button.
struct InvokedAction {
    NoticeAction action = NoticeAction::Raise;
    std::filesystem::path copy;
    bool operator==(const InvokedAction&) const = default;
};

// Who is told: the desktop's notification server, or the desktop portal.
enum class NotificationRoute : std::uint8_t { Server, Portal };

// The portal where the program runs in a Flatpak sandbox (`sandbox_marker`
// exists), else the server.
NotificationRoute notification_route(const std::filesystem::path& sandbox_marker = "/.flatpak-info");

// The "notifications" thread and its two channels.
class Notifier {
public:
    // Starts the thread, which connects to the session bus; the failure is
    // the system's words for why no thread could be had. `lost` ends the
    // line that says no server showed a notice: what the user misses.
    static Result<Notifier> start(RepaintFn repaint, NotificationRoute route = notification_route(),
                                  std::string lost = kWindowNoticesLost);
    static constexpr char kWindowNoticesLost[] =
        "copies that end while the window is in the background are not announced on the desktop";

    Notifier(Notifier&& other) noexcept;
    Notifier& operator=(Notifier&& other) noexcept;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    ~Notifier();

    // Hands the notice to the thread; never waits.
    void notify(Notice notice);

    // The next click heard since the last call, if any.
    std::optional<InvokedAction> take_invoked();

    // The notices the thread is done with, told or dropped.
    std::uint64_t notices_handled() const;

private:
    struct State;
    explicit Notifier(std::unique_ptr<State> state);
    void stop();
    std::unique_ptr<State> state_;
};

}  // namespace tamsel
