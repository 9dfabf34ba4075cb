// `tamsel fit --notify`, as the file manager's actions run it: the real
// notification server (dunst, on the test's own display and session bus)
// hears that the copies began, then, in the same notification's place, how
// each file ended. The program itself is given no display.

#include <gtest/gtest.h>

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
