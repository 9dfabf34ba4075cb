// `tamsel fit` as a user, a script or a file manager runs it: the real
// program file, with no display, making real copies of generated clips that
// ffprobe reads back. Its outcomes on standard output (text and JSON), its
// exit codes, its progress, the files it leaves (and those it doesn't), the
// settings it reads and never writes, and its signals.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "cli/usage.h"
#include "command.h"
#include "ffprobe.h"
#include "fit/fit_report.h"
#include "jobs/settings.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "media/probe.h"
#include "planner.h"
#include "shell/handoff.h"
#include "test_support.h"
#include "texts.h"
#include "unserved_display.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::CommandResult;
using testing::ScopedEnv;
using testing::TempDir;

// The clips, made once by the project's own clip writer and copied into each
// test's folder.
struct Clips {
    Clips() {
        set_up_ffmpeg_log();
        const std::pair<fs::path, TestClipSpec> specs[] = {
            {short_clip, {4, 1280, 720, 30, 8'000'000, true}},
            {long_clip, {30, 640, 360, 30, 1'000'000, true}},
            {busy_clip, {20, 640, 360, 30, 2'000'000, true}},
        };
        for (const auto& [path, spec] : specs) {
            const Result<void> written = write_test_clip(path, spec);
            if (!written) ADD_FAILURE() << written.error();
        }
    }
    TempDir folder;
    fs::path short_clip = folder / "short.mp4";  // 4 s of 720p with sound, some 4 MB
    fs::path long_clip = folder / "long.mp4";    // 30 s of 360p: too long for 1 MB
    fs::path busy_clip = folder / "busy.mp4";    // 20 s of 360p: its passes last long enough to be caught in
};

const Clips& clips() {
    static const Clips made;
    return made;
}

// The JSON objects of standard output, one a line.
std::vector<json> json_lines(const std::string& output) {
    std::vector<json> lines;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = output.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "no line feed after " << output.substr(at);
            break;
        }
        lines.push_back(json::parse(output.substr(at, end - at)));
        at = end + 1;
    }
    return lines;
}

double length_of(const fs::path& file) {
    const json probe = testing::ffprobe(file, false);
    if (!probe.is_object()) return -1;
    return std::stod(probe["format"].value("duration", "-1"));
}

// The names in a folder, hidden ones too.
std::vector<std::string> names_in(const fs::path& folder) { return testing::folder_names(folder); }

// Each test: a home of its own (cache, settings, runtime folder), no
// display, no automation, and a folder for its videos.
class FitCommand : public ::testing::Test {
protected:
    CommandResult fit(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {TAMSEL_PROGRAM, "fit"});
        return testing::run_command_with_errors(arguments);
    }

    fs::path video(const fs::path& clip, const std::string& name) {
        fs::copy_file(clip, work_ / name);
        return work_ / name;
    }

    // Nothing of a copy is left in the cache: no journal of temporary files.
    bool cache_is_clear() const {
        std::error_code error;
        for (fs::recursive_directory_iterator it(cache_.path(), error), end; !error && it != end; it.increment(error)) {
            if (it->is_regular_file()) return false;
        }
        return true;
    }

    TempDir home_;
    TempDir cache_;
    TempDir runtime_;
    TempDir work_;
    ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_ / "config").native()};
    ScopedEnv home_env_{"HOME", home_.path().native()};
    ScopedEnv state_env_{"XDG_STATE_HOME", (home_ / "state").native()};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().native()};
    ScopedEnv display_{"DISPLAY", std::nullopt};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv automation_{"TAMSEL_AUTOMATION", std::nullopt};
};

