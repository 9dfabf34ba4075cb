// The scripts in scripts/ run by the program itself, as a user's machine
// would run it with TAMSEL_AUTOMATION: each in a scratch folder with its own
// home, settings, cache and runtime folders, on the X display that
// with_display.sh gives this test. The log and the screenshots are read
// afterwards.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "command.h"
#include "png_reader.h"
#include "shell/desktop/desktop.h"
#include "test_support.h"
#include "ui/theme.h"
#include "waits.h"
#include "x11_peer.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using Lines = std::vector<std::string>;

// How long the close that a stop signal asks for may take.
constexpr auto kCloseWait = std::chrono::seconds(5);

class ScriptTest : public ::testing::Test {
protected:
    ScriptTest() {
        for (const char* folder : {"work", "home", "config", "data", "cache", "run", "bin"}) {
            fs::create_directories(scratch_ / folder);
        }
        fs::permissions(scratch_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        // The file manager is asked for through xdg-open; this one writes down
        // what it was asked.
        testing::write_file(scratch_ / "bin" / "xdg-open",
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (scratch_ / "opened.txt").native() + "\"\n");
        fs::permissions(scratch_ / "bin" / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
    }
    ~ScriptTest() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    fs::path work() const { return scratch_ / "work"; }
    fs::path log_path() const { return scratch_ / "automation.log"; }

    // Whether the program's handler took the stop signal `number` in process
    // `pid`: the line it writes in the program's log, which plain death by
    // the signal leaves unwritten.
    bool handler_took(pid_t pid, int number) const {
        const std::string marker = fmt::format("[{}] SIG{} asked the program to stop.\n", pid, sigabbrev_np(number));
        return testing::read_file(scratch_ / "home" / ".local" / "state" / "tamsel" / "tamsel.log").find(marker) !=
               std::string::npos;
    }

    // Starts the program on `script` in the work folder, with `paths` on its
    // command line.
    void start(const fs::path& script, const std::vector<fs::path>& paths = {}) {
        std::vector<std::string> environment = {
            "HOME=" + (scratch_ / "home").native(),
            "XDG_CONFIG_HOME=" + (scratch_ / "config").native(),
            "XDG_DATA_HOME=" + (scratch_ / "data").native(),
            "XDG_CACHE_HOME=" + (scratch_ / "cache").native(),
            "XDG_RUNTIME_DIR=" + (scratch_ / "run").native(),
            "TAMSEL_CACHE_DIR=" + (scratch_ / "cache").native(),
            "TAMSEL_AUTOMATION=" + script.native(),
            "TAMSEL_AUTOMATION_LOG=" + log_path().native(),
            // No session bus: the file manager is reached through xdg-open.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch_ / "no-bus").native(),
            "PATH=" + (scratch_ / "bin").native() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        };
        for (const char* kept : {"DISPLAY", "LIBGL_ALWAYS_SOFTWARE", "TMPDIR"}) {
            if (const char* value = std::getenv(kept)) environment.push_back(std::string(kept) + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (scratch_ / "stdout.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (scratch_ / "stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string program = TAMSEL_PROGRAM;
        std::vector<std::string> arguments = {program};
        for (const fs::path& path : paths) arguments.push_back(path.native());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
    }

    // The exit code, or none when the program still runs after `limit`.
    std::optional<int> wait_for_exit(std::chrono::steady_clock::duration limit = testing::kHangGuard) {
        std::optional<int> code;
        testing::wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                pid_ = 0;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return code;
    }

    // Runs a script of scripts/ to its end; gives the log. `guard` only
    // catches a script that hangs.
    Lines run_script(const std::string& name, std::chrono::steady_clock::duration guard = testing::kHangGuard) {
        start(fs::path(TAMSEL_SCRIPTS) / name);
        const std::optional<int> code = wait_for_exit(guard);
        EXPECT_EQ(code, 0) << testing::read_file(scratch_ / "stderr.txt");
        return log();
    }

    // The log's lines without their "automation: " prefix.
    Lines log() const {
        Lines lines;
        const std::string text = testing::read_file(log_path());
        std::size_t from = 0;
        while (from < text.size()) {
            const std::size_t end = text.find('\n', from);
            std::string line = text.substr(from, end - from);
            EXPECT_TRUE(line.starts_with("automation: ")) << line;
            lines.push_back(line.substr(std::min<std::size_t>(line.size(), 12)));
            if (end == std::string::npos) break;
            from = end + 1;
        }
        return lines;
    }

    // Until a line of the log (read as it grows) begins with `prefix`.
    bool wait_for_log_line(const std::string& prefix) {
        return testing::wait_until([&] {
            return ("\n" + testing::read_file(log_path())).find("\nautomation: " + prefix) != std::string::npos;
        });
    }

    TempDir scratch_;
    pid_t pid_ = 0;
};

bool has_line(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The report written by the n-th "print-state" (from 0): its header, a
// trim-sheet line when there is one, then one line per item.
Lines report(const Lines& lines, int n) {
    int seen = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "print-state" || ++seen != n) continue;
        Lines block;
        if (i + 1 >= lines.size()) return block;
        block.push_back(lines[i + 1]);
        const std::size_t items_at = lines[i + 1].find(" items=");
        const std::size_t count = items_at == std::string::npos ? 0 : std::stoul(lines[i + 1].substr(items_at + 7));
        std::size_t next = i + 2;
        if (next < lines.size() && lines[next].starts_with("trim-sheet ")) block.push_back(lines[next++]);
        for (std::size_t k = 0; k < count && next < lines.size(); ++k) block.push_back(lines[next++]);
        return block;
    }
    ADD_FAILURE() << "no print-state number " << n;
    return {};
}

// The value after "key=" up to the next blank.
std::string field(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=") != std::string::npos ? line.find(" " + key + "=") + 1
                                                                          : (line.starts_with(key + "=") ? 0 : std::string::npos);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size() + 1;
    return line.substr(from, line.find(' ', from) - from);
}

// Files whose names hold the conversions' temporary mark.
std::vector<std::string> temporary_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().native().find(".tamsel-") != std::string::npos) names.push_back(entry.path());
    }
    return names;
}

// A screenshot of the window: its size, more than one colour, and the
// window's background colour where nothing is drawn over it.
void expect_window_picture(const fs::path& path, std::uint32_t width, std::uint32_t height,
                           std::optional<ui::Palette> palette, std::uint32_t background_x, std::uint32_t background_y) {
    SCOPED_TRACE(path.native());
    const std::optional<testing::PngFile> png = testing::read_png(path);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, width);
    EXPECT_EQ(png->height, height);
    EXPECT_EQ(png->bit_depth, 8);
    EXPECT_EQ(png->color_type, 2);
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 2 < png->rgb.size(); i += 3 * 97) {
        colours.insert(std::uint32_t{png->rgb[i]} << 16 | std::uint32_t{png->rgb[i + 1]} << 8 | png->rgb[i + 2]);
    }
    EXPECT_GT(colours.size(), 20u);
    if (!palette) return;
    const std::uint8_t* pixel = png->pixel(background_x, background_y);
    EXPECT_EQ(pixel[0], palette->background.r);
    EXPECT_EQ(pixel[1], palette->background.g);
    EXPECT_EQ(pixel[2], palette->background.b);
}

