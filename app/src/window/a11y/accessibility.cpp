// [SECTION] The objects: one GObject type a shape (plain, pressable, with a
//           value, editable), over a mirror node
// [SECTION] What the bridge asks of them
// [SECTION] The bridge, the root and the main context
// [SECTION] The registration, seen through

#include "window/a11y/accessibility.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <atk-bridge.h>
#include <atk/atk.h>
#include <atspi/atspi.h>
#include <glib.h>

#include "window/a11y/mirror.h"

namespace tamsel::a11y {

namespace {

// [SECTION] The objects

enum class Kind : std::uint8_t { Application, Window, Node };

// The instance: an AtkObject and what it stands for. A node's object
// outlives its node while a client holds it: `node` is then null and it
// answers as defunct.
struct Object {
    // The AtkObject comes first, so a pointer to the GObject instance is also a pointer to this
    // struct; object_of relies on that.
    AtkObject parent;
    // Null once the Accessibility is torn down; every method that reads `owner` first checks it,
    // answering with nothing.
    Accessibility::Impl* owner;
    MirrorNode* node;
    // Chooses how children, index, state and extents are answered: the application and the window
    // are not backed by a mirror node's item.
    Kind kind;
};

// Adds nothing to ATK's class; only its size goes to the type registration.
struct ObjectClass {
    AtkObjectClass parent;
};

// Valid only for instances of the types made in type_of, each laid out as Object.
Object* object_of(gpointer instance) { return reinterpret_cast<Object*>(instance); }

}  // namespace

// The mirror calls the listener methods below while it updates and clears, and each keeps the
// AtkObject tree and its signals in step with the mirror's nodes.
struct Accessibility::Impl final : MirrorListener {
    std::string name;
    RepaintFn repaint;
    Mirror mirror;
    WindowPlace place;
    AtkObject* application = nullptr;
    AtkObject* window = nullptr;
    // Filled by prepare and read back by dispatch: the revents of the n-th descriptor go to the
    // n-th entry.
    std::vector<GPollFD> poll_fds;
    // The priority g_main_context_prepare reported, passed on to the query and the check of the
    // same iteration.
    gint priority = 0;
    // Set by prepare and cleared by dispatch, so dispatch runs only after a prepare.
    bool prepared = false;
    // The registry's list of applications, watched until it holds this
    // one: a registration that timed out or failed is sent again.
    DBusConnection* bus = nullptr;
    // The GetChildren or Embed call in flight; while one is, look_later schedules nothing.
    DBusPendingCall* asking = nullptr;
    // The id of the pending timeout that calls look, 0 when none is set.
    guint next_look = 0;
    // Doubles after each failed try, up to 30 000: 500, 1000, 2000, 4000, 8000, 16 000, then 30
    // 000 for every try after.
    guint wait_ms = 0;
    // Once true, look_later schedules nothing more.
    bool registered = false;

    void look_later(guint delay_ms);
    void look();
    void embed();
    void stop_looking();

    // The mirror's root answers as the window object; any other node answers through the AtkObject
    // that created stored on it.
    AtkObject* peer(MirrorNode* node) {
        if (node == nullptr) return nullptr;
        if (node == &mirror.root()) return window;
        return static_cast<AtkObject*>(node->peer);
    }

