#pragma once
// The window on the desktop's accessibility bus: ATK objects that the
// atk-bridge publishes over AT-SPI 2, fed from what the widgets record as
// each frame is drawn (ui/accessible.h), kept between frames by their ids
// (mirror.h). The application "Tamsel" holds the window, a frame, which
// holds the panels, the list with its cards, the open sheet (a dialog) and
// the toasts (notifications, alerts for errors).
//
//  - Started once the window exists, when an accessibility bus answers (the
//    bus launcher of the session's D-Bus); not when NO_AT_BRIDGE is 1, the
//    desktop's switch for every toolkit. Without it nothing is recorded.
//  - The bridge registers the application with the registry once. Whether
//    that took is then asked of the registry (its desktop's children), and
//    a registration that timed out or failed (a registry not yet up, or
//    too busy to answer) is sent again, a wait longer each time (half a
//    second up to half a minute), from the window's loop: nothing blocks a
//    frame, and a screen reader started at any time finds the window.
//  - Everything runs on the window's thread: ATK is not thread-safe. The
//    bridge talks D-Bus through GLib's default main context, which this
//    thread acquires and which the window's loop waits on beside its own
//    events (window::LoopSource): a question from a screen reader is
//    answered from the objects as the last frame left them, and draws no
//    frame. An idle window stays idle.
//  - Events (focus, states, names, values, members that come and go) are
//    sent by the bridge only to the events a client listens for; a
//    progress bar's value is told a few times a second at most.
//  - A screen reader's "click" is queued for the widget, which takes it as
//    its click in the next frame (one is asked for); a text set through the
//    editable-text interface is taken by the field as typed.

#include <functional>
#include <memory>
#include <string>

#include "channel.h"
#include "ui/accessible.h"
#include "window/window.h"

namespace tamsel::a11y {

// Where the window stands, for the objects' places on the screen.
struct WindowPlace {
    // The inner top left corner on the screen, asked only when a client
    // asks where something is.
    std::function<ImVec2()> inner_pixels;
    float pixels_per_point = 1;
    bool active = false;  // the window has the keyboard
};

class Accessibility final : public window::LoopSource {
public:
    // The tree published under `name`, or none when no accessibility bus
    // answers (or NO_AT_BRIDGE is 1). One at a time in a process.
    // `repaint` asks the window for a frame.
    static std::unique_ptr<Accessibility> start(std::string name, RepaintFn repaint);
    ~Accessibility() override;
    Accessibility(const Accessibility&) = delete;
    Accessibility& operator=(const Accessibility&) = delete;

    // A drawn frame's items, laid over the tree; `now` in seconds.
    void publish(const ui::AccessibleFrame& frame, const WindowPlace& place, double now);

    void prepare(std::vector<pollfd>& descriptors, int& timeout_ms) override;
    void dispatch(const std::vector<pollfd>& descriptors) override;

    struct Impl;

private:
    explicit Accessibility(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tamsel::a11y
