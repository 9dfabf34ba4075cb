// The widget gallery: opens the real window, draws every icon and every
// widget of the program in its states, in the light and the dark theme, and
// writes a PNG screenshot of each scene with a layout.json that says where
// each sample lies (in points), the scale, and the size the text font was
// baked at. Used by the tests; not shipped.
//
//   tamsel_gallery <folder>        (TAMSEL_SCALE sets the scale)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gl_driver.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "window/window.h"

namespace {

namespace fs = std::filesystem;
using namespace tamsel;
using namespace tamsel::ui;

// Icons draws every icon kind at three sizes; Widgets draws one sample of each widget in its
// states.
enum class Content { Icons, Widgets };

// One screenshot: what is drawn and what the pointer and keyboard do to it.
struct Scene {
    // The name is also the screenshot's file name, with .png added.
    std::string name;
    bool dark = false;
    Content content = Content::Widgets;
    std::string hover;          // the sample the pointer rests on
    float above_top = -1;       // points above the sample's top (negative: its centre)
    bool pressed = false;       // the primary button held down there
    bool keyboard_focus = false;  // a key press that shows keyboard focus
};

// There are six scenes per theme, the light ones first, twelve in all. Only the hit-area scene
// puts the pointer above a sample: 5 points over secondary's top and 6 in from its left edge.
std::vector<Scene> scenes() {
    std::vector<Scene> all;
    for (const bool dark : {false, true}) {
        const std::string theme = dark ? "dark" : "light";
        all.push_back({"icons-" + theme, dark, Content::Icons, "", -1, false, false});
        all.push_back({"widgets-" + theme, dark, Content::Widgets, "", -1, false, false});
        all.push_back({"hovered-" + theme, dark, Content::Widgets, "primary", -1, false, false});
        // The pressed scene leaves the button down for its screenshot. The next scene's opening
        // click on the ground lets it go.
        all.push_back({"pressed-" + theme, dark, Content::Widgets, "primary", -1, true});
        all.push_back({"focused-" + theme, dark, Content::Widgets, "", -1, false, true});
        all.push_back({"hit-area-" + theme, dark, Content::Widgets, "secondary", 5, false, false});
    }
    return all;
}

// Frames 0 to 2 hold the opening click and frames 3 to 8 the scripted input. The rest let the
// scene settle before the shot taken when the count reaches 12.
constexpr int kFramesPerScene = 12;
// Where the pointer rests when it is on nothing.
const ImVec2 kGround{860, 740};

// This is the window app that scripts the input, draws the scene, screenshots it and moves to the
// next. frame_ui advances index_ and frame_, which raw_input_hook then reads.
class Gallery final : public window::WindowApp {
public:
    // Both themes are applied once before the first scene's theme is chosen.
    explicit Gallery(fs::path folder) : folder_(std::move(folder)), scenes_(scenes()) {
        install_fonts();
        apply_theme(false);
        apply_theme(true);
        set_dark_theme(scenes_.front().dark);
        // Keyboard navigation is switched on so that the Left key in the focus scene can show
        // keyboard focus.
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        tamsel::testing::keep_gl_driver_loaded();
    }

    void build_fonts(ImFontAtlas& atlas, float pixels_per_point) override {
        build_font_atlas(atlas, pixels_per_point);
    }

