// `tamsel fit` measured two ways, each program run as a user runs it and
// its processor time read from the system (user and system seconds of the
// process, every thread counted, from wait4):
//
//  window  the same copy made by `tamsel fit` and by the window (Make It Fit
//          in an automation script, on this bench's X display), by turns;
//  peers   on the ground of the ffmpeg scripts that fit a video to a size: a
//          clip to a size made by `tamsel fit`, by the script's way (two
//          passes of x264 at size × 8 / length less the sound, the source's
//          picture size) and by HandBrakeCLI at that average bit rate, in one
//          pass and in two. Each copy: its bytes (over the limit or not), its
//          PSNR and SSIM against the source at the source's size (the copy
//          scaled up as a player shows it full size), processor and wall time.
//
//   tests/support/with_display.sh build/bench/tamsel_bench_fit [window|peers|both] [seconds] [MB] [runs] [source]
//
// (default both, 60 s, 10 MB, 3 runs of the window's side; without a source
// a 1080p30 clip with sound is drawn by ffmpeg: a zoom into a fractal with
// grain, as a camera's picture moves and changes. The window's side needs the
// display; the peers' needs ffmpeg and handbrake-cli.)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "judge.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace tamsel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Ran {
    int exit_code = -1;
    double processor = 0;  // user and system seconds
    double wall = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs the command (no shell) with `environment` added to this process's,
// its output into `log`, and reads its processor time as the system counted
// it.
Ran run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, const fs::path& log,
        const fs::path& folder = {}) {
    std::vector<std::string> words = {"env"};
    if (!folder.empty()) words = {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder.native(), "env"};
    words.insert(words.end(), environment.begin(), environment.end());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    Ran ran;
    pid_t pid = 0;
    const auto began = Clock::now();
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return ran;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ran.wall = std::chrono::duration<double>(Clock::now() - began).count();
    // The sh and env before the program are the same process (exec): its
    // time is the program's.
    ran.processor = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

// A home of its own for each program run: settings, cache, state, runtime
// folder; no session bus.
std::vector<std::string> isolated(const fs::path& home) {
    for (const char* folder : {"config", "cache", "state", "data", "run"}) fs::create_directories(home / folder);
    fs::permissions(home / "run", fs::perms::owner_all);
    return {"HOME=" + home.native(),
            "XDG_CONFIG_HOME=" + (home / "config").native(),
            "XDG_CACHE_HOME=" + (home / "cache").native(),
            "XDG_STATE_HOME=" + (home / "state").native(),
            "XDG_DATA_HOME=" + (home / "data").native(),
            "XDG_RUNTIME_DIR=" + (home / "run").native(),
            "TAMSEL_CACHE_DIR=" + (home / "cache").native(),
            "TAMSEL_UPDATE_DELAY=100000",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").native()};
}

fs::path program_path() {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "tamsel";
    // build/bench/tamsel_bench_fit → build/app/tamsel
    return fs::path(std::string(self, static_cast<std::size_t>(length))).parent_path().parent_path() / "app" / "tamsel";
}

// [SECTION] The window against tamsel fit

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int window_against_fit(const fs::path& program, const fs::path& source, double megabytes, int runs, const fs::path& dir) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("window: no display (run the bench under tests/support/with_display.sh)\n");
        return 1;
    }
    const std::string destination = fmt::format("custom:{}", megabytes);
    std::vector<double> fit_times, window_times, fit_walls, window_walls;
    for (int i = 0; i < runs; ++i) {
        for (const bool window : {false, true}) {
            const fs::path home = dir / fmt::format("home-{}-{}", window ? "window" : "fit", i);
            const fs::path work = home / "work";
            fs::create_directories(work);
            fs::create_symlink(source, work / "clip.mp4");
            std::vector<std::string> environment = isolated(home);
            const fs::path log = home / "log.txt";
            Ran ran;
            if (window) {
                const fs::path script = home / "script.txt";
                // As app/package/installed_copy.txt makes its copy.
                testing::write_file(script, fmt::format("open {}\ndestination {}\ntap Make It Fit\n"
                                                        "wait-progress 0.01 600\nwait-done 3600\nprint-state\nquit\n",
                                                        (work / "clip.mp4").native(), destination));
                environment.push_back("TAMSEL_AUTOMATION=" + script.native());
                environment.push_back("TAMSEL_AUTOMATION_LOG=" + (home / "automation.log").native());
                ran = run({program.native()}, environment, log, work);
            } else {
                environment.insert(environment.begin(), {"-u", "DISPLAY"});
                ran = run({program.native(), "fit", "-q", "--to", destination, "clip.mp4"}, environment, log, work);
            }
            const fs::path copy = work / fmt::format("clip ({} MB).mp4", megabytes);
            std::error_code error;
            const std::uintmax_t bytes = fs::file_size(copy, error);
            std::printf("%-6s run %d: exit %d, %.2f processor s, %.2f s, copy %s\n", window ? "window" : "fit", i + 1,
                        ran.exit_code, ran.processor, ran.wall, error ? "missing" : fmt::format("{} bytes", bytes).c_str());
            std::fflush(stdout);
            if (ran.exit_code != 0 || error) {
                std::printf("%s", testing::read_file(log).c_str());
                return 1;
            }
            (window ? window_times : fit_times).push_back(ran.processor);
            (window ? window_walls : fit_walls).push_back(ran.wall);
        }
    }
    std::printf("\nmedian of %d runs: tamsel fit %.2f processor s (%.2f s), the window %.2f processor s (%.2f s): "
                "fit / window = %.3f\n",
                runs, median(fit_times), median(fit_walls), median(window_times), median(window_walls),
                median(fit_times) / median(window_times));
    return 0;
}

