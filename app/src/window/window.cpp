/*
 * Runs one GLFW window with an OpenGL 3.3 context and a Dear ImGui frame loop for a WindowApp.
 * Loop::run sets up GLFW, the window, the toolkit and the renderer, then alternates wait_for_work,
 * which sleeps in GLFW or in poll on the display connection and the registered LoopSources'
 * descriptors, with draw_frame, called only when has_work finds something due. GLFW callbacks
 * collect input into collected_, which draw_frame passes through the app's raw input hook and then
 * ToolkitInput, holding back events that don't fit the frame. Other threads reach the loop only
 * through RepaintFn closures sharing a WakeState, and WindowContext forwards the app's requests to
 * the Loop, queuing window operations as commands.
 */
#include "window/window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>

#include "numbers.h"
#include "window/input.h"
#include "window/x11.h"

namespace tamsel::window {

namespace detail {

namespace {

// Frames still drawn after the first frame or one with input, even if nothing else asks:
// draw_frame resets settle_left_ to this and has_work stays true while it is above zero.
constexpr int settle_frames = 2;
// Unsettled frames left unshown in a row at most.
constexpr int unshown_frames = 3;
// Used by build_fonts only when the app adds no font; at 2 pixels per point it becomes a 26-pixel
// font.
constexpr float default_font_points = 13.0f;
// The furthest a timed repaint is put off, so that its time stays well within
// the clock's range: some months.
constexpr double longest_repaint_wait = 1e7;

using TimePoint = std::chrono::steady_clock::time_point;

// Negative when `to` is before `from`.
double seconds_between(TimePoint from, TimePoint to) { return std::chrono::duration<double>(to - from).count(); }

// duration_cast truncates toward zero; request_repaint_after caps the seconds at
// longest_repaint_wait first, so the sum stays in range.
TimePoint seconds_after(TimePoint from, double seconds) {
    return from + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
}

// What the RepaintFn shares with the loop; it outlives the window.
struct WakeState {
    // Close-on-exec and non-blocking, so the drain in poll_with_sources never blocks; if eventfd
    // fails, descriptor stays -1 and post only posts the GLFW event.
    WakeState() : descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeState() {
        if (descriptor >= 0) ::close(descriptor);
    }
    WakeState(const WakeState&) = delete;
    WakeState& operator=(const WakeState&) = delete;
    std::mutex mutex;  // held while posting, so that GLFW isn't terminated meanwhile
    bool alive = true;
    // Set by repaint_fn; run exchanges it back to false and turns it into repaint_now_.
    std::atomic<bool> requested{false};
    std::atomic<bool> woken{false};  // by wake_fn: a frame only if the app asks for one
    // Told of every post too: a wait on other sources' descriptors watches
    // it beside the display connection, whose posted event another thread's
    // use of the connection may read into the queue while the wait sleeps.
    int descriptor = -1;
    // Reaches both glfwWaitEvents and a poll in poll_with_sources; each write adds 1 to the
    // eventfd counter, and the single 8-byte read there resets it to zero.
    void post() {
        glfwPostEmptyEvent();
        if (descriptor >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof one);
        }
    }
};

std::string glfw_failure() {
    const char* description = nullptr;
    glfwGetError(&description);
    std::string text = description != nullptr && *description != '\0' ? description : "GLFW gave no reason";
    // text can't be empty here, as an empty description was replaced, so back() is valid.
    if (text.back() != '.') text += '.';
    return "The window couldn’t be opened: " + text;
}

// Whole pixels, never below 1: 800 points at 1.25 gives 1000, and a size that comes out as 0
// becomes 1.
int to_pixels(float points, float pixels_per_point) {
    return std::max(1, round_to<int>(points * pixels_per_point));
}

Modifiers modifiers_from_glfw(int mods) {
    return {(mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0, (mods & GLFW_MOD_ALT) != 0,
            (mods & GLFW_MOD_SUPER) != 0};
}

// Any other toolkit cursor, Arrow included, gives Default.
CursorShape cursor_for_toolkit(ImGuiMouseCursor cursor) {
    switch (cursor) {
        case ImGuiMouseCursor_None: return CursorShape::Hidden;
        case ImGuiMouseCursor_TextInput: return CursorShape::Text;
        case ImGuiMouseCursor_ResizeAll: return CursorShape::ResizeAll;
        case ImGuiMouseCursor_ResizeNS: return CursorShape::ResizeVertical;
        case ImGuiMouseCursor_ResizeEW: return CursorShape::ResizeHorizontal;
        case ImGuiMouseCursor_ResizeNESW: return CursorShape::ResizeNeSw;
        case ImGuiMouseCursor_ResizeNWSE: return CursorShape::ResizeNwSe;
        case ImGuiMouseCursor_Hand: return CursorShape::PointingHand;
        case ImGuiMouseCursor_NotAllowed: return CursorShape::NotAllowed;
        default: return CursorShape::Default;
    }
}

// The pointer's shapes: GLFW's standard cursors, and the cursor theme's for
// the shapes GLFW 3.3 lacks (falling back to a standard one). Loaded on first use.
class Cursors {
public:
    explicit Cursors(GLFWwindow* window) : window_(window) {}
    Cursors(const Cursors&) = delete;
    Cursors& operator=(const Cursors&) = delete;
    ~Cursors() {
        for (GLFWcursor* cursor : standard_) {
            if (cursor != nullptr) glfwDestroyCursor(cursor);
        }
        for (unsigned long cursor : themed_) free_theme_cursor(window_, cursor);
    }

    // Acts only on a change; shown_ starts empty, so the first call always applies. Hidden uses
    // GLFW's hidden input mode; any other shape restores normal mode, then prefers a theme cursor
    // and otherwise sets GLFW's standard cursor for fallback(shape).
    void show(CursorShape shape) {
        if (shape == shown_) return;
        shown_ = shape;
        if (shape == CursorShape::Hidden) {
            glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
            return;
        }
        if (glfwGetInputMode(window_, GLFW_CURSOR) != GLFW_CURSOR_NORMAL) {
            glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
        }
        if (const unsigned long themed = themed_cursor(shape)) {
            show_theme_cursor(window_, themed);
        } else {
            glfwSetCursor(window_, standard_cursor(fallback(shape)));
        }
    }

private:
    static constexpr std::size_t shape_count = static_cast<std::size_t>(CursorShape::Hidden) + 1;

    // Grab and Grabbing borrow the hand; shapes with no close standard match get the arrow.
    static int fallback(CursorShape shape) {
        switch (shape) {
            case CursorShape::PointingHand:
            case CursorShape::Grab:
            case CursorShape::Grabbing: return GLFW_HAND_CURSOR;
            case CursorShape::Text: return GLFW_IBEAM_CURSOR;
            case CursorShape::Crosshair: return GLFW_CROSSHAIR_CURSOR;
            case CursorShape::ResizeHorizontal: return GLFW_HRESIZE_CURSOR;
            case CursorShape::ResizeVertical: return GLFW_VRESIZE_CURSOR;
            default: return GLFW_ARROW_CURSOR;
        }
    }

    // Created on first request and cached by offset from GLFW_ARROW_CURSOR; an offset beyond the
    // six slots yields nullptr, which glfwSetCursor takes as the default cursor.
    GLFWcursor* standard_cursor(int glfw_shape) {
        const std::size_t slot = static_cast<std::size_t>(glfw_shape - GLFW_ARROW_CURSOR);
        if (slot >= standard_.size()) return nullptr;
        if (standard_[slot] == nullptr) standard_[slot] = glfwCreateStandardCursor(glfw_shape);
        return standard_[slot];
    }

    // Each shape is looked up at most once: tried_ also records lookups that found nothing, so a 0
    // result isn't retried. Shapes not listed here keep 0, and show() then uses the standard
    // cursor.
    unsigned long themed_cursor(CursorShape shape) {
        const auto slot = static_cast<std::size_t>(shape);
        if (tried_[slot]) return themed_[slot];
        tried_[slot] = true;
        switch (shape) {
            case CursorShape::Grab: themed_[slot] = load_theme_cursor(window_, {"grab", "openhand"}); break;
            case CursorShape::Grabbing:
                themed_[slot] = load_theme_cursor(window_, {"grabbing", "closedhand"});
                break;
            case CursorShape::ResizeAll: themed_[slot] = load_theme_cursor(window_, {"all-scroll", "fleur"}); break;
            case CursorShape::ResizeNwSe:
                themed_[slot] = load_theme_cursor(window_, {"nwse-resize", "bd_double_arrow", "bottom_right_corner"});
                break;
            case CursorShape::ResizeNeSw:
                themed_[slot] = load_theme_cursor(window_, {"nesw-resize", "fd_double_arrow", "bottom_left_corner"});
                break;
            case CursorShape::NotAllowed:
                themed_[slot] = load_theme_cursor(window_, {"not-allowed", "crossed_circle", "X_cursor"});
                break;
            default: break;
        }
        return themed_[slot];
    }

    GLFWwindow* window_;
    std::array<GLFWcursor*, 6> standard_{};
    // 0 means no theme cursor; show() tests it for truth.
    std::array<unsigned long, shape_count> themed_{};
    std::array<bool, shape_count> tried_{};
    std::optional<CursorShape> shown_;
};

}  // namespace

// Owns the window, the toolkit context, the app and all per-frame state of one run_window call;
// context_ is what the app gets, and its methods forward here.
class Loop {
public:
    explicit Loop(const WindowOptions& options) : options_(options), context_(*this) {}
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    Result<void> run(const CreateApp& create_app);

