/*
 * Turns window events into input for the immediate-mode toolkit's IO. The InputEvent factories
 * build the events; key_from_glfw and modifiers_after translate GLFW keys and track the modifier
 * flags; scale_from_text reads a display scale. ToolkitInput::apply takes from the front of the
 * queue only as many events as one frame can show (fitting_events), writes them into ImGuiIO and
 * leaves the rest queued for later frames. apply also records which key typed each queued
 * character, so that take_key can later withdraw a handled key and its characters. keys_down_ and
 * buttons_down_ follow what was written into io.KeysDown and io.MouseDown.
 */
#include "window/input.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cstring>

#include <GLFW/glfw3.h>

namespace tamsel::window {

InputEvent InputEvent::pointer_moved(ImVec2 position) {
    InputEvent event;
    event.kind = Kind::PointerMoved;
    event.position = position;
    return event;
}

InputEvent InputEvent::pointer_left() {
    InputEvent event;
    event.kind = Kind::PointerLeft;
    return event;
}

InputEvent InputEvent::button_change(PointerButton button, bool down, Modifiers modifiers) {
    InputEvent event;
    event.kind = Kind::Button;
    event.button = button;
    event.down = down;
    event.modifiers = modifiers;
    return event;
}

InputEvent InputEvent::scroll_by(ImVec2 lines, Modifiers modifiers) {
    InputEvent event;
    event.kind = Kind::Scroll;
    event.scroll = lines;
    event.modifiers = modifiers;
    return event;
}

InputEvent InputEvent::key_change(window::Key key, bool down, Modifiers modifiers) {
    InputEvent event;
    event.kind = Kind::Key;
    event.key = key;
    event.down = down;
    event.modifiers = modifiers;
    return event;
}

// The key that typed the character travels with it, so take_key can later drop both the key and
// the characters it typed.
InputEvent InputEvent::text_input(char32_t code_point, window::Key typed_by) {
    InputEvent event;
    event.kind = Kind::Text;
    event.text = code_point;
    event.key = typed_by;
    return event;
}

// There is no field of its own for this: `down` holds whether the window gained the keyboard, and
// both fitting_events and apply read it that way.
InputEvent InputEvent::focus_change(bool gained) {
    InputEvent event;
    event.kind = Kind::Focus;
    event.down = gained;
    return event;
}

}  // namespace tamsel::window

