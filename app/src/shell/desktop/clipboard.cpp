// One file on the clipboard: our own owner of the CLIPBOARD selection, on an
// X connection and thread of its own that serves the file's URI, its GNOME
// form and its path until another program takes the clipboard.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "shell/desktop/desktop.h"
#include "shell/desktop/session_bus.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Xlib ends the process on a protocol error and on a lost connection unless
// told otherwise; a lost display must only end the clipboard's thread.
int ignore_x_error(Display* /*display*/, XErrorEvent* /*event*/) { return 0; }
int ignore_x_io_error(Display* /*display*/) { return 0; }

void install_x_error_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(ignore_x_error);
        XSetIOErrorHandler(ignore_x_io_error);
    });
}

// Called instead of exit() when our connection is lost.
void mark_lost(Display* /*display*/, void* lost) { *static_cast<bool*>(lost) = true; }

struct Offer {
    std::string uri_list;     // text/uri-list
    std::string gnome_files;  // x-special/gnome-copied-files
    std::string path_text;    // UTF8_STRING
};

// The selection owner: one display connection, one hidden window.
class ClipboardOwner {
public:
    ClipboardOwner(Display* display, Offer offer) : display_(display), offer_(std::move(offer)) {
        XSetIOErrorExitHandler(display_, mark_lost, &lost_);
        ::fcntl(ConnectionNumber(display_), F_SETFD, FD_CLOEXEC);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        timestamp_ = atom("TIMESTAMP");
        uri_list_ = atom("text/uri-list");
        gnome_files_ = atom("x-special/gnome-copied-files");
        utf8_string_ = atom("UTF8_STRING");
    }
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;
    ~ClipboardOwner() {
        if (!lost_) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // Takes the selection; false when the server didn't make us its owner.
    bool take() {
        const Time time = server_time();
        if (lost_) return false;
        time_ = time;
        XSetSelectionOwner(display_, clipboard_, window_, time_);
        return !lost_ && XGetSelectionOwner(display_, clipboard_) == window_ && !lost_;
    }

    // Answers requests until another program owns the clipboard or the
    // display goes away.
    void serve() {
        const int descriptor = ConnectionNumber(display_);
        while (!lost_) {
            while (!lost_ && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) return;
                if (event.type == SelectionRequest) answer(event.xselectionrequest);
            }
            if (lost_) return;
            pollfd wait{descriptor, POLLIN, 0};
            if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return;
        }
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // A time stamp from the server: the time of a property change of our own.
    Time server_time() {
        XChangeProperty(display_, window_, timestamp_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
        XEvent event;
        while (!lost_) {
            XWindowEvent(display_, window_, PropertyChangeMask, &event);
            if (lost_) break;
            if (event.xproperty.atom == timestamp_) return event.xproperty.time;
        }
        return CurrentTime;
    }

    bool store(Window requestor, Atom property, Atom target, const std::string& bytes) {
        XChangeProperty(display_, requestor, property, target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        return true;
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // Old clients name no property: the target's name is the property.
        const Atom property = request.property != None ? request.property : request.target;
        bool given = false;
        if (request.selection == clipboard_ && (request.time == CurrentTime || request.time >= time_)) {
            if (request.target == targets_) {
                const Atom offered[] = {targets_, timestamp_, uri_list_, gnome_files_, utf8_string_};
                XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 5);
                given = true;
            } else if (request.target == timestamp_) {
                const long time = static_cast<long>(time_);
                XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&time), 1);
                given = true;
            } else if (request.target == uri_list_) {
                given = store(request.requestor, property, uri_list_, offer_.uri_list);
            } else if (request.target == gnome_files_) {
                given = store(request.requestor, property, gnome_files_, offer_.gnome_files);
            } else if (request.target == utf8_string_) {
                given = store(request.requestor, property, utf8_string_, offer_.path_text);
            }
        }
        reply.property = given ? property : None;
        XEvent event{};
        event.xselection = reply;
        XSendEvent(display_, request.requestor, False, NoEventMask, &event);
        XFlush(display_);
    }

    Display* display_;
    Offer offer_;
    bool lost_ = false;
    Window window_ = None;
    Time time_ = CurrentTime;
    Atom clipboard_ = None, targets_ = None, timestamp_ = None, uri_list_ = None, gnome_files_ = None,
         utf8_string_ = None;
};

std::string clipboard_failure(const std::string& reason) { return "couldn't use the clipboard: " + reason; }

}  // namespace

std::optional<std::string> copy_files_to_clipboard(const fs::path& path) {
    if (path.empty()) return "cannot make an empty path absolute";
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    if (error) return error.message();
    struct stat info {};
    if (::stat(absolute.c_str(), &info) != 0) {
        const std::string reason = std::error_code(errno, std::generic_category()).message();
        return to_valid_utf8(absolute.native()) + ": " + reason;
    }
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return clipboard_failure("no X display (DISPLAY is not set)");

    install_x_error_handlers();
    // The clipboard can be busy for a moment: ten more tries, 30 ms apart.
    const std::string uri = file_uri(absolute);
    const Offer offer{uri + "\r\n", "copy\n" + uri, to_valid_utf8(absolute.native())};
    std::string reason = "can't open display " + to_valid_utf8(name);
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) continue;
        auto owner = std::make_unique<ClipboardOwner>(display, offer);
        if (!owner->take()) {
            reason = "another program kept the clipboard";
            continue;
        }
        try {
            std::thread([owner = std::move(owner)] { owner->serve(); }).detach();
        } catch (const std::system_error& failure) {
            return clipboard_failure(failure.code().message());
        }
        return std::nullopt;
    }
    return clipboard_failure(reason);
}

std::optional<std::string> run_on_shell_thread(const fs::path& path) {
    std::optional<std::string> result;
    try {
        std::thread worker([&result, copied = path] { result = copy_files_to_clipboard(copied); });
        worker.join();
    } catch (const std::system_error& failure) {
        return clipboard_failure(failure.code().message());
    }
    return result;
}

}  // namespace tamsel