    // WindowContext's requests.
    float pixels_per_point() const { return pixels_per_point_; }
    // A 1600×1200 framebuffer at 2 pixels per point gives 800×600 points.
    ImVec2 inner_size_points() const {
        return {static_cast<float>(framebuffer_width_) / pixels_per_point_,
                static_cast<float>(framebuffer_height_) / pixels_per_point_};
    }
    // Measured to the frame's start, so it stays the same throughout a frame.
    double time() const { return seconds_between(start_, frame_time_); }
    TimePoint clock_now() const { return now(); }
    std::uint64_t frame_number() const { return frame_number_; }
    std::uint64_t shown_frames() const { return shown_frames_; }
    const FrameInput& input() const { return frame_input_; }
    // The closure owns a share of the WakeState, so once Sleep has cleared alive at shutdown a
    // call does nothing; the mutex keeps the alive check and the post together. A closure made
    // while wake_ is still null never does anything.
    RepaintFn repaint_fn() const {
        return [wake = wake_] {
            if (!wake) return;
            std::lock_guard lock(wake->mutex);
            // One posted event wakes the loop for every request made until it looks.
            if (wake->alive && !wake->requested.exchange(true)) wake->post();
        };
    }
    // Like repaint_fn but sets woken, which makes run call between_frames and draw only if
    // something else is due.
    RepaintFn wake_fn() const {
        return [wake = wake_] {
            if (!wake) return;
            std::lock_guard lock(wake->mutex);
            if (wake->alive && !wake->woken.exchange(true)) wake->post();
        };
    }
    void request_repaint() { repaint_now_ = true; }
    void hide_unsettled_frame() { unsettled_ = true; }
    // Only the earliest pending time is kept: asking for 5 s and then 1 s repaints at 1 s, and a
    // later 5 s request doesn't move it. Zero or negative seconds mean now.
    void request_repaint_after(double seconds) {
        const TimePoint at = seconds_after(now(), seconds > 0.0 ? std::min(seconds, longest_repaint_wait) : 0.0);
        if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
    }
    // Edits the frame's events as the toolkit got them, so code that reads input() later in the
    // frame doesn't see the key.
    void take_key(Key key) { toolkit_input_.take_key(key, frame_input_.events); }
    void set_cursor(CursorShape shape) { cursor_ = shape; }
    void set_clear_color(ImVec4 color) { clear_color_ = color; }
    void rebuild_fonts() { fonts_dirty_ = true; }
    void set_fixed_scale(std::optional<float> scale) { fixed_scale_ = scale; }
    void queue(std::function<void()> command) { commands_.push_back(std::move(command)); }
    GLFWwindow* glfw_window() const { return window_; }
    // Registering the same source twice keeps one entry.
    void add_source(LoopSource* source) {
        if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.push_back(source);
    }
    void remove_source(LoopSource* source) { std::erase(sources_, source); }

private:
    // Reads the user pointer set in install_callbacks.
    static Loop& of(GLFWwindow* window) { return *static_cast<Loop*>(glfwGetWindowUserPointer(window)); }
    void install_callbacks();
    // Every event clears text_key_, so a character counts as typed by a key only when it directly
    // follows that key's event.
    void push(InputEvent event) {
        text_key_ = Key::None;
        collected_.events.push_back(event);
    }
    // With a framebuffer twice the window's size and 2 pixels per point, x = 100 becomes 200
    // pixels and then 100 points.
    ImVec2 to_points(double x, double y) const {
        return {static_cast<float>(x * screen_to_pixels_) / pixels_per_point_,
                static_cast<float>(y * screen_to_pixels_) / pixels_per_point_};
    }
    // options_.now replaces the steady clock when set.
    TimePoint now() const { return options_.now ? options_.now() : std::chrono::steady_clock::now(); }
    float current_scale() const;
    void update_sizes();
    void build_fonts();
    void wait_for_work();
    void wait_until(std::optional<TimePoint> deadline);
    void poll_with_sources(std::optional<TimePoint> deadline, bool block);
    bool has_work(TimePoint now) const;
    bool hidden() const;
    void between_frames(TimePoint now);
    void run_commands();
    void draw_frame();