TEST_F(ScriptTest, AClipIsMadeToFitACustomSize) {
    const Lines lines = run_script("fit_custom.txt");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "generate clips/clip.mp4 3 640x360");
    EXPECT_TRUE(lines[1].starts_with("generated clips/clip.mp4 in ")) << lines[1];
    const Lines before = report(lines, 0);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0], "destination=custom:1 items=1 running=false sheet=None");
    EXPECT_TRUE(before[1].starts_with("clip.mp4 state=Ready choice=custom:1 plan=\"About ")) << before[1];

    const Lines after = report(lines, 1);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], "destination=custom:1 items=1 running=false sheet=None");
    EXPECT_TRUE(after[1].starts_with("clip.mp4 state=Done choice=custom:1 result=")) << after[1];
    EXPECT_NE(after[1].find(" limit=1000000 fits 640 × 360 "), std::string::npos) << after[1];
    const std::uint64_t bytes = std::stoull(field(after[1], "result"));
    EXPECT_LE(bytes, 1'000'000u);
    EXPECT_EQ(fs::file_size(work() / "clips" / "clip (1 MB).mp4"), bytes);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("encoded clip.mp4: "); }));

    EXPECT_TRUE(has_line(lines, "wrote shots/done.png (880x760)"));
    expect_window_picture(work() / "shots" / "done.png", 880, 760, ui::light_palette(), 440, 600);
    EXPECT_EQ(lines.back(), "quit");
}

TEST_F(ScriptTest, TheMakeItFitButtonIsClicked) {
    const Lines lines = run_script("fit_click.txt");
    const Lines after = report(lines, 0);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[1].starts_with("clip.mp4 state=Done choice=custom:1 result=")) << after[1];
    EXPECT_NE(after[1].find(" limit=1000000 fits "), std::string::npos) << after[1];
    expect_window_picture(work() / "shots" / "done.png", 880, 760, ui::light_palette(), 440, 600);
}

