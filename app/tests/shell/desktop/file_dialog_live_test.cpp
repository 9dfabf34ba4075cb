// The file dialogs as a user meets them, on an X display of their own: the
// desktop portal's file chooser (the real xdg-desktop-portal on a bus of the
// test's own) and, where no portal answers, the real zenity. A user types into
// the dialog that is really on screen (dialog_user.h); the program's window
// is pressed with real keys.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "dialog_user.h"
#include "driver.h"
#include "ffprobe.h"
#include "job_test_support.h"
#include "live_support.h"
#include "portal_bus.h"
#include "shell/desktop/desktop.h"
#include "shell/desktop/file_dialog.h"

// posix_spawn takes the environment explicitly; passing this process's own lets the started
// program see the same variables, DISPLAY among them.
extern char** environ;

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::choose_in_dialog;
using testing::DialogUser;
using testing::MainWindowTest;
using testing::run_command;
using testing::run_steps;
using testing::Step;

// The dialog helpers find a window by searching for a title that begins with this text, so it must
// match the title each dialog is given. For the shipped program, that is the title it gives its
// own Ctrl+O dialog.
constexpr char kVideosTitle[] = "Choose videos to make smaller";
constexpr char kFolderTitle[] = "Copies are saved in this folder";

// Only Portal makes SetUp start a portal bus. With Zenity none is started, so the program has to
// fall back to zenity.
enum class Chooser { Portal, Zenity };

// Gives each instance a readable suffix, e.g.
// RealChooser/FileDialogs.CtrlOAddsTheVideoChosenInTheDialog/Zenity.
std::string chooser_name(const ::testing::TestParamInfo<Chooser>& info) {
    return info.param == Chooser::Portal ? "Portal" : "Zenity";
}

// The program that shows the dialog titled `title`, read from its window.
std::string dialog_program(const std::string& title) {
    // Only the first id counts when several windows match; substr up to the first line feed also
    // covers a single id.
    const std::string ids = testing::shown_windows(title);
    // xdotool ends its answer with a line feed, which is cut before the pid goes into the /proc
    // path.
    const std::string pid = run_command({"xdotool", "getwindowpid", ids.substr(0, ids.find('\n'))}).output;
    std::string program = testing::read_file(fs::path("/proc") / pid.substr(0, pid.find('\n')) / "comm");
    while (!program.empty() && program.back() == '\n') program.pop_back();
    return program;
}

// The real keys of `keys` pressed in the X window `window` (which gets the
// keyboard first).
void press_in(std::uint64_t window, const std::string& keys) {
    // xdotool names windows by their decimal id.
    const std::string id = std::to_string(window);
    // --sync waits until the focus has really moved, so the keys that follow reach this window and
    // not the one that had the focus before.
    run_command({"xdotool", "windowfocus", "--sync", id});
    run_command({"xdotool", "key", keys});
}

// Every test gets a scratch videos folder with an empty "for the copies" folder inside it. In
// Portal mode it also gets a bus with the portal, which lives as long as the fixture.
class FileDialogs : public MainWindowTest, public ::testing::WithParamInterface<Chooser> {
protected:
    void SetUp() override {
        // An ASSERT in SetUp ends the test before its body runs, so no dialog is asked for without
        // the bus.
        if (GetParam() == Chooser::Portal) {
            portal_.emplace();
            ASSERT_TRUE(portal_->running()) << "dbus-daemon didn't start";
        }
        // The folder must exist for the folder dialog to be able to choose it.
        fs::create_directories(folder_);
    }

    // The dialog's program as the user saw it, checked after it closed.
    void expect_shown_by(const std::string& program) const {
        // /proc/PID/comm keeps at most 15 characters of a program's name, so the portal's program
        // reads as "xdg-desktop-por".
        EXPECT_EQ(program, GetParam() == Chooser::Portal ? "xdg-desktop-por" : "zenity")
            << "the dialog was shown by another way than the one under test";
    }