TEST_F(FitCommand, MakesACopyUnderTheLimitAndTellsItInJson) {
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const Result<VideoInfo> info = probe_video(clip);
    ASSERT_TRUE(info) << info.error();
    // A relative name is the working folder's.
    const CommandResult in_folder = testing::run_command_with_errors(
        {"sh", "-c", "cd \"$1\" && exec \"$2\" fit --to custom:2 --json clip.mp4", "sh", work_.path().native(),
         TAMSEL_PROGRAM});
    ASSERT_EQ(in_folder.exit_code, 0) << in_folder.errors;
    const std::vector<json> lines = json_lines(in_folder.output);
    ASSERT_EQ(lines.size(), 1u) << in_folder.output;
    const json& done = lines[0];
    EXPECT_EQ(done["file"], clip.native());
    EXPECT_EQ(done["state"], "done");
    const fs::path copy = done["copy"].get<std::string>();
    EXPECT_EQ(copy, work_ / "clip (2 MB).mp4");
    ASSERT_TRUE(fs::is_regular_file(copy));
    const std::uint64_t bytes = fs::file_size(copy);
    EXPECT_LT(bytes, 2'000'000u);
    EXPECT_EQ(done["bytes"], bytes);
    EXPECT_EQ(done["limit_bytes"], 2'000'000);
    EXPECT_EQ(done["codec"], "h264");
    EXPECT_GE(done["copies_made"].get<int>(), 1);
    EXPECT_TRUE(done["fits_up_to"].is_null());
    EXPECT_EQ(done["message"], result_text(bytes, 2'000'000, info->file_bytes, Destination::custom(2)));
    // What ffprobe reads in the copy is what the line says.
    const json probe = testing::ffprobe(copy, false);
    const json* picture = testing::stream_of_type(probe, "video");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(done["width"], (*picture)["width"]);
    EXPECT_EQ(done["height"], (*picture)["height"]);
    EXPECT_NEAR(done["seconds"].get<double>(), length_of(copy), 0.1);
    EXPECT_NEAR(length_of(copy), info->duration, 0.1);
    EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"clip (2 MB).mp4", "clip.mp4"}));
    EXPECT_TRUE(cache_is_clear());
}

TEST_F(FitCommand, WritesALineOfTextForEachFile) {
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const CommandResult run = fit({"--to", "custom:2", clip.native()});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    const fs::path copy = work_ / "clip (2 MB).mp4";
    ASSERT_TRUE(fs::exists(copy));
    const std::uint64_t bytes = fs::file_size(copy);
    EXPECT_EQ(run.output, fmt::format("{}: {} · {} · {}\n", clip.native(), copy.native(),
                                      size_text(static_cast<std::int64_t>(bytes)),
                                      result_text(bytes, 2'000'000, fs::file_size(clip), Destination::custom(2))));
}

// A video longer than the limit holds: its verdict, how much would fit, and
// no file; with --keep-first, a copy of as much as fits.
TEST_F(FitCommand, ATooLongVideoGetsItsVerdictOrItsFirstPart) {
    const fs::path clip = video(clips().long_clip, "long.mp4");
    const Result<VideoInfo> info = probe_video(clip);
    ASSERT_TRUE(info) << info.error();
    const PlanResult expected = plan_copy(*info, Destination::custom(1), std::nullopt, false, 1.0);
    ASSERT_TRUE(expected.is_too_long());
    ASSERT_GE(expected.too_long.fits_seconds, 1);

    const CommandResult refused = fit({"--to", "custom:1", "--json", clip.native()});
    EXPECT_EQ(refused.exit_code, 3) << refused.errors;
    std::vector<json> lines = json_lines(refused.output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["state"], "too_long");
    EXPECT_EQ(lines[0]["fits_up_to"], expected.too_long.fits_seconds);
    EXPECT_EQ(lines[0]["message"], expected.too_long.message);
    EXPECT_EQ(lines[0]["limit_bytes"], 1'000'000);
    EXPECT_TRUE(lines[0]["copy"].is_null());
    EXPECT_EQ(names_in(work_.path()), std::vector<std::string>{"long.mp4"});
    EXPECT_TRUE(cache_is_clear());

    const CommandResult kept = fit({"--to", "custom:1", "--json", "--keep-first", clip.native()});
    EXPECT_EQ(kept.exit_code, 0) << kept.errors;
    lines = json_lines(kept.output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["state"], "done");
    const fs::path copy = lines[0]["copy"].get<std::string>();
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_LT(fs::file_size(copy), 1'000'000u);
    EXPECT_EQ(lines[0]["seconds"], expected.too_long.fits_seconds);
    EXPECT_NEAR(length_of(copy), expected.too_long.fits_seconds, 0.1);
}

