#pragma once
// The program's window and its event loop: one GLFW window with an OpenGL 3.3
// core context, drawn by the toolkit's OpenGL 3 renderer over a platform layer
// of our own, so that each frame's input is a plain list the program may edit
// before the toolkit sees it.
//
//  - The toolkit works in points. A point is pixels_per_point() pixels:
//    $TAMSEL_SCALE when it reads as a number from 0.5 to 4, else the window's
//    content scale. Fonts are baked at size × pixels_per_point and drawn at
//    their size in points.
//  - No frame is drawn while nothing happens. A frame is drawn for input, for
//    a repaint asked from any thread, at a requested time, and twice more
//    after input or the window's appearance so that hover states and layouts
//    that take a frame to measure settle. A wake from another thread
//    (wake_fn) draws one only when WindowApp::between_frames says that what
//    is shown changed.
//  - No frame at all is drawn while the window is minimised or not mapped:
//    wakes, repaints and timed repaints then only run
//    WindowApp::between_frames (and the commands it asks for, such as
//    close); the window draws again as soon as it is shown.
//  - The toolkit sees at most one change of each key and pointer button per
//    frame: a press and a release that arrive together are drawn as two
//    frames, so that a quick click or key stroke is never lost.
//  - A frame: the window's events → WindowApp::raw_input_hook → the toolkit's
//    input → frame_logic → frame_ui → rendering → the window commands asked
//    during the frame (close, screenshot, size, …) → the buffer swap. A frame
//    laid out with sizes that changed while it was drawn is not shown: the
//    next one is drawn at once in its place, and the commands wait for it.
//
//  - Other work of the window's thread that waits on descriptors (a GLib
//    main context: the accessibility bus) joins the loop as a LoopSource:
//    the loop waits on its descriptors beside the window's own events and
//    runs what is due right after every wait, without drawing a frame for
//    it; the work asks for a frame itself when it needs one.
//
// Everything runs on the thread that called run_window, except the RepaintFn,
// which any thread may call at any time, even after the window is gone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <poll.h>

#include "channel.h"
#include "result.h"
#include "steady_now.h"

namespace tamsel::window {

namespace fs = std::filesystem;

struct WindowOptions {
    std::string app_name = "Tamsel";  // the X11 class and instance name
    std::string title = "Tamsel";
    ImVec2 inner_size{880, 760};      // points
    ImVec2 min_inner_size{640, 560};  // points
    bool drag_and_drop = true;        // files may be dropped on the window
    ImVec4 clear_color{0.0f, 0.0f, 0.0f, 1.0f};  // behind everything drawn
    // The clock the loop reads its frames' times and its timed repaints on.
    SteadyNow now = std::chrono::steady_clock::now;
    // Told, on the window's thread, each time the loop goes to wait for
    // something to happen: the time on `now` at which it stops waiting, or
    // nothing when only an event ends the wait. Tests watch the loop here
    // (and move their clock to that time).
    std::function<void(std::optional<std::chrono::steady_clock::time_point>)> waiting;
};

// The keys the program tells apart. The values index the toolkit's key table;
// keys not listed here arrive as text only.
enum class Key : std::uint16_t {
    None = 0,
    Tab, Left, Right, Up, Down, PageUp, PageDown, Home, End, Insert, Delete, Backspace,
    Space, Enter, Escape, KeypadEnter,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Minus, Equal, Comma, Period, Slash, KeypadAdd, KeypadSubtract,
    LeftShift, RightShift, LeftCtrl, RightCtrl, LeftAlt, RightAlt, LeftSuper, RightSuper,
    Count
};

struct Modifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    bool operator==(const Modifiers&) const = default;
};

enum class PointerButton : std::uint8_t { Left, Right, Middle };

// One input event. Positions are in points from the inner top left corner.
struct InputEvent {
    enum class Kind : std::uint8_t {
        PointerMoved,  // position
        PointerLeft,   // the pointer left the window
        Button,        // button, down, modifiers
        Scroll,        // scroll (lines: x to the right, y up), modifiers
        Key,           // key, down, repeat, modifiers
        Text,          // text (one code point), key (the key that typed it, when known)
        Focus,         // down: the window gained (true) or lost (false) the keyboard focus
    };
    Kind kind = Kind::PointerMoved;
    ImVec2 position{};
    ImVec2 scroll{};
    PointerButton button = PointerButton::Left;
    window::Key key = window::Key::None;
    bool down = false;
    bool repeat = false;
    Modifiers modifiers{};
    char32_t text = 0;

