#pragma once
// How a frame's events reach the toolkit: at most one change of each key and
// pointer button a frame (the rest of the list waits for the next frame, in
// order), applied to the toolkit's input state, and keys taken back out of a
// frame after the toolkit has seen them.

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <vector>

#include "window/window.h"

namespace tamsel::window::detail {

// The toolkit's keys for a GLFW key code; Key::None for keys we don't tell apart.
Key key_from_glfw(int glfw_key);

// GLFW reports the modifiers held before a modifier key changes; this gives
// them as they are after the change.
Modifiers modifiers_after(Key key, bool down, Modifiers before);

// Parses $TAMSEL_SCALE: a number from 0.5 to 4, nothing for anything else.
std::optional<float> scale_from_text(const char* text);

class ToolkitInput {
public:
    // Sets the key table of the current toolkit context.
    static void install_key_map();

    // Applies the leading events of `events` that fit into one frame and
    // returns them; the rest stays in `events` for the next frame.
    std::vector<InputEvent> apply(std::vector<InputEvent>& events);

    // Neutralises `key` in the toolkit for the rest of the frame and removes
    // its events and the text it typed from `frame_events`.
    void take_key(Key key, std::vector<InputEvent>& frame_events);

    // How many leading events fit into one frame, given which keys and
    // buttons are down.
    static std::size_t fitting_events(const std::vector<InputEvent>& events,
                                      const std::bitset<static_cast<std::size_t>(Key::Count)>& keys_down,
                                      const std::array<bool, 3>& buttons_down);

private:
    std::bitset<static_cast<std::size_t>(Key::Count)> keys_down_;
    std::array<bool, 3> buttons_down_{};
    std::vector<Key> queued_text_keys_;  // the key behind each character queued this frame
};

}  // namespace tamsel::window::detail