// A file the window wouldn't take says so in the window's words, and the
// others are still made.
TEST_F(FitCommand, AFileThatIsNoVideoFailsInTheWindowsWords) {
    testing::write_file(work_ / "notes.txt", "shopping list\n");
    testing::write_file(work_ / "fake.mp4", "shopping list\n");
    const Result<VideoInfo> fake = probe_video(work_ / "fake.mp4");
    ASSERT_FALSE(fake);
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"notes.txt", "“notes.txt” isn’t a video. Tamsel takes MP4, MOV, MKV, AVI, WMV and other videos."},
        // What its card says.
        {"fake.mp4", fake.error()},
        {"gone.mp4", probe_video(work_ / "gone.mp4").error()},
    };
    for (const auto& c : cases) {
        const CommandResult run = fit({"--to", "custom:2", "--json", (work_ / c.name).native()});
        EXPECT_EQ(run.exit_code, 1) << c.name;
        const std::vector<json> lines = json_lines(run.output);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0]["file"], (work_ / c.name).native());
        EXPECT_EQ(lines[0]["state"], "failed");
        EXPECT_EQ(lines[0]["message"], c.message);
        EXPECT_TRUE(lines[0]["copy"].is_null());
    }
    // One bad file among good ones: the good one is made, the run says 1.
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const CommandResult mixed = fit({"--to", "custom:2", "--json", "-q", (work_ / "notes.txt").native(), clip.native()});
    EXPECT_EQ(mixed.exit_code, 1);
    const std::vector<json> lines = json_lines(mixed.output);
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> states;
    for (const json& line : lines) states.insert(line["state"].get<std::string>());
    EXPECT_EQ(states, (std::set<std::string>{"done", "failed"}));
    EXPECT_TRUE(fs::exists(work_ / "clip (2 MB).mp4"));
}

// A wrong command line ends before anything is read or made: one line on
// standard error and exit code 2.
TEST_F(FitCommand, AWrongCommandLineEndsWithExitCodeTwo) {
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--to", "nonsense", clip.native()},
         "tamsel: \"nonsense\" is no destination: give discord, discord-basic, discord-nitro, email, whatsapp, "
         "custom:MB (1 to 4000), smaller:h264, smaller:hevc, or a size from 100KB to 4000MB such as 8MB; tamsel fit "
         "--help lists the options.\n"},
        {{"--to", "50KB", clip.native()}, ""},
        {{"--jobs", "0", clip.native()}, ""},
        {{"--start", "later", clip.native()}, ""},
        {{"--out", (work_ / "missing").native(), clip.native()}, ""},
        {{"--keep-first"}, "tamsel: no file given; tamsel fit --help lists the options.\n"},
        {{"--nonsense", clip.native()}, "tamsel: unknown option \"--nonsense\"; tamsel fit --help lists the options.\n"},
        {{"--to"}, "tamsel: the option \"--to\" needs a value (DEST); tamsel fit --help lists the options.\n"},
    };
    for (const auto& [arguments, line] : cases) {
        const CommandResult run = fit(arguments);
        EXPECT_EQ(run.exit_code, 2) << arguments.front();
        EXPECT_EQ(run.output, "") << arguments.front();
        if (!line.empty()) {
            EXPECT_EQ(run.errors, line);
        } else {
            EXPECT_TRUE(run.errors.starts_with("tamsel: ") && run.errors.find('\n') == run.errors.size() - 1)
                << run.errors;
        }
    }
    EXPECT_EQ(names_in(work_.path()), std::vector<std::string>{"clip.mp4"});
    EXPECT_TRUE(fs::is_empty(cache_.path()));
}

