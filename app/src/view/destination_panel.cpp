// The destination panel: one tile per kind of destination and, under them,
// the chosen kind's details (Discord tier, custom size, codec) and a note.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "state/app.h"
#include "texts.h"
#include "ui/accessible.h"
#include "ui/icons.h"
#include "ui/painter.h"
#include "ui/widgets.h"
#include "utf8.h"
#include "view/layout.h"
#include "view/main_view.h"

namespace tamsel {

namespace {

using Kind = Destination::Kind;
using ui::FontFamily;

// Five tiles share the width with four gaps between them, so a 632-point panel gives tiles of
// floor((632 - 4 × 8) / 5) = 120 points.
constexpr float kTileGap = 8;
constexpr float kTileHeight = 72;
constexpr float kRowGap = 12;
// Height of the detail row; a label that wraps taller than this starts at the row's top and
// extends below it, and the panel grows to match.
constexpr float kDetailHeight = 32;
constexpr float kDetailSpacing = 12;
constexpr float kEditorSpacing = 6;
constexpr float kControlHeight = 32;
constexpr float kNoteSize = 13;

// One destination tile: the kind a click chooses, the icon drawn, and the name, which is also the
// tile's ImGui ID and accessible name, so names must be distinct.
struct TileSpec {
    Kind kind;
    ui::IconKind icon;
    std::string_view name;
};

// Drawn left to right in this order by destination_panel.
constexpr std::array<TileSpec, 5> kTiles{{
    {Kind::Discord, ui::IconKind::Discord, "Discord"},
    {Kind::Email, ui::IconKind::Email, "Email"},
    {Kind::WhatsApp, ui::IconKind::WhatsApp, "WhatsApp"},
    {Kind::Custom, ui::IconKind::Ruler, "Custom size"},
    {Kind::Smaller, ui::IconKind::Shrink, "Smaller"},
}};

// A clicked segment's index is mapped back through this array, while the selected segment is the
// tier's enum value cast to an index, so both agree only when the enum is declared in this order.
constexpr std::array<DiscordTier, 3> kTiers{DiscordTier::Free, DiscordTier::NitroBasic, DiscordTier::Nitro};

constexpr std::string_view kHevcNote =
    "Same picture size and frame rate, fewer bits. HEVC plays on Windows 11, Apple devices and recent phones and "
    "browsers.";
constexpr std::string_view kH264Note =
    "Same picture size and frame rate, fewer bits, in the format every device plays.";

// Inclusive on both ends; NaN fails both comparisons and is out of range.
bool in_custom_range(double megabytes) { return megabytes >= kCustomMegabytesMin && megabytes <= kCustomMegabytesMax; }

// A missing or unrecognised stored key falls back to the Free tier.
DiscordTier tier_setting(const Prefs& prefs) { return parse_tier_key(prefs.discord_tier).value_or(DiscordTier::Free); }

// A stored size outside the range, NaN included, comes back as 25 MB.
double custom_setting(const Prefs& prefs) {
    return in_custom_range(prefs.custom_megabytes) ? prefs.custom_megabytes : 25;
}

// Any stored value other than "h264" gives HEVC.
Codec codec_setting(const Prefs& prefs) { return prefs.smaller_codec == "h264" ? Codec::H264 : Codec::Hevc; }

std::string_view help_of(const Destination& destination) {
    const std::optional<DestinationSpec> spec = destination_spec(destination);
    return spec ? spec->help : std::string_view();
}

// With no spec for the tier the limit text is built from 0 bytes.
std::string tier_limit_text(DiscordTier tier) {
    const std::optional<DestinationSpec> spec = destination_spec(Destination::discord(tier));
    return limit_text(static_cast<std::int64_t>(spec ? spec->max_bytes : 0));
}

// A kind as it comes back when its tile is chosen: with the tier, size or
// codec last used with it.
Destination destination_for(const Prefs& prefs, Kind kind) {
    switch (kind) {
        case Kind::Discord: return Destination::discord(tier_setting(prefs));
        case Kind::Email: return Destination::email();
        case Kind::WhatsApp: return Destination::whatsapp();
        case Kind::Custom: return Destination::custom(custom_setting(prefs));
        case Kind::Smaller: return Destination::smaller(codec_setting(prefs));
    }
    // Reached only for a value outside the listed enumerators.
    return Destination::email();
}

// Every destination change in the panel goes through here, so set_destination always sees an
// encoder state.
void choose(App& app, const Destination& destination) {
    // Without a capability state the encoder counts as unknown.
    static const HevcEncoderState unknown{HevcEncoder::Unknown};
    set_destination(*app.queue, app.prefs, app.hevc_encoder ? *app.hevc_encoder : unknown, destination);
}

// A decimal number as a standard parser reads one: an optional sign, digits
// with an optional point and exponent, or "inf", "infinity" and "nan".
// Magnitudes too large for a double read as infinite.
std::optional<double> read_number(std::string_view text) {
    // from_chars takes no leading '+', so one is stripped here; a second sign after it, as in
    // "+-5" or "++5", is refused.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be read: "12abc" stops at 'a' and is refused.
    if (end != text.data() + text.size()) return std::nullopt;
    // from_chars takes "nan(…)", which is no plain number.
    if (text.find('(') != std::string_view::npos) return std::nullopt;
    // On this error from_chars leaves value untouched, so the result is rebuilt from the text:
    // "1e400" gives HUGE_VAL, "-1e400" gives -HUGE_VAL, "1e-400" gives 0.0.
    if (error == std::errc::result_out_of_range) {
        // Too small underflows to zero; too large is infinite.
        const bool negative = text.starts_with('-');
        const size_t e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    // Any other error, such as for "." or "e5", means no number.
    if (error != std::errc()) return std::nullopt;
    return value;
}

// [SECTION] Tiles

bool paint_tile(const ImRect& rect, const TileSpec& tile, bool chosen, const std::string& limit) {
    const ImGuiID id = ImGui::GetID(tile.name.data(), tile.name.data() + tile.name.size());
    const ui::Response r = ui::sense(id, rect, rect, true, tile.name);
    // One choice among five: radio buttons, the limit read after the name.
    if (ui::AccessibleItem* item = ui::accessible_item(r.id)) {
        item->role = ui::AccessibleRole::RadioButton;
        item->states.checkable = true;
        item->states.checked = chosen;
        item->description = limit;
    }
    const ui::Palette& p = ui::current_palette();
    ui::Painter painter(ImGui::GetWindowDrawList());
    // A chosen tile keeps its tint whatever the pointer does; otherwise pressed beats hovered,
    // which beats resting.
    const ui::Color fill = chosen ? p.accent_tint : r.pressed ? p.fill_active : r.hovered ? p.fill_hover : p.fill_weak;
    painter.add(ui::RectShape{rect, 10, ImDrawFlags_RoundCornersAll, fill, {}, ui::StrokePlace::Inside});
    if (chosen) {
        // A second pass with no fill draws only the 2-point accent outline over the tint.
        painter.add(ui::RectShape{rect, 10, ImDrawFlags_RoundCornersAll, {}, {2, p.accent}, ui::StrokePlace::Inside});
    }
    const float center_x = rect.GetCenter().x;
    // A 22-point icon square centred 20 points below the tile's top, above the name at 34 and the
    // limit at 61.
    const ImRect icon_rect({center_x - 11, rect.Min.y + 20 - 11}, {center_x + 11, rect.Min.y + 20 + 11});
    ui::paint_icon(painter, icon_rect, tile.icon, chosen ? p.accent : p.text_secondary);
    // Six points are kept free on each side for the wrapped name.
    ui::paint_centered_wrapped(painter, center_x, rect.Min.y + 34, rect.GetWidth() - 12, {14, FontFamily::Semibold},
                               p.text, tile.name);
    constexpr ui::TextFont kLimit{12, FontFamily::Proportional};
    const ImVec2 size = ui::text_size(kLimit, limit);
    ui::paint_text(painter, {center_x - size.x / 2, rect.Min.y + 61 - size.y / 2}, kLimit, p.text_secondary, limit);
    if (r.focused) ui::paint_focus_ring(painter, rect, 12);
    if (r.hovered) ui::set_pointer_shape(ui::PointerShape::PointingHand);
    return r.clicked;
}

// [SECTION] Detail row

// Lays out the detail row's items from the left, each centred vertically.
class DetailRow {
public:
    // x_ starts at the row's left edge and only moves right, through advance or advance_past.
    explicit DetailRow(const ImRect& row) : row_(row), x_(row.Min.x) {}

    // Puts the cursor where an item `height` high starts.
    void place(float height) const { ImGui::SetCursorScreenPos({x_, row_.GetCenter().y - height / 2}); }
    // After an item: the next one starts `spacing` past its right edge.
    void advance(float spacing) { advance_past(view::last_item_right(), spacing); }
    void advance_past(float right, float spacing) { x_ = right + spacing; }
    float x() const { return x_; }
    float bottom() const { return bottom_; }

    // A label in the proportional family; wrapped within the row, and then
    // starting at the row's top when it needs more than the row's height.
    void label(std::string_view text, float size, ui::Color color, float spacing) {
        // Clamped to one point so a row already filled to its right edge still gets a positive
        // wrap width.
        const float wrap = std::max(1.0f, row_.Max.x - x_);
        const float height = view::label_height(text, FontFamily::Proportional, size, wrap);
        // In a 32-point row an 18-point label starts 9 above the centre; a 40-point label starts
        // at the top and runs 8 below.
        const float top = height <= row_.GetHeight() ? row_.GetCenter().y - height / 2 : row_.Min.y;
        ImGui::SetCursorScreenPos({x_, top});
        ui::sized_label(text, size, color);
        // Only labels raise bottom_; controls placed with place() stay inside the row, so the
        // panel's height depends on labels alone.
        bottom_ = std::max(bottom_, top + height);
        advance(spacing);
    }

private:
    ImRect row_;
    float x_;
    float bottom_ = 0;
};

// The note always uses the small secondary style and the detail spacing after it.
void note(DetailRow& row, std::string_view text) {
    row.label(text, kNoteSize, ui::current_palette().text_secondary, kDetailSpacing);
}

void discord_details(App& app, DetailRow& row, DiscordTier shown) {
    std::vector<std::string> options;
    // Each segment pairs the tier's name with its size limit, separated by a dot.
    for (DiscordTier tier : kTiers) options.push_back(fmt::format("{} · {}", tier_name(tier), tier_limit_text(tier)));
    row.place(kControlHeight);
    const std::optional<size_t> clicked = ui::segmented_control("discord-tier", options, static_cast<size_t>(shown));
    row.advance(kDetailSpacing);
    // The bounds check keeps an out-of-range index from reading past kTiers.
    if (clicked && *clicked < kTiers.size()) choose(app, Destination::discord(kTiers[*clicked]));
}

void smaller_details(App& app, DetailRow& row, Codec shown) {
    row.place(kControlHeight);
    const std::optional<size_t> clicked = ui::segmented_control(
        "smaller-codec", {"HEVC · smallest", "H.264 · plays everywhere"}, shown == Codec::Hevc ? 0 : 1);
    row.advance(kDetailSpacing);
    // Segment 0 is HEVC and any other is H.264, matching the order of the labels above.
    if (clicked) choose(app, Destination::smaller(*clicked == 0 ? Codec::Hevc : Codec::H264));
}

// Rebuilds the ID of "##edit" inside the kCustomSizeFieldId scope so the editor can test focus
// before the field is drawn in this frame.
ImGuiID custom_field_id() {
    ImGui::PushID(kCustomSizeFieldId);
    const ImGuiID id = ImGui::GetID("##edit");
    ImGui::PopID();
    return id;
}

bool field_has_focus(ImGuiID id) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // The field counts as focused while it is active, or while keyboard navigation sits on it with
    // its highlight shown.
    return g.ActiveId == id || (g.NavId == id && !g.NavDisableHighlight);
}

void custom_size_editor(App& app, DetailRow& row, double size) {
    UiState& ui_state = app.ui;
    const ui::Palette& p = ui::current_palette();

    row.label("Size", 14, p.text_secondary, kEditorSpacing);

    // The field follows the current size while nobody edits it.
    if (!field_has_focus(custom_field_id()) && !ui_state.custom_size_error) {
        // While the field is focused or shows an error its text is left alone, so a half-typed or
        // wrong entry stays visible.
        ui_state.custom_size_text = number_text(size);
    }

    // The steppers clamp to the range, clear any error, choose the new size and rewrite the
    // field's text to match it.
    const auto step_to = [&](double value) {
        const double v = std::clamp(value, kCustomMegabytesMin, kCustomMegabytesMax);
        ui_state.custom_size_error.reset();
        choose(app, Destination::custom(v));
        ui_state.custom_size_text = number_text(v);
    };

    row.place(kControlHeight);
    const bool can_shrink = size > kCustomMegabytesMin;
    const ui::Response down =
        ui::styled_button(ui::icon(ui::IconKind::Minus), "", ui::ButtonStyle::Secondary, can_shrink, kControlHeight);
    constexpr std::string_view kSmaller = "1 MB smaller";
    // A screen reader hears what the button does, enabled or not.
    ui::describe_accessible(down.id, kSmaller);
    if (can_shrink) view::hover_text(down, kSmaller);
    row.advance(kEditorSpacing);
    // ceil minus one snaps a fractional size to the whole number below: 12.4 becomes 12, and 12
    // becomes 11.
    if (down.clicked) step_to(std::ceil(size) - 1);

    row.place(kControlHeight);
    const ui::Response field =
        ui::text_field(kCustomSizeFieldId, ui_state.custom_size_text, 64, true, ui_state.custom_size_error.has_value());
    // The next item is placed from the field's own rectangle rather than from the last submitted
    // item.
    row.advance_past(field.rect.Max.x, kEditorSpacing);
    // The field is read under the label before it.
    if (ui::AccessibleItem* item = ui::accessible_item(field.id)) item->name = "Size";
    // Each edit is parsed again; a readable in-range number that differs from the current size is
    // chosen at once, and an empty field sets neither a size nor an error.
    if (field.changed) {
        const CustomSizeInput input = parse_custom_size(ui_state.custom_size_text);
        ui_state.custom_size_error = input.error;
        if (input.megabytes && *input.megabytes != size) choose(app, Destination::custom(*input.megabytes));
    }
    // Leaving the field drops any error and shows the current size, discarding an invalid entry.
    if (field.lost_focus) {
        ui_state.custom_size_error.reset();
        ui_state.custom_size_text = number_text(size);
    }

    row.label("MB", 14, p.text_secondary, kEditorSpacing);

    row.place(kControlHeight);
    const bool can_grow = size < kCustomMegabytesMax;
    const ui::Response up =
        ui::styled_button(ui::icon(ui::IconKind::Plus), "", ui::ButtonStyle::Secondary, can_grow, kControlHeight);
    constexpr std::string_view kBigger = "1 MB bigger";
    ui::describe_accessible(up.id, kBigger);
    if (can_grow) view::hover_text(up, kBigger);
    // A smaller gap keeps the error label close to the plus button when one is shown.
    row.advance(ui_state.custom_size_error ? kEditorSpacing : kDetailSpacing);
    // floor plus one snaps upward: 12.4 becomes 13, and 12 becomes 13.
    if (up.clicked) step_to(std::floor(size) + 1);

    if (ui_state.custom_size_error) row.label(*ui_state.custom_size_error, 12, p.error, kDetailSpacing);
}

}  // namespace

// Surrounding Unicode spaces are trimmed and a comma becomes a point, so " 12,5 " reads as 12.5;
// "inf" and "nan" read as numbers but fail the range check and get the range message.
CustomSizeInput parse_custom_size(std::string_view text) {
    std::string cleaned(trim_unicode_space(text));
    // Empty input gives neither a value nor an error.
    if (cleaned.empty()) return {};
    std::replace(cleaned.begin(), cleaned.end(), ',', '.');
    const std::optional<double> value = read_number(cleaned);
    if (!value) return {std::nullopt, "Type a number"};
    if (!in_custom_range(*value)) {
        return {std::nullopt,
                fmt::format("{}–{} MB", number_text(kCustomMegabytesMin), number_text(kCustomMegabytesMax))};
    }
    return {*value, std::nullopt};
}

std::string destination_tile_limit(const App& app, Kind kind) {
    const Destination& current = app.queue->destination;
    // The Discord and Custom tiles show the current tier or size when they are the chosen kind,
    // and the remembered setting otherwise.
    switch (kind) {
        case Kind::Discord:
            return tier_limit_text(current.kind == Kind::Discord ? current.tier : tier_setting(app.prefs));
        case Kind::Email:
        case Kind::WhatsApp: {
            const std::optional<DestinationSpec> spec = destination_spec(destination_for(app.prefs, kind));
            return limit_text(static_cast<std::int64_t>(spec ? spec->max_bytes : 0));
        }
        case Kind::Custom:
            return fmt::format(
                "{} MB", number_text(current.kind == Kind::Custom ? current.megabytes : custom_setting(app.prefs)));
        case Kind::Smaller: return "Same quality";
    }
    return {};
}

std::string destination_note(const App& app) {
    const Destination& current = app.queue->destination;
    switch (current.kind) {
        case Kind::Discord:
        case Kind::Email:
        case Kind::WhatsApp: return std::string(help_of(current));
        case Kind::Custom: return fmt::format("Tamsel aims about {} % below it, so the file fits.", 4);
        case Kind::Smaller:
            // With no HEVC encoder the H.264 note is shown with the reason, whichever codec is
            // stored, and destination_panel hides the codec control.
            if (app.hevc_encoder && app.hevc_encoder->load() == HevcEncoder::Missing) {
                return fmt::format("{} HEVC isn’t offered: this PC has no HEVC encoder.", kH264Note);
            }
            return std::string(current.codec == Codec::Hevc ? kHevcNote : kH264Note);
    }
    return {};
}

void destination_panel(App& app) {
    // What the frame shows is what was chosen when it began.
    const Destination current = app.queue->destination;
    const std::string note_text = destination_note(app);

    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Floored so each tile sits on whole points and the row never exceeds the width.
    const float tile_width = std::floor((width - 4 * kTileGap) / 5);

    // The tiles; the last one chosen in the frame wins.
    std::optional<Kind> chosen;
    // Held in an optional so reset closes the tiles' group before choose runs and the detail row
    // is drawn.
    std::optional<ui::AccessibleGroup> tiles;
    tiles.emplace(ImGui::GetID("destination-tiles"), ui::AccessibleRole::Grouping);
    for (size_t i = 0; i < kTiles.size(); ++i) {
        const float left = origin.x + static_cast<float>(i) * (tile_width + kTileGap);
        ImGui::SetCursorScreenPos({left, origin.y});
        const ImRect rect = ui::allocate({tile_width, kTileHeight});
        if (paint_tile(rect, kTiles[i], current.kind == kTiles[i].kind, destination_tile_limit(app, kTiles[i].kind))) {
            chosen = kTiles[i].kind;
        }
    }
    tiles.reset();
    // Applied after the loop, so only one choice reaches set_destination per frame.
    if (chosen) choose(app, destination_for(app.prefs, *chosen));

    // The detail row of the kind shown at the start of the frame.
    const ImRect detail({origin.x, origin.y + kTileHeight + kRowGap},
                        {origin.x + width, origin.y + kTileHeight + kRowGap + kDetailHeight});
    DetailRow row(detail);
    switch (current.kind) {
        case Kind::Discord: discord_details(app, row, current.tier); break;
        case Kind::Email:
        case Kind::WhatsApp: break;
        case Kind::Custom: custom_size_editor(app, row, current.megabytes); break;
        case Kind::Smaller:
            if (!(app.hevc_encoder && app.hevc_encoder->load() == HevcEncoder::Missing)) {
                smaller_details(app, row, current.codec);
            }
            break;
    }
    // The note follows whatever controls the kind drew, wrapping in the room left to their right.
    note(row, note_text);

    // The panel is as tall as the detail row, or its wrapped note.
    view::end_row({origin, {origin.x + width, std::max(detail.Max.y, row.bottom())}});
}

}  // namespace tamsel