    WindowOptions options_;
    WindowContext context_;
    GLFWwindow* window_ = nullptr;
    std::unique_ptr<WindowApp> app_;
    std::shared_ptr<WakeState> wake_;
    std::unique_ptr<Cursors> cursors_;
    std::unique_ptr<DragWatch> drag_watch_;
    ToolkitInput toolkit_input_;

    std::optional<float> fixed_scale_;
    float pixels_per_point_ = 1.0f;
    int framebuffer_width_ = 0;
    int framebuffer_height_ = 0;
    double screen_to_pixels_ = 1.0;

    FrameInput collected_;               // read from GLFW since the last frame
    std::vector<InputEvent> held_back_;  // for the next frame
    FrameInput frame_input_;             // the frame's, as the toolkit got it
    Modifiers modifiers_;
    Key text_key_ = Key::None;  // the key whose press may type the next character

    std::uint64_t frame_number_ = 0;
    std::uint64_t shown_frames_ = 0;
    // Counts the unsettled frames skipped since the last shown one.
    int unshown_in_a_row_ = 0;
    bool unsettled_ = false;
    TimePoint start_;       // the loop's start: time() counts from it
    TimePoint frame_time_;  // the frame's, taken at its start
    // Frames left to draw by settle_frames' rule.
    int settle_left_ = 0;
    bool repaint_now_ = false;
    // Set by size, scale and iconify callbacks; it only makes has_work true, and draw_frame clears
    // it and reads the sizes again.
    bool window_changed_ = false;
    bool hover_changed_ = false;
    bool frame_owed_ = false;  // asked for while the window was hidden
    bool fonts_dirty_ = true;
    // Whether the renderer's device objects exist yet; build_fonts creates them the first time and
    // only the font texture after that.
    bool device_objects_ = false;
    std::optional<TimePoint> repaint_at_;
    // The app's shape for the current frame; draw_frame clears it at the frame's start.
    std::optional<CursorShape> cursor_;
    ImVec4 clear_color_;
    std::vector<std::function<void()>> commands_;
    std::vector<LoopSource*> sources_;
};

// A fixed scale wins; otherwise only the window's horizontal content scale is used, and a
// non-positive value counts as 1.
float Loop::current_scale() const {
    if (fixed_scale_) return *fixed_scale_;
    float x = 1.0f, y = 1.0f;
    glfwGetWindowContentScale(window_, &x, &y);
    return x > 0.0f ? x : 1.0f;
}

void Loop::update_sizes() {
    int width = 0, height = 0;
    glfwGetWindowSize(window_, &width, &height);
    glfwGetFramebufferSize(window_, &framebuffer_width_, &framebuffer_height_);
    // A zero window width, as when iconified, gives a ratio of 1.
    screen_to_pixels_ = width > 0 ? static_cast<double>(framebuffer_width_) / width : 1.0;
}

// The callbacks only record into Loop state, and draw_frame and run act on it later; the user
// pointer is set first because each callback finds the Loop through it.
void Loop::install_callbacks() {
    glfwSetWindowUserPointer(window_, this);
    glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) {
        Loop& loop = of(w);
        loop.push(InputEvent::pointer_moved(loop.to_points(x, y)));
    });
    glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
        // Only leaving is reported; the next move reports the pointer again.
        if (!entered) of(w).push(InputEvent::pointer_left());
    });
    glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int mods) {
        PointerButton which;
        switch (button) {
            case GLFW_MOUSE_BUTTON_LEFT: which = PointerButton::Left; break;
            case GLFW_MOUSE_BUTTON_RIGHT: which = PointerButton::Right; break;
            case GLFW_MOUSE_BUTTON_MIDDLE: which = PointerButton::Middle; break;
            // Buttons other than these three are ignored.
            default: return;
        }
        of(w).push(InputEvent::button_change(which, action == GLFW_PRESS, modifiers_from_glfw(mods)));
    });
    glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) {
        Loop& loop = of(w);
        // Uses the modifiers last tracked from key events.
        loop.push(InputEvent::scroll_by(ImVec2(static_cast<float>(x), static_cast<float>(y)), loop.modifiers_));
    });
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int glfw_key, int, int action, int mods) {
        Loop& loop = of(w);
        const Key key = key_from_glfw(glfw_key);
        const bool down = action != GLFW_RELEASE;
        // Updated before the event is built, so pressing Shift gives a Shift event that already
        // has shift set.
        loop.modifiers_ = modifiers_after(key, down, modifiers_from_glfw(mods));
        if (key != Key::None) {
            InputEvent event = InputEvent::key_change(key, down, loop.modifiers_);
            // A repeat is reported as down, with repeat set.
            event.repeat = action == GLFW_REPEAT;
            loop.push(event);
        }
        // GLFW reports a key's characters right after the key.
        loop.text_key_ = down ? key : Key::None;
    });
    glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int code_point) {
        Loop& loop = of(w);
        const Key typed_by = loop.text_key_;
        loop.push(InputEvent::text_input(static_cast<char32_t>(code_point), typed_by));
        // Restored after push, so several characters from one press all name that key.
        loop.text_key_ = typed_by;
    });
    glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
        Loop& loop = of(w);
        // Losing focus drops all tracked modifiers, so none stays held from before.
        if (!focused) loop.modifiers_ = {};
        loop.push(InputEvent::focus_change(focused != 0));
    });
    if (options_.drag_and_drop) {
        glfwSetDropCallback(window_, [](GLFWwindow* w, int count, const char** paths) {
            Loop& loop = of(w);
            // Dropped paths wait in collected_ for the next frame.
            for (int i = 0; i < count; ++i) loop.collected_.dropped_files.push_back({fs::path(paths[i])});
        });
    }
    // Size, scale and iconify changes only mark the window changed; a refresh asks for a repaint.
    glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) { of(w).window_changed_ = true; });
    glfwSetWindowSizeCallback(window_, [](GLFWwindow* w, int, int) { of(w).window_changed_ = true; });
    glfwSetWindowContentScaleCallback(window_, [](GLFWwindow* w, float, float) { of(w).window_changed_ = true; });
    glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { of(w).repaint_now_ = true; });
    glfwSetWindowIconifyCallback(window_, [](GLFWwindow* w, int) { of(w).window_changed_ = true; });
}