    // The user at the dialog titled `title`: notes its program, then chooses
    // `path` (or cancels, given none).
    using User = std::function<void(const std::atomic<bool>& stop)>;
    // `program` is captured by reference and written from the user's thread, so it must outlive
    // the DialogUser. If no window showed before the stop, it stays empty and expect_shown_by
    // fails.
    User user(const std::string& title, std::optional<fs::path> path, std::string& program) {
        return [title, path, &program](const std::atomic<bool>& stop) {
            if (!testing::wait_for_window(title, stop)) return;
            program = dialog_program(title);
            if (path) {
                choose_in_dialog(title, path->native(), stop);
            } else {
                testing::cancel_dialog(title, stop);
            }
        };
    }

    // Removed when the test ends, together with folder_ inside it.
    testing::TempDir videos_;
    fs::path folder_ = videos_ / "for the copies";
    std::optional<testing::PortalBus> portal_;
};

// Each TEST_P therefore runs twice, once with each chooser.
INSTANTIATE_TEST_SUITE_P(RealChooser, FileDialogs, ::testing::Values(Chooser::Portal, Chooser::Zenity), chooser_name);

TEST_P(FileDialogs, GiveWhatTheUserChoseAndNothingOnACancel) {
    testing::write_file(videos_ / "a holiday.mp4", "x");
    struct Case {
        const char* title;
        bool pick_folder;
        std::optional<fs::path> chosen;
    };
    // A file and a folder chosen, then the same two dialogs cancelled.
    const Case cases[] = {
        {kVideosTitle, false, videos_ / "a holiday.mp4"},
        {kFolderTitle, true, folder_},
        {kVideosTitle, false, std::nullopt},
        {kFolderTitle, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.title << " choosing " << c.chosen.value_or("nothing"));
        std::string program;
        int asked = 0;
        // The lambda's scope destroys the DialogUser, stopping and joining its thread, before
        // `answer` is checked. That ensures `program` has been written and no keys are still being
        // typed into the next case's dialog.
        Result<std::vector<fs::path>> answer = [&] {
            const DialogUser at_dialog(user(c.title, c.chosen, program));
            // The dialog calls this while it waits; it always returns true, so the dialog is never
            // told to close, and the count shows it was called at all.
            return file_open_dialog(std::nullopt, c.title, c.pick_folder, [&] { return ++asked > 0; });
        }();
        ASSERT_TRUE(answer) << answer.error();
        // A cancel is a success with no paths, not an error.
        EXPECT_EQ(*answer, c.chosen ? std::vector<fs::path>{*c.chosen} : std::vector<fs::path>{});
        EXPECT_GT(asked, 0) << "the caller's window was not kept answering";
        expect_shown_by(program);
    }
}

// kdialog, the last way, where neither a portal nor zenity is there.
// The window that asked closes while its dialog is up (the program is closing):
// the dialog closes with it, for both of the dialogs, and counts as a cancel.
TEST_P(FileDialogs, GoAwayWhenTheWindowThatAskedCloses) {
    for (const bool pick_folder : {false, true}) {
        const char* title = pick_folder ? kFolderTitle : kVideosTitle;
        SCOPED_TRACE(title);
        std::string window;
        std::string program;
        std::atomic<bool> shown{false};
        Result<std::vector<fs::path>> answer = [&] {
            const DialogUser at_dialog([&](const std::atomic<bool>& stop) {
                const std::optional<std::string> found = testing::wait_for_window(title, stop);
                if (!found) return;
                window = *found;
                program = dialog_program(title);
                shown = true;
            });
            // Returns false as soon as the user has seen the window, standing for the asking
            // window closing; the dialog must then be taken down and the answer be empty.
            return file_open_dialog(std::nullopt, title, pick_folder, [&] { return !shown; });
        }();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->empty());
        ASSERT_FALSE(window.empty()) << "the dialog never showed";
        expect_shown_by(program);
        // Checked by the window's id, since a search by title can miss a window that is still
        // there.
        EXPECT_TRUE(testing::wait_until([&] { return !testing::window_exists(window); }))
            << "the dialog stayed on screen after the window that asked for it closed";
    }
}