namespace tamsel::window::detail {

namespace {

// Relies on Key's letters, digits and F-keys being contiguous and in GLFW's order: GLFW_KEY_C,
// which is GLFW_KEY_A plus 2, gives Key::A plus 2.
constexpr Key offset(Key first, int by) { return static_cast<Key>(static_cast<int>(first) + by); }

constexpr std::size_t index(Key key) { return static_cast<std::size_t>(key); }

constexpr std::size_t index(PointerButton button) { return static_cast<std::size_t>(button); }

void set_modifiers(ImGuiIO& io, const Modifiers& modifiers) {
    io.KeyCtrl = modifiers.ctrl;
    io.KeyShift = modifiers.shift;
    io.KeyAlt = modifiers.alt;
    io.KeySuper = modifiers.super;
}

}  // namespace

// Letters, digits and F1 to F12 map by range and the other keys one by one. Anything not listed,
// such as the keypad digits, gives Key::None.
Key key_from_glfw(int glfw_key) {
    if (glfw_key >= GLFW_KEY_A && glfw_key <= GLFW_KEY_Z) return offset(Key::A, glfw_key - GLFW_KEY_A);
    if (glfw_key >= GLFW_KEY_0 && glfw_key <= GLFW_KEY_9) return offset(Key::Num0, glfw_key - GLFW_KEY_0);
    if (glfw_key >= GLFW_KEY_F1 && glfw_key <= GLFW_KEY_F12) return offset(Key::F1, glfw_key - GLFW_KEY_F1);
    switch (glfw_key) {
        case GLFW_KEY_TAB: return Key::Tab;
        case GLFW_KEY_LEFT: return Key::Left;
        case GLFW_KEY_RIGHT: return Key::Right;
        case GLFW_KEY_UP: return Key::Up;
        case GLFW_KEY_DOWN: return Key::Down;
        case GLFW_KEY_PAGE_UP: return Key::PageUp;
        case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
        case GLFW_KEY_HOME: return Key::Home;
        case GLFW_KEY_END: return Key::End;
        case GLFW_KEY_INSERT: return Key::Insert;
        case GLFW_KEY_DELETE: return Key::Delete;
        case GLFW_KEY_BACKSPACE: return Key::Backspace;
        case GLFW_KEY_SPACE: return Key::Space;
        case GLFW_KEY_ENTER: return Key::Enter;
        case GLFW_KEY_ESCAPE: return Key::Escape;
        case GLFW_KEY_KP_ENTER: return Key::KeypadEnter;
        case GLFW_KEY_MINUS: return Key::Minus;
        case GLFW_KEY_EQUAL: return Key::Equal;
        case GLFW_KEY_COMMA: return Key::Comma;
        case GLFW_KEY_PERIOD: return Key::Period;
        case GLFW_KEY_SLASH: return Key::Slash;
        case GLFW_KEY_KP_ADD: return Key::KeypadAdd;
        case GLFW_KEY_KP_SUBTRACT: return Key::KeypadSubtract;
        case GLFW_KEY_LEFT_SHIFT: return Key::LeftShift;
        case GLFW_KEY_RIGHT_SHIFT: return Key::RightShift;
        case GLFW_KEY_LEFT_CONTROL: return Key::LeftCtrl;
        case GLFW_KEY_RIGHT_CONTROL: return Key::RightCtrl;
        case GLFW_KEY_LEFT_ALT: return Key::LeftAlt;
        case GLFW_KEY_RIGHT_ALT: return Key::RightAlt;
        case GLFW_KEY_LEFT_SUPER: return Key::LeftSuper;
        case GLFW_KEY_RIGHT_SUPER: return Key::RightSuper;
        default: return Key::None;
    }
}

// Both keys of a pair write the same flag, and the last change of either one decides it. Keys that
// are not modifiers return `before` unchanged.
Modifiers modifiers_after(Key key, bool down, Modifiers before) {
    switch (key) {
        case Key::LeftShift:
        case Key::RightShift: before.shift = down; break;
        case Key::LeftCtrl:
        case Key::RightCtrl: before.ctrl = down; break;
        case Key::LeftAlt:
        case Key::RightAlt: before.alt = down; break;
        case Key::LeftSuper:
        case Key::RightSuper: before.super = down; break;
        default: break;
    }
    return before;
}

// Only a whole string that parses as a float from 0.5 to 4 is taken: "1.5" gives 1.5, while
// "1.5x", "", " 2" and "8" give none. A NaN fails the range test because every comparison with it
// is false.
std::optional<float> scale_from_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    const char* end = text + std::strlen(text);
    float value = 0.0f;
    const auto [rest, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || rest != end || text == end) return std::nullopt;
    if (!(value >= 0.5f && value <= 4.0f)) return std::nullopt;
    return value;
}

// Sets io.KeyMap[named key] to the Key's index, so the toolkit finds its named keys in
// io.KeysDown, which apply fills by Key index. Only the keys listed here (editing keys and
// shortcut letters) are known to the toolkit by name.
void ToolkitInput::install_key_map() {
    ImGuiIO& io = ImGui::GetIO();
    const std::pair<ImGuiKey, Key> map[] = {
        {ImGuiKey_Tab, Key::Tab},
        {ImGuiKey_LeftArrow, Key::Left},
        {ImGuiKey_RightArrow, Key::Right},
        {ImGuiKey_UpArrow, Key::Up},
        {ImGuiKey_DownArrow, Key::Down},
        {ImGuiKey_PageUp, Key::PageUp},
        {ImGuiKey_PageDown, Key::PageDown},
        {ImGuiKey_Home, Key::Home},
        {ImGuiKey_End, Key::End},
        {ImGuiKey_Insert, Key::Insert},
        {ImGuiKey_Delete, Key::Delete},
        {ImGuiKey_Backspace, Key::Backspace},
        {ImGuiKey_Space, Key::Space},
        {ImGuiKey_Enter, Key::Enter},
        {ImGuiKey_Escape, Key::Escape},
        {ImGuiKey_KeyPadEnter, Key::KeypadEnter},
        {ImGuiKey_A, Key::A},
        {ImGuiKey_C, Key::C},
        {ImGuiKey_V, Key::V},
        {ImGuiKey_X, Key::X},
        {ImGuiKey_Y, Key::Y},
        {ImGuiKey_Z, Key::Z},
    };
    for (const auto& [toolkit_key, key] : map) io.KeyMap[toolkit_key] = static_cast<int>(key);
}

