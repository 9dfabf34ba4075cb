#pragma once
// What the window needs from X11 beyond GLFW: cursors of the cursor theme, the
// title bar's theme variant, and a watch on files dragged over the window.
// No X11 type shows here: Xlib's macros (None, Bool, …) stay in x11.cpp.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>

struct GLFWwindow;

namespace tamsel::window::detail {

// A cursor of the X cursor theme, the first of `names` that loads; 0 when none
// does (or the window isn't on X11).
unsigned long load_theme_cursor(GLFWwindow* window, std::initializer_list<const char*> names);
void show_theme_cursor(GLFWwindow* window, unsigned long cursor);
void free_theme_cursor(GLFWwindow* window, unsigned long cursor);

// The window's X id; 0 when it isn't on X11.
std::uint64_t x_window_id(GLFWwindow* window);

// The display connection's descriptor, and whether events already wait in
// its queue (read off the connection, not handled yet); -1 and false when
// the window isn't on X11. The loop watches it beside other descriptors.
int x_connection_descriptor(GLFWwindow* window);
bool x_events_queued(GLFWwindow* window);

// Sets _GTK_THEME_VARIANT ("dark" or "light") on the window, which some window
// managers follow for the title bar.
void set_theme_variant(GLFWwindow* window, bool dark);

// Tells when files are dragged over the window. GLFW answers the XDND
// messages itself and reports only drops; this sees the same messages as the
// display connection reads them, without taking them from GLFW. Sources send
// positions only while the pointer moves, so a drag held still is silent; only
// one that stays quiet for ten seconds (a source that vanished without a leave
// message) counts as gone.
class DragWatch {
public:
    static constexpr double quiet_limit = 10.0;

    explicit DragWatch(GLFWwindow* window);
    ~DragWatch();
    DragWatch(const DragWatch&) = delete;
    DragWatch& operator=(const DragWatch&) = delete;

    // Takes in the messages read since the last call; true when hovering()
    // changed.
    bool update(double now);
    // Files (a drag offering file names) are over the window.
    bool hovering() const { return hovering_; }
    // When the drag counts as gone unless another message comes.
    std::optional<double> deadline() const;

private:
    struct Atoms;
    GLFWwindow* window_;
    std::unique_ptr<Atoms> atoms_;
    unsigned long source_ = 0;
    bool offers_files_ = false;
    bool hovering_ = false;
    double last_message_ = 0.0;
};

}  // namespace tamsel::window::detail