// [SECTION] Peers

struct Judgement {
    double psnr = 0;
    double ssim = 0;
};

// The copy scaled to the source's size as a player shows it full size, its
// frames beside the source's: PSNR (all planes) and SSIM (all planes).
std::optional<Judgement> judge_full_size(const fs::path& copy, const fs::path& source, const fs::path& dir) {
    const fs::path ssim_stats = dir / "ssim.txt";
    const fs::path psnr_stats = dir / "psnr.txt";
    const std::string graph = fmt::format(
        "[1:v]format=yuv420p,split[r1][r2];"
        "[0:v][1:v]scale2ref=flags=bicubic[scaled][ignored];[ignored]nullsink;"
        "[scaled]format=yuv420p,split[c1][c2];"
        "[c1][r1]ssim=stats_file={};[c2][r2]psnr=stats_file={}",
        ssim_stats.native(), psnr_stats.native());
    if (!bench::ffmpeg({"-i", copy.native(), "-i", source.native(), "-lavfi", graph, "-f", "null", "-"})) {
        return std::nullopt;
    }
    const std::vector<double> ssim = bench::field_values(ssim_stats, "All:");
    const std::vector<double> mse = bench::field_values(psnr_stats, "mse_avg:");
    if (ssim.empty() || mse.empty()) return std::nullopt;
    Judgement judged;
    for (const double s : ssim) judged.ssim += s / static_cast<double>(ssim.size());
    judged.psnr = bench::psnr_of(mse, 0, mse.size());
    return judged;
}

struct Peer {
    std::string name;
    std::vector<std::vector<std::string>> commands;  // run in turn, in the work folder
    std::string copy;                                // its file there
    bool program = false;                            // tamsel's own: the isolated home
};

std::string picture_of(const fs::path& copy) {
    const testing::CommandResult probed =
        testing::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=s=x:p=0", copy.native()});
    std::string size = probed.output;
    while (!size.empty() && (size.back() == '\n' || size.back() == 'x')) size.pop_back();
    return size;
}

