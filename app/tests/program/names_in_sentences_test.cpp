// A file or folder name inside one of the program's sentences reads in its
// own direction and leaves the sentence reading in its own: the settings',
// the hand-over's, the clipboard's and the updater's failures, the trim
// sheet's title and the bottom bar's "Save in". Each sentence is made by the
// code that shows it, from a real file or folder named in Hebrew, in Arabic
// or with a right-to-left override, and laid out as the window lays it out.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "imgui_frames.h"
#include "jobs/settings.h"
#include "shell/desktop/desktop.h"
#include "shell/handoff.h"
#include "test_support.h"
#include "ui/shaped_text.h"
#include "ui/text_shaping.h"
#include "ui/theme.h"
#include "updater/updater.h"
#include "utf8.h"
#include "view/main_view.h"
#include "view/trim_sheet.h"

namespace tamsel {
namespace {

using testing::ImguiFrames;
using testing::ScopedEnv;
using testing::TempDir;

constexpr ui::TextFont kBody{13, ui::FontFamily::Proportional};

// The line a text is laid out as once the bake it asks for is made.
ui::ShapedLine laid_out(std::string_view text) {
    ui::text_size(kBody, text);
    if (ui::needs_shaping(text)) ui::shaped_ready(kBody, text);
    if (ui::fonts_need_rebuild()) {
        ImGuiIO& io = ImGui::GetIO();
        ui::build_font_atlas(*io.Fonts, 1.0f);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ui::text_size(kBody, text);
    const std::optional<ui::ShapedLine> line = ui::laid_out_line(kBody, text);
    EXPECT_TRUE(line) << text << " was not laid out";
    return line.value_or(ui::ShapedLine{});
}

// The clusters of the glyphs from `from` to `to` in the line, from left to
// right, counted from `from`.
std::vector<std::uint32_t> clusters_between(const ui::ShapedLine& line, std::size_t from, std::size_t to) {
    std::vector<const ui::ShapedGlyph*> glyphs;
    for (const ui::ShapedGlyph& glyph : line.glyphs) {
        if (glyph.cluster >= from && glyph.cluster < to) glyphs.push_back(&glyph);
    }
    std::stable_sort(glyphs.begin(), glyphs.end(), [](const auto* a, const auto* b) { return a->x < b->x; });
    std::vector<std::uint32_t> clusters;
    for (const ui::ShapedGlyph* glyph : glyphs) clusters.push_back(glyph->cluster - static_cast<std::uint32_t>(from));
    return clusters;
}

// A sentence with the name (as it is shown: a whole path or its last part)
// somewhere in it.
struct Made {
    std::string sentence;
    std::string name;
};

std::string shown(const fs::path& path) { return to_valid_utf8(path.native()); }

std::string failure_of(const Result<void>& result) { return result ? std::string() : result.error(); }

using MakeSentence = std::function<Made(const TempDir&, const std::string&)>;

Made settings_sentence(const TempDir& scratch, const std::string& name) {
    const ScopedEnv automation("TAMSEL_AUTOMATION", std::nullopt);
    const ScopedEnv config("XDG_CONFIG_HOME", (scratch / name).native());
    // A folder where the settings file goes.
    fs::create_directories(prefs_path());
    return {failure_of(save_prefs(default_prefs())), shown(prefs_path())};
}

Made hand_over_sentence(const TempDir& scratch, const std::string& name) {
    testing::write_file(scratch / name, "not a folder");
    return {failure_of(check_no_one_else_may_enter(scratch / name, ::geteuid())), shown(scratch / name)};
}

Made clipboard_sentence(const TempDir& scratch, const std::string& name) {
    return {failure_of(copy_files_to_clipboard(scratch / name)), shown(scratch / name)};
}

Made update_folder_sentence(const TempDir& scratch, const std::string& name) {
    testing::write_file(scratch / name, "not a folder");
    return {failure_of(check_no_one_else_may_change(scratch / name)), shown(scratch / name)};
}

Made update_saved_sentence(const TempDir& scratch, const std::string& name) {
    const ScopedEnv cache("TAMSEL_CACHE_DIR", (scratch / name).native());
    return {save_error("No space left on device").message, shown(updates_dir())};
}

Made trim_sentence(const TempDir& scratch, const std::string& name) {
    return {trim_title(scratch / name), name};
}

Made save_in_sentence(const TempDir& scratch, const std::string& name) {
    return {output_folder_text(scratch / name), name};
}

TEST(NamesInSentences, ANameReadsInItsOwnDirectionAndTheSentenceInItsOwn) {
    ImguiFrames frames;
    const struct {
        const char* what;
        MakeSentence make;
    } sentences[] = {
        {"settings", settings_sentence},
        {"hand-over folder", hand_over_sentence},
        {"clipboard", clipboard_sentence},
        {"update folder", update_folder_sentence},
        {"update not saved", update_saved_sentence},
        {"trim title", trim_sentence},
        {"save in", save_in_sentence},
    };
    const std::string names[] = {
        "2024 חופשה",           // Hebrew: "2024 holiday", read from the right
        "2024 عطلة",            // Arabic, the same
        "clip\u202Egnp.mp4",  // an override a sender hides a name's end with
    };
    for (const auto& s : sentences) {
        for (const std::string& name : names) {
            TempDir scratch;
            const Made made = s.make(scratch, name);
            SCOPED_TRACE(std::string(s.what) + ": " + made.sentence);
            const std::size_t at = made.sentence.find(made.name);
            ASSERT_NE(at, std::string::npos) << "the name isn’t in the sentence";
            const std::size_t end = at + made.name.size();

            // The sentence runs left to right, as all of the program's do.
            EXPECT_FALSE(ui::right_to_left(made.sentence));
            const ui::ShapedLine line = laid_out(made.sentence);
            EXPECT_FALSE(line.right_to_left);

            // Its own words keep their order from left to right, the ones
            // before the name on its left and the ones after on its right.
            std::vector<const ui::ShapedGlyph*> by_x;
            for (const ui::ShapedGlyph& glyph : line.glyphs) by_x.push_back(&glyph);
            std::stable_sort(by_x.begin(), by_x.end(), [](const auto* a, const auto* b) { return a->x < b->x; });
            std::vector<std::uint32_t> order;  // the sentence's own clusters, the name as one
            for (const ui::ShapedGlyph* glyph : by_x) {
                const std::uint32_t cluster = glyph->cluster >= at && glyph->cluster < end
                                                  ? static_cast<std::uint32_t>(at)
                                                  : glyph->cluster;
                if (order.empty() || order.back() != cluster) order.push_back(cluster);
            }
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "the sentence doesn’t read from left to right";
            EXPECT_EQ(std::count(order.begin(), order.end(), static_cast<std::uint32_t>(at)), 1)
                << "the name is split by the words round it";

            // The name looks as it does on its own.
            const ui::ShapedLine alone = laid_out(made.name);
            EXPECT_EQ(clusters_between(line, at, end), clusters_between(alone, 0, made.name.size()))
                << "the name reads differently inside the sentence";
        }
    }
}

}  // namespace
}  // namespace tamsel
