#include "ui/focus.h"

#include "ui/accessible.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace tamsel::ui {

namespace {

struct TabStop {
    ImGuiID id = 0;
    ImGuiWindow* window = nullptr;
    ImRect rect;
    ImRect block;  // what is brought into view with it: its card, or itself
    std::string name;
    int section = 0;
    int level = 0;  // 0 the window, 1 a modal area, 2 a menu
    bool text_edit = false;
};

// A control that had the keyboard (when a sheet opened, or as it was
// drawn), and whether its focus showed.
struct Holder {
    ImGuiID id = 0;
    ImGuiWindow* window = nullptr;
    bool shown = false;
};

// State that lives from frame to frame on the UI thread. The registrations
// of a frame become the order Tab walks in the next one, when the order is
// whole.
struct FocusState {
    ImGuiContext* context = nullptr;
    int frame = -1;
    std::vector<TabStop> drawing;  // this frame's, in drawing order
    std::vector<TabStop> last;     // the last whole frame's
    std::optional<Holder> holder_drawing;  // this frame's
    std::optional<Holder> holder_last;     // the last frame's
    int section = 0;
    int modal = 0;
    ImGuiID edit_request = 0;
    bool sheet_open = false;
    std::optional<Holder> opener;
};

FocusState& focus() {
    static FocusState s;
    return s;
}

// The stops Tab walks, in order: those of the innermost level shown (a menu
// over a modal area over the window), part by part.
std::vector<const TabStop*> walk_order(const std::vector<TabStop>& stops) {
    int level = 0;
    for (const TabStop& stop : stops) level = std::max(level, stop.level);
    std::vector<const TabStop*> order;
    for (const TabStop& stop : stops) {
        if (stop.level == level) order.push_back(&stop);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const TabStop* a, const TabStop* b) { return a->section < b->section; });
    return order;
}

// Scrolls a scrolling area so that the stop's block, with room for the
// ring, is in view; the stop alone when its block is taller than the view.
// Gives how far the stop moves down the screen once the scroll is done.
float bring_into_view(ImGuiWindow& window, const TabStop& stop) {
    if ((window.Flags & ImGuiWindowFlags_ChildWindow) == 0) return 0;
    constexpr float kRoom = 8;
    const ImRect& view = window.InnerRect;
    const ImRect& rect = stop.block.GetHeight() + 2 * kRoom <= view.GetHeight() ? stop.block : stop.rect;
    const float above = view.Min.y - (rect.Min.y - kRoom);
    const float below = (rect.Max.y + kRoom) - view.Max.y;
    float to = window.Scroll.y;
    if (above > 0) {
        to = window.Scroll.y - above;
    } else if (below > 0) {
        to = window.Scroll.y + std::min(below, -above);
    }
    to = std::clamp(to, 0.0f, std::max(window.ScrollMax.y, window.Scroll.y));
    if (to == window.Scroll.y) return 0;
    ImGui::SetScrollY(&window, to);
    return window.Scroll.y - to;
}

void move_focus(FocusState& s, const TabStop& to) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // A text being edited lets go of the keyboard.
    if (g.ActiveId != 0 && g.ActiveId != to.id) ImGui::ClearActiveID();
    ImGui::SetFocusID(to.id, to.window);
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    if (to.text_edit) s.edit_request = to.id;
    bring_into_view(*to.window, to);
}

// The scrolling area whose own id `id` is (the toolkit gives an area an id
// in the window around it), if any.
ImGuiWindow* scrolling_area(ImGuiID id) {
    if (id == 0) return nullptr;
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if ((window->Flags & ImGuiWindowFlags_ChildWindow) != 0 && window->ChildId == id) return window;
    }
    return nullptr;
}

// The toolkit's own Esc moves the keyboard: out of a scrolling area onto the
// area itself, which would then show a ring round the whole area (no
// control), and in a panel to no control at all. Here Esc closes a sheet or
// does nothing, so the keyboard goes back to the control that had it,
// showing its focus as it did; after arrows that landed on a scrolling area
// too. When no control of that area had it, no control has it.
void keep_keyboard_on_controls(const FocusState& s) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* area = scrolling_area(g.NavId);
    const bool let_go = g.NavId == 0 && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    if (area == nullptr && !let_go) return;
    const std::optional<Holder>& held = s.holder_last;
    if (held && held->window->WasActive && (area == nullptr || held->window == area)) {
        ImGui::SetFocusID(held->id, held->window);
        g.NavDisableHighlight = !held->shown;
        g.NavDisableMouseHover = held->shown;
    } else if (area != nullptr) {
        g.NavId = 0;
        g.NavDisableHighlight = true;
    }
}