// Calls the kdialog way directly, with the same three options file_open_dialog takes, whatever the
// system would pick.
TEST(FileDialogsOfKdialog, GiveWhatTheUserChoseAndNothingOnACancel) {
    testing::TempDir videos;
    testing::write_file(videos / "a holiday.mp4", "x");
    for (const std::optional<fs::path>& chosen : {std::optional<fs::path>(videos / "a holiday.mp4"),
                                                 std::optional<fs::path>()}) {
        SCOPED_TRACE(::testing::Message() << "choosing " << chosen.value_or("nothing"));
        int asked = 0;
        desktop::DialogAnswer answer = [&] {
            const DialogUser at_dialog([&](const std::atomic<bool>& stop) {
                if (chosen) {
                    choose_in_dialog(kVideosTitle, chosen->native(), stop);
                } else {
                    testing::cancel_dialog(kVideosTitle, stop);
                }
            });
            return desktop::kdialog_file_dialog({std::nullopt, kVideosTitle, false}, [&] { return ++asked > 0; });
        }();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, chosen ? std::vector<fs::path>{*chosen} : std::vector<fs::path>{});
        EXPECT_GT(asked, 0) << "the caller's window was not kept answering";
    }
}

TEST_P(FileDialogs, CtrlOAddsTheVideoChosenInTheDialog) {
    const fs::path clip = videos_ / "beach day.mp4";
    testing::make_clip(clip, 1);
    std::string program;
    std::optional<DialogUser> at_dialog;
    std::deque<Step> steps;
    steps.push_back({"Ctrl+O, and the video chosen in the dialog",
                     [&](App&, window::WindowContext& context, window::FrameInput&) {
                         // Started before the key press so the user is already watching for the
                         // dialog. Being kept in an optional, it outlives this step and is joined
                         // only after run_steps.
                         at_dialog.emplace(user(kVideosTitle, clip, program));
                         press_in(context.x_window(), "ctrl+o");
                     },
                     [&](App& app, window::WindowContext&) {
                         return app.queue->jobs.size() == 1 && app.queue->jobs.front().state() == JobState::Ready &&
                                app.queue->jobs.front().input == clip;
                     }});
    // True from the third check on, giving the window frames to lay out and paint the new card
    // before its text is looked for.
    steps.push_back({"its card shown", {}, [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }});
    steps.push_back({"the card's name painted", [](App&, window::WindowContext&, window::FrameInput&) {
                         EXPECT_TRUE(testing::text_position("beach day.mp4")) << "no card shows the chosen video";
                     }});
    run_steps(std::move(steps));
    // Joins the user's thread, so `program` is final before it is checked.
    at_dialog.reset();
    expect_shown_by(program);
}

TEST_P(FileDialogs, ChoosingTheFolderInSettingsKeepsIt) {
    std::string program;
    std::optional<DialogUser> at_dialog;
    testing::Target choose;
    std::deque<Step> steps;
    steps.push_back({"Ctrl+, opens the settings",
                     [](App&, window::WindowContext& context, window::FrameInput&) {
                         press_in(context.x_window(), "ctrl+comma");
                     },
                     [n = 0](App& app, window::WindowContext&) mutable {
                         // A couple more frames after the sheet opens let its widgets be painted,
                         // so text_position can find the button.
                         return app.sheet == Sheet::settings(SettingsTab::General) && ++n > 2;
                     }});
    steps.push_back({"the pointer on Choose…",
                     [&](App&, window::WindowContext& context, window::FrameInput&) {
                         const std::optional<ImVec2> button = testing::text_position("Choose…");
                         ASSERT_TRUE(button) << "the settings show no Choose… button";
                         const ImVec2 at = *button;
                         // A few pixels in from where the button's text starts, so the pointer
                         // lands on the button itself.
                         run_command({"xdotool", "mousemove", "--window", std::to_string(context.x_window()),
                                      std::to_string(static_cast<int>(at.x) + 2), std::to_string(static_cast<int>(at.y) + 4)});
                     },
                     [n = 0](App&, window::WindowContext&) mutable { return ++n > 3; }});
    steps.push_back({"a click, and the folder chosen in the dialog",
                     [&](App&, window::WindowContext&, window::FrameInput&) {
                         at_dialog.emplace(user(kFolderTitle, folder_, program));
                         run_command({"xdotool", "click", "1"});
                     },
                     [&](App& app, window::WindowContext&) { return app.queue->output_folder == folder_; }});
    run_steps(std::move(steps));
    at_dialog.reset();
    expect_shown_by(program);
}

