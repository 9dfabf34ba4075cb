#pragma once
// Small layout helpers the panels share: hover texts, a narrower content
// region for wrapped and cut labels, and the height a label will take.

#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/accessible.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

namespace tamsel::view {

// Shows `text` as the widget's hover text while the pointer is over it,
// beside the widget and where it reacts, never over them.
// A screen reader is told it too, whether it shows or not: the control's
// description, or the name of a control that shows only an icon.
inline void hover_text(const ui::Response& response, std::string_view text) {
    ui::describe_accessible(response.id, text);
    if (!response.hovered) return;
    ImRect own = response.rect;
    if (response.hit.GetArea() > 0) own.Add(response.hit);
    ui::hover_text(text, own);
}

// Ends the current window's content region at `right` for the life of the
// object, so that labels wrap and cut there.
class ContentRight {
public:
    explicit ContentRight(float right) : window_(ImGui::GetCurrentWindow()) {
        work_ = window_->WorkRect.Max.x;
        content_ = window_->ContentRegionRect.Max.x;
        window_->WorkRect.Max.x = right;
        window_->ContentRegionRect.Max.x = right;
    }
    ContentRight(const ContentRight&) = delete;
    ContentRight& operator=(const ContentRight&) = delete;
    ~ContentRight() {
        window_->WorkRect.Max.x = work_;
        window_->ContentRegionRect.Max.x = content_;
    }

private:
    ImGuiWindow* window_;
    float work_ = 0;
    float content_ = 0;
};

// The height of a label in the family at `size`, wrapped at `wrap_width`
// (0: one line per line of text), as the toolkit lays it out.
inline float label_height(std::string_view text, ui::FontFamily family, float size, float wrap_width) {
    return ui::wrapped_label_height({size, family}, text, wrap_width);
}

// Leaves the cursor under a row whose items were placed by hand, with the
// window's contents ending at the row's bottom edge (moving the cursor
// there directly would count the item spacing as contents).
inline void end_row(const ImRect& row) {
    ImGui::SetCursorScreenPos(row.Min);
    ImGui::ItemSize(row.GetSize());
}

// The right edge of the last item laid out (what ItemSize was given).
inline float last_item_right() { return ImGui::GetCurrentWindow()->DC.CursorPosPrevLine.x; }

}  // namespace tamsel::view