TEST_F(ScriptTest, APartThatFitsOrVeryLowQualityForAClipTooLong) {
    const Lines lines = run_script("fit_trim.txt");
    const Lines before = report(lines, 0);
    ASSERT_EQ(before.size(), 3u);
    for (const std::string& line : {before[1], before[2]}) {
        EXPECT_NE(line.find("state=Ready choice=custom:1 impossible=\"Too long for 1 MB\" max="), std::string::npos)
            << line;
        EXPECT_TRUE(line.ends_with(" lowFits=true")) << line;
    }
    const std::string max = field(before[1], "max");
    const Lines after = report(lines, 1);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_TRUE(after[1].starts_with("long.mp4 state=Ready choice=custom:1 trim=0:00.0-" + max + ".")) << after[1];
    EXPECT_NE(after[1].find(" plan=\"About "), std::string::npos) << after[1];
    EXPECT_TRUE(after[2].starts_with("other.mp4 state=Ready choice=custom:1 very-low plan=\"About ")) << after[2];
}

// A video that already fits its limit, in a format that doesn't play
// everywhere, still gets its copy: whole, and trimmed.
TEST_F(ScriptTest, AVideoThatAlreadyFitsGetsItsCopyWholeAndTrimmed) {
    fs::create_directories(work() / "clips");
    const fs::path talk = work() / "clips" / "talk.mkv";
    ASSERT_EQ(testing::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10:d=300",
                                    "-f", "lavfi", "-i", "sine=frequency=440:duration=300", "-c:v", "libx265",
                                    "-preset", "ultrafast", "-b:v", "120k", "-x265-params", "log-level=error", "-c:a",
                                    "libopus", "-b:a", "24k", talk.native()})
                  .exit_code,
              0);
    ASSERT_LE(fs::file_size(talk), 18'000'000u);
    // Two copies of five minutes' video take a minute on a quiet machine and
    // a quarter of an hour on a busy one: an hour only guards against a hang.
    const Lines lines = run_script("fit_already.txt", 6 * testing::kHangGuard);
    const Lines planned = report(lines, 0);
    ASSERT_EQ(planned.size(), 2u);
    EXPECT_NE(planned[1].find("talk.mkv state=Ready choice=email plan=\"About "), std::string::npos) << planned[1];
    const Lines whole = report(lines, 1);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_NE(whole[1].find("talk.mkv state=Done choice=email result="), std::string::npos) << whole[1];
    const Lines trimmed = report(lines, 2);
    ASSERT_EQ(trimmed.size(), 2u);
    EXPECT_NE(trimmed[1].find("state=Ready choice=email trim=0:10.0-0:20.0 plan=\"About "), std::string::npos)
        << trimmed[1];
    const Lines part = report(lines, 3);
    ASSERT_EQ(part.size(), 2u);
    EXPECT_NE(part[1].find("talk.mkv state=Done choice=email trim=0:10.0-0:20.0 result="), std::string::npos)
        << part[1];

    // Two H.264 MP4s of 300 and 10 seconds within 18 MB beside the original.
    std::vector<double> lengths;
    for (const fs::directory_entry& entry : fs::directory_iterator(work() / "clips")) {
        if (entry.path().extension() != ".mp4") continue;
        EXPECT_LE(entry.file_size(), 18'000'000u) << entry.path();
        const auto probe = [&](const char* stream, const char* entry_name) {
            std::string out = testing::run_command({"ffprobe", "-v", "error", "-select_streams", stream,
                                                    "-show_entries", entry_name, "-of", "default=nw=1:nk=1",
                                                    entry.path().native()})
                                  .output;
            while (!out.empty() && out.back() == '\n') out.pop_back();
            return out;
        };
        EXPECT_EQ(probe("v:0", "stream=codec_name"), "h264") << entry.path();
        EXPECT_EQ(probe("a:0", "stream=codec_name"), "aac") << entry.path();
        EXPECT_NE(probe("v:0", "format=format_name").find("mp4"), std::string::npos) << entry.path();
        lengths.push_back(std::stod(probe("v:0", "format=duration")));
    }
    std::sort(lengths.begin(), lengths.end());
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_NEAR(lengths[0], 10, 0.1);
    EXPECT_NEAR(lengths[1], 300, 0.1);
}