TEST_F(FitCommand, HelpTellsItsOwnOptions) {
    for (const char* help : {"--help", "-h"}) {
        const CommandResult run = fit({help});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.output, cli::usage_text(cli::tamsel_command_line(), cli::fit_command()));
        EXPECT_EQ(run.errors, "");
    }
    // The program's own help lists it among its commands.
    const CommandResult program = testing::run_command({TAMSEL_PROGRAM, "--help"});
    EXPECT_NE(program.output.find("\n  fit  "), std::string::npos) << program.output;
}

// --plan says what a copy would be, or why none fits, and makes nothing.
TEST_F(FitCommand, APlanMakesNothing) {
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const fs::path long_clip = video(clips().long_clip, "long.mp4");
    const Result<VideoInfo> info = probe_video(clip);
    ASSERT_TRUE(info);
    const Plan plan = plan_copy(*info, Destination::email(), std::nullopt, false, 1.0).plan;
    const CommandResult run = fit({"--to", "email", "--plan", "--json", clip.native()});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    std::vector<json> lines = json_lines(run.output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["state"], "planned");
    EXPECT_EQ(lines[0]["bytes"], plan.estimated_bytes);
    EXPECT_EQ(lines[0]["width"], plan.width);
    EXPECT_EQ(lines[0]["height"], plan.height);
    EXPECT_EQ(lines[0]["fps"], plan.fps);
    EXPECT_TRUE(lines[0]["copy"].is_null());

    const CommandResult text = fit({"--to", "custom:1", "--plan", clip.native(), long_clip.native()});
    EXPECT_EQ(text.exit_code, 3);
    EXPECT_NE(text.output.find(fmt::format("{}: {}", clip.native(), plan_summary(
        plan_copy(*info, Destination::custom(1), std::nullopt, false, 1.0).plan))), std::string::npos) << text.output;
    EXPECT_NE(text.output.find(long_clip.native() + ": Too long for 1 MB. "), std::string::npos) << text.output;
    EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"clip.mp4", "long.mp4"}));
    EXPECT_TRUE(cache_is_clear());
}