// Rebuilds the atlas at pixel size: the old texture is freed, the app adds its fonts, and if it
// adds none the default font at default_font_points is used. FontGlobalScale of 1 / pixels per
// point draws them back at point size, so a 26-pixel font at 2 pixels per point shows as 13
// points.
void Loop::build_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts->Clear();
    io.FontDefault = nullptr;
    app_->build_fonts(*io.Fonts, pixels_per_point_);
    if (io.Fonts->Fonts.empty()) {
        ImFontConfig config;
        config.SizePixels = default_font_points * pixels_per_point_;
        io.Fonts->AddFontDefault(&config);
    }
    io.FontGlobalScale = 1.0f / pixels_per_point_;
    if (device_objects_) {
        ImGui_ImplOpenGL3_CreateFontsTexture();
    } else {
        // Creates the font texture too.
        device_objects_ = ImGui_ImplOpenGL3_CreateDeviceObjects();
    }
    fonts_dirty_ = false;
}

// Any one of these makes run draw a frame; a bare wake isn't among them, since run handles it with
// between_frames alone.
bool Loop::has_work(TimePoint now) const {
    return frame_number_ == 0 || settle_left_ > 0 || !held_back_.empty() || repaint_now_ || fonts_dirty_ ||
           window_changed_ || hover_changed_ || !collected_.events.empty() || !collected_.dropped_files.empty() ||
           (repaint_at_ && now >= *repaint_at_);
}

