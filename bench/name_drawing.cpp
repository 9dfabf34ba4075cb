// What drawing the cards' names costs the UI thread in each frame: the names
// measured, cut to the title's width and painted as a card does it, frame
// after frame, for names in plain Latin, in Japanese, written right to left
// (Hebrew, Arabic, both among English) and with emoji. No window: the
// toolkit's frames are run and their draw lists built, not rendered. The
// fonts are baked first, as the window bakes them between its first frames.
//
//   tamsel_bench_names [NAMES_PER_FRAME [FRAMES]]      20 and 2000 unless given

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/painter.h"
#include "ui/theme.h"
#include "ui/toolkit.h"

namespace {

using namespace tamsel;
using Clock = std::chrono::steady_clock;

constexpr ui::TextFont kTitle{15, ui::FontFamily::Semibold};
constexpr float kTitleWidth = 420;

void bake(ImFontAtlas& atlas) {
    ui::build_font_atlas(atlas, 1.0f);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
}

// One frame with the names drawn as card titles; gives the seconds the names
// took.
double frame(const std::vector<std::string>& names) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("names", nullptr, ImGuiWindowFlags_NoDecoration);
    ui::Painter painter(ImGui::GetWindowDrawList());
    const Clock::time_point start = Clock::now();
    float y = 10;
    for (const std::string& name : names) {
        ui::note_characters(name);
        const std::string shown = ui::truncated_text(kTitle, name, kTitleWidth);
        const ImVec2 size = ui::text_size(kTitle, shown);
        ui::paint_text(painter, {10, y - size.y / 2 + 10}, kTitle, ui::current_palette().text, shown);
        y += 30;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ImGui::End();
    ImGui::Render();
    return seconds;
}

std::vector<std::string> repeated(const std::vector<std::string>& kinds, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(std::to_string(i) + " " + kinds[static_cast<std::size_t>(i) % kinds.size()]);
    return names;
}

void measure(const char* what, const std::vector<std::string>& names, int frames) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // The first frames ask for the characters and glyphs; the bakes between
    // them bring them, as between the window's first frames.
    for (int warm = 0; warm < 4; ++warm) {
        frame(names);
        if (ui::fonts_need_rebuild()) bake(atlas);
    }
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) times.push_back(frame(names));
    std::sort(times.begin(), times.end());
    double total = 0;
    for (const double t : times) total += t;
    std::printf("%-34s %3zu names  mean %8.1f µs  median %8.1f µs  p95 %8.1f µs a frame\n", what, names.size(),
                total / static_cast<double>(times.size()) * 1e6, times[times.size() / 2] * 1e6,
                times[times.size() * 95 / 100] * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {880, 760};
    io.DeltaTime = 1.0f / 60;
    ui::install_fonts();
    ui::apply_theme(false);
    bake(*io.Fonts);

    measure("plain Latin", repeated({"holiday at the lake.mp4", "Birthday party (long version).mov",
                                     "A very long name of a video that will not fit on its card at all.mp4"},
                                    count),
            frames);
    measure("Japanese", repeated({"夏休みの思い出.mp4", "我们的旅行.mp4"}, count), frames);
    measure("Hebrew, Arabic and mixed", repeated({"חופשה בים המלח.mp4", "عطلة على الشاطئ 2024.mp4",
                                                  "mixed English עברית and العربية 123.mp4"},
                                                 count),
            frames);
    measure("long names cut, right to left",
            repeated({"חופשה ארוכה מאוד בים המלח עם כל המשפחה והחברים שלנו מהעבודה.mp4",
                      "عطلة طويلة جدا على الشاطئ مع العائلة والأصدقاء من العمل والجيران.mp4"},
                     count),
            frames);
    measure("emoji", repeated({"party \U0001F389 cake \U0001F382 2024.mp4", "\U0001F468\u200D\U0001F469\u200D\U0001F467 trip.mp4"}, count),
            frames);
    ImGui::DestroyContext();
    return 0;
}