// "Smaller, same quality" of a video that is about as compact as its copy
// would be: no copy is needed, which the window's card says in the same
// words, and the run succeeds.
TEST_F(FitCommand, AVideoThatNeedsNoCopyIsSkipped) {
    const fs::path clip = work_ / "lean.mp4";
    ASSERT_TRUE(write_test_clip(clip, {4, 1280, 720, 30, 300'000, true}));
    const Result<VideoInfo> info = probe_video(clip);
    ASSERT_TRUE(info) << info.error();
    const PlanResult plan = plan_copy(*info, Destination::smaller(Codec::H264), std::nullopt, false, 1.0);
    ASSERT_TRUE(plan.is_already_compact());
    const CommandResult run = fit({"--to", "smaller:h264", "--json", clip.native()});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    const std::vector<json> lines = json_lines(run.output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["state"], "skipped");
    EXPECT_EQ(lines[0]["message"], already_compact_text(plan.plan.estimated_bytes, info->file_bytes));
    EXPECT_TRUE(lines[0]["limit_bytes"].is_null());
    EXPECT_EQ(names_in(work_.path()), std::vector<std::string>{"lean.mp4"});
}

// A reader of the outcomes that went away (`tamsel fit … | head -n 1`) ends
// no copy halfway: the copy is made and placed, nothing else is left, and
// standard error says once that the outcomes couldn't be written.
TEST_F(FitCommand, AReaderThatWentAwayEndsNoCopy) {
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const fs::path errors = work_ / ".errors";
    std::vector<std::string> arguments = {TAMSEL_PROGRAM, "fit", "--to", "custom:2", "-q", clip.native()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // SIGPIPE as a shell leaves it: ending the process, unless it says otherwise.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testing::read_file(errors), "tamsel: the outcomes can’t be written to standard output.\n");
    fs::remove(errors);
    EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"clip (2 MB).mp4", "clip.mp4"}));
    EXPECT_TRUE(cache_is_clear());
}

// --start and --end keep a part, as the trim sheet does; a part the video
// doesn't have is that file's failure.
TEST_F(FitCommand, KeepsThePartAskedFor) {
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const CommandResult part = fit({"--to", "custom:2", "--json", "--start", "1", "--end", "0:03", clip.native()});
    EXPECT_EQ(part.exit_code, 0) << part.errors;
    std::vector<json> lines = json_lines(part.output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["seconds"], 2.0);
    EXPECT_NEAR(length_of(lines[0]["copy"].get<std::string>()), 2.0, 0.1);

    const CommandResult beyond = fit({"--to", "custom:2", "--json", "--start", "10", clip.native()});
    EXPECT_EQ(beyond.exit_code, 1);
    lines = json_lines(beyond.output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["state"], "failed");
    EXPECT_EQ(lines[0]["message"], "The video is 0:04 long, so nothing of it starts at 0:10.0.");
}

// A folder stands for its videos, as a folder dropped on the window does;
// --jobs 2 makes them side by side.
TEST_F(FitCommand, AFolderStandsForItsVideos) {
    fs::create_directory(work_ / "trip");
    fs::copy_file(clips().short_clip, work_ / "trip" / "a.mp4");
    fs::copy_file(clips().short_clip, work_ / "trip" / "b.mov");
    testing::write_file(work_ / "trip" / "notes.txt", "x");
    const CommandResult run = fit({"--to", "custom:2", "--json", "--jobs", "2", (work_ / "trip").native()});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    std::set<std::string> copies;
    for (const json& line : json_lines(run.output)) copies.insert(fs::path(line["copy"].get<std::string>()).filename());
    EXPECT_EQ(copies, (std::set<std::string>{"a (2 MB).mp4", "b (2 MB).mp4"}));
}

// The settings the window saved choose the destination and the folder, and
// are never written: not the file, not a temporary one beside it.
TEST_F(FitCommand, ReadsTheWindowsSettingsAndNeverWritesThem) {
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const fs::path copies = work_ / "copies";
    fs::create_directory(copies);
    Prefs prefs = default_prefs();
    prefs.destination = "email";
    prefs.output_folder = copies;
    const fs::path settings = home_ / "config" / "Orvane" / "Tamsel" / "settings.json";
    fs::create_directories(settings.parent_path());
    const std::optional<std::string> text = prefs_text(prefs);
    ASSERT_TRUE(text);
    testing::write_file(settings, *text);
    const auto written = fs::last_write_time(settings);

    const CommandResult run = fit({"--json", "-q", clip.native()});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    const std::vector<json> lines = json_lines(run.output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["copy"], (copies / "clip (Email).mp4").native());
    EXPECT_EQ(lines[0]["limit_bytes"], 18'000'000);
    EXPECT_EQ(testing::read_file(settings), *text);
    EXPECT_EQ(fs::last_write_time(settings), written);
    EXPECT_EQ(names_in(settings.parent_path()), std::vector<std::string>{"settings.json"});
}

// The hand-over is the window's: a window that is open takes no file of a
// `tamsel fit` run, nor does the run wait for it.
TEST_F(FitCommand, AnOpenWindowNeitherTakesNorHoldsTheRun) {
    std::mutex lock;
    std::vector<HandOff> handed;
    Result<HandOffServer> window = HandOffServer::start({.folder = runtime_.path()}, [&](HandOff hand_off) {
        const std::lock_guard hold(lock);
        handed.push_back(std::move(hand_off));
    });
    ASSERT_TRUE(window) << window.error();
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const CommandResult run = fit({"--to", "custom:2", "-q", clip.native()});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_TRUE(fs::exists(work_ / "clip (2 MB).mp4"));
    const std::lock_guard hold(lock);
    EXPECT_TRUE(handed.empty());
}

// A process started with its output into files, seen to its end.
class Started {
public:
    Started(const fs::path& folder, std::vector<std::string> arguments) : out_(folder / "out.txt"), err_(folder / "err.txt") {
        arguments.insert(arguments.begin(), {TAMSEL_PROGRAM, "fit"});
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() {
        if (pid_ == 0 || ended_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    pid_t pid() const { return pid_; }
    bool running() {
        if (ended_) return false;
        if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
        ended_ = true;
        return false;
    }
    // The exit code as a shell shows it: 128 plus the signal that ended it.
    int wait() {
        if (!ended_) {
            ::waitpid(pid_, &status_, 0);
            ended_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    bool signalled() const { return ended_ && WIFSIGNALED(status_); }
    std::string output() const { return testing::read_file(out_); }
    std::string errors() const { return testing::read_file(err_); }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = 0;
    int status_ = 0;
    bool ended_ = false;
};

// Where a copy is, by its files beside the output: the analysis pass writes
// the encoder's statistics while the copy's own file stays empty; the final
// pass writes the copy.
enum class Pass { Analysis, Final };

bool in_pass(const fs::path& folder, Pass pass) {
    std::error_code error;
    bool statistics = false;
    bool copy_written = false;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with('.') || name.find(".tamsel-") == std::string::npos) continue;
        std::error_code unread;
        const std::uintmax_t size = fs::file_size(it->path(), unread);
        if (unread) continue;
        if (name.ends_with(".pass.temp") && size > 0) statistics = true;
        if (name.ends_with(".mp4") && size > 0) copy_written = true;
    }
    return pass == Pass::Analysis ? statistics && !copy_written : copy_written;
}

// Ctrl+C (and SIGTERM, SIGHUP) in either pass of the encoder: the program's
// handler takes it (its line in the program's log, which plain death by the
// signal leaves unwritten), the copy is cancelled within the close's 5
// seconds, nothing of it is left beside the video or in the cache, and the
// process ends by the signal, which a shell shows as 128 + N: 130 for Ctrl+C.
TEST_F(FitCommand, AStopSignalInEitherPassLeavesNothing) {
    constexpr auto kCloseWait = std::chrono::seconds(5);
    const struct {
        int signal;
        Pass pass;
        int exit_code;
    } cases[] = {
        {SIGINT, Pass::Analysis, 130},
        {SIGINT, Pass::Final, 130},
        {SIGTERM, Pass::Final, 143},
        {SIGHUP, Pass::Analysis, 129},
    };
    for (const auto& c : cases) {
        const TempDir folder;
        fs::copy_file(clips().busy_clip, folder / "clip.mp4");
        const TempDir logs;
        Started run(logs.path(), {"--to", "custom:2", (folder / "clip.mp4").native()});
        ASSERT_NE(run.pid(), 0);
        bool reached = false;
        EXPECT_TRUE(testing::wait_until([&] { return (reached = in_pass(folder.path(), c.pass)) || !run.running(); }));
        ASSERT_TRUE(reached) << "the copy ended before its pass was seen: " << run.errors();
        ASSERT_EQ(::kill(run.pid(), c.signal), 0);
        const auto told = std::chrono::steady_clock::now();
        EXPECT_EQ(run.wait(), c.exit_code) << strsignal(c.signal);
        EXPECT_LE(std::chrono::steady_clock::now() - told, kCloseWait) << strsignal(c.signal);
        EXPECT_TRUE(run.signalled());
        const std::string marker =
            fmt::format("[{}] SIG{} asked the program to stop.\n", run.pid(), sigabbrev_np(c.signal));
        EXPECT_NE(testing::read_file(home_ / "state" / "tamsel" / "tamsel.log").find(marker), std::string::npos)
            << strsignal(c.signal) << ": the handler never took the signal";
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"clip.mp4"}) << strsignal(c.signal);
        EXPECT_EQ(run.output(), "");
        EXPECT_TRUE(cache_is_clear()) << strsignal(c.signal);
    }
}

// Two runs on one folder at once: the first is held in its final pass, its
// name chosen, while the second makes the same copy and takes that name; the
// first then takes the next free one, as the window's copies do.
TEST_F(FitCommand, TwoRunsOnOneFolderNeverWriteTheSameFile) {
    const fs::path clip = video(clips().busy_clip, "clip.mp4");
    const TempDir logs;
    Started first(logs.path(), {"--to", "custom:2", "--json", clip.native()});
    ASSERT_NE(first.pid(), 0);
    bool reached = false;
    EXPECT_TRUE(testing::wait_until([&] { return (reached = in_pass(work_.path(), Pass::Final)) || !first.running(); }));
    ASSERT_TRUE(reached) << first.errors();
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    const CommandResult second = fit({"--to", "custom:2", "--json", "-q", clip.native()});
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    EXPECT_EQ(second.exit_code, 0) << second.errors;
    EXPECT_EQ(first.wait(), 0) << first.errors();
    const std::vector<json> second_lines = json_lines(second.output);
    const std::vector<json> first_lines = json_lines(first.output());
    ASSERT_EQ(second_lines.size(), 1u);
    ASSERT_EQ(first_lines.size(), 1u);
    EXPECT_EQ(second_lines[0]["copy"], (work_ / "clip (2 MB).mp4").native());
    EXPECT_EQ(first_lines[0]["copy"], (work_ / "clip (2 MB) 2.mp4").native());
    EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"clip (2 MB) 2.mp4", "clip (2 MB).mp4", "clip.mp4"}));
    for (const json* line : {&first_lines[0], &second_lines[0]}) {
        const fs::path copy = (*line)["copy"].get<std::string>();
        EXPECT_EQ(fs::file_size(copy), (*line)["bytes"]);
        EXPECT_NEAR(length_of(copy), 20, 0.1);
    }
    EXPECT_TRUE(cache_is_clear());
}