// Five minutes of 64 × 64 with 8 kbit/s mono sound are far within a custom
// 4 MB: the card promises a copy, and Make It Fit makes it, an MP4 of the
// whole length whose sound is no richer than the original's.
TEST_F(ScriptTest, ATinyFileThatFitsGetsTheCopyItsCardPromises) {
    fs::create_directories(work() / "clips");
    const fs::path tiny = work() / "clips" / "tiny.mp4";
    ASSERT_EQ(testing::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=0x3070c0:size=64x64:rate=30:d=300",
                                    "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "300", "-c:v", "libx264",
                                    "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "8k", "-ac", "1",
                                    tiny.native()})
                  .exit_code,
              0);
    ASSERT_LT(fs::file_size(tiny), 700'000u);
    const Lines lines = run_script("fit_tiny.txt");
    const Lines planned = report(lines, 0);
    ASSERT_EQ(planned.size(), 2u);
    EXPECT_NE(planned[1].find("tiny.mp4 state=Ready choice=custom:4 plan=\"About "), std::string::npos) << planned[1];
    const Lines done = report(lines, 1);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_NE(done[1].find("tiny.mp4 state=Done choice=custom:4 result="), std::string::npos) << done[1];
    EXPECT_NE(done[1].find(" limit=4000000 fits "), std::string::npos) << done[1];
    expect_window_picture(work() / "shots" / "done.png", 880, 760, std::nullopt, 0, 0);

    // The one file beside the original is its copy.
    std::vector<fs::path> copies;
    for (const fs::directory_entry& entry : fs::directory_iterator(work() / "clips")) {
        if (entry.path() != tiny) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u) << done[1];
    const fs::path copy = copies.front();
    EXPECT_EQ(copy.extension(), ".mp4");
    EXPECT_LE(fs::file_size(copy), 4'000'000u);
    const auto probe = [&](const char* stream, const char* entry_name) {
        std::string out = testing::run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                                entry_name, "-of", "default=nw=1:nk=1", copy.native()})
                              .output;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    EXPECT_EQ(probe("v:0", "stream=codec_name"), "h264");
    EXPECT_EQ(probe("v:0", "stream=width"), "64");
    EXPECT_NEAR(std::stod(probe("v:0", "format=duration")), 300, 0.5);
    EXPECT_EQ(probe("a:0", "stream=channels"), "1");
    const auto sound_rate = [](const fs::path& path) {
        std::string out = testing::run_command({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                "stream=bit_rate", "-of", "default=nw=1:nk=1", path.native()})
                              .output;
        return std::stod(out);
    };
    EXPECT_LE(sound_rate(copy), sound_rate(tiny));
}

// The number of seconds in a "0:02.5" time text.
double seconds_of(const std::string& text) {
    const std::size_t colon = text.find(':');
    return std::stod(text.substr(0, colon)) * 60 + std::stod(text.substr(colon + 1));
}

TEST_F(ScriptTest, TheTrimSheetsBarIsDraggedAndTapped) {
    const Lines lines = run_script("trim.txt");
    // The script's coordinates were read from this anchor: the drag must
    // still start near the bar's right end and end inside it.
    ASSERT_TRUE(has_line(lines, "anchor trim-bar 104,506 672x44"));
    const auto range = [&lines](int n) {
        const Lines state = report(lines, n);
        EXPECT_EQ(state.size(), 3u);
        EXPECT_EQ(state[0], "destination=discord items=1 running=false sheet=Trim(1)");
        return std::pair{seconds_of(field(state.at(1), "start")), seconds_of(field(state.at(1), "end"))};
    };
    EXPECT_EQ(range(0), (std::pair{0.0, 4.0}));
    // The times run along the bar 22 points in from each end, so 100
    // points to the right of the start handle are 100 / 628 of the 4 s.
    const auto [dragged_start, whole_end] = range(1);
    EXPECT_NEAR(dragged_start, 100.0 / 628 * 4, 0.06);
    EXPECT_EQ(whole_end, 4.0);
    // The end handle dragged to the bar's middle.
    const auto [kept_start, middle] = range(2);
    EXPECT_EQ(kept_start, dragged_start);
    EXPECT_NEAR(middle, (440.0 - 126) / 628 * 4, 0.06);
    // A tap at the bar's right end takes the end handle back to the duration.
    EXPECT_EQ(range(3), (std::pair{dragged_start, 4.0}));
    expect_window_picture(work() / "shots" / "trim.png", 880, 760, std::nullopt, 0, 0);

    // Closed without Done: the job keeps no trim; the trim command sets one.
    const Lines closed = report(lines, 4);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0], "destination=discord items=1 running=false sheet=None");
    EXPECT_EQ(closed[1].find(" trim="), std::string::npos) << closed[1];
    const Lines trimmed = report(lines, 5);
    ASSERT_EQ(trimmed.size(), 2u);
    EXPECT_TRUE(trimmed[1].starts_with("clip.mp4 state=Ready choice=discord trim=0:01.0-0:02.0 plan=")) << trimmed[1];
}