// Iconified or not visible.
bool Loop::hidden() const {
    return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE ||
           glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_FALSE;
}

// While hidden, input is left unread; with work already due, events are taken without blocking;
// otherwise it sleeps until the earlier of the timed repaint and the drag watch's deadline, or
// indefinitely if neither exists.
void Loop::wait_for_work() {
    if (hidden()) {
        // Only a wake, a repaint or a timed repaint does anything now; input
        // waits for the window to be shown.
        wait_until(repaint_at_);
        return;
    }
    if (has_work(now())) {
        glfwPollEvents();
        // What the other sources have for this thread runs between frames
        // drawn one after another too.
        if (!sources_.empty()) poll_with_sources(std::nullopt, false);
        return;
    }
    std::optional<TimePoint> deadline = repaint_at_;
    if (drag_watch_) {
        if (const auto drag_deadline = drag_watch_->deadline()) {
            // The drag deadline is in seconds from start_, the same time run passes to the drag
            // watch's update.
            const TimePoint drag_at = seconds_after(start_, *drag_deadline);
            deadline = deadline ? std::min(*deadline, drag_at) : drag_at;
        }
    }
    wait_until(deadline);
}

// options_.waiting hears of each wait first. With sources it waits in poll and then lets GLFW
// handle what arrived; otherwise GLFW waits alone, and a deadline already past only polls.
void Loop::wait_until(std::optional<TimePoint> deadline) {
    if (options_.waiting) options_.waiting(deadline);
    if (!sources_.empty()) {
        poll_with_sources(deadline, true);
        glfwPollEvents();
        return;
    }
    if (!deadline) {
        glfwWaitEvents();
    } else if (const double wait = seconds_between(now(), *deadline); wait > 0.0) {
        glfwWaitEventsTimeout(wait);
    } else {
        glfwPollEvents();
    }
}

// One wait on the display connection and the sources' descriptors at
// once, as GLFW waits on the connection alone; then the sources run what
// came. A posted empty event (a repaint from another thread) comes on the
// connection too.
void Loop::poll_with_sources(std::optional<TimePoint> deadline, bool block) {
    std::vector<pollfd> descriptors;
    int timeout_ms = -1;
    std::vector<std::size_t> firsts;
    // A copy, so a source's dispatch that adds or removes sources doesn't disturb the iteration.
    const std::vector<LoopSource*> sources = sources_;
    for (LoopSource* source : sources) {
        firsts.push_back(descriptors.size());
        // Each source appends its descriptors and may lower timeout_ms, where -1 means no limit;
        // firsts records where its range starts.
        source->prepare(descriptors, timeout_ms);
    }
    const int display = x_connection_descriptor(window_);
    // The loop's own descriptors go after all the sources', which the dispatch ranges below rely
    // on.
    if (display >= 0) descriptors.push_back({display, POLLIN, 0});
    const int posted = wake_ ? wake_->descriptor : -1;
    if (posted >= 0) descriptors.push_back({posted, POLLIN, 0});
    if (deadline) {
        // Rounded up, so poll doesn't return just before the deadline: 2.3 ms left gives 3;
        // clamped to 0 to 1e9 so it fits an int.
        const double left_ms = std::ceil(seconds_between(now(), *deadline) * 1000.0);
        const int until = static_cast<int>(std::clamp(left_ms, 0.0, 1e9));
        timeout_ms = timeout_ms < 0 ? until : std::min(timeout_ms, until);
    }
    // No sleep when not blocking, or when X events already sit in the client's queue, where a wait
    // on the socket wouldn't see them.
    if (!block || x_events_queued(window_)) timeout_ms = 0;
    for (pollfd& descriptor : descriptors) descriptor.revents = 0;
    // On failure no descriptor counts as ready.
    if (::poll(descriptors.data(), descriptors.size(), timeout_ms) < 0) {
        for (pollfd& descriptor : descriptors) descriptor.revents = 0;
    }
    // Drained whether or not it was ready; being non-blocking, an empty read just fails.
    if (posted >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(posted, &count, sizeof count);
    }
    const std::size_t own = (display >= 0 ? 1 : 0) + (posted >= 0 ? 1 : 0);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Each range ends where the next source's begins, and the last one before the loop's own
        // descriptors: sources with 2 and 1 descriptors plus the display and eventfd give [0, 2)
        // and [2, 3).
        const std::size_t end = i + 1 < sources.size() ? firsts[i + 1] : descriptors.size() - own;
        sources[i]->dispatch({descriptors.begin() + static_cast<std::ptrdiff_t>(firsts[i]),
                              descriptors.begin() + static_cast<std::ptrdiff_t>(end)});
    }
}

void Loop::run_commands() {
    // A command may queue further ones (a screenshot's callback closing the
    // window): they run too, after it.
    while (!commands_.empty()) {
        std::vector<std::function<void()>> commands;
        commands.swap(commands_);
        for (auto& command : commands) command();
    }
}