    void created(MirrorNode& node) override;
    void added(MirrorNode& node, int index) override;
    void removed(MirrorNode& node, int index) override;
    void destroyed(MirrorNode& node) override;
    void name_changed(MirrorNode& node) override;
    void description_changed(MirrorNode& node) override;
    void state_changed(MirrorNode& node, MirrorState state, bool on) override;
    void value_changed(MirrorNode& node) override;
    void text_changed(MirrorNode& node, const std::string& before) override;
    void caret_moved(MirrorNode& node) override;
};

namespace {

// start refuses a second instance while this is set, and root_object reads it.
Accessibility::Impl* running = nullptr;  // the one running; for the root

// MenuButton maps to a push button, marked by HAS_POPUP in its state set; Switch maps to a toggle
// button, also reported PRESSED when checked.
AtkRole atk_role(ui::AccessibleRole role) {
    using R = ui::AccessibleRole;
    switch (role) {
        case R::Panel: return ATK_ROLE_PANEL;
        case R::Grouping: return ATK_ROLE_GROUPING;
        case R::Label: return ATK_ROLE_LABEL;
        case R::PushButton: return ATK_ROLE_PUSH_BUTTON;
        case R::MenuButton: return ATK_ROLE_PUSH_BUTTON;
        case R::Menu: return ATK_ROLE_MENU;
        case R::MenuItem: return ATK_ROLE_MENU_ITEM;
        case R::RadioButton: return ATK_ROLE_RADIO_BUTTON;
        case R::PageTabList: return ATK_ROLE_PAGE_TAB_LIST;
        case R::PageTab: return ATK_ROLE_PAGE_TAB;
        case R::Switch: return ATK_ROLE_TOGGLE_BUTTON;
        case R::TextField: return ATK_ROLE_ENTRY;
        case R::Slider: return ATK_ROLE_SLIDER;
        case R::Link: return ATK_ROLE_LINK;
        case R::List: return ATK_ROLE_LIST;
        case R::ListItem: return ATK_ROLE_LIST_ITEM;
        case R::ProgressBar: return ATK_ROLE_PROGRESS_BAR;
        case R::Dialog: return ATK_ROLE_DIALOG;
        case R::Notification: return ATK_ROLE_NOTIFICATION;
        case R::Alert: return ATK_ROLE_ALERT;
    }
    // Any value outside the listed roles.
    return ATK_ROLE_UNKNOWN;
}

// [SECTION] What the bridge asks of them

const ui::AccessibleItem* item_of(AtkObject* accessible) {
    const Object* self = object_of(accessible);
    // Null for the application and the window, and for a node object whose node has been
    // destroyed.
    return self->kind == Kind::Node && self->node != nullptr ? &self->node->item : nullptr;
}

gint object_n_children(AtkObject* accessible) {
    const Object* self = object_of(accessible);
    switch (self->kind) {
        // The application's one child is the window, until the owner is cleared in the destructor.
        case Kind::Application: return self->owner != nullptr ? 1 : 0;
        // The window's children are the root node's children; the root node itself never shows up
        // in the tree.
        case Kind::Window: return self->owner != nullptr ? static_cast<gint>(self->owner->mirror.root().children.size()) : 0;
        case Kind::Node: return self->node != nullptr ? static_cast<gint>(self->node->children.size()) : 0;
    }
    return 0;
}

AtkObject* object_ref_child(AtkObject* accessible, gint index) {
    const Object* self = object_of(accessible);
    // After teardown, or for a negative index, there is no child.
    if (self->owner == nullptr || index < 0) return nullptr;
    AtkObject* child = nullptr;
    if (self->kind == Kind::Application) {
        child = index == 0 ? self->owner->window : nullptr;
    } else {
        const MirrorNode* node = self->kind == Kind::Window ? &self->owner->mirror.root() : self->node;
        if (node != nullptr && static_cast<std::size_t>(index) < node->children.size()) {
            // The child's object comes from peer, so it may be null, and then nothing is returned.
            child = self->owner->peer(node->children[static_cast<std::size_t>(index)]);
        }
    }
    // ATK's ref_child hands the caller a new reference.
    return child != nullptr ? ATK_OBJECT(g_object_ref(child)) : nullptr;
}

// The application has no parent in the tree: -1, as ATK has it. (The
// bridge sends the index beside the desktop as the application's parent,
// and a screen reader would take it for the desktop's first child.)
gint object_index_in_parent(AtkObject* accessible) {
    const Object* self = object_of(accessible);
    if (self->kind == Kind::Application) return -1;
    // The window is the application's only child.
    if (self->kind == Kind::Window) return 0;
    // A destroyed or detached node has no index.
    if (self->node == nullptr || self->node->parent == nullptr) return -1;
    const std::vector<MirrorNode*>& siblings = self->node->parent->children;
    // Found by a linear search of the parent's children.
    const auto at = std::find(siblings.begin(), siblings.end(), self->node);
    return at == siblings.end() ? -1 : static_cast<gint>(at - siblings.begin());
}

AtkStateSet* object_ref_state_set(AtkObject* accessible) {
    // Starts from the plain AtkObject's state set, whose class is the parent of all five types
    // made here.
    AtkStateSet* set = ATK_OBJECT_CLASS(g_type_class_peek(ATK_TYPE_OBJECT))->ref_state_set(accessible);
    const Object* self = object_of(accessible);
    // The application and the window are always reported enabled, sensitive, showing and visible.
    if (self->kind != Kind::Node) {
        for (AtkStateType state : {ATK_STATE_ENABLED, ATK_STATE_SENSITIVE, ATK_STATE_SHOWING, ATK_STATE_VISIBLE}) {
            atk_state_set_add_state(set, state);
        }
        if (self->kind == Kind::Window && self->owner != nullptr) {
            atk_state_set_add_state(set, ATK_STATE_RESIZABLE);
            // Active follows the window place last given to publish.
            if (self->owner->place.active) atk_state_set_add_state(set, ATK_STATE_ACTIVE);
        }
        return set;
    }
    const ui::AccessibleItem* item = item_of(accessible);
    if (item == nullptr) {
        // A node object whose node is gone answers only as defunct.
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    const ui::AccessibleStates& s = item->states;
    const auto add = [set](bool on, AtkStateType state) {
        if (on) atk_state_set_add_state(set, state);
    };
    add(s.enabled, ATK_STATE_ENABLED);
    add(s.enabled, ATK_STATE_SENSITIVE);
    // Every existing node is visible; whether it is on screen comes through SHOWING.
    add(true, ATK_STATE_VISIBLE);
    add(s.showing, ATK_STATE_SHOWING);
    add(s.focusable, ATK_STATE_FOCUSABLE);
    add(s.focused, ATK_STATE_FOCUSED);
    add(s.checkable, ATK_STATE_CHECKABLE);
    add(s.checked, ATK_STATE_CHECKED);
    // A checked switch is also PRESSED, as a toggle button; state_changed sends the same pair.
    add(s.checked && item->role == ui::AccessibleRole::Switch, ATK_STATE_PRESSED);
    add(s.expandable, ATK_STATE_EXPANDABLE);
    add(s.expanded, ATK_STATE_EXPANDED);
    add(s.selected, ATK_STATE_SELECTED);
    // Selected implies selectable.
    add(s.selected, ATK_STATE_SELECTABLE);
    add(s.busy, ATK_STATE_BUSY);
    add(s.modal, ATK_STATE_MODAL);
    add(s.invalid, ATK_STATE_INVALID_ENTRY);
    add(item->editable, ATK_STATE_EDITABLE);
    // Editable fields are single-line, as text_string_at treats them.
    add(item->editable, ATK_STATE_SINGLE_LINE);
    add(item->role == ui::AccessibleRole::MenuButton, ATK_STATE_HAS_POPUP);
    return set;
}

// A new list with one attribute, made with g_malloc and g_strdup, on each call; the caller owns
// it.
AtkAttributeSet* object_attributes(AtkObject* /*accessible*/) {
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup("toolkit");
    attribute->value = g_strdup("Tamsel");
    return g_slist_append(nullptr, attribute);
}

void object_finalize(GObject* instance) {
    // The node is cleared before chaining to the plain AtkObject's finalize.
    object_of(instance)->node = nullptr;
    G_OBJECT_CLASS(g_type_class_peek(ATK_TYPE_OBJECT))->finalize(instance);
}

// Shared by all five types, so each answers children, index, state and attributes the same way.
void object_class_init(gpointer klass, gpointer /*data*/) {
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_n_children = object_n_children;
    atk->ref_child = object_ref_child;
    atk->get_index_in_parent = object_index_in_parent;
    atk->ref_state_set = object_ref_state_set;
    atk->get_attributes = object_attributes;
    G_OBJECT_CLASS(klass)->finalize = object_finalize;
}

// Component: where it is, in pixels on the screen or in the window.
void component_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coords) {
    const Object* self = object_of(component);
    *x = *y = *width = *height = 0;
    if (self->owner == nullptr) return;
    const WindowPlace& place = self->owner->place;
    ImRect rect;
    if (self->kind == Kind::Node) {
        if (self->node == nullptr) return;
        rect = self->node->item.rect;
    } else {
        // The window: its children's reach, from its corner.
        rect = ImRect({0, 0}, {0, 0});
        for (const MirrorNode* child : self->owner->mirror.root().children) rect.Add(child->item.rect);
        rect.Min = {0, 0};
    }
    // Item rectangles are in points; at a scale of 2 the window above is 600 by 240 pixels.
    const float scale = place.pixels_per_point;
    float left = rect.Min.x * scale;
    float top = rect.Min.y * scale;
    // Window-relative coordinates are returned as they are; screen coordinates add the window's
    // inner corner, when that callback is given.
    if (coords == ATK_XY_SCREEN && place.inner_pixels) {
        const ImVec2 corner = place.inner_pixels();
        left += corner.x;
        top += corner.y;
    }
    *x = static_cast<gint>(std::lround(left));
    *y = static_cast<gint>(std::lround(top));
    *width = static_cast<gint>(std::lround(rect.GetWidth() * scale));
    *height = static_cast<gint>(std::lround(rect.GetHeight() * scale));
}

AtkLayer component_layer(AtkComponent* component) {
    // The window is on the window layer; every node is a widget.
    return object_of(component)->kind == Kind::Window ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

void component_init(gpointer iface, gpointer /*data*/) {
    auto* component = static_cast<AtkComponentIface*>(iface);
    component->get_extents = component_extents;
    component->get_layer = component_layer;
}

// Action: "click", which the widget takes as its click in the next frame.
gboolean action_do(AtkAction* action, gint index) {
    const Object* self = object_of(action);
    const ui::AccessibleItem* item = item_of(ATK_OBJECT(action));
    // Only action 0 exists, and a disabled item refuses it.
    if (index != 0 || item == nullptr || !item->states.enabled) return FALSE;
    // The click is queued under the item's key; the repaint asks for a frame, so it happens
    // without waiting for other input.
    ui::queue_activation(item->key);
    if (self->owner->repaint) self->owner->repaint();
    return TRUE;
}

gint action_count(AtkAction* action) {
    const ui::AccessibleItem* item = item_of(ATK_OBJECT(action));
    // Only actionable items report an action.
    return item != nullptr && item->actionable ? 1 : 0;
}

const gchar* action_name(AtkAction* /*action*/, gint index) { return index == 0 ? "click" : nullptr; }

// The keys that do the same, as ATK writes a binding: mnemonic, sequence
// and shortcut apart by ";", only the last known.
const gchar* action_keys(AtkAction* action, gint index) {
    const ui::AccessibleItem* item = item_of(ATK_OBJECT(action));
    if (index != 0 || item == nullptr || item->shortcut.empty()) return nullptr;
    // One buffer for all calls: the returned pointer holds until the next call.
    static std::string binding;
    // Empty mnemonic and sequence fields, then the shortcut: a shortcut X gives ";;X".
    binding = ";;" + item->shortcut;
    return binding.c_str();
}

void action_init(gpointer iface, gpointer /*data*/) {
    auto* action = static_cast<AtkActionIface*>(iface);
    action->do_action = action_do;
    action->get_n_actions = action_count;
    action->get_name = action_name;
    action->get_localized_name = action_name;
    action->get_keybinding = action_keys;
}

// Value: a slider's place, a progress bar's fill.
void value_and_text(AtkValue* value, gdouble* current, gchar** text) {
    const ui::AccessibleItem* item = item_of(ATK_OBJECT(value));
    *current = item != nullptr && item->value ? item->value->current : 0;
    if (text != nullptr) {
        *text = item != nullptr && item->value && !item->value->text.empty() ? g_strdup(item->value->text.c_str())
                                                                            : nullptr;
    }
}

AtkRange* value_range(AtkValue* value) {
    const ui::AccessibleItem* item = item_of(ATK_OBJECT(value));
    if (item == nullptr || !item->value) return nullptr;
    // A new range on each call, with no description.
    return atk_range_new(item->value->minimum, item->value->maximum, nullptr);
}

// Reports 0 for every item.
gdouble value_increment(AtkValue* /*value*/) { return 0; }

void value_init(gpointer iface, gpointer /*data*/) {
    auto* value = static_cast<AtkValueIface*>(iface);
    value->get_value_and_text = value_and_text;
    value->get_range = value_range;
    value->get_increment = value_increment;
}

// Text: a field's text in characters, as the window shows it.
const std::string& text_of(AtkText* text) {
    // An empty static string, so the returned reference stays valid for items without text.
    static const std::string none;
    const ui::AccessibleItem* item = item_of(ATK_OBJECT(text));
    return item != nullptr && item->text ? item->text->text : none;
}

// Counts UTF-8 characters, not bytes, within the string's byte length.
glong text_length(const std::string& text) { return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())); }

// The characters from `start` to `end` (-1: to the end).
std::string text_between(const std::string& text, gint start, gint end) {
    // Offsets are in characters; for "héllo" (6 bytes, 5 characters), 1 to 3 gives "él".
    // Out-of-range starts are clamped, and an end before the start gives an empty string.
    const glong length = text_length(text);
    const glong from = std::clamp<glong>(start, 0, length);
    const glong to = end < 0 ? length : std::clamp<glong>(end, from, length);
    const char* begin = g_utf8_offset_to_pointer(text.c_str(), from);
    const char* stop = g_utf8_offset_to_pointer(text.c_str(), to);
    return std::string(begin, static_cast<std::size_t>(stop - begin));
}

gchar* text_get(AtkText* text, gint start, gint end) { return g_strdup(text_between(text_of(text), start, end).c_str()); }

gint text_count(AtkText* text) { return static_cast<gint>(text_length(text_of(text))); }

gint text_caret(AtkText* text) {
    const ui::AccessibleItem* item = item_of(ATK_OBJECT(text));
    return item != nullptr && item->text ? item->text->caret : 0;
}

gunichar text_character(AtkText* text, gint offset) {
    // Past the end, the string is empty and the character is 0.
    const std::string character = text_between(text_of(text), offset, offset + 1);
    return character.empty() ? 0 : g_utf8_get_char(character.c_str());
}

// A field holds one short line: a character is itself, anything longer is
// the whole line.
gchar* text_string_at(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start, gint* end) {
    const std::string& whole = text_of(text);
    const gint length = static_cast<gint>(text_length(whole));
    // For one character the offset is clamped, so at the end start and end are both the length and
    // the string is empty; every other granularity gives the whole line.
    if (granularity == ATK_TEXT_GRANULARITY_CHAR) {
        *start = std::clamp(offset, 0, length);
        *end = std::min(*start + 1, length);
    } else {
        *start = 0;
        *end = length;
    }
    return g_strdup(text_between(whole, *start, *end).c_str());
}

void text_init(gpointer iface, gpointer /*data*/) {
    auto* text = static_cast<AtkTextIface*>(iface);
    text->get_text = text_get;
    text->get_character_count = text_count;
    text->get_caret_offset = text_caret;
    text->get_character_at_offset = text_character;
    text->get_string_at_offset = text_string_at;
}

// Editable text: the field takes the new text in the next frame, as typed.
void give_text(AtkEditableText* editable, std::string text) {
    const Object* self = object_of(editable);
    const ui::AccessibleItem* item = item_of(ATK_OBJECT(editable));
    // Disabled and defunct fields take no text.
    if (item == nullptr || !item->states.enabled) return;
    // Queued under the item's key for the next frame; until then text_of still returns the old
    // text.
    ui::queue_text(item->key, std::move(text));
    if (self->owner->repaint) self->owner->repaint();
}

void editable_set(AtkEditableText* editable, const gchar* text) {
    // A null text clears the field.
    give_text(editable, text != nullptr ? text : "");
}

void editable_insert(AtkEditableText* editable, const gchar* text, gint length, gint* position) {
    const std::string& now = text_of(ATK_TEXT(editable));
    // A negative length takes the string up to its terminator; otherwise at most `length` bytes,
    // stopping at the terminator if it comes first.
    const std::string inserted = text == nullptr ? std::string()
                                 : length < 0   ? std::string(text)
                                                : std::string(text, std::strlen(text) < static_cast<std::size_t>(length)
                                                                        ? std::strlen(text)
                                                                        : static_cast<std::size_t>(length));
    // Without a position, the text is appended at the end.
    const gint at = position != nullptr ? *position : static_cast<gint>(text_length(now));
    give_text(editable, text_between(now, 0, at) + inserted + text_between(now, at, -1));
    // The position moves past the insertion: "XY" into "abc" at 1 gives "aXYbc" and a position of
    // 3.
    if (position != nullptr) *position = at + static_cast<gint>(text_length(inserted));
}

void editable_delete(AtkEditableText* editable, gint start, gint end) {
    const std::string& now = text_of(ATK_TEXT(editable));
    // The field keeps the characters before `start` and from `end` on.
    give_text(editable, text_between(now, 0, start) + text_between(now, end, -1));
}

void editable_init(gpointer iface, gpointer /*data*/) {
    auto* editable = static_cast<AtkEditableTextIface*>(iface);
    editable->set_text_contents = editable_set;
    editable->insert_text = editable_insert;
    editable->delete_text = editable_delete;
}

// The types: the plain one, and one a shape over it.
enum class Shape : std::uint8_t { Plain, Pressable, Valued, Editable, Window };

GType type_of(Shape shape) {
    // The five types are registered on the first call only; the array's order is Shape's order.
    static const std::array<GType, 5> types = [] {
        const GInterfaceInfo component{component_init, nullptr, nullptr};
        const GInterfaceInfo action{action_init, nullptr, nullptr};
        const GInterfaceInfo value{value_init, nullptr, nullptr};
        const GInterfaceInfo text{text_init, nullptr, nullptr};
        const GInterfaceInfo editable{editable_init, nullptr, nullptr};
        const GInterfaceInfo window{nullptr, nullptr, nullptr};
        const auto make = [](const char* name) {
            return g_type_register_static_simple(ATK_TYPE_OBJECT, name, sizeof(ObjectClass), object_class_init,
                                                 sizeof(Object), nullptr, GTypeFlags{});
        };
        std::array<GType, 5> made{make("TamselAccessible"), make("TamselPressable"), make("TamselValued"),
                                  make("TamselEditable"), make("TamselWindow")};
        // Every type gets Component; each shape adds its own interface on top.
        for (GType type : made) g_type_add_interface_static(type, ATK_TYPE_COMPONENT, &component);
        g_type_add_interface_static(made[1], ATK_TYPE_ACTION, &action);
        g_type_add_interface_static(made[2], ATK_TYPE_VALUE, &value);
        g_type_add_interface_static(made[3], ATK_TYPE_TEXT, &text);
        g_type_add_interface_static(made[3], ATK_TYPE_EDITABLE_TEXT, &editable);
        // The window interface has no init function: the type only declares it.
        g_type_add_interface_static(made[4], ATK_TYPE_WINDOW, &window);
        return made;
    }();
    return types[static_cast<std::size_t>(shape)];
}

Shape shape_of(const ui::AccessibleItem& item) {
    // One shape per item, in this order: an editable item is Editable even when it also has a
    // value or an action.
    if (item.editable) return Shape::Editable;
    if (item.value) return Shape::Valued;
    if (item.actionable) return Shape::Pressable;
    return Shape::Plain;
}

AtkObject* new_object(Shape shape, Accessibility::Impl* owner, MirrorNode* node, Kind kind) {
    // The owner, node and kind are set right after g_object_new returns.
    AtkObject* made = ATK_OBJECT(g_object_new(type_of(shape), nullptr));
    Object* self = object_of(made);
    self->owner = owner;
    self->node = node;
    self->kind = kind;
    return made;
}

AtkStateType atk_state(MirrorState state) {
    switch (state) {
        case MirrorState::Enabled: return ATK_STATE_ENABLED;
        case MirrorState::Focusable: return ATK_STATE_FOCUSABLE;
        case MirrorState::Focused: return ATK_STATE_FOCUSED;
        case MirrorState::Checkable: return ATK_STATE_CHECKABLE;
        case MirrorState::Checked: return ATK_STATE_CHECKED;
        case MirrorState::Expandable: return ATK_STATE_EXPANDABLE;
        case MirrorState::Expanded: return ATK_STATE_EXPANDED;
        case MirrorState::Selected: return ATK_STATE_SELECTED;
        case MirrorState::Showing: return ATK_STATE_SHOWING;
        case MirrorState::Busy: return ATK_STATE_BUSY;
        case MirrorState::Modal: return ATK_STATE_MODAL;
        case MirrorState::Invalid: return ATK_STATE_INVALID_ENTRY;
    }
    // Any value outside the listed states.
    return ATK_STATE_INVALID;
}

// [SECTION] The bridge, the root and the main context

AtkObject* root_object() { return running != nullptr ? running->application : nullptr; }
// The toolkit name and version reported through AtkUtil.
const gchar* toolkit_name() { return "Tamsel"; }
const gchar* toolkit_version() { return "1.0"; }

// [SECTION] The registration, seen through

// The registry, its root (the desktop), and this application's root as
// the bridge publishes it.
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
// The desktop is the registry's root object; this application publishes its own root under the
// same path on its own bus name.
constexpr const char* kRegistryRoot = "/org/a11y/atspi/accessible/root";
constexpr const char* kOwnRoot = "/org/a11y/atspi/accessible/root";
// The first wait and the cap for the doubling wait between tries.
constexpr guint kFirstWaitMs = 500;
constexpr guint kLongestWaitMs = 30'000;

// Whether a reply lists (`name`, our root) among the desktop's children.
bool lists(DBusMessage* reply, const char* name) {
    DBusMessageIter iter;
    // The reply is expected as an array of (bus name, object path) structs; anything else does not
    // list this application.
    if (!dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY) return false;
    DBusMessageIter entries;
    dbus_message_iter_recurse(&iter, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&entries)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        // Entries of another shape are skipped.
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        const char* bus_name = nullptr;
        dbus_message_iter_get_basic(&entry, &bus_name);
        if (!dbus_message_iter_next(&entry) || dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_OBJECT_PATH) continue;
        const char* path = nullptr;
        dbus_message_iter_get_basic(&entry, &path);
        // A match needs both this connection's unique name and the root path.
        if (std::string_view(bus_name) == name && std::string_view(path) == kOwnRoot) return true;
    }
    return false;
}

