// The settings sheet's Limits tab: each fixed destination's size limit, the
// largest picture and frame rate used for it, and where the service says so.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "destinations.h"
#include "numbers.h"
#include "shell/desktop/desktop.h"
#include "texts.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "view/layout.h"
#include "view/settings_sheet.h"

namespace tamsel {
namespace {

constexpr float kValuesWidth = 200;

// The row's links, wrapping onto further lines within `right`.
void limit_links(const LimitRow& row, float right) {
    constexpr ui::TextFont kLink{13, ui::FontFamily::Proportional};
    const float left = ImGui::GetCursorScreenPos().x;
    float x = left;
    float y = ImGui::GetCursorScreenPos().y;
    // Each link shows only its host, in a pill 14 points wider than the text, with 12 points
    // between pills; e.g. a host 80 wide takes 94, and the next link starts 106 further right.
    for (size_t i = 0; i < row.links.size(); ++i) {
        const std::string_view host = ui::url_host(row.links[i]);
        const float width = ui::text_size(kLink, host).x + 14;
        if (x > left && x + width > right) {
            x = left;
            y += 24;
        }
        ImGui::SetCursorScreenPos({x, y});
        // The index keeps the ids of two links with the same host apart.
        ImGui::PushID(static_cast<int>(i));
        const ui::Response link = ui::external_link(host);
        ImGui::PopID();
        // The hover text gives the whole address, since the link shows only its host.
        view::hover_text(link, row.links[i]);
        if (link.clicked) open_with_default_app(row.links[i]);
        x += width + 12;
    }
}

// The limit and the detail, right-aligned at `right`.
void limit_values(const LimitRow& row, float right, float top) {
    const ui::Palette& palette = ui::current_palette();
    ui::Painter painter(ImGui::GetWindowDrawList());
    const ui::TextFont limit_font{14, ui::FontFamily::Semibold};
    const ui::TextFont detail_font{12, ui::FontFamily::Proportional};
    const ImVec2 limit = ui::text_size(limit_font, row.limit);
    const ImVec2 detail = ui::text_size(detail_font, row.detail);
    // Both texts end at `right`, the detail 2 points under the limit, painted directly rather than
    // laid out as items.
    ui::paint_text(painter, {right - limit.x, top}, limit_font, palette.text, row.limit);
    ui::paint_text(painter, {right - detail.x, top + limit.y + 2}, detail_font, palette.text_secondary, row.detail);
    // Allocating the wider text's box lets the enclosing group's rectangle cover both painted
    // texts, so limit_row can read the row's height from it.
    ImGui::SetCursorScreenPos({right - std::max(limit.x, detail.x), top});
    ui::allocate({std::max(limit.x, detail.x), limit.y + 2 + detail.y});
}

void limit_row(const LimitRow& row, float width) {
    const ui::Palette& palette = ui::current_palette();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // The title column gets what the values leave of the card, but never less than 1 point, so a
    // card narrower than kValuesWidth still gives ContentRight a right edge past the row's left
    // edge.
    const float column = std::max(1.0f, width - kValuesWidth);

    ImGui::BeginGroup();
    {
        // The inner scope ends ContentRight, and so restores the window's right edge, before
        // EndGroup.
        view::ContentRight narrow(top.x + column);
        // No vertical spacing, so the links sit right under the title.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {12, 0});
        ui::sized_label(row.title, 14, palette.text);
        limit_links(row, top.x + column);
        ImGui::PopStyleVar();
    }
    ImGui::EndGroup();
    float bottom = ImGui::GetItemRectMax().y;

    ImGui::BeginGroup();
    limit_values(row, top.x + width - 2, top.y);
    ImGui::EndGroup();
    // The row is as tall as its taller side, and end_row leaves the cursor under it.
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
    view::end_row({top, {top.x + width, bottom}});
}

}  // namespace

std::vector<LimitRow> limit_rows() {
    const std::array<Destination, 5> kRows = {
        Destination::discord(DiscordTier::Free), Destination::discord(DiscordTier::NitroBasic),
        Destination::discord(DiscordTier::Nitro), Destination::email(), Destination::whatsapp()};
    std::vector<LimitRow> rows;
    for (const Destination& destination : kRows) {
        const std::optional<DestinationSpec> spec = destination_spec(destination);
        // A destination without a spec gets no row, so the table can have fewer than five.
        if (!spec) continue;
        LimitRow row;
        row.title = spec->tier_name ? fmt::format("{} · {}", spec->name, *spec->tier_name) : std::string(spec->name);
        row.limit = limit_text(static_cast<std::int64_t>(spec->max_bytes));
        // The frame rate is rounded and left out when there is none; e.g. a short side of 720 at
        // 30 fps gives "up to 720p · 30 fps".
        const std::string fps =
            spec->max_fps ? fmt::format(" · {} fps", round_to<long long>(*spec->max_fps)) : "";
        row.detail = fmt::format("up to {}p{}", spec->max_short_side, fps);
        row.links.assign(spec->links.begin(), spec->links.end());
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string limits_footnote() {
    return fmt::format(
        "Checked {}. Tamsel aims about {} % below each limit, so the file fits. Services change their limits; "
        "Custom size covers any other.",
        kLimitsCheckedOn, kLimitHeadroomPercent);
}

void limits_card() {
    // The rows are rebuilt every frame from the destination specs.
    const std::vector<LimitRow> rows = limit_rows();
    settings_card([&](float width) {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) card_separator(width);
            // Each row has its own id scope, so the links of different rows don't share ids.
            ImGui::PushID(static_cast<int>(i));
            limit_row(rows[i], width);
            ImGui::PopID();
        }
    });
}

}  // namespace tamsel