// A passed timed repaint is cleared; if the app's between_frames returns true a frame is owed,
// which run draws later.
void Loop::between_frames(TimePoint now) {
    if (repaint_at_ && now >= *repaint_at_) repaint_at_.reset();
    if (app_->between_frames(context_)) frame_owed_ = true;
    run_commands();
}

void Loop::draw_frame() {
    ++frame_number_;
    const TimePoint now = this->now();
    ImGuiIO& io = ImGui::GetIO();
    // The first frame assumes 1/60 s; later frames use the time since the last frame's start, kept
    // at least 0.1 ms so it is never zero.
    io.DeltaTime = frame_number_ == 1 ? 1.0f / 60.0f
                                      : std::max(static_cast<float>(seconds_between(frame_time_, now)), 1e-4f);
    frame_time_ = now;
    // These requests are consumed at the frame's start, so ones made during the frame ask for the
    // next one.
    if (repaint_at_ && now >= *repaint_at_) repaint_at_.reset();
    repaint_now_ = false;
    window_changed_ = false;
    cursor_.reset();

    update_sizes();
    // A changed scale recomputes the minimum size in pixels and rebuilds the fonts.
    if (const float scale = current_scale(); scale != pixels_per_point_) {
        pixels_per_point_ = scale;
        glfwSetWindowSizeLimits(window_, to_pixels(options_.min_inner_size.x, scale),
                                to_pixels(options_.min_inner_size.y, scale), GLFW_DONT_CARE, GLFW_DONT_CARE);
        fonts_dirty_ = true;
    }
    if (fonts_dirty_) build_fonts();

    // Events GLFW reports after this go to the next frame.
    FrameInput input = std::move(collected_);
    collected_ = {};
    // An empty entry stands for files hovering over the window.
    if (drag_watch_ && drag_watch_->hovering()) input.hovered_files.emplace_back();
    const bool hover_changed = hover_changed_;
    hover_changed_ = false;
    app_->raw_input_hook(context_, input);

    // New events queue behind held-back ones, keeping their order; apply takes the leading ones
    // that fit and leaves the rest in held_back_, so has_work asks for another frame.
    held_back_.insert(held_back_.end(), input.events.begin(), input.events.end());
    frame_input_.events = toolkit_input_.apply(held_back_);
    frame_input_.dropped_files = std::move(input.dropped_files);
    frame_input_.hovered_files = std::move(input.hovered_files);
    const bool had_input = !frame_input_.events.empty() || !frame_input_.dropped_files.empty() || hover_changed;

    io.DisplaySize = inner_size_points();
    io.DisplayFramebufferScale = ImVec2(pixels_per_point_, pixels_per_point_);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    app_->frame_logic(context_);
    app_->frame_ui(context_);
    ImGui::Render();

    // Input or the first frame restarts the settling count; otherwise it runs down by one.
    if (frame_number_ == 1 || had_input) {
        settle_left_ = settle_frames;
    } else if (settle_left_ > 0) {
        --settle_left_;
    }
    // A frame whose panels moved while it was drawn shows them out of place:
    // the next frame, drawn at once, shows it as it is.
    if (std::exchange(unsettled_, false) && unshown_in_a_row_ < unshown_frames) {
        ++unshown_in_a_row_;
        repaint_now_ = true;
        return;
    }
    unshown_in_a_row_ = 0;

    // The app's shape for this frame wins over the toolkit's.
    cursors_->show(cursor_.value_or(cursor_for_toolkit(ImGui::GetMouseCursor())));
    glViewport(0, 0, framebuffer_width_, framebuffer_height_);
    glClearColor(clear_color_.x, clear_color_.y, clear_color_.z, clear_color_.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    // After drawing and before the swap, so a queued screenshot reads the back buffer holding this
    // frame.
    run_commands();
    glfwSwapBuffers(window_);
    ++shown_frames_;
}

Result<void> Loop::run(const CreateApp& create_app) {
    start_ = frame_time_ = now();
    // Clears any earlier GLFW error, so glfw_failure reports one from this run.
    glfwGetError(nullptr);
    if (!glfwInit()) return fail(glfw_failure());
    // The guards below are destroyed in reverse order, on early returns too: Release, Sleep,
    // renderer shutdown, toolkit, window, then GLFW itself.
    struct Terminate {
        ~Terminate() { glfwTerminate(); }
    } terminate;

    // An unparsable TAMSEL_SCALE leaves no fixed scale.
    if (const char* text = std::getenv("TAMSEL_SCALE")) fixed_scale_ = scale_from_text(text);
    // The scale is known before creation, so the window is created at its inner size in pixels.
    if (fixed_scale_) {
        pixels_per_point_ = *fixed_scale_;
    } else if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        float x = 1.0f, y = 1.0f;
        glfwGetMonitorContentScale(monitor, &x, &y);
        if (x > 0.0f) pixels_per_point_ = x;
    }

    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    // Created hidden and shown only after the fonts are built.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options_.app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options_.app_name.c_str());
    window_ = glfwCreateWindow(to_pixels(options_.inner_size.x, pixels_per_point_),
                               to_pixels(options_.inner_size.y, pixels_per_point_), options_.title.c_str(), nullptr,
                               nullptr);
    if (window_ == nullptr) return fail(glfw_failure());
    struct Destroy {
        GLFWwindow* window;
        ~Destroy() { glfwDestroyWindow(window); }
    } destroy{window_};
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);

    // The window's own scale may differ from the primary monitor's.
    if (const float scale = current_scale(); scale != pixels_per_point_) {
        pixels_per_point_ = scale;
        glfwSetWindowSize(window_, to_pixels(options_.inner_size.x, scale), to_pixels(options_.inner_size.y, scale));
    }
    glfwSetWindowSizeLimits(window_, to_pixels(options_.min_inner_size.x, pixels_per_point_),
                            to_pixels(options_.min_inner_size.y, pixels_per_point_), GLFW_DONT_CARE, GLFW_DONT_CARE);
    update_sizes();
    install_callbacks();
    clear_color_ = options_.clear_color;

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    struct DestroyToolkit {
        ~DestroyToolkit() { ImGui::DestroyContext(); }
    } destroy_toolkit;
    ImGuiIO& io = ImGui::GetIO();
    // The toolkit writes no ini or log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.BackendPlatformName = "tamsel_window";
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    // The clipboard goes through GLFW, with the window as the callbacks' user data.
    io.ClipboardUserData = window_;
    io.SetClipboardTextFn = [](void* window, const char* text) {
        glfwSetClipboardString(static_cast<GLFWwindow*>(window), text);
    };
    io.GetClipboardTextFn = [](void* window) { return glfwGetClipboardString(static_cast<GLFWwindow*>(window)); };
    ToolkitInput::install_key_map();

    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
        return fail("The window couldn’t be opened: its OpenGL 3.3 renderer didn’t start.");
    }
    struct ShutdownRenderer {
        ~ShutdownRenderer() { ImGui_ImplOpenGL3_Shutdown(); }
    } shutdown_renderer;

    // Sleep marks the state dead under its mutex before the renderer, toolkit, window and GLFW go,
    // so a RepaintFn called from another thread then posts nothing.
    wake_ = std::make_shared<WakeState>();
    struct Sleep {
        std::shared_ptr<WakeState> wake;
        ~Sleep() {
            std::lock_guard lock(wake->mutex);
            wake->alive = false;
        }
    } sleep{wake_};
    // The app goes first, before the toolkit and the window it may hold
    // resources of; the X11 helpers before the display closes.
    struct Release {
        Loop& loop;
        ~Release() {
            // The app's sources go with it.
            loop.sources_.clear();
            loop.app_.reset();
            loop.drag_watch_.reset();
            loop.cursors_.reset();
        }
    } release{*this};
    cursors_ = std::make_unique<Cursors>(window_);
    if (options_.drag_and_drop) drag_watch_ = std::make_unique<DragWatch>(window_);
    app_ = create_app(context_);
    // A null app fails the run; the guards above still release what exists.
    if (!app_) return fail("The window couldn’t be opened: its contents couldn’t be created.");

    build_fonts();
    glfwShowWindow(window_);
    while (!glfwWindowShouldClose(window_)) {
        wait_for_work();
        // A close during the wait ends the loop before another frame.
        if (glfwWindowShouldClose(window_)) break;
        const TimePoint now = this->now();
        if (drag_watch_ && drag_watch_->update(seconds_between(start_, now))) hover_changed_ = true;
        // Repaint requests from other threads become repaint_now_ here, on the loop's thread.
        if (wake_->requested.exchange(false)) repaint_now_ = true;
        const bool woken = wake_->woken.exchange(false);
        if (hidden()) {
            // Nothing is drawn, but what the other threads said is heard (a
            // copy that finished, a signal to close) and kept for later.
            const bool timed = repaint_at_ && now >= *repaint_at_;
            if (woken || repaint_now_ || timed) {
                // A wake alone doesn't owe a frame; a repaint or a passed timed repaint does,
                // drawn once the window is shown again.
                frame_owed_ = frame_owed_ || repaint_now_ || timed;
                repaint_now_ = false;
                between_frames(now);
            }
            continue;
        }
        // between_frames runs for a wake only when no frame is due.
        if (woken && !has_work(now)) between_frames(now);
        // A frame owed from hidden time or from between_frames becomes a repaint.
        if (std::exchange(frame_owed_, false)) repaint_now_ = true;
        // Checked again, since between_frames may have asked for a frame.
        if (has_work(now)) draw_frame();
    }
    return {};
}

}  // namespace detail