TEST_F(ScriptTest, DestinationsSheetsThemeAndScale) {
    const Lines lines = run_script("destinations.txt");
    const std::vector<std::pair<std::string, std::string>> destinations = {
        {"discord", "discord"},       {"discord-basic", "discord-basic"}, {"discord-nitro", "discord-nitro"},
        {"email", "email"},           {"whatsapp", "whatsapp"},           {"custom:2.5", "custom:2.5"},
        {"smaller:h264", "smaller:h264"},
    };
    int n = 0;
    for (const auto& [key, shown] : destinations) {
        const Lines state = report(lines, n++);
        ASSERT_EQ(state.size(), 2u);
        EXPECT_EQ(state[0], "destination=" + shown + " items=1 running=false sheet=None");
        EXPECT_TRUE(state[1].starts_with("clip.mp4 state=Ready choice=" + shown + " plan=")) << state[1];
    }
    // "smaller" alone: HEVC where this machine has an encoder for it, else H.264.
    const Lines smaller = report(lines, n++);
    EXPECT_TRUE(smaller[0].starts_with("destination=smaller:")) << smaller[0];
    const Lines row = report(lines, n++);
    EXPECT_EQ(row[0], "destination=" + field(smaller[0], "destination") + " items=1 running=false sheet=None");
    EXPECT_TRUE(row[1].starts_with("clip.mp4 state=Ready choice=email plan=")) << row[1];

    for (const char* sheet : {"Settings(General)", "Settings(Limits)", "Settings(Updates)", "Help(HowItWorks)",
                              "Help(Destinations)", "Help(Formats)", "Help(Privacy)"}) {
        const Lines state = report(lines, n++);
        EXPECT_TRUE(state[0].ends_with(std::string(" sheet=") + sheet)) << state[0];
    }

    expect_window_picture(work() / "shots" / "light.png", 880, 760, ui::light_palette(), 440, 600);
    expect_window_picture(work() / "shots" / "dark.png", 880, 760, ui::dark_palette(), 440, 600);
    EXPECT_TRUE(has_line(lines, "wrote shots/scaled.png (1760x1520)"));
    expect_window_picture(work() / "shots" / "scaled.png", 1760, 1520, ui::light_palette(), 880, 1200);

    // The Email tile, tapped by its name where the window drew it.
    EXPECT_FALSE(has_line(lines, "no anchor Email"));
    const Lines tapped = report(lines, n);
    ASSERT_FALSE(tapped.empty());
    EXPECT_EQ(tapped[0], "destination=email items=1 running=false sheet=None");
}

TEST_F(ScriptTest, ACopyIsCancelledAndTheListCleared) {
    const Lines lines = run_script("cancel_clear.txt");
    for (int n : {0, 1}) {
        const Lines state = report(lines, n);
        ASSERT_EQ(state.size(), 2u);
        EXPECT_EQ(state[0], "destination=custom:4 items=1 running=false sheet=None");
        EXPECT_TRUE(state[1].starts_with("slow.mp4 state=Cancelled ")) << state[1];
    }
    EXPECT_EQ(report(lines, 2), (Lines{"destination=custom:4 items=0 running=false sheet=None"}));
    EXPECT_EQ(temporary_files(work() / "clips"), std::vector<std::string>{});
    EXPECT_EQ(fs::directory_iterator(work() / "clips")->path().filename(), "slow.mp4");
}

// The script holds the window open once the copy is on the clipboard, which
// the program serves while it runs; the test reads it, then ends the program.
TEST_F(ScriptTest, AFinishedCopyIsShownTheSettingsAreResetAndTheCopyGoesOnTheClipboard) {
    start(fs::path(TAMSEL_SCRIPTS) / "copy_reset.txt");
    ASSERT_TRUE(wait_for_log_line("copied ")) << testing::read_file(log_path());
    const fs::path copy = work() / "clips" / "clip (Email).mp4";
    const auto clipboard = [](const char* target) {
        return testing::run_command(
                   {"timeout", testing::hang_guard_seconds(), "xclip", "-selection", "clipboard", "-o", "-t", target})
            .output;
    };
    EXPECT_EQ(clipboard("UTF8_STRING"), copy.native());
    EXPECT_EQ(clipboard("text/uri-list"), file_uri(copy) + "\r\n");
    // The file manager, asked before the copy, is started and not waited for.
    const std::string folder = (work() / "clips").native() + "\n";
    EXPECT_TRUE(testing::wait_until([&] { return testing::read_file(scratch_ / "opened.txt") == folder; }));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_for_exit(), 128 + SIGTERM);

    const Lines lines = log();
    EXPECT_TRUE(has_line(lines, "copied clips/clip (Email).mp4"));
    EXPECT_TRUE(has_line(lines, "shown clips/clip (Email).mp4"));
    EXPECT_EQ(testing::read_file(scratch_ / "opened.txt"), folder);
    const Lines state = report(lines, 0);
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0], "destination=discord items=1 running=false sheet=None");
    EXPECT_TRUE(state[1].starts_with("clip.mp4 state=Done choice=email result=")) << state[1];
    EXPECT_FALSE(fs::exists(scratch_ / "cache" / "automation-settings" / "settings.json"));
}