    static InputEvent pointer_moved(ImVec2 position);
    static InputEvent pointer_left();
    static InputEvent button_change(PointerButton button, bool down, Modifiers modifiers = {});
    static InputEvent scroll_by(ImVec2 lines, Modifiers modifiers = {});
    static InputEvent key_change(window::Key key, bool down, Modifiers modifiers = {});
    static InputEvent text_input(char32_t code_point, window::Key typed_by = window::Key::None);
    static InputEvent focus_change(bool gained);
};

struct DroppedFile {
    fs::path path;
};

// A frame's input. While files are dragged over the window their names are
// not known yet: hovered_files then holds one empty path.
struct FrameInput {
    std::vector<InputEvent> events;
    std::vector<DroppedFile> dropped_files;
    std::vector<fs::path> hovered_files;
};

enum class CursorShape : std::uint8_t {
    Default,
    PointingHand,
    Text,
    Crosshair,
    Grab,
    Grabbing,
    ResizeHorizontal,
    ResizeVertical,
    ResizeAll,
    ResizeNwSe,  // the top left to bottom right diagonal
    ResizeNeSw,  // the top right to bottom left diagonal
    NotAllowed,
    Hidden,
};

// Straight-alpha RGBA, 4 bytes a pixel, the top row first.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Work of the window's thread that comes in on descriptors (see above).
class LoopSource {
public:
    virtual ~LoopSource() = default;
    // Before each wait: appends the descriptors to watch, with poll's events,
    // and lowers `timeout_ms` to the longest the wait may last for them
    // (-1: no limit of its own).
    virtual void prepare(std::vector<pollfd>& descriptors, int& timeout_ms) = 0;
    // After each wait (also one that ended for another reason), with the
    // descriptors it appended and what poll reported of them.
    virtual void dispatch(const std::vector<pollfd>& descriptors) = 0;
};

namespace detail {
class Loop;
}

// What the program may ask of the window during a frame (on the window's
// thread only). Commands that change the window take effect after the frame is
// rendered, in the order given.
class WindowContext {
public:
    WindowContext(const WindowContext&) = delete;
    WindowContext& operator=(const WindowContext&) = delete;

    float pixels_per_point() const;
    ImVec2 inner_size_points() const;
    // Seconds since the loop started, taken at the start of the frame (on
    // WindowOptions::now).
    double time() const;
    // The time on WindowOptions::now as it reads when asked (time() stays
    // at the frame's start): what work between frames times itself on.
    std::chrono::steady_clock::time_point now() const;
    // The frame being built: 1 for the first one.
    std::uint64_t frame_number() const;
    // The frames put on the screen so far.
    std::uint64_t shown_frames() const;
    // This frame's input, as given to the toolkit: held-back events are not in
    // it yet, taken keys are no longer in it. (During raw_input_hook it is
    // still the previous frame's.)
    const FrameInput& input() const;

    RepaintFn repaint_fn() const;
    // Like repaint_fn, but the frame is drawn only when
    // WindowApp::between_frames, run first, asks for it.
    RepaintFn wake_fn() const;
    // Another frame right after this one.
    void request_repaint();
    // This frame was laid out with sizes measured in the last one that no
    // longer hold: it is not shown, and the next frame is drawn at once in
    // its place. (Only a few frames in a row go unshown, so that a layout
    // that never settles is still seen.)
    void hide_unsettled_frame();
    // A frame no later than `seconds` from now. The earliest request counts;
    // it stays until a frame is drawn at or after its time.
    void request_repaint_after(double seconds);