// No display is needed, and none is reached: with a display set that
// answers no one, the run makes its copy without a connection to it; the
// window's start reaches the same display.
TEST_F(FitCommand, NeverConnectsToTheDisplay) {
    testing::UnservedDisplay display;
    ASSERT_TRUE(display.ready());
    const ScopedEnv display_env("DISPLAY", display.display());
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const testing::WatchedRun run =
        testing::run_watching(TAMSEL_PROGRAM, display, {"fit", "--to", "custom:2", "-q", clip.native()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_FALSE(run.connected);
    EXPECT_TRUE(fs::exists(work_ / "clip (2 MB).mp4"));
    const testing::WatchedRun window = testing::run_watching(TAMSEL_PROGRAM, display, {clip.native()});
    EXPECT_TRUE(window.connected);
}

// The shared objects the dynamic loader loaded into a run (its
// LD_DEBUG=files record, written under `record` and the run's process id):
// the names it was asked for, those a library needed and those opened later.
std::vector<std::string> loaded_libraries(const fs::path& record) {
    std::vector<std::string> names;
    const fs::path folder = record.parent_path();
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!entry.path().filename().native().starts_with(record.filename().native() + ".")) continue;
        static const std::regex file_line(R"(\bfile=([^ \[]+) \[)");
        const std::string text = testing::read_file(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), file_line), end; it != end; ++it) {
            names.push_back(fs::path((*it)[1].str()).filename().native());
        }
    }
    return names;
}