TEST_F(ScriptTest, QuitEndsTheScriptAndLeavesNoTemporaryFile) {
    const Lines lines = run_script("quit_during_copy.txt");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "quit");
    EXPECT_FALSE(has_line(lines, "print-state"));
    EXPECT_EQ(temporary_files(work() / "clips"), std::vector<std::string>{});
}

// Files of the user's own whose names look like the program's temporaries:
// a name with its mark, and one made exactly as a temporary copy's is.
const std::vector<std::string> kLookalikes = {".notes.tamsel-backup.txt", ".tamsel-todo",
                                              ".slow (4 MB).tamsel-0a1b2c3d.mp4"};

bool is_lookalike(const std::string& name) {
    return std::find(kLookalikes.begin(), kLookalikes.end(), name) != kLookalikes.end();
}

TEST_F(ScriptTest, AKilledCopysLeftoverGoesAtTheNextStartAndTheUsersLookalikesStay) {
    const fs::path clips = work() / "clips";
    const fs::path downloads = scratch_ / "home" / "Downloads";
    fs::create_directories(clips);
    fs::create_directories(downloads);
    for (const fs::path& folder : {clips, downloads}) {
        for (const std::string& name : kLookalikes) testing::write_file(folder / name, "mine: " + name);
    }
    const auto expect_lookalikes_kept = [&](const char* when) {
        for (const fs::path& folder : {clips, downloads}) {
            for (const std::string& name : kLookalikes) {
                EXPECT_TRUE(fs::exists(folder / name)) << when << ": " << (folder / name);
                if (fs::exists(folder / name)) {
                    EXPECT_EQ(testing::read_file(folder / name), "mine: " + name);
                }
            }
        }
    };

    // A copy is made beside its source, then the next is killed half way.
    start(fs::path(TAMSEL_SCRIPTS) / "sweep_kill.txt");
    ASSERT_TRUE(wait_for_log_line("slow.mp4 state=")) << testing::read_file(log_path());
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);  // held still while its files are looked at
    std::vector<std::string> leftovers;
    for (const std::string& path : temporary_files(clips)) {
        const std::string name = fs::path(path).filename();
        if (!is_lookalike(name)) leftovers.push_back(name);
    }
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    ASSERT_EQ(wait_for_exit(), 128 + SIGKILL);
    const Lines killed_state = report(log(), 0);
    ASSERT_EQ(killed_state.size(), 3u);
    EXPECT_TRUE(killed_state[1].starts_with("quick.mp4 state=Done ")) << killed_state[1];
    ASSERT_TRUE(killed_state[2].starts_with("slow.mp4 state=Encoding ")) << killed_state[2];
    // The killed copy's file, and the encoder's analysis files when it ran
    // two passes: every one named after the copy.
    ASSERT_FALSE(leftovers.empty());
    EXPECT_EQ(std::count_if(leftovers.begin(), leftovers.end(),
                            [](const std::string& name) { return name.ends_with(".mp4"); }),
              1);
    for (const std::string& name : leftovers) EXPECT_TRUE(name.starts_with(".slow (4 MB).tamsel-")) << name;
    EXPECT_TRUE(fs::exists(clips / "quick (4 MB).mp4"));
    expect_lookalikes_kept("after the copies");

    // Started again, with nothing to copy: the leftover goes, and so does
    // the killed copy's entry in the journal.
    start(fs::path(TAMSEL_SCRIPTS) / "sweep_restart.txt");
    testing::wait_until([&] {
        return std::none_of(leftovers.begin(), leftovers.end(),
                            [&](const std::string& name) { return fs::exists(clips / name); });
    });
    for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(clips / name)) << name;
    const auto journal_empty = [&] {
        std::error_code error;
        return fs::is_empty(scratch_ / "cache" / "Temporaries", error) || error;
    };
    testing::wait_until(journal_empty);
    EXPECT_TRUE(journal_empty());
    expect_lookalikes_kept("after the restart");
    EXPECT_TRUE(fs::exists(clips / "quick (4 MB).mp4"));
    EXPECT_TRUE(fs::exists(clips / "slow.mp4"));
}

