#pragma once
// What the panel tests share: an App whose settings live in a folder of the
// test's own, headless frames, the text a frame laid out (labels, hover
// texts, fields), where a colour was painted, and typing into a field.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "imgui_frames.h"
#include "jobs/settings.h"
#include "state/app.h"
#include "test_support.h"
#include "ui/theme.h"

namespace tamsel::testing {

// Appends code point `c` (below U+10000, as the fonts hold) in UTF-8.
inline void append_utf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Where each glyph of the fonts lies in the atlas: (u0, v0) → (u1, code point).
using AtlasGlyphs = std::map<std::pair<float, float>, std::pair<float, unsigned>>;

inline AtlasGlyphs atlas_glyphs() {
    AtlasGlyphs glyphs;
    for (const ImFont* face : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& glyph : face->Glyphs) {
            if (glyph.Visible) glyphs[{glyph.U0, glyph.V0}] = {glyph.U1, glyph.Codepoint};
        }
    }
    return glyphs;
}

// The code point of the glyph whose quad begins at vertex `k`, if one does.
inline std::optional<unsigned> glyph_at(const AtlasGlyphs& glyphs, const ImVector<ImDrawVert>& v, int k) {
    const auto found = glyphs.find({v[k].uv.x, v[k].uv.y});
    if (found == glyphs.end() || v[k + 1].uv.x != found->second.first || v[k + 1].uv.y != v[k].uv.y) {
        return std::nullopt;
    }
    return found->second.second;
}

// Every character painted into `list` whose quad begins within `area`, in
// the order painted (spaces paint nothing). The list may be one being drawn.
inline std::string text_within(const ImDrawList* list, const ImRect& area) {
    const AtlasGlyphs glyphs = atlas_glyphs();
    std::string text;
    const ImVector<ImDrawVert>& v = list->VtxBuffer;
    for (int k = 0; k + 3 < v.Size; ++k) {
        const std::optional<unsigned> c = glyph_at(glyphs, v, k);
        if (!c) continue;
        if (area.Contains(v[k].pos)) append_utf8(text, *c);
        k += 3;
    }
    return text;
}

// Every character painted in the last frame, window by window in the order
// they are shown (a line each), read back from the glyphs' places in the font
// atlas. Spaces paint nothing, so they are not in it; compare with squeezed().
inline std::string drawn_text() {
    const AtlasGlyphs glyphs = atlas_glyphs();
    std::string text;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
        const ImVector<ImDrawVert>& v = data->CmdLists[i]->VtxBuffer;
        for (int k = 0; k + 3 < v.Size; ++k) {
            const std::optional<unsigned> c = glyph_at(glyphs, v, k);
            if (!c) continue;
            append_utf8(text, *c);
            k += 3;
        }
        text += '\n';
    }
    return text;
}

// The text without its spaces, as drawn_text() gives it.
inline std::string squeezed(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != ' ') out += c;
    }
    return out;
}

// Whether the last frame painted the text (spaces aside).
inline bool shows(const std::string& drawn, std::string_view text) {
    return drawn.find(squeezed(text)) != std::string::npos;
}

// Runs three frames without a click and gives what the last painted: an
// area may come to the front only after its first frame, and a hover text's
// window shows from its second frame on. Characters first met are baked into
// the fonts in between, as the window does.
inline std::string frame_text(ImguiFrames& frames, ImVec2 pointer, const std::function<void()>& draw) {
    frames.frame(pointer, false, draw);
    if (ui::fonts_need_rebuild()) {
        ImGuiIO& io = ImGui::GetIO();
        ui::build_font_atlas(*io.Fonts, 1.0f);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    frames.frame(pointer, false, draw);
    frames.frame(pointer, false, draw);
    return drawn_text();
}

// The box around every vertex of `list` painted exactly in `color`; an
// inverted box when there is none.
inline ImRect color_extent(const ImDrawList* list, ui::Color color) {
    ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    const ImU32 wanted = color.to_imgui();
    for (const ImDrawVert& v : list->VtxBuffer) {
        if (v.col == wanted) box.Add(v.pos);
    }
    return box;
}

inline bool painted(const ImDrawList* list, ui::Color color) {
    const ImRect box = color_extent(list, color);
    return box.Min.x <= box.Max.x;
}

// What the test area painted in the last frame.
inline const ImDrawList* test_area_list() { return ImGui::FindWindowByName("test")->DrawList; }

// Presses Ctrl+A (select all) over two frames, as a person would.
inline void select_all(ImguiFrames& frames, ImVec2 pointer, const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeysDown[ImGuiKey_A] = true;
    frames.frame(pointer, false, draw);
    io.KeysDown[ImGuiKey_A] = false;
    io.KeyCtrl = false;
    frames.frame(pointer, false, draw);
}

inline void press_key(ImguiFrames& frames, ImVec2 pointer, ImGuiKey key, const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[key] = true;
    frames.frame(pointer, false, draw);
    io.KeysDown[key] = false;
    frames.frame(pointer, false, draw);
}

// Types the characters in one frame into the field that has focus.
inline void type_text(ImguiFrames& frames, ImVec2 pointer, const std::string& text, const std::function<void()>& draw) {
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frames.frame(pointer, false, draw);
}

// An App with the defaults, its settings.json in a scratch folder.
class ViewTest : public ::testing::Test {
protected:
    Prefs saved_prefs() const {
        Result<Prefs> prefs = parse_prefs(read_file(prefs_path()));
        EXPECT_TRUE(prefs.ok()) << "settings.json: " << read_file(prefs_path());
        return prefs.ok() ? prefs.value() : Prefs{};
    }

    // Where the test area's content region ends on the right.
    static float content_right() { return ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x; }

    TempDir dir_;
    ScopedEnv home_{"HOME", (dir_ / "home").native()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").native()};
    std::unique_ptr<App> app_ = bare_app();
    ImguiFrames frames_;
    const ui::Palette& palette_ = ui::current_palette();
};

}  // namespace tamsel::testing
