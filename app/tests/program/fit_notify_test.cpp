// `tamsel fit --notify`, as the file manager's actions run it: the real
// notification server (dunst, on the test's own display and session bus)
// hears that the copies began, then, in the same notification's place, how
// each file ended. The program itself is given no display.

#include <gtest/gtest.h>

#include <fribidi.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "notification_server.h"
#include "test_support.h"
#include "texts.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::Dunst;
using testing::PrivateBus;
using testing::Received;
using testing::ScopedEnv;
using testing::TempDir;

TEST(FitNotify, TellsTheDesktopWhenTheCopiesBeginAndHowTheyEnded) {
    set_up_ffmpeg_log();
    const TempDir work;
    const TempDir cache;
    ASSERT_TRUE(write_test_clip(work / "clip.mp4", {4, 1280, 720, 30, 8'000'000, true}));
    testing::write_file(work / "notes.txt", "x");
    const PrivateBus bus;
    ASSERT_TRUE(bus.running());
    const Dunst dunst;
    ASSERT_TRUE(dunst.serving());

    const ScopedEnv cache_env("TAMSEL_CACHE_DIR", cache.path().native());
    const ScopedEnv no_display("DISPLAY", std::nullopt);
    const testing::CommandResult one =
        testing::run_command_with_errors({TAMSEL_PROGRAM, "fit", "--notify", "--json", "-q", "--to", "custom:2",
                                          (work / "clip.mp4").native()});
    ASSERT_EQ(one.exit_code, 0) << one.errors;
    const nlohmann::json line = nlohmann::json::parse(one.output);
    std::vector<Received> received = dunst.wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].app_name, "Tamsel");
    EXPECT_EQ(received[0].summary, "Making a copy of “clip.mp4”…");
    EXPECT_EQ(received[0].body, "2 MB");
    EXPECT_EQ(received[1].summary, "“clip (2 MB).mp4” is ready");
    EXPECT_EQ(received[1].body, fmt::format("{} · {}", size_text(line["bytes"].get<std::int64_t>()),
                                            line["message"].get<std::string>()));
    EXPECT_EQ(received[1].category, "transfer.complete");
    // It takes the first one's place; nothing is offered to click, as no
    // window is there to hear it.
    EXPECT_EQ(received[1].id, received[0].id);
    EXPECT_TRUE(received[0].actions.empty());
    EXPECT_TRUE(received[1].actions.empty());

    const testing::CommandResult two = testing::run_command_with_errors(
        {TAMSEL_PROGRAM, "fit", "--notify", "-q", "--to", "custom:2", (work / "notes.txt").native(),
         (work / "clip.mp4").native()});
    EXPECT_EQ(two.exit_code, 1) << two.errors;
    received = dunst.wait_for(4);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[2].summary, "Making a copy of “clip.mp4”…");
    EXPECT_EQ(received[3].summary, "1 copy is ready; 1 couldn’t be made");
    EXPECT_EQ(received[3].body,
              "“notes.txt”: “notes.txt” isn’t a video. Tamsel takes MP4, MOV, MKV, AVI, WMV and other videos.\n"
              "“clip (2 MB) 2.mp4”: " + size_text(static_cast<std::int64_t>(fs::file_size(work / "clip (2 MB) 2.mp4"))));
    EXPECT_TRUE(received[3].actions.empty());
}

// The paragraph direction a notification server's text layout gives a text
// (the first strong letter outside any direction isolate): whether it runs
// right to left.
bool laid_out_right_to_left(const std::string& text) {
    std::vector<FriBidiChar> characters(text.size() + 1);
    const FriBidiStrIndex count = fribidi_charset_to_unicode(FRIBIDI_CHAR_SET_UTF8, text.data(),
                                                             static_cast<FriBidiStrIndex>(text.size()), characters.data());
    std::vector<FriBidiCharType> types(static_cast<std::size_t>(count));
    std::vector<FriBidiBracketType> brackets(static_cast<std::size_t>(count));
    std::vector<FriBidiLevel> levels(static_cast<std::size_t>(count));
    fribidi_get_bidi_types(characters.data(), count, types.data());
    fribidi_get_bracket_types(characters.data(), count, types.data(), brackets.data());
    FriBidiParType direction = FRIBIDI_PAR_ON;
    EXPECT_GT(fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), count, &direction, levels.data()), 0);
    return FRIBIDI_IS_RTL(direction);
}

// A clip named in Hebrew: the notices that name it still read from left to
// right, the name in its own direction inside them.
TEST(FitNotify, ANameWrittenRightToLeftLeavesTheNoticesReadingLeftToRight) {
    set_up_ffmpeg_log();
    const TempDir work;
    const TempDir cache;
    const std::string name = "חופשה בים";
    ASSERT_TRUE(write_test_clip(work / (name + ".mp4"), {2, 640, 360, 30, 2'000'000, true}));
    const PrivateBus bus;
    ASSERT_TRUE(bus.running());
    const Dunst dunst;
    ASSERT_TRUE(dunst.serving());
    const ScopedEnv cache_env("TAMSEL_CACHE_DIR", cache.path().native());
    const ScopedEnv no_display("DISPLAY", std::nullopt);
    const testing::CommandResult run = testing::run_command_with_errors(
        {TAMSEL_PROGRAM, "fit", "--notify", "-q", "--to", "custom:2", (work / (name + ".mp4")).native()});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    const std::vector<Received> received = dunst.wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    for (const Received& notice : received) {
        EXPECT_NE(notice.summary.find(name), std::string::npos) << notice.summary;
        EXPECT_FALSE(laid_out_right_to_left(notice.summary)) << notice.summary << " runs right to left";
    }
}

// With no notification server on the bus, the copies are still made; the
// run says once on standard error that the desktop isn't told.
TEST(FitNotify, WithoutAServerTheCopiesAreStillMade) {
    set_up_ffmpeg_log();
    const TempDir work;
    const TempDir cache;
    ASSERT_TRUE(write_test_clip(work / "clip.mp4", {2, 640, 360, 30, 2'000'000, true}));
    const PrivateBus bus;
    ASSERT_TRUE(bus.running());
    const ScopedEnv cache_env("TAMSEL_CACHE_DIR", cache.path().native());
    const ScopedEnv no_display("DISPLAY", std::nullopt);
    const testing::CommandResult run = testing::run_command_with_errors(
        {TAMSEL_PROGRAM, "fit", "--notify", "-q", "--to", "custom:2", (work / "clip.mp4").native()});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_TRUE(fs::exists(work / "clip (2 MB).mp4"));
    EXPECT_TRUE(run.errors.starts_with("Tamsel: no notification was shown (")) << run.errors;
    EXPECT_TRUE(run.errors.ends_with("); the desktop is not told how the copies ended.\n")) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
}

}  // namespace
}  // namespace tamsel