// The window's libraries: GLFW, OpenGL in every form the desktop gives it,
// the drawing toolkit, the accessibility bus's.
bool window_library(std::string_view name) {
    static constexpr std::string_view kPrefixes[] = {"libglfw",   "libGL.",        "libGLX",      "libEGL",
                                                     "libOpenGL", "libGLdispatch", "libimgui",    "libatk-1.0",
                                                     "libatk-bridge", "libatspi",  "libxcb-glx"};
    for (std::string_view prefix : kPrefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

std::vector<std::string> window_libraries_in(const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const std::string& name : names) {
        if (window_library(name)) found.push_back(name);
    }
    return found;
}

// The run loads none of the window's libraries: the program file needs none
// of them, and a plan or a whole copy opens none on its way. The window's
// start, with a display, loads them (the record sees them when they are
// there).
TEST_F(FitCommand, LoadsNoWindowLibrary) {
    const CommandResult needed = testing::run_command({"readelf", "-d", TAMSEL_PROGRAM});
    ASSERT_EQ(needed.exit_code, 0);
    std::vector<std::string> needs;
    static const std::regex needed_line(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(needed.output.begin(), needed.output.end(), needed_line), end; it != end; ++it) {
        needs.push_back((*it)[1].str());
    }
    EXPECT_FALSE(needs.empty()) << needed.output;
    EXPECT_EQ(window_libraries_in(needs), std::vector<std::string>{}) << needed.output;

    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const struct {
        std::vector<std::string> arguments;
        const char* made;  // the copy the run leaves, or none
    } cases[] = {
        {{"--plan", "--to", "custom:2", clip.native()}, nullptr},
        {{"--to", "custom:2", "-q", clip.native()}, "clip (2 MB).mp4"},
    };
    for (const auto& c : cases) {
        const TempDir records;
        const ScopedEnv debug("LD_DEBUG", "files");
        const ScopedEnv output("LD_DEBUG_OUTPUT", (records / "loader").native());
        const CommandResult run = fit(c.arguments);
        EXPECT_EQ(run.exit_code, 0) << run.errors;
        if (c.made != nullptr) {
            EXPECT_TRUE(fs::exists(work_ / c.made)) << c.made;
        }
        const std::vector<std::string> loaded = loaded_libraries(records / "loader");
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), "libavcodec.so.59"), loaded.end())
            << fmt::format("{}", fmt::join(loaded, " "));
        EXPECT_EQ(window_libraries_in(loaded), std::vector<std::string>{}) << c.arguments[0];
    }

    testing::UnservedDisplay display;
    ASSERT_TRUE(display.ready());
    const ScopedEnv display_env("DISPLAY", display.display());
    const TempDir records;
    {
        const ScopedEnv debug("LD_DEBUG", "files");
        const ScopedEnv output("LD_DEBUG_OUTPUT", (records / "loader").native());
        const testing::WatchedRun window = testing::run_watching(TAMSEL_PROGRAM, display, {clip.native()});
        EXPECT_TRUE(window.connected);
    }
    const std::vector<std::string> window_loaded = window_libraries_in(loaded_libraries(records / "loader"));
    EXPECT_NE(std::find(window_loaded.begin(), window_loaded.end(), "libglfw.so.3"), window_loaded.end());
}