// The queries forward to the Loop unchanged.
float WindowContext::pixels_per_point() const { return loop_.pixels_per_point(); }
ImVec2 WindowContext::inner_size_points() const { return loop_.inner_size_points(); }
double WindowContext::time() const { return loop_.time(); }
std::chrono::steady_clock::time_point WindowContext::now() const { return loop_.clock_now(); }
std::uint64_t WindowContext::frame_number() const { return loop_.frame_number(); }
std::uint64_t WindowContext::shown_frames() const { return loop_.shown_frames(); }
const FrameInput& WindowContext::input() const { return loop_.input(); }
RepaintFn WindowContext::repaint_fn() const { return loop_.repaint_fn(); }
RepaintFn WindowContext::wake_fn() const { return loop_.wake_fn(); }
void WindowContext::request_repaint() { loop_.request_repaint(); }
void WindowContext::hide_unsettled_frame() { loop_.hide_unsettled_frame(); }
void WindowContext::request_repaint_after(double seconds) { loop_.request_repaint_after(seconds); }
void WindowContext::take_key(Key key) { loop_.take_key(key); }
void WindowContext::set_cursor(CursorShape shape) { loop_.set_cursor(shape); }
void WindowContext::set_clear_color(ImVec4 color) { loop_.set_clear_color(color); }
void WindowContext::rebuild_fonts() { loop_.rebuild_fonts(); }
// No scale returns to the window's content scale; the repaint lets draw_frame apply the change.
void WindowContext::set_pixels_per_point(std::optional<float> scale) {
    loop_.set_fixed_scale(scale);
    loop_.request_repaint();
}
std::uint64_t WindowContext::x_window() const { return detail::x_window_id(loop_.glfw_window()); }
ImVec2 WindowContext::inner_position_pixels() const {
    int x = 0, y = 0;
    glfwGetWindowPos(loop_.glfw_window(), &x, &y);
    return {static_cast<float>(x), static_cast<float>(y)};
}
void WindowContext::add_loop_source(LoopSource* source) { loop_.add_source(source); }
void WindowContext::remove_loop_source(LoopSource* source) { loop_.remove_source(source); }
// Handles pending GLFW events, whose callbacks still record into the Loop, and reports whether the
// window is still open.
bool WindowContext::keep_answering() {
    glfwPollEvents();
    return glfwWindowShouldClose(loop_.glfw_window()) == GLFW_FALSE;
}