int peers(const fs::path& program, const fs::path& source, double seconds_long, double megabytes, const fs::path& dir) {
    const std::uint64_t limit = static_cast<std::uint64_t>(megabytes * 1'000'000);
    // The script's sum: the whole size over the length, less the sound.
    constexpr int kSoundKbps = 128;
    const int video_kbps = static_cast<int>(static_cast<double>(limit) * 8 / seconds_long / 1000) - kSoundKbps;
    const std::string rate = fmt::format("{}k", video_kbps);
    const fs::path work = dir / "peers";
    fs::create_directories(work);
    fs::create_symlink(source, work / "source.mp4");
    const std::vector<Peer> peers = {
        {"tamsel fit", {{program.native(), "fit", "-q", "--to", fmt::format("custom:{}", megabytes), "source.mp4"}},
         fmt::format("source ({} MB).mp4", megabytes), true},
        {"ffmpeg, two passes (x264 medium)",
         {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", "source.mp4", "-c:v", "libx264", "-b:v", rate, "-pass", "1",
           "-passlogfile", "ffmpeg-pass", "-an", "-f", "null", "/dev/null"},
          {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", "source.mp4", "-c:v", "libx264", "-b:v", rate, "-pass", "2",
           "-passlogfile", "ffmpeg-pass", "-c:a", "aac", "-b:a", fmt::format("{}k", kSoundKbps), "ffmpeg.mp4"}},
         "ffmpeg.mp4"},
        {"HandBrakeCLI, average bit rate",
         {{"HandBrakeCLI", "-i", "source.mp4", "-o", "handbrake.mp4", "-e", "x264", "--encoder-preset", "medium", "-b",
           fmt::format("{}", video_kbps), "-E", "av_aac", "-B", fmt::format("{}", kSoundKbps), "--crop", "0:0:0:0",
           "--non-anamorphic", "--cfr"}},
         "handbrake.mp4"},
        {"HandBrakeCLI, average bit rate, two passes",
         {{"HandBrakeCLI", "-i", "source.mp4", "-o", "handbrake-2.mp4", "-e", "x264", "--encoder-preset", "medium", "-b",
           fmt::format("{}", video_kbps), "-2", "-E", "av_aac", "-B", fmt::format("{}", kSoundKbps), "--crop",
           "0:0:0:0", "--non-anamorphic", "--cfr"}},
         "handbrake-2.mp4"},
    };
    std::printf("\n%.0f s of the source to %s (%llu bytes); the script's video rate %d kbit/s and sound %d kbit/s\n\n",
                seconds_long, fmt::format("{} MB", megabytes).c_str(), static_cast<unsigned long long>(limit), video_kbps,
                kSoundKbps);
    std::printf("%-44s %10s %5s %10s %8s %7s %10s %8s\n", "", "bytes", "over", "picture", "PSNR", "SSIM",
                "processor", "wall");
    int status = 0;
    for (const Peer& peer : peers) {
        const fs::path log = work / (peer.copy + ".log");
        std::vector<std::string> environment;
        if (peer.program) {
            environment = isolated(dir / "home-peers");
            environment.insert(environment.begin(), {"-u", "DISPLAY"});
        }
        Ran total;
        total.exit_code = 0;
        for (const std::vector<std::string>& command : peer.commands) {
            const Ran ran = run(command, environment, log, work);
            total.processor += ran.processor;
            total.wall += ran.wall;
            if (ran.exit_code != 0) total.exit_code = ran.exit_code;
        }
        const fs::path copy = work / peer.copy;
        std::error_code error;
        const std::uintmax_t bytes = fs::file_size(copy, error);
        if (total.exit_code != 0 || error) {
            std::printf("%-44s failed (exit %d): %s\n", peer.name.c_str(), total.exit_code,
                        testing::read_file(log).c_str());
            status = 1;
            continue;
        }
        const fs::path judging = work / (peer.copy + ".judged");
        fs::create_directories(judging);
        const std::optional<Judgement> judged = judge_full_size(copy, work / "source.mp4", judging);
        std::printf("%-44s %10ju %5s %10s %6.2f dB %7.4f %8.1f s %6.1f s\n", peer.name.c_str(), bytes,
                    bytes > limit ? "OVER" : "no", picture_of(copy).c_str(), judged ? judged->psnr : 0.0,
                    judged ? judged->ssim : 0.0, total.processor, total.wall);
        std::fflush(stdout);
    }
    return status;
}

// A camera-like 1080p30 clip with sound, stored near-lossless so that it
// judges the copies rather than itself.
bool draw_source(const fs::path& path, double length) {
    return bench::ffmpeg({"-f", "lavfi", "-i",
                          "mandelbrot=s=960x540:r=30:start_scale=1.5:end_scale=0.02,scale=1920:1080:flags=bicubic,"
                          "noise=alls=5:allf=t",
                          "-f", "lavfi", "-i", "sine=f=440:sample_rate=48000", "-t", fmt::format("{}", length),
                          "-c:v", "libx264", "-crf", "10", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                          "-b:a", "320k", path.native()});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "both";
    const double length = argc > 2 ? std::atof(argv[2]) : 60;
    const double megabytes = argc > 3 ? std::atof(argv[3]) : 10;
    const int runs = argc > 4 ? std::max(std::atoi(argv[4]), 1) : 3;
    if ((what != "window" && what != "peers" && what != "both") || !(length > 0) || !(megabytes > 0)) {
        std::fputs("usage: tamsel_bench_fit [window|peers|both] [seconds] [MB] [runs] [source]\n", stderr);
        return 2;
    }
    const testing::TempDir dir;
    fs::path source = argc > 5 ? fs::absolute(argv[5]) : dir / "source.mp4";
    const fs::path program = program_path();
    if (argc <= 5) {
        const auto began = Clock::now();
        if (!draw_source(source, length)) {
            std::puts("the source couldn't be drawn");
            return 1;
        }
        std::printf("source: %.0f s of 1080p30 with sound, %ju bytes, drawn in %.1f s\n", length,
                    fs::file_size(source), std::chrono::duration<double>(Clock::now() - began).count());
    }
    std::printf("program: %s\n\n", program.c_str());
    int status = 0;
    if (what != "peers") status |= window_against_fit(program, source, megabytes, runs, dir.path());
    if (what != "window") status |= peers(program, source, length, megabytes, dir.path());
    return status;
}