// The progress: nothing with --quiet; plain lines when standard error is a
// pipe; on a terminal, lines drawn again in place and taken away at the end.
TEST_F(FitCommand, ShowsItsProgressAsWhereItGoesCanShowIt) {
    const fs::path clip = video(clips().short_clip, "clip.mp4");
    const CommandResult quiet = fit({"--to", "custom:2", "-q", "--json", clip.native()});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.errors, "");
    fs::remove(work_ / "clip (2 MB).mp4");

    const CommandResult plain = fit({"--to", "custom:2", "--json", clip.native()});
    EXPECT_EQ(plain.exit_code, 0);
    ASSERT_FALSE(plain.errors.empty());
    const std::regex line(R"(clip\.mp4 · \d+ % · pass [12]( · .+ left)?)");
    std::size_t at = 0;
    while (at < plain.errors.size()) {
        const std::size_t end = plain.errors.find('\n', at);
        ASSERT_NE(end, std::string::npos) << plain.errors;
        EXPECT_TRUE(std::regex_match(plain.errors.substr(at, end - at), line)) << plain.errors.substr(at, end - at);
        at = end + 1;
    }
    fs::remove(work_ / "clip (2 MB).mp4");

    // Standard error on a terminal; standard output a file.
    int terminal = -1;
    int side = -1;
    ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
    const fs::path out = work_ / ".out";
    std::vector<std::string> arguments = {TAMSEL_PROGRAM, "fit", "--to", "custom:2", "--json", clip.native()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, side, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&actions, terminal);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(side);
    std::string shown;
    char buffer[4096];
    ssize_t got = 0;
    // The terminal reads as ended (EIO) once the program, its only user, has.
    while ((got = ::read(terminal, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<size_t>(got));
    ::close(terminal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(shown.starts_with("clip.mp4 · reading\r\n")) << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("\033\\[1A\033\\[Jclip\\.mp4 · \\d+ % · pass 1"))) << shown;
    EXPECT_TRUE(shown.ends_with("\033[1A\033[J")) << shown;
    EXPECT_EQ(json_lines(testing::read_file(out)).size(), 1u);
}

}  // namespace
}  // namespace tamsel
