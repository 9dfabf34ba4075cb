#pragma once
// Runs toolkit frames without a window: a context with the theme's fonts
// baked, a pointer that tests move and press, and one full-screen area to
// draw widgets into.

#include <functional>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/theme.h"
#include "ui/toolkit.h"

namespace tamsel::testing {

class ImguiFrames {
public:
    explicit ImguiFrames(bool dark = false) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = {880, 760};
        io.DeltaTime = 1.0f / 60;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
        ui::reset_toolkit();
        ui::install_fonts();
        ui::apply_theme(false);
        ui::apply_theme(true);
        ui::set_dark_theme(dark);
        ui::build_font_atlas(*io.Fonts, 1.0f);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ImguiFrames(const ImguiFrames&) = delete;
    ImguiFrames& operator=(const ImguiFrames&) = delete;
    ~ImguiFrames() { ImGui::DestroyContext(context_); }

    // One frame: the pointer at `pointer` with the primary button as given;
    // `draw` runs inside a full-screen area whose cursor starts at (20, 100).
    void frame(ImVec2 pointer, bool button_down, const std::function<void()>& draw, double seconds = 1.0 / 60) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = static_cast<float>(seconds);
        io.MousePos = pointer;
        io.MouseDown[0] = button_down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::SetCursorScreenPos({20, 100});
        draw();
        list_ = ImGui::GetWindowDrawList();
        ImGui::End();
        ImGui::Render();
    }

    // A press and release at `pointer` over two frames, drawing each time.
    void click(ImVec2 pointer, const std::function<void()>& draw) {
        frame(pointer, false, draw);
        frame(pointer, true, draw);
        frame(pointer, false, draw);
    }

    // Whether any vertex of the test area's last frame has this colour.
    bool drew_color(ImU32 color) const {
        for (const ImDrawVert& v : list_->VtxBuffer) {
            if (v.col == color) return true;
        }
        return false;
    }

private:
    ImGuiContext* context_ = nullptr;
    ImDrawList* list_ = nullptr;
};

}  // namespace tamsel::testing