// Counts how many events from the front fit into one frame without losing a change. The toolkit
// sees only a button's or key's state at the end of a frame, so a second change of the same one
// stops the count before it. For example, A down then A up returns 1, and the up waits for the
// next frame. Repeats, and events that leave a state as it was, count as no change.
std::size_t ToolkitInput::fitting_events(const std::vector<InputEvent>& events,
                                         const std::bitset<static_cast<std::size_t>(Key::Count)>& keys_down,
                                         const std::array<bool, 3>& buttons_down) {
    auto keys = keys_down;
    auto buttons = buttons_down;
    std::bitset<static_cast<std::size_t>(Key::Count)> keys_changed;
    std::array<bool, 3> buttons_changed{};
    bool any_button_changed = false;

    for (std::size_t i = 0; i < events.size(); ++i) {
        const InputEvent& event = events[i];
        switch (event.kind) {
            case InputEvent::Kind::Button: {
                const std::size_t b = index(event.button);
                if (b >= buttons.size() || buttons[b] == event.down) break;
                if (buttons_changed[b]) return i;
                buttons_changed[b] = true;
                any_button_changed = true;
                buttons[b] = event.down;
                break;
            }
            case InputEvent::Kind::Key: {
                const std::size_t k = index(event.key);
                // Repeats, index 0 and keys beyond the bitset are passed over, as apply does.
                if (event.repeat || k == 0 || k >= keys.size() || keys[k] == event.down) break;
                if (keys_changed[k]) return i;
                keys_changed[k] = true;
                keys[k] = event.down;
                break;
            }
            case InputEvent::Kind::PointerMoved:
            case InputEvent::Kind::PointerLeft:
                // The pointer stays where a button changed until the next frame.
                if (any_button_changed) return i;
                break;
            case InputEvent::Kind::Focus:
                // Matches apply: once the focus goes every key counts as up, so a later release of
                // such a key changes nothing.
                if (!event.down) keys.reset();
                break;
            case InputEvent::Kind::Scroll:
            case InputEvent::Kind::Text: break;
        }
    }
    return events.size();
}

