// The tree a screen reader is shown, kept from frame to frame: what it is
// told as frames are laid over it, without a bus.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "window/a11y/mirror.h"

namespace tamsel::a11y {
namespace {

using ui::AccessibleItem;
using ui::AccessibleRole;

// What the listener was told, one line an event.
struct Told final : MirrorListener {
    // Lines are kept in the order the mirror calls the listener, so each expected vector checks
    // the order of events as well as their content.
    std::vector<std::string> lines;
    void created(MirrorNode& node) override { lines.push_back("created " + node.item.name); }
    void added(MirrorNode& node, int index) override {
        lines.push_back(fmt::format("added {} at {}", node.item.name, index));
    }
    void removed(MirrorNode& node, int index) override {
        lines.push_back(fmt::format("removed {} at {}", node.item.name, index));
    }
    void destroyed(MirrorNode& node) override { lines.push_back("destroyed " + node.item.name); }
    void name_changed(MirrorNode& node) override { lines.push_back("name " + node.item.name); }
    void description_changed(MirrorNode& node) override { lines.push_back("description " + node.item.description); }
    void state_changed(MirrorNode& node, MirrorState state, bool on) override {
        if (state == MirrorState::Focused) lines.push_back(fmt::format("focused {} {}", node.item.name, on));
        if (state == MirrorState::Checked) lines.push_back(fmt::format("checked {} {}", node.item.name, on));
    }
    void value_changed(MirrorNode& node) override { lines.push_back(fmt::format("value {}", node.item.value->current)); }
    void text_changed(MirrorNode& node, const std::string& before) override {
        lines.push_back(fmt::format("text {} -> {}", before, node.item.text->text));
    }
    void caret_moved(MirrorNode& node) override { lines.push_back(fmt::format("caret {}", node.item.text->caret)); }
    // Hands over everything told so far and leaves the list empty; tests call it after a first
    // frame to drop its creation events before checking the next.
    std::vector<std::string> take() { return std::exchange(lines, {}); }
};

// Sets only key, parent, role and name; every other field keeps AccessibleItem's defaults. A
// parent of 0 puts the item at the top, as the first test's single "added list at 0" shows.
AccessibleItem item(ImGuiID key, ImGuiID parent, AccessibleRole role, std::string name) {
    AccessibleItem made;
    made.key = key;
    made.parent = parent;
    made.role = role;
    made.name = std::move(name);
    return made;
}

// A list of cards, each a list item holding a button.
ui::AccessibleFrame list_of(const std::vector<int>& cards) {
    // Keys: the list is 1, card n is 100 + n and its button 1100 + n, so card 2 is 102 and its
    // button 1102. Frame order is the list, then each card followed by its button: for cards {1,
    // 2}, index 1 is card 1, 2 is remove 1, 3 is card 2 and 4 is remove 2.
    ui::AccessibleFrame frame{item(1, 0, AccessibleRole::List, "list")};
    for (int card : cards) {
        const auto key = static_cast<ImGuiID>(100 + card);
        frame.push_back(item(key, 1, AccessibleRole::ListItem, fmt::format("card {}", card)));
        frame.push_back(item(key + 1000, key, AccessibleRole::PushButton, fmt::format("remove {}", card)));
    }
    return frame;
}

std::vector<std::string> names_under(const MirrorNode& node) {
    std::vector<std::string> names;
    // Children in the mirror's order, which the removal and addition tests compare with the
    // frame's order.
    for (const MirrorNode* child : node.children) names.push_back(child->item.name);
    return names;
}

TEST(AccessibleMirror, AFirstFrameMakesEveryNodeAndAddsOnlyWhatTheWindowHolds) {
    Mirror mirror;
    Told told;
    // Every item is created in frame order, but only the top-level list is added; the cards and
    // buttons come inside it and get no added event of their own.
    mirror.update(list_of({1, 2}), 0, told);
    EXPECT_EQ(told.take(), (std::vector<std::string>{"created list", "created card 1", "created remove 1",
                                                     "created card 2", "created remove 2", "added list at 0"}));
    ASSERT_NE(mirror.find(101), nullptr);
    EXPECT_EQ(names_under(*mirror.find(1)), (std::vector<std::string>{"card 1", "card 2"}));
    EXPECT_EQ(mirror.find(1101)->parent, mirror.find(101));
    // The same frame again tells nothing.
    mirror.update(list_of({1, 2}), 1, told);
    EXPECT_TRUE(told.take().empty());
}

TEST(AccessibleMirror, ACardThatLeavesIsRemovedAtItsPlaceWithWhatItHeldAndOneThatComesIsAdded) {
    Mirror mirror;
    Told told;
    mirror.update(list_of({1, 2, 3}), 0, told);
    told.take();
    // Card 2 leaves from index 1 and is destroyed after its button. Card 4 is created together
    // with its button and added once, at index 2, after cards 1 and 3.
    mirror.update(list_of({1, 3, 4}), 1, told);
    EXPECT_EQ(told.take(), (std::vector<std::string>{"removed card 2 at 1", "destroyed remove 2", "destroyed card 2",
                                                     "created card 4", "created remove 4", "added card 4 at 2"}));
    EXPECT_EQ(names_under(*mirror.find(1)), (std::vector<std::string>{"card 1", "card 3", "card 4"}));
    EXPECT_EQ(mirror.find(102), nullptr);
}

TEST(AccessibleMirror, ACardNotDrawnKeepsWhatItHeldWhenLastDrawn) {
    Mirror mirror;
    Told told;
    mirror.update(list_of({1, 2}), 0, told);
    told.take();
    ui::AccessibleFrame frame = list_of({1});
    AccessibleItem kept = item(102, 1, AccessibleRole::ListItem, "card 2");
    // Marked as keeping its members, card 2 is listed without its button, yet the button stays
    // under it and nothing at all is told.
    kept.keeps_members = true;
    frame.push_back(kept);
    mirror.update(frame, 1, told);
    EXPECT_TRUE(told.take().empty());
    ASSERT_NE(mirror.find(1102), nullptr);
    EXPECT_EQ(names_under(*mirror.find(102)), (std::vector<std::string>{"remove 2"}));
}

TEST(AccessibleMirror, ChangesAreToldWithTheKeyboardsMoveLast) {
    Mirror mirror;
    Told told;
    ui::AccessibleFrame frame = list_of({1, 2});
    frame[2].states.focused = true;
    mirror.update(frame, 0, told);
    told.take();
    frame = list_of({1, 2});
    // Index 4 is remove 2, 1 is card 1 and 3 is card 2. Although focus is set first here, the
    // expected lines put the name and checked changes before both focus events, with the focus
    // loss before the gain.
    frame[4].states.focused = true;
    frame[1].name = "card 1, read";
    frame[3].states.checked = true;
    mirror.update(frame, 1, told);
    EXPECT_EQ(told.take(), (std::vector<std::string>{"name card 1, read", "focused remove 1 false", "checked card 2 true",
                                                     "focused remove 2 true"}));
}

TEST(AccessibleMirror, AProgressValueIsToldAFewTimesASecondAndAlwaysAtItsEnd) {
    Mirror mirror;
    Told told;
    const auto frame_at = [](double value) {
        AccessibleItem bar = item(7, 0, AccessibleRole::ProgressBar, "bar");
        bar.value = ui::AccessibleValue{value, 0, 100, {}};
        return ui::AccessibleFrame{bar};
    };
    mirror.update(frame_at(0), 0, told);
    told.take();
    // The times trace the throttle. Value 1 at 1.0 s is told, value 2 only 0.1 s later is not, and
    // value 3 at 1.3 s is, so the least gap lies above 0.1 s and at most 0.3 s. Value 100, just
    // 0.05 s on, is told anyway as the end, and the mirror keeps it.
    mirror.update(frame_at(1), 1.0, told);
    mirror.update(frame_at(2), 1.1, told);   // too soon
    mirror.update(frame_at(3), 1.3, told);
    mirror.update(frame_at(100), 1.35, told);  // the end
    EXPECT_EQ(told.take(), (std::vector<std::string>{"value 1", "value 3", "value 100"}));
    EXPECT_EQ(mirror.find(7)->item.value->current, 100);
}

TEST(AccessibleMirror, AFieldsTextAndCaretAreToldApart) {
    Mirror mirror;
    Told told;
    const auto field = [](std::string text, int caret) {
        AccessibleItem made = item(9, 0, AccessibleRole::TextField, "Size");
        made.editable = true;
        made.text = ui::AccessibleText{std::move(text), caret};
        return ui::AccessibleFrame{made};
    };
    mirror.update(field("25", 2), 0, told);
    told.take();
    // Only the caret moves, from 2 to 1: one caret line. Then the text shrinks to "2" with the
    // caret still at 1: one text line that carries the text before, and no caret line.
    mirror.update(field("25", 1), 1, told);
    mirror.update(field("2", 1), 2, told);
    EXPECT_EQ(told.take(), (std::vector<std::string>{"caret 1", "text 25 -> 2"}));
}

TEST(AccessibleMirror, AnItemThatBecomesAnotherKindIsANewNode) {
    Mirror mirror;
    Told told;
    mirror.update({item(5, 0, AccessibleRole::Label, "five")}, 0, told);
    told.take();
    AccessibleItem pressable = item(5, 0, AccessibleRole::PushButton, "five");
    pressable.actionable = true;
    // Same key 5, but a label has become a pressable button: the old node is removed and
    // destroyed, and a fresh one is created and added at the same index, instead of name or state
    // events.
    mirror.update({pressable}, 1, told);
    EXPECT_EQ(told.take(),
              (std::vector<std::string>{"removed five at 0", "destroyed five", "created five", "added five at 0"}));
}

}  // namespace
}  // namespace tamsel::a11y