// A video whose name holds a line break is copied: every entry of the log,
// and every line the program writes, is one line, the name's break escaped.
TEST_F(ScriptTest, ANameWithALineBreakStaysOnOneLineOfTheLog) {
    const fs::path clips = work() / "clips";
    fs::create_directories(clips);
    const fs::path named = clips / "line\nbreak.mp4";
    ASSERT_EQ(testing::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1",
                                    "-c:v", "libx264", named.native()})
                  .exit_code,
              0);
    start(fs::path(TAMSEL_SCRIPTS) / "line_break.txt", {named});
    ASSERT_EQ(wait_for_exit(), 0) << testing::read_file(scratch_ / "stderr.txt");
    const Lines lines = log();  // each begins with "automation: "
    std::istringstream out(testing::read_file(scratch_ / "stdout.txt"));
    for (std::string line; std::getline(out, line);) EXPECT_TRUE(line.starts_with("automation: ")) << line;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("encoded line\\nbreak.mp4: ");
    })) << testing::read_file(log_path());
    const Lines state = report(lines, 0);
    ASSERT_EQ(state.size(), 3u);
    EXPECT_TRUE(state[1].starts_with("line\\nbreak.mp4 state=Done ")) << state[1];
    EXPECT_TRUE(state[2].starts_with("plain.mp4 state=Done ")) << state[2];
}

// Which pass of a two-pass copy the files beside it show: while the
// analysis runs, x264 and x265 write "….pass.temp"; once it ended it is
// "….pass", which the final pass reads.
std::string pass_on_disk(const fs::path& folder) {
    const std::vector<std::string> names = temporary_files(folder);
    const auto any_ends = [&](std::string_view ending) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(ending); });
    };
    if (any_ends(".pass.temp")) return "analysis";
    if (any_ends(".pass")) return "final";
    return "none";
}

// Ten seconds of 640 × 360, copied in two passes by x264 (for 4 MB) and x265
// ("Smaller" in HEVC).
void make_slow_clip(const fs::path& clips) {
    fs::create_directories(clips);
    ASSERT_EQ(testing::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=10",
                                    "-f", "lavfi", "-i", "sine=duration=10", "-c:v", "libx264", "-b:v", "2M", "-c:a",
                                    "aac", (clips / "slow.mp4").native()})
                  .exit_code,
              0);
}

// The session ends, or `kill` is used, while a copy is in either pass: the
// program's handler takes the signal and the program closes as its window's
// close does, within the close's 5 seconds, and leaves nothing beside the
// video, nor in the journal for a later start to do.
TEST_F(ScriptTest, AStopSignalInEitherPassClosesTheProgramAndLeavesNothing) {
    const fs::path clips = work() / "clips";
    make_slow_clip(clips);
    for (const char* encoder : {"x264", "x265"}) {
        for (const char* pass : {"analysis", "final"}) {
            const std::string name = fmt::format("{}, {}", encoder, pass);
            start(fs::path(TAMSEL_SCRIPTS) / fmt::format("stop_{}.txt", encoder));
            // Held still while its files are looked at, and told to stop
            // while it is in that pass.
            ASSERT_TRUE(testing::wait_until([&] {
                if (::kill(pid_, SIGSTOP) != 0) return false;
                if (pass_on_disk(clips) == pass) return true;
                ::kill(pid_, SIGCONT);
                return false;
            })) << name;
            ASSERT_EQ(::kill(pid_, SIGTERM), 0);
            const pid_t pid = pid_;
            const auto told = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(pid_, SIGCONT), 0);
            EXPECT_EQ(wait_for_exit(), 128 + SIGTERM) << name << ": " << testing::read_file(scratch_ / "stderr.txt");
            const auto took = std::chrono::steady_clock::now() - told;
            std::printf("%s: ended %.0f ms after the signal\n", name.c_str(),
                        std::chrono::duration<double, std::milli>(took).count());
            EXPECT_LE(took, kCloseWait) << name;
            EXPECT_TRUE(handler_took(pid, SIGTERM)) << name;
            EXPECT_EQ(testing::folder_names(clips), std::vector<std::string>{"slow.mp4"}) << name;
            std::error_code none;
            EXPECT_TRUE(fs::is_empty(scratch_ / "cache" / "Temporaries", none) || none) << name;
        }
    }
}

// A minimised window draws nothing while its copy runs, yet a stop signal
// still closes it as the close button would, within the close's 5 seconds:
// the copy is cancelled and nothing is left.
TEST_F(ScriptTest, AStopSignalWhileMinimisedClosesTheProgramAndLeavesNothing) {
    const fs::path clips = work() / "clips";
    make_slow_clip(clips);
    window::testing::X11Peer peer;
    ASSERT_TRUE(peer.connected());
    start(fs::path(TAMSEL_SCRIPTS) / "stop_x264.txt");
    std::optional<unsigned long> window;
    ASSERT_TRUE(testing::wait_until([&] {
        window = peer.find_window("Tamsel");
        return window && pass_on_disk(clips) != "none";
    }));
    peer.minimise(*window);
    ASSERT_EQ(peer.long_property(*window, "WM_STATE", 1), std::vector<long>{3});  // iconic
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const pid_t pid = pid_;
    const auto told = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_exit(), 128 + SIGTERM) << testing::read_file(scratch_ / "stderr.txt");
    EXPECT_LE(std::chrono::steady_clock::now() - told, kCloseWait);
    EXPECT_TRUE(handler_took(pid, SIGTERM));
    EXPECT_EQ(testing::folder_names(clips), std::vector<std::string>{"slow.mp4"});
    std::error_code none;
    EXPECT_TRUE(fs::is_empty(scratch_ / "cache" / "Temporaries", none) || none);
}