// Tab and Shift+Tab of this frame, along the last frame's order.
void follow_tab(FocusState& s) {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.KeyCtrl || io.KeyAlt || !ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab), true)) return;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // The toolkit's own tabbing would move on to a text edit of the same
    // window in the next frame.
    if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0 &&
        (g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi) == 0) {
        ImGui::NavMoveRequestCancel();
    }
    const std::vector<const TabStop*> order = walk_order(s.last);
    if (order.empty()) return;
    const auto find = [&](ImGuiID id) {
        return id == 0 ? order.end()
                       : std::find_if(order.begin(), order.end(), [id](const TabStop* stop) { return stop->id == id; });
    };
    // From the widget being edited or showing focus; else from the start
    // (Shift+Tab: the end). A focus the toolkit moved without showing it
    // (a window that appeared, a click) does not count.
    auto at = find(g.ActiveId);
    if (at == order.end() && !g.NavDisableHighlight) at = find(g.NavId);
    const std::size_t count = order.size();
    std::size_t next = io.KeyShift ? count - 1 : 0;
    if (at != order.end()) {
        const auto index = static_cast<std::size_t>(at - order.begin());
        next = (index + (io.KeyShift ? count - 1 : 1)) % count;
    }
    move_focus(s, *order[next]);
}

// The state for this frame: in a frame's first call the last frame's
// registrations become the order, and Tab moves along it before any widget
// asks whether it has focus.
FocusState& current() {
    FocusState& s = focus();
    ImGuiContext* context = ImGui::GetCurrentContext();
    const int frame = ImGui::GetFrameCount();
    if (s.context == context && s.frame == frame) return s;
    // (A new context may come where an old one was: its frames count anew.)
    const bool same_window = s.context == context && frame > s.frame;
    s.last = same_window ? std::move(s.drawing) : std::vector<TabStop>{};
    s.holder_last = std::exchange(s.holder_drawing, std::nullopt);
    if (!same_window) {
        s.holder_last.reset();
        // A new window: no sheet of the old one is open in it, and the
        // control that opened one is gone with it.
        s.sheet_open = false;
        s.opener.reset();
    }
    s.drawing.clear();
    s.context = context;
    s.frame = frame;
    s.edit_request = 0;
    keep_keyboard_on_controls(s);
    follow_tab(s);
    return s;
}

const TabStop* stop_of(const FocusState& s, ImGuiID id) {
    if (id == 0) return nullptr;
    for (const std::vector<TabStop>* stops : {&s.drawing, &s.last}) {
        for (const TabStop& stop : *stops) {
            if (stop.id == id) return &stop;
        }
    }
    return nullptr;
}

}  // namespace

void add_tab_stop(ImGuiID id, const ImRect& rect, std::string_view name, bool text_edit) {
    FocusState& s = current();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    int level = s.modal > 0 ? 1 : 0;
    const ImGuiWindowFlags root = window->RootWindow != nullptr ? window->RootWindow->Flags : window->Flags;
    if ((root & ImGuiWindowFlags_Popup) != 0 && (root & ImGuiWindowFlags_Tooltip) == 0) level = 2;
    s.drawing.push_back({id, window, rect, rect, std::string(name), s.section, level, text_edit});
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (id == g.NavId) s.holder_drawing = Holder{id, window, !g.NavDisableHighlight};
}

bool take_edit_request(ImGuiID id) {
    FocusState& s = current();
    if (id == 0 || s.edit_request != id) return false;
    s.edit_request = 0;
    return true;
}

TabSection::TabSection(int order) : outer_(0) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    FocusState& s = current();
    outer_ = s.section;
    s.section = order;
}

TabSection::~TabSection() {
    if (ImGui::GetCurrentContext() != nullptr) focus().section = outer_;
}

TabRow::TabRow() : frame_(-1), first_(0), first_accessible_(accessible_count()) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    const FocusState& s = current();
    frame_ = s.frame;
    first_ = s.drawing.size();
}