// Where no dialog can be shown (no portal, no dialog program), Ctrl+O says
// so, and the toast's text is painted.
TEST_F(MainWindowTest, CtrlOWithNoWayToShowADialogSaysSo) {
    // An empty folder as PATH finds no dialog program; ScopedEnv puts PATH back when the test
    // ends.
    testing::TempDir no_programs;
    const testing::ScopedEnv path("PATH", no_programs.path().native());
    std::deque<Step> steps;
    steps.push_back({"Ctrl+O",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         // The key goes in through the frame's input, not through X.
                         testing::press_key(input, window::Key::O, {.ctrl = true});
                     },
                     [](App& app, window::WindowContext&) {
                         return std::any_of(app.toasts.begin(), app.toasts.end(),
                                            [](const Toast& toast) { return toast.id == "file-dialog"; });
                     }});
    steps.push_back({"the toast shown", {}, [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }});
    steps.push_back({"its text painted", [](App& app, window::WindowContext&, window::FrameInput&) {
                         // The text must match exactly, typographic apostrophe included.
                         EXPECT_TRUE(testing::text_position("Couldn’t open a file dialog"));
                         EXPECT_TRUE(app.queue->jobs.empty());
                     }});
    run_steps(std::move(steps));
}

// The program as shipped, started as a user starts it: Ctrl+O, the video
// chosen in the dialog, Enter for Make It Fit, and the copy beside it.
TEST_P(FileDialogs, ANewUserMakesACopyOfAVideoChosenInTheDialog) {
    // Two seconds long; the copy's duration is checked against this at the end.
    const fs::path clip = videos_ / "first try.mp4";
    testing::make_clip(clip, 2);
    std::vector<char*> argv = {const_cast<char*>(TAMSEL_PROGRAM), nullptr};
    pid_t program_pid = 0;
    ASSERT_EQ(::posix_spawn(&program_pid, TAMSEL_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
    // Never set: the wait lasts only as long as wait_until's own limit.
    const std::atomic<bool> never{false};
    const std::optional<std::string> window = testing::wait_for_window("Tamsel", never);
    ASSERT_TRUE(window);
    std::string program;
    // Started before Ctrl+O so it is already watching when the dialog shows.
    DialogUser at_dialog(user(kVideosTitle, clip, program));
    press_in(std::stoull(*window), "ctrl+o");
    // Waits for the user to finish choosing, rather than stopping them as the destructor would.
    at_dialog.finish();
    expect_shown_by(program);
    // Enter makes the copies once the card is ready; before, it does nothing.
    const auto copies = [&] {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(videos_.path())) {
            const std::string name = entry.path().filename().native();
            if (entry.path() != clip && name.front() != '.' && name.ends_with(".mp4")) found.push_back(entry.path());
        }
        return found;
    };
    // Return is pressed again every 200 ms or so until a copy appears, because presses that come
    // before the card is ready are lost.
    EXPECT_TRUE(testing::wait_until([&] {
        if (!copies().empty()) return true;
        press_in(std::stoull(*window), "Return");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    })) << "no copy beside the video";
    ::kill(program_pid, SIGTERM);
    // The program is stopped and reaped before the folder is listed for the last time.
    int status = 0;
    ::waitpid(program_pid, &status, 0);
    const std::vector<fs::path> made = copies();
    // One Ctrl+O and one video must give exactly one copy.
    ASSERT_EQ(made.size(), 1u);
    const nlohmann::json probe = testing::ffprobe(made.front(), false);
    // ffprobe gives no object for a file it can't read.
    ASSERT_TRUE(probe.is_object()) << made.front() << " can't be read";
    EXPECT_NE(testing::stream_of_type(probe, "video"), nullptr);
    // ffprobe reports the duration as text in its format section; "0" stands in when it is absent,
    // which fails the check against the clip's 2 seconds.
    EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), 2.0, 0.1);
}

}  // namespace
}  // namespace tamsel