gboolean look_now(gpointer data) {
    auto* impl = static_cast<Accessibility::Impl*>(data);
    // Cleared before look, so the tries that follow can schedule a new timeout.
    impl->next_look = 0;
    impl->look();
    // Each timeout fires once.
    return G_SOURCE_REMOVE;
}

// The desktop's children came back (or the question failed).
void children_heard(DBusPendingCall* pending, void* data) {
    auto* impl = static_cast<Accessibility::Impl*>(data);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    // The reply is stolen and the pending call released here, so `asking` no longer points to a
    // live call.
    dbus_pending_call_unref(pending);
    impl->asking = nullptr;
    const bool answered = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    const char* own = dbus_bus_get_unique_name(impl->bus);
    if (answered && own != nullptr && lists(reply, own)) {
        // Registration seen: look_later schedules nothing from here on.
        impl->registered = true;
    } else if (answered) {
        // The registry answers in the order it was asked: whatever
        // registration went before this question has been handled, and
        // this application is not among its children. Sent again.
        impl->embed();
    } else {
        // No registry yet, or one too busy to answer: asked again later.
        impl->look_later(impl->wait_ms);
        // Doubled after scheduling, so this try waits the old value.
        impl->wait_ms = std::min(impl->wait_ms * 2, kLongestWaitMs);
    }
    if (reply != nullptr) dbus_message_unref(reply);
}