// Moves the fitting prefix out of `events` into the toolkit's IO and returns it; the rest stay
// queued. Each button, scroll and key event carries the modifiers and overwrites the toolkit's
// flags with them.
std::vector<InputEvent> ToolkitInput::apply(std::vector<InputEvent>& events) {
    const std::size_t count = fitting_events(events, keys_down_, buttons_down_);
    std::vector<InputEvent> applied(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));

    ImGuiIO& io = ImGui::GetIO();
    // Characters already in the toolkit's queue and not yet read get Key::None, so
    // queued_text_keys_ stays index for index with io.InputQueueCharacters. take_key relies on the
    // two having the same size.
    queued_text_keys_.assign(static_cast<std::size_t>(io.InputQueueCharacters.Size), Key::None);
    for (const InputEvent& event : applied) {
        switch (event.kind) {
            case InputEvent::Kind::PointerMoved: io.MousePos = event.position; break;
            // A position of -FLT_MAX on both axes is the toolkit's way of saying there is no
            // pointer.
            case InputEvent::Kind::PointerLeft: io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX); break;
            case InputEvent::Kind::Button: {
                const std::size_t b = index(event.button);
                if (b >= buttons_down_.size()) break;
                buttons_down_[b] = event.down;
                io.MouseDown[b] = event.down;
                set_modifiers(io, event.modifiers);
                break;
            }
            case InputEvent::Kind::Scroll:
                io.MouseWheelH += event.scroll.x;
                io.MouseWheel += event.scroll.y;
                set_modifiers(io, event.modifiers);
                break;
            case InputEvent::Kind::Key: {
                const std::size_t k = index(event.key);
                if (k != 0 && k < keys_down_.size() && !event.repeat) {
                    keys_down_[k] = event.down;
                    io.KeysDown[k] = event.down;
                }
                set_modifiers(io, event.modifiers);
                break;
            }
            case InputEvent::Kind::Text:
                // A zero code point types nothing and adds no entry, which keeps the two queues
                // aligned.
                if (event.text == 0) break;
                io.AddInputCharacter(static_cast<unsigned int>(event.text));
                queued_text_keys_.push_back(event.key);
                break;
            case InputEvent::Kind::Focus:
                // The toolkit lets go of every key when the focus is lost.
                io.AddFocusEvent(event.down);
                if (!event.down) keys_down_.reset();
                break;
        }
    }
    return applied;
}

// Withdraws a key that a widget has handled. Its remaining Key and Text events leave this frame's
// list, and the toolkit sees the key as up and never held (durations of -1). The characters it
// typed also leave the toolkit's queue. For a modifier, its flag is worked out again from both
// keys of the pair, and KeyMods is rebuilt from the four flags.
void ToolkitInput::take_key(Key key, std::vector<InputEvent>& frame_events) {
    // Neither value indexes a real key, so nothing is done.
    if (key == Key::None || key == Key::Count) return;
    std::erase_if(frame_events, [key](const InputEvent& event) {
        return (event.kind == InputEvent::Kind::Key || event.kind == InputEvent::Kind::Text) && event.key == key;
    });

    ImGuiIO& io = ImGui::GetIO();
    const std::size_t k = index(key);
    keys_down_[k] = false;
    io.KeysDown[k] = false;
    io.KeysDownDuration[k] = -1.0f;
    io.KeysDownDurationPrev[k] = -1.0f;

    // The characters the key typed, unless a text field has read them already.
    if (static_cast<std::size_t>(io.InputQueueCharacters.Size) == queued_text_keys_.size()) {
        ImVector<ImWchar> kept;
        std::vector<Key> kept_keys;
        for (std::size_t i = 0; i < queued_text_keys_.size(); ++i) {
            if (queued_text_keys_[i] == key) continue;
            kept.push_back(io.InputQueueCharacters[static_cast<int>(i)]);
            kept_keys.push_back(queued_text_keys_[i]);
        }
        io.InputQueueCharacters.swap(kept);
        queued_text_keys_ = std::move(kept_keys);
    }

    const auto down = [this](Key k1) { return keys_down_[index(k1)]; };
    switch (key) {
        case Key::LeftCtrl:
        case Key::RightCtrl: io.KeyCtrl = down(Key::LeftCtrl) || down(Key::RightCtrl); break;
        case Key::LeftShift:
        case Key::RightShift: io.KeyShift = down(Key::LeftShift) || down(Key::RightShift); break;
        case Key::LeftAlt:
        case Key::RightAlt: io.KeyAlt = down(Key::LeftAlt) || down(Key::RightAlt); break;
        case Key::LeftSuper:
        case Key::RightSuper: io.KeySuper = down(Key::LeftSuper) || down(Key::RightSuper); break;
        // Other keys leave the modifier flags and KeyMods as they are.
        default: return;
    }
    io.KeyMods = (io.KeyCtrl ? ImGuiKeyModFlags_Ctrl : 0) | (io.KeyShift ? ImGuiKeyModFlags_Shift : 0) |
                 (io.KeyAlt ? ImGuiKeyModFlags_Alt : 0) | (io.KeySuper ? ImGuiKeyModFlags_Super : 0);
}

}  // namespace tamsel::window::detail