TabRow::~TabRow() {
    // A screen reader reads the row as Tab walks it.
    order_accessible_row(first_accessible_);
    FocusState& s = focus();
    if (ImGui::GetCurrentContext() == nullptr || s.context != ImGui::GetCurrentContext() || s.frame != frame_ ||
        first_ > s.drawing.size()) {
        return;
    }
    std::stable_sort(s.drawing.begin() + static_cast<std::ptrdiff_t>(first_), s.drawing.end(),
                     [](const TabStop& a, const TabStop& b) { return a.rect.Min.x < b.rect.Min.x; });
}

TabBlock::TabBlock() : frame_(-1), first_(0) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    const FocusState& s = current();
    frame_ = s.frame;
    first_ = s.drawing.size();
}

bool TabBlock::close(const ImRect& block) {
    FocusState& s = focus();
    if (ImGui::GetCurrentContext() == nullptr || s.context != ImGui::GetCurrentContext() || s.frame != frame_) {
        return false;
    }
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    bool keyboard = false;
    // (A menu opened from the block stands in a window of its own.)
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    for (std::size_t i = first_; i < s.drawing.size(); ++i) {
        TabStop& stop = s.drawing[i];
        keyboard = keyboard || stop.id == g.NavId || stop.id == g.ActiveId;
        if (stop.window != window) continue;
        stop.block = block;
        stop.block.Add(stop.rect);
    }
    return keyboard;
}

void begin_modal_tab_order() { ++current().modal; }

void end_modal_tab_order() {
    FocusState& s = current();
    s.modal = std::max(0, s.modal - 1);
}

void note_sheet(bool open) {
    FocusState& s = current();
    if (open == s.sheet_open) return;
    s.sheet_open = open;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (open) {
        s.opener.reset();
        if (g.NavId != 0 && g.NavWindow != nullptr) {
            s.opener = Holder{g.NavId, g.NavWindow, !g.NavDisableHighlight};
        }
        return;
    }
    // The toolkit would otherwise hand the keyboard to the window under the
    // sheet and to the control it last had, shown as focused when the keys
    // were last used in the sheet.
    if (g.ActiveId != 0) ImGui::ClearActiveID();
    const std::optional<Holder> opener = std::exchange(s.opener, std::nullopt);
    if (opener && opener->window->WasActive) {
        ImGui::SetFocusID(opener->id, opener->window);
        g.NavDisableHighlight = !opener->shown;
        g.NavDisableMouseHover = opener->shown;
    } else {
        ImGui::FocusWindow(nullptr);
        g.NavId = 0;
        g.NavDisableHighlight = true;
    }
}

float scroll_to_tab_stop(std::string_view name) {
    if (ImGui::GetCurrentContext() == nullptr) return 0;
    const FocusState& s = current();
    const TabStop* found = nullptr;
    for (const TabStop& stop : s.last) {
        if (stop.name == name) found = &stop;
    }
    return found != nullptr && found->window != nullptr ? bring_into_view(*found->window, *found) : 0;
}

bool widget_has_keyboard_focus() {
    const FocusState& s = current();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.ActiveId != 0 || (!g.NavDisableHighlight && stop_of(s, g.NavId) != nullptr);
}

bool text_edit_active() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiInputTextState& state = g.InputTextState;
    if (g.ActiveId == 0 || g.ActiveId != state.ID) return false;
    // A field that the keyboard merely moved into holds nothing to take
    // back: Esc there closes what it always closes.
    const int length = state.CurLenW;
    std::string typed(static_cast<size_t>(ImTextCountUtf8BytesFromStr(state.TextW.Data, state.TextW.Data + length)), '\0');
    ImTextStrToUtf8(typed.data(), static_cast<int>(typed.size()) + 1, state.TextW.Data, state.TextW.Data + length);
    const std::string initial(state.InitialTextA.Data, state.InitialTextA.Data ? std::strlen(state.InitialTextA.Data) : 0);
    return typed != initial;
}

std::optional<std::string> keyboard_focus_name() {
    const FocusState& s = current();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const TabStop* stop = stop_of(s, g.ActiveId);
    if (stop == nullptr && !g.NavDisableHighlight) stop = stop_of(s, g.NavId);
    if (stop == nullptr) return std::nullopt;
    return stop->name;
}

std::vector<std::string> tab_order() {
    const FocusState& s = current();
    std::vector<std::string> names;
    for (const TabStop* stop : walk_order(s.drawing.empty() ? s.last : s.drawing)) names.push_back(stop->name);
    return names;
}

void reset_tab_order() { focus() = FocusState{}; }

}  // namespace tamsel::ui