// The registration's reply: looked at again through the children, which
// tell whether it took.
void embed_heard(DBusPendingCall* pending, void* data) {
    auto* impl = static_cast<Accessibility::Impl*>(data);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    // Cleared before look_later, which does nothing while a call is in flight.
    impl->asking = nullptr;
    const bool answered = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    if (reply != nullptr) dbus_message_unref(reply);
    // An answered Embed is checked through the children at once; a failed one is tried again after
    // the wait.
    impl->look_later(answered ? 0 : impl->wait_ms);
    if (!answered) impl->wait_ms = std::min(impl->wait_ms * 2, kLongestWaitMs);
}

}  // namespace

void Accessibility::Impl::look_later(guint delay_ms) {
    // At most one timeout or call at a time.
    if (next_look != 0 || asking != nullptr || registered) return;
    next_look = g_timeout_add(delay_ms, look_now, this);
}

void Accessibility::Impl::look() {
    // Asks the desktop for its children; children_heard decides from the answer.
    DBusMessage* question =
        dbus_message_new_method_call(kRegistry, kRegistryRoot, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren");
    DBusPendingCall* pending = nullptr;
    // A message that could not be made or sent is tried again after the wait, which then doubles.
    if (question == nullptr || !dbus_connection_send_with_reply(bus, question, &pending, DBUS_TIMEOUT_USE_DEFAULT) ||
        pending == nullptr) {
        if (question != nullptr) dbus_message_unref(question);
        look_later(wait_ms);
        wait_ms = std::min(wait_ms * 2, kLongestWaitMs);
        return;
    }
    dbus_message_unref(question);
    // Set before the notify is attached, since children_heard clears it.
    asking = pending;
    dbus_pending_call_set_notify(pending, children_heard, this, nullptr);
}

void Accessibility::Impl::embed() {
    const char* own = dbus_bus_get_unique_name(bus);
    // Socket.Embed with a (bus name, object path) reference to this application's root.
    DBusMessage* message = dbus_message_new_method_call(kRegistry, kRegistryRoot, ATSPI_DBUS_INTERFACE_SOCKET, "Embed");
    DBusPendingCall* pending = nullptr;
    bool sent = false;
    // Without a unique name, nothing is sent and the try is repeated later.
    if (message != nullptr && own != nullptr) {
        DBusMessageIter iter;
        DBusMessageIter reference;
        dbus_message_iter_init_append(message, &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &reference);
        dbus_message_iter_append_basic(&reference, DBUS_TYPE_STRING, &own);
        const char* path = kOwnRoot;
        dbus_message_iter_append_basic(&reference, DBUS_TYPE_OBJECT_PATH, &path);
        dbus_message_iter_close_container(&iter, &reference);
        sent = dbus_connection_send_with_reply(bus, message, &pending, DBUS_TIMEOUT_USE_DEFAULT) && pending != nullptr;
    }
    // The message is released whether or not it was sent.
    if (message != nullptr) dbus_message_unref(message);
    if (!sent) {
        look_later(wait_ms);
        wait_ms = std::min(wait_ms * 2, kLongestWaitMs);
        return;
    }
    asking = pending;
    dbus_pending_call_set_notify(pending, embed_heard, this, nullptr);
}

void Accessibility::Impl::stop_looking() {
    // The timeout and the call in flight are both dropped before the bus reference, so no look or
    // reply callback runs after this.
    if (next_look != 0) g_source_remove(next_look);
    next_look = 0;
    if (asking != nullptr) {
        dbus_pending_call_cancel(asking);
        dbus_pending_call_unref(asking);
        asking = nullptr;
    }
    if (bus != nullptr) dbus_connection_unref(bus);
    bus = nullptr;
}

void Accessibility::Impl::created(MirrorNode& node) {
    // The type is chosen from the item once, here: its shape stays as created.
    AtkObject* made = new_object(shape_of(node.item), this, &node, Kind::Node);
    // The node holds the reference from g_object_new until destroyed.
    node.peer = made;
    atk_object_set_role(made, atk_role(node.item.role));
    atk_object_set_name(made, node.item.name.c_str());
    atk_object_set_description(made, node.item.description.c_str());
    // A top-level node's parent is the root, so its object's parent is the window.
    atk_object_set_parent(made, peer(node.parent));
}

void Accessibility::Impl::added(MirrorNode& node, int index) {
    AtkObject* made = peer(&node);
    AtkObject* parent = peer(node.parent);
    if (made == nullptr || parent == nullptr) return;
    // The parent is set again, then the parent reports the child at its index.
    atk_object_set_parent(made, parent);
    g_signal_emit_by_name(parent, "children-changed::add", index, made);
    // A notice that comes is read out as it shows.
    if (node.item.role == ui::AccessibleRole::Notification || node.item.role == ui::AccessibleRole::Alert) {
        // Notifications and alerts also report SHOWING when they are added.
        atk_object_notify_state_change(made, ATK_STATE_SHOWING, TRUE);
    }
}

void Accessibility::Impl::removed(MirrorNode& node, int index) {
    AtkObject* gone = peer(&node);
    AtkObject* parent = peer(node.parent);
    if (gone == nullptr || parent == nullptr) return;
    // Only the parent's signal; the object itself goes in destroyed.
    g_signal_emit_by_name(parent, "children-changed::remove", index, gone);
}

void Accessibility::Impl::destroyed(MirrorNode& node) {
    auto* gone = static_cast<AtkObject*>(node.peer);
    if (gone == nullptr) return;
    // The node and its object are unlinked both ways before the DEFUNCT notice, so queries made
    // while it is sent answer as defunct.
    node.peer = nullptr;
    object_of(gone)->node = nullptr;
    atk_object_notify_state_change(gone, ATK_STATE_DEFUNCT, TRUE);
    // Drops the node's reference; a client that still holds one keeps the object alive as defunct.
    g_object_unref(gone);
}

void Accessibility::Impl::name_changed(MirrorNode& node) {
    if (AtkObject* object = peer(&node)) atk_object_set_name(object, node.item.name.c_str());
}

void Accessibility::Impl::description_changed(MirrorNode& node) {
    if (AtkObject* object = peer(&node)) atk_object_set_description(object, node.item.description.c_str());
}

void Accessibility::Impl::state_changed(MirrorNode& node, MirrorState state, bool on) {
    AtkObject* object = peer(&node);
    if (object == nullptr) return;
    atk_object_notify_state_change(object, atk_state(state), on);
    // Enabled also sends SENSITIVE, as the state set reports them together.
    if (state == MirrorState::Enabled) atk_object_notify_state_change(object, ATK_STATE_SENSITIVE, on);
    if (state == MirrorState::Checked && node.item.role == ui::AccessibleRole::Switch) {
        atk_object_notify_state_change(object, ATK_STATE_PRESSED, on);
    }
}

void Accessibility::Impl::value_changed(MirrorNode& node) {
    AtkObject* object = peer(&node);
    if (object == nullptr || !node.item.value) return;
    g_signal_emit_by_name(object, "value-changed", node.item.value->current,
                          node.item.value->text.empty() ? nullptr : node.item.value->text.c_str());
    // Besides the signal with the current value and its text, the property change is notified.
    g_object_notify(G_OBJECT(object), "accessible-value");
}

void Accessibility::Impl::text_changed(MirrorNode& node, const std::string& before) {
    AtkObject* object = peer(&node);
    if (object == nullptr || !node.item.text) return;
    const std::string& after = node.item.text->text;
    // A change is reported as the whole old text removed from 0 and the whole new one inserted at
    // 0: "cat" to "cart" removes 3 characters and inserts 4.
    if (!before.empty()) {
        g_signal_emit_by_name(object, "text-remove", 0, static_cast<gint>(text_length(before)), before.c_str());
    }
    if (!after.empty()) {
        g_signal_emit_by_name(object, "text-insert", 0, static_cast<gint>(text_length(after)), after.c_str());
    }
    // The caret is reported after every text change.
    caret_moved(node);
}

void Accessibility::Impl::caret_moved(MirrorNode& node) {
    AtkObject* object = peer(&node);
    if (object == nullptr || !node.item.text) return;
    g_signal_emit_by_name(object, "text-caret-moved", node.item.text->caret);
}

std::unique_ptr<Accessibility> Accessibility::start(std::string name, RepaintFn repaint) {
    // Only one instance runs at a time.
    if (running != nullptr) return nullptr;
    // NO_AT_BRIDGE=1 turns the bridge off.
    if (const char* off = std::getenv("NO_AT_BRIDGE"); off != nullptr && std::string_view(off) == "1") return nullptr;
    // The bridge speaks on the thread that owns the default main context.
    GMainContext* context = g_main_context_default();
    // Fails when another thread owns the default context; it is released on every failure below
    // and in the destructor.
    if (!g_main_context_acquire(context)) return nullptr;
    // No accessibility bus (no session bus, or none that launches one):
    // nothing to publish on.
    if (atspi_get_a11y_bus() == nullptr) {
        g_main_context_release(context);
        return nullptr;
    }

    auto impl = std::make_unique<Impl>();
    impl->name = std::move(name);
    impl->repaint = std::move(repaint);
    Impl* owner = impl.get();
    // The application has no node, and the window's node is the mirror's root.
    impl->application = new_object(Shape::Plain, owner, nullptr, Kind::Application);
    atk_object_set_role(impl->application, ATK_ROLE_APPLICATION);
    atk_object_set_name(impl->application, impl->name.c_str());
    impl->window = new_object(Shape::Window, owner, &impl->mirror.root(), Kind::Window);
    atk_object_set_role(impl->window, ATK_ROLE_FRAME);
    atk_object_set_name(impl->window, impl->name.c_str());
    atk_object_set_parent(impl->window, impl->application);

    // The class reference is kept, so these function pointers stay in place while the bridge runs.
    AtkUtilClass* util = ATK_UTIL_CLASS(g_type_class_ref(ATK_TYPE_UTIL));
    util->get_root = root_object;
    util->get_toolkit_name = toolkit_name;
    util->get_toolkit_version = toolkit_version;
    // root_object reads `running`, so it is set before the bridge starts.
    running = owner;
    // On failure, everything made above is undone and the context released.
    if (atk_bridge_adaptor_init(nullptr, nullptr) != 0) {
        running = nullptr;
        g_object_unref(impl->window);
        g_object_unref(impl->application);
        g_main_context_release(context);
        return nullptr;
    }
    // Accessible items are reset, then recorded in each frame for publish to mirror.
    ui::reset_accessible();
    ui::set_accessible_recording(true);
    // The bridge registers once, first thing in the loop. Whether that
    // took is seen in the registry's children a moment later, and asked
    // again until it has, a wait longer each time.
    if (DBusConnection* bus = atspi_get_a11y_bus()) {
        // The bus is kept referenced for the registration checks until stop_looking.
        owner->bus = dbus_connection_ref(bus);
        owner->wait_ms = kFirstWaitMs;
        owner->look_later(kFirstWaitMs);
    }
    return std::unique_ptr<Accessibility>(new Accessibility(std::move(impl)));
}

Accessibility::Accessibility(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Accessibility::~Accessibility() {
    // Recording stops first; then the retries, the mirror's nodes (each reported defunct through
    // destroyed) and the bridge go, in that order.
    ui::set_accessible_recording(false);
    ui::reset_accessible();
    impl_->stop_looking();
    impl_->mirror.clear(*impl_);
    atk_bridge_adaptor_cleanup();
    // Clearing owner makes any reference a client still holds answer with no children, states or
    // extents.
    object_of(impl_->window)->owner = nullptr;
    object_of(impl_->application)->owner = nullptr;
    g_object_unref(impl_->window);
    g_object_unref(impl_->application);
    // Cleared so that a later start can run.
    running = nullptr;
    g_main_context_release(g_main_context_default());
}

void Accessibility::publish(const ui::AccessibleFrame& frame, const WindowPlace& place, double now) {
    const bool was_active = impl_->place.active;
    // The place is stored before the mirror update, so queries made during its signals see the new
    // one.
    impl_->place = place;
    impl_->mirror.update(frame, now, *impl_);
    // A change of focus is sent both as the ACTIVE state and as the window's activate or
    // deactivate signal.
    if (place.active != was_active) {
        atk_object_notify_state_change(impl_->window, ATK_STATE_ACTIVE, place.active);
        g_signal_emit_by_name(impl_->window, place.active ? "activate" : "deactivate");
    }
}

void Accessibility::prepare(std::vector<pollfd>& descriptors, int& timeout_ms) {
    GMainContext* context = g_main_context_default();
    impl_->prepared = true;
    // When a source is already ready, the timeout is 0 so the caller's poll returns at once.
    const bool ready = g_main_context_prepare(context, &impl_->priority) != FALSE;
    gint timeout = -1;
    std::vector<GPollFD>& fds = impl_->poll_fds;
    // The buffer holds at least 8 entries; the query returns how many it needs, and is repeated
    // with a larger buffer when that is more.
    fds.resize(std::max<std::size_t>(fds.size(), 8));
    for (;;) {
        const gint wanted = g_main_context_query(context, impl_->priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
        if (static_cast<std::size_t>(wanted) <= fds.size()) {
            fds.resize(static_cast<std::size_t>(wanted));
            break;
        }
        fds.resize(static_cast<std::size_t>(wanted));
    }
    // The descriptors are appended to the caller's list.
    for (const GPollFD& fd : fds) descriptors.push_back({fd.fd, static_cast<short>(fd.events), 0});
    if (ready) timeout = 0;
    // A GLib timeout of -1 means no limit; otherwise the smaller of the two is kept, and the
    // caller's -1 is replaced.
    if (timeout >= 0) timeout_ms = timeout_ms < 0 ? timeout : std::min(timeout_ms, timeout);
}

void Accessibility::dispatch(const std::vector<pollfd>& descriptors) {
    // Without a prepare first, there is nothing to check.
    if (!impl_->prepared) return;
    impl_->prepared = false;
    std::vector<GPollFD>& fds = impl_->poll_fds;
    for (std::size_t i = 0; i < fds.size() && i < descriptors.size(); ++i) {
        // Each GPollFD takes the revents of the descriptor at the same index.
        fds[i].revents = static_cast<gushort>(descriptors[i].revents);
    }
    GMainContext* context = g_main_context_default();
    // Sources are dispatched only when the check finds one ready.
    if (g_main_context_check(context, impl_->priority, fds.data(), static_cast<gint>(fds.size()))) {
        g_main_context_dispatch(context);
    }
}

}  // namespace tamsel::a11y