    void raw_input_hook(window::WindowContext& /*context*/, window::FrameInput& input) override {
        // The scene comes from index_, which frame_ui moves on only after a screenshot, so all
        // twelve frames of a scene see the same setup.
        const Scene& scene = scenes_[index_];
        // Real input is ignored: the gallery shows what it sets up.
        input.events.clear();
        // A sample not yet drawn falls back to kGround. Samples are remembered while frames 0 to 2
        // draw, so by frame 3 a named sample has a rect. With above_top < 0 the pointer goes to
        // the centre.
        auto point_at = [&](const std::string& name, float above_top) {
            const auto sample = samples_.find(name);
            if (sample == samples_.end()) return kGround;
            const ImRect& r = sample->second;
            return above_top >= 0 ? ImVec2{r.Min.x + 6, r.Min.y - above_top} : r.GetCenter();
        };
        using window::InputEvent;
        using window::PointerButton;
        auto add = [&](InputEvent event) { input.events.push_back(event); };
        // Each scene starts with a click on empty ground: a button held for
        // the last scene goes up, and keyboard focus stops showing.
        switch (frame_) {
            case 0: add(InputEvent::pointer_moved(kGround)); break;
            case 1: add(InputEvent::button_change(PointerButton::Left, true)); break;
            case 2: add(InputEvent::button_change(PointerButton::Left, false)); break;
            default: break;
        }
        // Focus timeline: the pointer moves to primary at 3, clicks at 4 and 5, leaves at 6, and
        // Left goes down and up at 7 and 8.
        if (scene.keyboard_focus) {
            // A click on the button, the pointer gone, and a key that has
            // nowhere to go (Left, at the row's start) shows the focus.
            switch (frame_) {
                case 3: add(InputEvent::pointer_moved(point_at("primary", -1))); break;
                case 4: add(InputEvent::button_change(PointerButton::Left, true)); break;
                case 5: add(InputEvent::button_change(PointerButton::Left, false)); break;
                case 6: add(InputEvent::pointer_moved(kGround)); break;
                case 7: add(InputEvent::key_change(window::Key::Left, true)); break;
                case 8: add(InputEvent::key_change(window::Key::Left, false)); break;
                default: break;
            }
            // This return stops the hover and press lines below from also running in the focus
            // scene.
            return;
        }
        // Every other scene moves the pointer at frame 3. An empty hover name finds no sample, so
        // the pointer goes back to the ground.
        if (frame_ == 3) add(InputEvent::pointer_moved(point_at(scene.hover, scene.above_top)));
        if (frame_ == 4 && scene.pressed) add(InputEvent::button_change(PointerButton::Left, true));
    }

    void frame_logic(window::WindowContext& context) override {
        // The theme is set every frame because the scene, and with it the theme, changes between
        // frames. Fonts are rebuilt through the context when the toolkit asks.
        set_dark_theme(scenes_[index_].dark);
        if (fonts_need_rebuild()) context.rebuild_fonts();
    }

    void frame_ui(window::WindowContext& context) override {
        const ImGuiIO& io = ImGui::GetIO();
        // The gallery window covers the whole display, with no decoration, and stays behind any
        // popup.
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, current_palette().background.to_imgui());
        ImGui::Begin("gallery", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        // The background colour is popped right after Begin, since Dear ImGui reads it when the
        // window begins.
        ImGui::PopStyleColor();
        if (scenes_[index_].content == Content::Icons) {
            draw_icons();
        } else {
            draw_widgets();
        }
        ImGui::End();
        order_layers();
        take_pointer_shape();
        take_repaint_request();

        // The frame count lets the next frame's input hook know which step of the script is due.
        ++frame_;
        if (frame_ == kFramesPerScene) {
            const std::string name = scenes_[index_].name;
            // The name is copied into the callback, so it stays right even if the image is written
            // after index_ has moved on.
            context.screenshot([this, name](window::RgbaImage image) {
                // A screenshot that can't be written ends the program with status 1, so the tests
                // never read a missing image.
                if (const Result<void> written = window::write_png(folder_ / (name + ".png"), image); !written) {
                    std::fprintf(stderr, "%s\n", written.error().c_str());
                    std::exit(1);
                }
            });
            // After the last scene's shot is requested, the layout is written and the window
            // closes. samples_ then holds every sample seen over all scenes.
            if (index_ + 1 == scenes_.size()) {
                write_layout(context);
                context.close();
                return;
            }
            ++index_;
            frame_ = 0;
        }
        // Asking for the next frame keeps the scenes advancing with no real input arriving.
        context.request_repaint();
    }

private:
    // A later draw under the same name replaces the earlier rect. Both contents give background
    // the same rect, so it doesn't matter which scene drew last.
    void remember(const std::string& name, const ImRect& rect) { samples_[name] = rect; }