    // Removes the key from the rest of this frame: its events and the text it
    // typed leave input(), and the toolkit's widgets drawn afterwards see it
    // neither pressed nor released. (The toolkit's keyboard navigation has
    // already run by then: to keep a key from it, remove the key's events in
    // raw_input_hook.)
    void take_key(Key key);
    // The pointer's shape for this frame; without one it follows the toolkit.
    void set_cursor(CursorShape shape);
    void set_clear_color(ImVec4 color);

    void close();
    // Out of a minimised or maximised state.
    void restore();
    void focus();
    // Whether the window has the keyboard focus, that is, is the active
    // window; and whether it is minimised. Each asks the X server, at once.
    bool is_focused() const;
    bool is_minimised() const;
    // Asks the window manager to draw the user's eye to the window (its
    // urgency hint: _NET_WM_STATE_DEMANDS_ATTENTION), which it takes back
    // once the window is activated. Does nothing under a window manager that
    // doesn't declare the hint.
    void request_attention();
    // The outer top left corner, window frame included, in screen pixels.
    void set_outer_position(ImVec2 pixels);
    void set_inner_size(ImVec2 points);
    // Reads the rendered frame before it is shown; `done` gets it once, on the
    // window's thread.
    void screenshot(std::function<void(RgbaImage)> done);
    // The window's icon in several sizes; the system picks one.
    void set_icons(std::vector<RgbaImage> icons);
    // Asks the window manager for a dark (or light) title bar, where it
    // listens to GTK's theme variant.
    void set_dark_title_bar(bool dark);
    // Has the fonts built again (WindowApp::build_fonts) before the next frame.
    void rebuild_fonts();

    // Points are `scale` pixels from the next frame on; none: the window's
    // content scale.
    void set_pixels_per_point(std::optional<float> scale);

    // The X window's id, for dialogs that belong to the window.
    std::uint64_t x_window() const;
    // Where the inner top left corner is on the screen, in pixels.
    ImVec2 inner_position_pixels() const;

    // The loop waits on `source` too, from the next wait on, until it is
    // removed or the window closes; the caller keeps it alive until then.
    void add_loop_source(LoopSource* source);
    void remove_loop_source(LoopSource* source);

    // Answers the desktop (expose, resize, input) while the frame waits for
    // something, such as a dialog; the input collected goes to later frames.
    // False once the window has been asked to close.
    bool keep_answering();

private:
    friend class detail::Loop;
    explicit WindowContext(detail::Loop& loop) : loop_(loop) {}
    detail::Loop& loop_;
};

class WindowApp {
public:
    virtual ~WindowApp() = default;
    // Adds the fonts, baked at size × pixels_per_point. Called before the
    // first frame, when the scale changes and after rebuild_fonts(). The
    // atlas comes empty and ImGuiIO::FontDefault unset (set it here to one of
    // the new fonts). With no font added the toolkit's own font is used, at 13
    // points.
    virtual void build_fonts(ImFontAtlas& atlas, float pixels_per_point) = 0;
    // Sees the window's new input before the toolkit does; may add, change or
    // remove events and dropped files.
    virtual void raw_input_hook(WindowContext& /*context*/, FrameInput& /*input*/) {}
    // The frame's work before anything is drawn.
    virtual void frame_logic(WindowContext& context) = 0;
    // The frame's widgets.
    virtual void frame_ui(WindowContext& context) = 0;
    // Between frames: another thread called wake_fn, or, while the window is
    // minimised or hidden, anything that would have drawn a frame happened.
    // Hears what the other threads said without drawing; gives whether the
    // window should draw a frame (one is drawn as soon as it is shown).
    // Commands asked for here (close, restore, focus) run right after it.
    virtual bool between_frames(WindowContext& /*context*/) { return true; }
};

using CreateApp = std::function<std::unique_ptr<WindowApp>(WindowContext&)>;

// Opens the window, creates the app and runs frames until the window is
// closed (by the user or by close()). A failure is a finished sentence.
Result<void> run_window(const WindowOptions& options, const CreateApp& create_app);

// Writes an 8-bit RGB PNG (alpha is dropped).
Result<void> write_png(const fs::path& path, const RgbaImage& image);

// Writes an 8-bit PNG with its alpha channel.
Result<void> write_rgba_png(const fs::path& path, const RgbaImage& image);

}  // namespace tamsel::window
