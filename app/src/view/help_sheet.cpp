/*
 * Builds the help sheet's content and draws its parts: a column of topic rows, a scrolling column
 * for the chosen topic's text, and a footer with the version, Show log and Done. Each topic's text
 * is a list of HelpBlocks (heading, paragraph or link row), built again on every call from
 * destination specs, limit constants and the release identity. help_body draws the navigation
 * before the contents, so a click changes the topic shown in the same frame. It also stores the
 * body's right edge in ImGui's state storage, and help_footer reads it back to line up its
 * buttons, so the footer must come after the body in a frame to see that frame's value.
 */
#include "view/help_sheet.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "destinations.h"
#include "numbers.h"
#include "program_log.h"
#include "release_identity.h"
#include "shell/desktop/desktop.h"
#include "texts.h"
#include "ui/accessible.h"
#include "ui/painter.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "view/layout.h"
#include "view/sheet_frame.h"

namespace tamsel {
namespace {

// Width of the topic column; the divider and the text column are placed from it.
constexpr float kNavigationWidth = 240;
constexpr float kRowHeight = 40;
// Space on each side of the one-pixel divider between the two columns.
constexpr float kColumnGap = 16;

// Where the body ends on the right, for the footer drawn after it.
ImGuiID body_right_key() { return ImHashStr("help-body-right"); }


// Copies a spec's links into strings for a HelpBlock link row.
std::vector<std::string> addresses(const DestinationSpec& row) {
    return {row.links.begin(), row.links.end()};
}

// The headroom sentence is formatted from kLimitHeadroomPercent, so the text follows the constant.
std::vector<HelpBlock> how_it_works() {
    return {
        HelpBlock::paragraph("Pick where the video goes, drop it in, and press Make It Fit. Tamsel makes a new MP4 next "
                             "to the original and never changes the original."),
        HelpBlock::heading("Working out the size"),
        HelpBlock::paragraph(fmt::format(
            "It takes the destination’s limit, keeps about {} % free so the file is sure to fit, and splits what’s "
            "left over the video’s length: a little for the sound, the rest for the picture.",
            kLimitHeadroomPercent)),
        HelpBlock::paragraph("When that leaves too few bits for the picture size, the picture gets smaller (1080p, "
                             "then 720p, 480p, 360p) and 60 frames a second become 30, so it still looks clean "
                             "instead of blocky."),
        HelpBlock::paragraph("If a copy comes out too big anyway, Tamsel makes it once more, a little smaller. The size "
                             "it reached is shown next to the limit."),
        HelpBlock::heading("When it can’t fit"),
        HelpBlock::paragraph("A long video into a small limit, like 40 minutes into 20 MB, can’t look like anything. "
                             "Tamsel says so and how long a part does fit, and offers to keep just that part, to trim "
                             "by hand, or to allow a low-quality picture (down to 240p) when that would be enough."),
        HelpBlock::heading("Several videos"),
        HelpBlock::paragraph("Drop as many as you like, or a whole folder. They’re made one after another (or two at a "
                             "time, in the bottom bar or Settings). Each row can have its own destination."),
        HelpBlock::heading("Sending the copy"),
        HelpBlock::paragraph("Drag the finished copy’s picture into Discord, a mail or a file manager window, with the "
                             "mouse or a finger. Copy puts the file on the clipboard to paste it anywhere; Show in "
                             "folder opens the file manager with the copy selected."),
        HelpBlock::heading("Keyboard"),
        HelpBlock::paragraph("Ctrl+O adds videos, Enter starts Make It Fit, F1 opens this help, Ctrl+, opens Settings, "
                             "Esc closes a sheet. Tab moves between the controls."),
    };
}

// The opening paragraph takes its date from kLimitsCheckedOn, so it changes with that constant.
std::vector<HelpBlock> destinations() {
    std::vector<HelpBlock> blocks{HelpBlock::paragraph(
        fmt::format("Limits checked {}. Sizes are in megabytes of 1 000 000 bytes, the smaller reading, so a file "
                    "that fits here fits there.",
                    kLimitsCheckedOn))};
    // Shown in this fixed order; a destination with no spec is skipped and no blocks are added for
    // it.
    const Destination listed[] = {Destination::discord(DiscordTier::Free), Destination::discord(DiscordTier::NitroBasic),
                                  Destination::discord(DiscordTier::Nitro), Destination::email(),
                                  Destination::whatsapp()};
    for (const Destination& destination : listed) {
        const std::optional<DestinationSpec> row = destination_spec(destination);
        if (!row) continue;
        // Joins the name and tier with a middle dot when there is a tier, otherwise uses the name
        // alone.
        const std::string name =
            row->tier_name ? fmt::format("{} · {}", row->name, *row->tier_name) : std::string(row->name);
        blocks.push_back(HelpBlock::heading(
            fmt::format("{}: {}", name, limit_text(static_cast<std::int64_t>(row->max_bytes)))));
        const std::string frame_rate =
            row->max_fps ? fmt::format(", {} frames a second.", round_to<long>(*row->max_fps)) : std::string(".");
        blocks.push_back(
            HelpBlock::paragraph(fmt::format("{} Pictures up to {}p{}", row->help, row->max_short_side, frame_rate)));
        // Each listed destination ends with a row of its links, drawn by help_links.
        blocks.push_back(HelpBlock::link_row(addresses(*row)));
    }
    blocks.push_back(HelpBlock::heading("Custom size"));
    // The 1 MB and 4 000 MB bounds here are fixed text, not read from the custom-size setting.
    blocks.push_back(HelpBlock::paragraph(
        "Any size from 1 MB to 4 000 MB, for places not listed here (a forum, a work chat, a form)."));
    blocks.push_back(HelpBlock::heading("Smaller, same quality"));
    blocks.push_back(HelpBlock::paragraph(
        "No limit: the same picture size and frame rate with fewer bits, in HEVC (smallest) or H.264. A video that’s "
        "already compact is left alone; Tamsel says so."));
    return blocks;
}

std::vector<HelpBlock> formats() {
    return {
        HelpBlock::paragraph("Copies are MP4 files with H.264 video and AAC sound: the format Discord shows in the "
                             "chat, mail apps preview and every phone and browser plays. “Smaller, same quality” can "
                             "use HEVC instead, which is about a third smaller again, when this PC has an HEVC "
                             "encoder."),
        HelpBlock::paragraph("The video is encoded by the PC’s graphics hardware when it has a video encoder (most "
                             "do), otherwise by a software encoder, which is slower."),
        HelpBlock::heading("Orientation and colour"),
        HelpBlock::paragraph("Portrait videos stay portrait. HDR videos (from recent phones, for example) become "
                             "standard range in H.264 copies, so colours don’t look washed out in chats and "
                             "browsers."),
        HelpBlock::heading("Sound"),
        HelpBlock::paragraph("Stereo AAC at 128 kbit/s, 96 kbit/s when the size is tight. Videos without sound stay "
                             "silent."),
    };
}

std::vector<HelpBlock> privacy() {
    // The built-in server's host: what this build was made with, whatever
    // a test run points the updater at.
    const std::string_view host = ui::url_host(release_identity().base_url);
    // The host is looked up again on every call, so the sentence always names this build's update
    // host.
    return {
        HelpBlock::paragraph("Videos are converted on this PC. Nothing is uploaded."),
        HelpBlock::paragraph("Copies leave out where the video was filmed: the location (GPS) a phone or camera saved "
                             "in the original is not copied."),
        HelpBlock::paragraph(fmt::format("No account, no tracking. The only network use is the update check on {}, "
                                         "which you can turn off in Settings › Updates.",
                                         host)),
    };
}

// One topic row of the navigation column.
void navigation_row(HelpTopic row_topic, HelpTopic& topic) {
    const ui::Palette& palette = ui::current_palette();
    // Pushing the topic's value gives each row's "help-topic" ID its own hash.
    ImGui::PushID(static_cast<int>(row_topic));
    const ImRect row = ui::allocate({kNavigationWidth, kRowHeight});
    const ui::Response r = ui::sense(ImGui::GetID("help-topic"), row, row, true, help_topic_title(row_topic));
    ImGui::PopID();

    const bool selected = row_topic == topic;
    // Reported to assistive tools as a page tab, selected when it is the current topic.
    if (ui::AccessibleItem* item = ui::accessible_item(r.id)) {
        item->role = ui::AccessibleRole::PageTab;
        item->states.selected = selected;
    }
    ui::Painter painter(ImGui::GetWindowDrawList());
    // Selected wins over pressed, pressed over hovered; an idle row is transparent and adds no
    // shape.
    const ui::Color fill = selected    ? palette.accent_strong
                           : r.pressed ? palette.fill_active
                           : r.hovered ? palette.fill_hover
                                       : ui::Color::transparent();
    if (fill.a != 0) painter.add(ui::RectShape{row, 6, ImDrawFlags_RoundCornersAll, fill, {}, ui::StrokePlace::Inside});

    const float middle = row.GetCenter().y;
    // The icon sits 20 px in from the row's left edge, in a 17 px square centred on that point.
    const ImVec2 icon_centre{row.Min.x + 20, middle};
    ui::paint_icon(painter, {{icon_centre.x - 8.5f, middle - 8.5f}, {icon_centre.x + 8.5f, middle + 8.5f}},
                   help_topic_icon(row_topic), selected ? ui::Color::white() : palette.text_secondary);

    const std::string_view title = help_topic_title(row_topic);
    const ui::TextFont font{14, ui::FontFamily::Proportional};
    ui::note_characters(title);
    ImFont* face = ui::font(font.family, font.size);
    // The title wraps at the row width less 48 px; it starts 38 px in, after the icon.
    const float wrap = row.GetWidth() - 48;
    // Measured with the same wrap width so a title of one or more lines is centred on the row's
    // middle.
    const ImVec2 size = face->CalcTextSizeA(font.size, FLT_MAX, wrap, title.data(), title.data() + title.size());
    painter.draw_list()->AddText(face, font.size, {row.Min.x + 38, middle - size.y / 2},
                                 (selected ? ui::Color::white() : palette.text).to_imgui(), title.data(),
                                 title.data() + title.size(), wrap);

    if (r.focused) ui::paint_focus_ring(painter, row, 8);
    if (r.hovered) ui::set_pointer_shape(ui::PointerShape::PointingHand);
    // Writes the click back through the reference, so the caller's topic changes in this frame.
    if (r.clicked) topic = row_topic;
}

}  // namespace

// [SECTION] Topics

std::string_view help_topic_name(HelpTopic topic) {
    // Fixed names for each topic; a value outside the enum falls back to HowItWorks's name.
    switch (topic) {
        case HelpTopic::HowItWorks: return "HowItWorks";
        case HelpTopic::Destinations: return "Destinations";
        case HelpTopic::Formats: return "Formats";
        case HelpTopic::Privacy: return "Privacy";
    }
    return "HowItWorks";
}

// Titles shown in the row and above the contents; an unknown value gets the HowItWorks title.
std::string_view help_topic_title(HelpTopic topic) {
    switch (topic) {
        case HelpTopic::HowItWorks: return "How Tamsel fits a video";
        case HelpTopic::Destinations: return "Destinations and their limits";
        case HelpTopic::Formats: return "Quality and formats";
        case HelpTopic::Privacy: return "Privacy";
    }
    return "How Tamsel fits a video";
}

// An unknown value gets the HowItWorks icon, in the same way as the name and title.
ui::IconKind help_topic_icon(HelpTopic topic) {
    switch (topic) {
        case HelpTopic::HowItWorks: return ui::IconKind::Shrink;
        case HelpTopic::Destinations: return ui::IconKind::Send;
        case HelpTopic::Formats: return ui::IconKind::Film;
        case HelpTopic::Privacy: return ui::IconKind::Lock;
    }
    return ui::IconKind::Shrink;
}

// An unknown topic gets no blocks, so only the title is drawn.
std::vector<HelpBlock> help_blocks(HelpTopic topic) {
    switch (topic) {
        case HelpTopic::HowItWorks: return how_it_works();
        case HelpTopic::Destinations: return destinations();
        case HelpTopic::Formats: return formats();
        case HelpTopic::Privacy: return privacy();
    }
    return {};
}

// [SECTION] Sheet parts

float help_body_height(float screen_height) {
    // NaN gets the minimum; otherwise the screen less 260 px, kept between 240 and 520, so 900
    // gives 520 and 600 gives 340.
    if (std::isnan(screen_height)) return 240;
    return std::clamp(screen_height - 260, 240.0f, 520.0f);
}

void help_navigation(HelpTopic& topic) {
    ImGui::PushID("help-navigation");
    ImGui::BeginGroup();
    // Rows sit 4 px apart; the horizontal spacing is left as the style has it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 4});
    {
        // The braces hold the accessible tab list to just the rows, ending it before the style and
        // group are popped.
        const ui::AccessibleGroup topics(ImGui::GetID("topics"), ui::AccessibleRole::PageTabList);
        for (HelpTopic row_topic : kHelpTopics) navigation_row(row_topic, topic);
    }
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    ImGui::PopID();
}

// Lays the links out in a flowing row, tracking the x where each one ends; a link's width is its
// host text plus 14 px.
void help_links(const std::vector<std::string>& links) {
    constexpr ui::TextFont kLink{13, ui::FontFamily::Proportional};
    constexpr float kGap = 12;
    const float left = ImGui::GetCursorScreenPos().x;
    const float right = left + ImGui::GetContentRegionAvail().x;
    float x = left;
    for (size_t i = 0; i < links.size(); ++i) {
        const std::string_view host = ui::url_host(links[i]);
        const float width = ui::text_size(kLink, host).x + 14;
        // The next link goes beside the last one when it fits, else below.
        if (i > 0) {
            // With 400 px of room, a first link of 150 px and a second of 200 px need 150 + 12 +
            // 200 = 362, so the second goes beside the first.
            if (x + kGap + width <= right) {
                ImGui::SameLine(0, kGap);
                x += kGap;
            } else {
                x = left;
            }
        }
        // The index as ID keeps two links with the same host apart.
        ImGui::PushID(static_cast<int>(i));
        const ui::Response r = ui::external_link(host);
        ImGui::PopID();
        x += width;
        // The label shows only the host; hovering shows the full address, and a click opens the
        // full address.
        view::hover_text(r, links[i]);
        if (r.clicked) open_with_default_app(links[i]);
    }
}

void help_contents(HelpTopic topic, ui::Color text) {
    // Blocks sit 10 px apart; headings get 4 px more above them.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 10});
    ui::family_label(help_topic_title(topic), ui::FontFamily::Bold, 20, text);
    const std::vector<HelpBlock> blocks = help_blocks(topic);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const HelpBlock& block = blocks[i];
        // Blocks are told apart by index, so two blocks with the same text still get different
        // IDs.
        ImGui::PushID(static_cast<int>(i));
        switch (block.kind) {
            case HelpBlock::Kind::Heading:
                ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
                ui::family_label(block.text, ui::FontFamily::Semibold, 15, text);
                break;
            case HelpBlock::Kind::Paragraph: ui::sized_label(block.text, 14, text); break;
            case HelpBlock::Kind::Links: help_links(block.links); break;
        }
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
}

std::string help_version_text() {
    const ReleaseIdentity& identity = release_identity();
    return fmt::format("Tamsel {} ({})", identity.version, identity.build);
}

// Lays out the navigation, the divider and the contents inside one group, then reports the whole
// body rectangle to end_row.
void help_body(float width, HelpTopic& topic) {
    const ui::Palette& palette = ui::current_palette();
    // The body is 48 px narrower than the width it is given.
    const float body_width = width - 48;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Stored for help_footer, which is drawn after the body and aligns its right edge to this one.
    ImGui::GetStateStorage()->SetFloat(body_right_key(), origin.x + body_width);

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The height comes from the snapped top and bottom of the main viewport, then help_body_height
    // clamps it.
    const float height =
        help_body_height(ui::snap_to_32nds(viewport->Pos.y + viewport->Size.y) - ui::snap_to_32nds(viewport->Pos.y));

    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 6});

    // The navigation first, so a topic chosen in this frame shows at once.
    ImGui::SetCursorScreenPos(origin);
    help_navigation(topic);

    const float divider = origin.x + kNavigationWidth + kColumnGap;
    ui::Painter(ImGui::GetWindowDrawList())
        .add(ui::RectShape{{{divider, origin.y}, {divider + 1, origin.y + height}}, 0, ImDrawFlags_None,
                           palette.border, {}, ui::StrokePlace::Inside});

    // One scroll area per topic, so each keeps its own place and opens at
    // the top the first time.
    const float column_left = divider + 1 + kColumnGap;
    // At least 1 px, because ImGui reads a child size of zero as fill and a negative one as an
    // offset from the edge.
    const float column_width = std::max(1.0f, origin.x + body_width - column_left);
    ImGui::SetCursorScreenPos({column_left, origin.y});
    ImGui::PushID(static_cast<int>(topic));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    // ImGui's own scrollbar is off; floating_scroll_bar is called inside the child instead.
    ImGui::BeginChild("help-contents", {column_width, height}, false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_NoScrollbar);
    ui::keep_clear_of_scroll_bar();
    help_contents(topic, palette.text);
    ui::floating_scroll_bar();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopID();

    ImGui::PopStyleVar();
    // Reports the full body rectangle, both columns and the set height, as the row just drawn.
    view::end_row({origin, {origin.x + body_width, origin.y + height}});
    ImGui::EndGroup();
}

