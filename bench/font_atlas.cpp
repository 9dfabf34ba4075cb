// Bakes the window's fonts as it does at start, and again once file names
// in Japanese and Chinese are in the list, and measures each bake: the CPU
// seconds it takes, the atlas's size and the glyphs in it, and the peak
// memory. No window: only the toolkit's atlas is built.
//
//   tamsel_bench_fonts [PIXELS_PER_POINT]      1 unless given

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <imgui.h>

#include "ui/theme.h"

namespace {

using namespace tamsel;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_kilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int glyph_count(const ImFontAtlas& atlas) {
    int count = 0;
    for (const ImFont* font : atlas.Fonts) count += font->Glyphs.Size;
    return count;
}

void report(const char* what, double cpu, const ImFontAtlas& atlas) {
    std::printf("%-44s %7.3f s CPU  atlas %4d × %4d (%5.2f MB as RGBA)  %6d glyphs  peak %ld MB\n", what, cpu,
                atlas.TexWidth, atlas.TexHeight, static_cast<double>(atlas.TexWidth) * atlas.TexHeight * 4 / 1e6,
                glyph_count(atlas), peak_kilobytes() / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const float scale = argc > 1 ? std::strtof(argv[1], nullptr) : 1.0f;
    ImGui::CreateContext();
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;

    double start = cpu_seconds();
    ui::install_fonts();
    ui::build_font_atlas(atlas, scale);
    report("start: fonts found, first bake", cpu_seconds() - start, atlas);

    // Two cards' names, as the cards' titles and hover texts ask for them.
    const std::string names[] = {"夏休みの思い出.mp4", "我们的旅行.mp4"};
    for (const std::string& name : names) ui::note_characters(name);
    start = cpu_seconds();
    ui::build_font_atlas(atlas, scale);
    report("with Japanese and Chinese names", cpu_seconds() - start, atlas);

    int found = 0;
    int asked = 0;
    const ImFont* text = ui::font(ui::FontFamily::Proportional, 14);
    for (const std::string& name : names) {
        const char* at = name.c_str();
        const char* end = at + name.size();
        while (at < end) {
            unsigned int c = 0;
            at += ImTextCharFromUtf8(&c, at, end);
            if (c < 0x80) continue;
            ++asked;
            found += text->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr ? 1 : 0;
        }
    }
    std::printf("%d of the names' %d characters have glyphs\n", found, asked);

    // A later bake (a new scale or more names) with the names still listed.
    start = cpu_seconds();
    ui::build_font_atlas(atlas, scale);
    report("again, the names still listed", cpu_seconds() - start, atlas);
    ImGui::DestroyContext();
    return 0;
}
