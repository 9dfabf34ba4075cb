// One file on the clipboard: our own owner of the CLIPBOARD selection, on an
// X connection and thread of its own that serves the file's URI, its GNOME
// form and its path until another program takes the clipboard. At exit the
// owner can hand its data to a clipboard manager, so a copy outlives us.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "result.h"
#include "shell/desktop/desktop.h"
#include "shell/desktop/session_bus.h"
#include "thread_start.h"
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

// How the exit path reaches the owner that is serving: a wake-up descriptor
// its loop polls, and the answer it gives once the manager has replied.
struct HandOffRequest {
    int wake = -1;  // eventfd
    std::promise<bool> taken;
    bool asked = false;
};

std::mutex serving_lock;
HandOffRequest* serving = nullptr;  // the owner serving now, if any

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
        multiple_ = atom("MULTIPLE");
        atom_pair_ = atom("ATOM_PAIR");
        manager_ = atom("CLIPBOARD_MANAGER");
        save_targets_ = atom("SAVE_TARGETS");
        saved_ = atom("TAMSEL_SAVED_TARGETS");
        uri_list_ = atom("text/uri-list");
        gnome_files_ = atom("x-special/gnome-copied-files");
        utf8_string_ = atom("UTF8_STRING");
        hand_off_.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;
    ~ClipboardOwner() {
        if (!lost_) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
        if (hand_off_.wake >= 0) ::close(hand_off_.wake);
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
    // display goes away; meanwhile a hand-over to the clipboard manager can
    // be asked for through hand_clipboard_to_manager().
    // Makes this owner the one a hand-over at exit goes to.
    void register_as_serving() {
        std::lock_guard hold(serving_lock);
        serving = &hand_off_;
    }

    // Undoes register_as_serving() for an owner that will never serve.
    void withdraw_as_serving() {
        std::lock_guard hold(serving_lock);
        if (serving == &hand_off_) serving = nullptr;
    }

    void serve() {
        serve_events();
        std::lock_guard hold(serving_lock);
        if (serving == &hand_off_) serving = nullptr;
        answer_hand_off(false);
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    void serve_events() {
        pollfd waits[2] = {{ConnectionNumber(display_), POLLIN, 0}, {hand_off_.wake, POLLIN, 0}};
        const nfds_t count = hand_off_.wake >= 0 ? 2 : 1;
        while (!lost_) {
            while (!lost_ && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) return;
                if (event.type == SelectionRequest) answer(event.xselectionrequest);
                if (event.type == SelectionNotify && event.xselection.selection == manager_) {
                    answer_hand_off(event.xselection.property != None);
                }
            }
            if (lost_) return;
            if (::poll(waits, count, -1) < 0 && errno != EINTR) return;
            if (count == 2 && (waits[1].revents & POLLIN) != 0) {
                std::uint64_t ignored = 0;
                if (::read(hand_off_.wake, &ignored, sizeof ignored) > 0) ask_manager();
            }
        }
    }

    // Asks the clipboard manager, if one runs, to fetch and keep our
    // targets; it answers with a SelectionNotify once it has them.
    void ask_manager() {
        if (XGetSelectionOwner(display_, manager_) == None) {
            answer_hand_off(false);
            return;
        }
        const Atom kept[] = {uri_list_, gnome_files_, utf8_string_};
        XChangeProperty(display_, window_, saved_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(kept), 3);
        XConvertSelection(display_, manager_, save_targets_, saved_, window_, time_);
        XFlush(display_);
    }

    void answer_hand_off(bool taken) {
        std::lock_guard hold(answer_lock_);
        if (answered_) return;
        answered_ = true;
        hand_off_.taken.set_value(taken);
    }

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

    // Stores one target in `property` of the requestor; false when it is
    // not one we offer.
    bool convert(Window requestor, Atom property, Atom target) {
        if (target == targets_) {
            const Atom offered[] = {targets_, timestamp_, multiple_, uri_list_, gnome_files_, utf8_string_};
            XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 6);
            return true;
        }
        if (target == timestamp_) {
            const long time = static_cast<long>(time_);
            XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            return true;
        }
        if (target == uri_list_) return store(requestor, property, uri_list_, offer_.uri_list);
        if (target == gnome_files_) return store(requestor, property, gnome_files_, offer_.gnome_files);
        if (target == utf8_string_) return store(requestor, property, utf8_string_, offer_.path_text);
        return false;
    }

    // MULTIPLE: the requestor's property lists (target, property) pairs;
    // each is converted, and a pair we cannot give gets None as its property.
    bool convert_multiple(Window requestor, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, requestor, property, 0, 1024, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success ||
            data == nullptr) {
            return false;
        }
        const bool pairs = format == 32 && count % 2 == 0 && (type == atom_pair_ || type == XA_ATOM);
        std::vector<Atom> list;
        if (pairs) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);  // Xlib keeps format 32 as longs
            list.assign(atoms, atoms + count);
        }
        XFree(data);
        if (!pairs) return false;
        for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
            if (list[i] == multiple_ || list[i + 1] == None || !convert(requestor, list[i + 1], list[i])) {
                list[i + 1] = None;
            }
        }
        XChangeProperty(display_, requestor, property, type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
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
            if (request.target == multiple_) {
                given = request.property != None && convert_multiple(request.requestor, property);
            } else {
                given = convert(request.requestor, property, request.target);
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
    Atom clipboard_ = None, targets_ = None, timestamp_ = None, multiple_ = None, atom_pair_ = None,
         manager_ = None, save_targets_ = None, saved_ = None, uri_list_ = None, gnome_files_ = None,
         utf8_string_ = None;
    HandOffRequest hand_off_;
    std::mutex answer_lock_;
    bool answered_ = false;
};

Failure clipboard_failure(const std::string& reason) { return fail("couldn’t use the clipboard: " + reason); }

}  // namespace

Result<void> copy_files_to_clipboard(const fs::path& path) {
    if (path.empty()) return fail("cannot make an empty path absolute");
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    if (error) return fail(error.message());
    struct stat info {};
    if (::stat(absolute.c_str(), &info) != 0) {
        const std::string reason = errno_text(errno);
        return fail(name_in_sentence(absolute.native()) + ": " + reason);
    }
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return clipboard_failure("no X display (DISPLAY is not set)");

    install_x_error_handlers();
    // The clipboard can be busy for a moment: ten more tries, 30 ms apart.
    const std::string uri = file_uri(absolute);
    const Offer offer{uri + "\r\n", "copy\n" + uri, to_valid_utf8(absolute.native())};
    std::string reason = "can’t open display " + to_valid_utf8(name);
    for (int attempt = 0; attempt < 11; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) continue;
        auto owner = std::make_shared<ClipboardOwner>(display, offer);
        if (!owner->take()) {
            reason = "another program kept the clipboard";
            continue;
        }
        owner->register_as_serving();
        if (Result<void> started = start_named_thread("clipboard", [owner] { owner->serve(); }); !started) {
            owner->withdraw_as_serving();
            return clipboard_failure(started.error());
        }
        return {};
    }
    return clipboard_failure(reason);
}

bool hand_clipboard_to_manager(std::chrono::milliseconds wait) {
    std::future<bool> taken;
    {
        std::lock_guard hold(serving_lock);
        if (serving == nullptr || serving->asked || serving->wake < 0) return false;
        serving->asked = true;
        taken = serving->taken.get_future();
        const std::uint64_t one = 1;
        if (::write(serving->wake, &one, sizeof one) != sizeof one) return false;
    }
    return taken.wait_for(wait) == std::future_status::ready && taken.get();
}

}  // namespace tamsel