    void draw_icons() {
        const Color color = current_palette().text;
        Painter painter(ImGui::GetWindowDrawList());
        float y = 16;
        // Icons are laid out in rows by size, 8 points apart, with 16 more between sizes.
        for (const float size : {20.0f, 40.0f, 80.0f}) {
            float x = 16;
            for (int kind = 0; kind < kIconKindCount; ++kind) {
                // A row wraps when the next icon would pass within 16 points of the display's
                // right edge.
                if (x + size > ImGui::GetIO().DisplaySize.x - 16) {
                    x = 16;
                    y += size + 8;
                }
                const ImRect rect({x, y}, {x + size, y + size});
                paint_icon(painter, rect, static_cast<IconKind>(kind), color);
                // Each icon's sample is named by kind and size, for example icon-3-40 for kind 3
                // at 40 points.
                remember("icon-" + std::to_string(kind) + "-" + std::to_string(static_cast<int>(size)), rect);
                x += size + 8;
            }
            y += size + 16;
        }
        // This rect, from 820,700 to 870,750, holds kGround at 860,740, so the layout tells the
        // tests where bare background lies under the resting pointer.
        remember("background", {{820, 700}, {870, 750}});
    }

    void row(float y) { ImGui::SetCursorScreenPos({16, y}); }

    void draw_widgets() {
        const Palette& p = current_palette();
        row(24);
        // Each widget call returns the rect it drew. That rect is what the layout records, and
        // what the pointer aims at.
        remember("primary", styled_button(kNoIcon, "Make It Fit", ButtonStyle::Primary, true, 32).rect);
        ImGui::SameLine();
        // Widgets of the same label need ids of their own.
        ImGui::PushID("disabled");
        remember("primary-disabled", styled_button(kNoIcon, "Make It Fit", ButtonStyle::Primary, false, 32).rect);
        ImGui::PopID();
        ImGui::SameLine();
        remember("secondary", styled_button(icon(IconKind::Plus), "Add videos", ButtonStyle::Secondary, true, 32).rect);
        ImGui::SameLine();
        ImGui::PushID("disabled");
        remember("secondary-disabled",
                 styled_button(icon(IconKind::Plus), "Add videos", ButtonStyle::Secondary, false, 32).rect);
        ImGui::PopID();
        ImGui::SameLine();
        remember("quiet", styled_button(icon(IconKind::Close), "Remove", ButtonStyle::Quiet, true, 32).rect);
        ImGui::SameLine();
        ImGui::PushID("disabled");
        remember("quiet-disabled", styled_button(kNoIcon, "Remove", ButtonStyle::Quiet, false, 32).rect);
        ImGui::PopID();
        ImGui::SameLine();
        remember("icon-only", styled_button(icon(IconKind::Folder), "", ButtonStyle::Secondary, true, 32).rect);

        row(96);
        remember("icon-button", icon_button(IconKind::Gear, "Settings").rect);
        ImGui::SameLine();
        remember("pill", pill_button("Discord Nitro", 32).rect);
        ImGui::SameLine();
        remember("pill-long", pill_button("A destination with a very long name indeed", 32).rect);
        ImGui::SameLine();
        remember("link", external_link(url_host("https://www.example.com/help")).rect);
        ImGui::SameLine();
        header_badge(IconKind::Gear);
        remember("badge", {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});

        row(170);
        // The values are static so the same state lives from frame to frame and scene to scene.
        static bool on = true;
        static bool off = false;
        remember("toggle-on", toggle_switch("toggle-on", on).rect);
        ImGui::SameLine();
        remember("toggle-off", toggle_switch("toggle-off", off).rect);
        ImGui::SameLine();
        // The start is taken before the control and the end from its last item, so the sample
        // spans the whole control.
        const ImVec2 segmented_at = ImGui::GetCursorScreenPos();
        segmented_control("codec", {"H.264", "HEVC", "Smaller"}, 1);
        remember("segmented", {segmented_at, ImGui::GetItemRectMax()});
        ImGui::SameLine();
        spinner();
        remember("spinner", {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});

        row(240);
        static std::string valid = "25";
        static std::string invalid = "25 MB?";
        remember("field", text_field("field", valid, 120, true, false).rect);
        ImGui::SameLine();
        remember("field-invalid", text_field("field-invalid", invalid, 120, false, true).rect);

        // A menu as its popup shows it: a surface with outline and shadow.
        const ImRect menu({16, 310}, {216, 310 + 6 + 36 * 3 + 9 + 6});
        Painter painter(ImGui::GetWindowDrawList());
        paint_shadow(painter, menu, 8, current_style().popup_shadow);
        painter.add(RectShape{menu, 8, ImDrawFlags_RoundCornersAll, p.surface, {1, p.border}, StrokePlace::Inside});
        ImGui::SetCursorScreenPos({menu.Min.x + 6, menu.Min.y + 6});
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
        // The child is 12 points smaller each way, keeping the 6 of padding inside the outline.
        ImGui::BeginChild("menu", {menu.GetWidth() - 12, menu.GetHeight() - 12});
        remember("menu-current", menu_item("Discord", true).rect);
        menu_item("Email", false);
        menu_separator();
        menu_item("WhatsApp", false);
        ImGui::EndChild();
        ImGui::PopStyleVar();
        remember("menu", menu);

        // Labels and a badge over a picture.
        ImGui::SetCursorScreenPos({260, 310});
        ImGui::BeginGroup();
        // Wrapping at x 600 makes the long sentence break over lines.
        ImGui::PushTextWrapPos(600);
        sized_label("Copies go next to the original. The original is never changed.", 14, p.text_secondary);
        ImGui::PopTextWrapPos();
        ImGui::PushItemWidth(200);
        // The 220 by 24 child gives the long name too little room, so it has to be cut.
        ImGui::BeginChild("cut", {220, 24});
        truncated_label("Holiday video from the mountains, day three.mp4", 14, p.text);
        ImGui::EndChild();
        ImGui::PopItemWidth();
        ImGui::EndGroup();
        const ImRect picture({260, 380}, {420, 470});
        painter.add(RectShape{picture, 6, ImDrawFlags_RoundCornersAll, Color::hex(0x4A6FA5), {}, StrokePlace::Inside});
        // The badge is anchored 6 points in from the picture's bottom-right corner.
        remember("overlay", overlay_badge(painter, {picture.Max.x - 6, picture.Max.y - 6}, {2, 2}, "1:05",
                                          icon(IconKind::Scissors)));
        // The dashed outline is a closed rectangle to the right of the picture, with 6-point
        // dashes and 4-point gaps.
        paint_dashed_path(painter, {{460, 380}, {620, 380}, {620, 470}, {460, 470}}, true, {1.5f, p.border_strong}, 6,
                          4);
        remember("background", {{820, 700}, {870, 750}});
    }