// Window operations are queued, running at the next run_commands: after a frame's drawing or in
// between_frames.
void WindowContext::close() {
    loop_.queue([window = loop_.glfw_window()] { glfwSetWindowShouldClose(window, GLFW_TRUE); });
}

void WindowContext::restore() {
    loop_.queue([window = loop_.glfw_window()] { glfwRestoreWindow(window); });
}

void WindowContext::focus() {
    loop_.queue([window = loop_.glfw_window()] { glfwFocusWindow(window); });
}

bool WindowContext::is_focused() const {
    return glfwGetWindowAttrib(loop_.glfw_window(), GLFW_FOCUSED) == GLFW_TRUE;
}

bool WindowContext::is_minimised() const {
    return glfwGetWindowAttrib(loop_.glfw_window(), GLFW_ICONIFIED) == GLFW_TRUE;
}

void WindowContext::request_attention() {
    loop_.queue([window = loop_.glfw_window()] { glfwRequestWindowAttention(window); });
}

// Adds the frame's left and top extents, so the position given is the outer corner: (100, 50) with
// a 30-pixel top frame puts the inner area at (100, 80).
void WindowContext::set_outer_position(ImVec2 pixels) {
    loop_.queue([window = loop_.glfw_window(), pixels] {
        int left = 0, top = 0, right = 0, bottom = 0;
        glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
        glfwSetWindowPos(window, round_to<int>(pixels.x) + left,
                         round_to<int>(pixels.y) + top);
    });
}

void WindowContext::set_inner_size(ImVec2 points) {
    // The scale is read when the command runs, not when it was queued.
    loop_.queue([this, points] {
        const float scale = loop_.pixels_per_point();
        glfwSetWindowSize(loop_.glfw_window(), detail::to_pixels(points.x, scale), detail::to_pixels(points.y, scale));
    });
}

// Reads the back buffer when the command runs; GL gives rows bottom-up, so they are flipped, and
// pack alignment 1 keeps each row exactly width × 4 bytes.
void WindowContext::screenshot(std::function<void(RgbaImage)> done) {
    loop_.queue([window = loop_.glfw_window(), done = std::move(done)] {
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        RgbaImage image;
        image.width = static_cast<std::uint32_t>(std::max(width, 0));
        image.height = static_cast<std::uint32_t>(std::max(height, 0));
        const std::size_t row = static_cast<std::size_t>(image.width) * 4;
        std::vector<std::uint8_t> bottom_up(row * image.height);
        // A zero-size framebuffer yields an empty image and reads nothing.
        if (!bottom_up.empty()) {
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
        }
        image.rgba.resize(bottom_up.size());
        for (std::size_t y = 0; y < image.height; ++y) {
            std::copy_n(&bottom_up[(image.height - 1 - y) * row], row, &image.rgba[y * row]);
        }
        done(std::move(image));
    });
}

// Icons whose byte count doesn't match their size are skipped; an empty list passes null, which
// GLFW takes as going back to the default icon.
void WindowContext::set_icons(std::vector<RgbaImage> icons) {
    loop_.queue([window = loop_.glfw_window(), icons = std::move(icons)]() mutable {
        std::vector<GLFWimage> images;
        for (RgbaImage& icon : icons) {
            if (icon.width == 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) continue;
            images.push_back({static_cast<int>(icon.width), static_cast<int>(icon.height), icon.rgba.data()});
        }
        glfwSetWindowIcon(window, static_cast<int>(images.size()), images.empty() ? nullptr : images.data());
    });
}

void WindowContext::set_dark_title_bar(bool dark) {
    loop_.queue([window = loop_.glfw_window(), dark] { detail::set_theme_variant(window, dark); });
}

// One Loop per call; returns when the window closes or setup fails.
Result<void> run_window(const WindowOptions& options, const CreateApp& create_app) {
    detail::Loop loop(options);
    return loop.run(create_app);
}

}  // namespace tamsel::window