// A second signal while the program closes ends it at once; what it left
// goes at the next start.
TEST_F(ScriptTest, ASecondStopSignalEndsTheProgramAtOnceAndTheNextStartSweeps) {
    const fs::path clips = work() / "clips";
    make_slow_clip(clips);
    start(fs::path(TAMSEL_SCRIPTS) / "stop_x264.txt");
    ASSERT_TRUE(testing::wait_until([&] {
        if (::kill(pid_, SIGSTOP) != 0) return false;
        if (pass_on_disk(clips) == "final") return true;
        ::kill(pid_, SIGCONT);
        return false;
    }));
    // Two signals held until it goes on: whichever comes first asks it to
    // close, the other ends it by itself before the close removed anything.
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_EQ(::kill(pid_, SIGINT), 0);
    ASSERT_EQ(::kill(pid_, SIGCONT), 0);
    const std::optional<int> ended = wait_for_exit();
    EXPECT_TRUE(ended == 128 + SIGTERM || ended == 128 + SIGINT) << ended.value_or(-1);
    EXPECT_FALSE(temporary_files(clips).empty());

    start(fs::path(TAMSEL_SCRIPTS) / "sweep_restart.txt");
    EXPECT_TRUE(testing::wait_until([&] { return testing::folder_names(clips) == std::vector<std::string>{"slow.mp4"}; }));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_for_exit(), 128 + SIGTERM);
}

TEST_F(ScriptTest, BadLinesAreAnsweredAndTheScriptGoesOn) {
    const Lines lines = run_script("bad_lines.txt");
    const Lines expected = {
        "frobnicate",
        "unknown frobnicate",
        "click 10",
        "click needs coordinates",
        "drag-anchor trim-bar 100",
        "no anchor ",
        "snapshot",
        "snapshot <png>",
        "scale",
        "scale <pixels per point>",
        "window-size 800",
        "window-size <w> <h>",
        "generate c.mp4 2 99999x99999",
        "generate <path> <seconds> <w>x<h> [fps n] [portrait] [silent] [mbps n]",
        "generate clips/clip.mp4 1 160x90",
    };
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    const Lines rest = {
        "open clips/clip.mp4", "trim clip.mp4 0:02 0:01", "trim <name> <start> <end>", "trim clip.mp4 5",
        "trim <name> <start> <end>", "cancel nothing.mp4", "no item nothing.mp4", "destination nowhere",
        "unknown destination nowhere", "print-state",
    };
    const auto open = std::find(lines.begin(), lines.end(), "open clips/clip.mp4");
    ASSERT_NE(open, lines.end());
    EXPECT_EQ(Lines(open, open + static_cast<std::ptrdiff_t>(std::min<std::size_t>(rest.size(), lines.end() - open))),
              rest);
    const Lines state = report(lines, 0);
    ASSERT_EQ(state.size(), 2u);
    EXPECT_TRUE(state[1].starts_with("clip.mp4 state=Ready choice=discord plan=")) << state[1];  // no trim
    EXPECT_FALSE(fs::exists(work() / "c.mp4"));
}

TEST_F(ScriptTest, AWaitAsTheFirstLineOfAnIdleWindowEnds) {
    EXPECT_EQ(run_script("first_wait.txt"),
              (Lines{"wait 0.5", "print-state", "destination=discord items=0 running=false sheet=None", "quit"}));
}

TEST_F(ScriptTest, AnUnreadableScriptIsLoggedAndTheWindowStillRuns) {
    testing::write_file(work() / "file", "not a folder");
    start(work() / "file" / "script.txt");
    ASSERT_TRUE(wait_for_log_line("can't read "));
    EXPECT_EQ(log(), (Lines{"can't read " + (work() / "file" / "script.txt").native() + ": Not a directory"}));
    // The window is there, and the program runs on until it is ended.
    EXPECT_EQ(testing::run_command(
                  {"timeout", testing::hang_guard_seconds(), "xdotool", "search", "--sync", "--class", "Tamsel"})
                  .exit_code,
              0);
    EXPECT_FALSE(wait_for_exit(std::chrono::seconds(1)));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_TRUE(wait_for_exit());
}

}  // namespace
}  // namespace tamsel