    void write_layout(window::WindowContext& context) {
        nlohmann::json layout;
        // The scale, global font scale and baked body font size let the tests convert the points
        // in samples into screenshot pixels.
        layout["pixels_per_point"] = context.pixels_per_point();
        layout["font_global_scale"] = ImGui::GetIO().FontGlobalScale;
        layout["body_font_pixels"] = font(FontFamily::Proportional, 14)->FontSize;
        layout["display_size"] = {ImGui::GetIO().DisplaySize.x, ImGui::GetIO().DisplaySize.y};
        // Each sample is written as min x, min y, max x, max y, in the map's sorted name order, so
        // the file's order is stable.
        for (const auto& [name, rect] : samples_) layout["samples"][name] = {rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y};
        std::ofstream(folder_ / "layout.json") << layout.dump(2) << '\n';
    }

    fs::path folder_;
    std::vector<Scene> scenes_;
    size_t index_ = 0;
    int frame_ = 0;
    std::map<std::string, ImRect> samples_;
};

}  // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with status 2, apart from the 1 used for a failed run.
    if (argc != 2) {
        std::fputs("usage: tamsel_gallery <folder>\n", stderr);
        return 2;
    }
    const fs::path folder = argv[1];
    // The folder is made first, so the screenshots and layout.json have somewhere to go.
    fs::create_directories(folder);
    // The window builds the Gallery once through this factory and runs until the gallery closes it
    // after the last scene.
    const Result<void> ran = window::run_window(
        {}, [&](window::WindowContext&) -> std::unique_ptr<window::WindowApp> { return std::make_unique<Gallery>(folder); });
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