void show_log() {
    // Made first, so that a log not written yet still has its folder to show.
    make_logs_folder();
    reveal_in_folder(log_file());
}

// Lays out the buttons from the right and draws the version in whatever width is left over.
void help_footer(bool& done) {
    const ui::Palette& palette = ui::current_palette();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float region_right = at.x + ImGui::GetContentRegionAvail().x;
    // Uses the edge help_body stored when it is the narrower one; before any body has stored it,
    // the region's own right edge is the default.
    const float right = std::min(region_right, ImGui::GetStateStorage()->GetFloat(body_right_key(), region_right));

    // Done at the right end, Show log before it; Tab visits them left to right.
    ui::RightToLeftRow row(ImRect(at, {right, at.y + 32}), 8);
    ImGui::SetCursorScreenPos(row.next({ui::text_width(ui::kNoIcon, "Done", ui::ButtonStyle::Primary), 32}).Min);
    done_button(done);
    const ui::IconChoice folder = ui::icon(ui::IconKind::Folder);
    ImGui::SetCursorScreenPos(row.next({ui::text_width(folder, kShowLogLabel, ui::ButtonStyle::Quiet), 32}).Min);
    const ui::Response log = ui::styled_button(folder, kShowLogLabel, ui::ButtonStyle::Quiet, true, 32);
    view::hover_text(log, kShowLogHover);
    if (log.clicked) show_log();

    // The version in what is left at the left, cut when the sheet is narrow.
    const ui::TextFont font{13, ui::FontFamily::Proportional};
    // Truncated to the room left of the buttons less an 8 px gap, never below zero, so a narrow
    // sheet still draws without overlap.
    const std::string version = ui::truncated_text(font, help_version_text(), std::max(row.left_edge() - 8 - at.x, 0.0f));
    const ImVec2 size = ui::text_size(font, version);
    ui::Painter painter(ImGui::GetWindowDrawList());
    // Centred vertically in the 32 px row the buttons use.
    ui::paint_text(painter, {at.x, at.y + (32 - size.y) / 2}, font, palette.text_secondary, version);
}

}  // namespace tamsel
