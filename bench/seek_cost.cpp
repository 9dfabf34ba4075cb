// What a poster and the trim preview's pictures cost in a long transport
// stream, for the key-frame spacings recorders and encoders write: the time
// to the picture, the picture's own time against the time asked, the time to
// the trim preview's stand-in, and the seek alone (finding a clean start
// before the time).
//
//   tamsel_bench_seek [minutes] [folder]   (default 60 minutes, /tmp/tamsel-bench-seek)
//
// The streams (1280 × 720, 25 pictures a second, about 4 Mbit/s, with
// sound) are made once with the ffmpeg command line and kept in the folder
// for the next run: about 1.8 GB each for an hour.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "media/av_helpers.h"
#include "media/frames.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Processor time of the whole process (every thread), in milliseconds.
double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Wall-clock and processor time since a start; the processor time tells
// more on a machine busy with other work.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = cpu_ms();
    std::string text() const {
        return fmt::format("{:8.1f} ms ({:8.1f} ms of processor time)",
                           std::chrono::duration<double, std::milli>(Clock::now() - wall).count(), cpu_ms() - cpu);
    }
};

struct Kind {
    const char* name;
    const char* file;
    const char* keys;  // x264's key-frame options
    bool repeats;      // a minute's stream repeated keeps the same key frames
};

const Kind kKinds[] = {
    {"closed groups of 12", "closed12.ts", "keyint=12:min-keyint=12:scenecut=0", true},
    {"x264's own (IDR every 10 s)", "default.ts", "keyint=250", true},
    {"open groups, I every 2 s", "open.ts", "keyint=50:min-keyint=50:scenecut=0:open-gop=1", true},
    {"one IDR at the start", "one_idr.ts", "keyint=infinite:scenecut=0", false},
};

bool encode(const fs::path& path, const char* keys, int seconds) {
    const std::string length = std::to_string(seconds);
    return testing::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=size=1280x720:rate=25:duration=" + length, "-f", "lavfi", "-i",
                                 "sine=duration=" + length, "-c:v", "libx264", "-preset", "superfast", "-b:v", "4M",
                                 "-maxrate", "4M", "-bufsize", "8M", "-x264-params", keys, "-c:a", "aac", "-f",
                                 "mpegts", path.native()})
               .exit_code == 0;
}

// A long stream is one minute's stream repeated, where that keeps the key
// frames where they would be; else encoded whole.
bool make_stream(const fs::path& path, const Kind& kind, int minutes) {
    if (fs::exists(path)) return true;
    std::printf("making %s ...\n", path.filename().c_str());
    std::fflush(stdout);
    const fs::path partial = path.native() + ".part.ts";
    if (!kind.repeats || minutes == 1) {
        if (!encode(partial, kind.keys, minutes * 60)) return false;
    } else {
        const fs::path minute = path.native() + ".minute.ts";
        if (!encode(minute, kind.keys, 60)) return false;
        const bool made = testing::run_command({"ffmpeg", "-v", "error", "-y", "-stream_loop",
                                                std::to_string(minutes - 1), "-i", minute.native(), "-c", "copy",
                                                "-f", "mpegts", partial.native()})
                              .exit_code == 0;
        fs::remove(minute);
        if (!made) return false;
    }
    fs::rename(partial, path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 60;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tamsel-bench-seek";
    fs::create_directories(folder);
    set_up_ffmpeg_log();
    const double length = minutes * 60.0;
    // Far from one another, so that each request seeks.
    const std::vector<double> times = {length * 0.5, length * 0.75 + 0.5, length * 0.21 + 0.5, length - 10};

    for (const Kind& kind : kKinds) {
        const fs::path path = folder / fmt::format("{}min-{}", minutes, kind.file);
        if (!make_stream(path, kind, minutes)) {
            std::printf("ffmpeg could not make %s\n", path.c_str());
            return 1;
        }
        std::printf("\n%s: %s, %.0f MB\n", kind.name, path.filename().c_str(),
                    static_cast<double>(fs::file_size(path)) / 1e6);

        // The card's poster: 0.5 s in, 320 pixels, as poster_frame reads it.
        for (int run = 0; run < 3; ++run) {
            const Stopwatch began;
            Result<FrameReader> poster = open_frame_reader(path, 320);
            const std::optional<FrameImage> picture = poster ? read_frame_at(*poster, 0.5) : std::nullopt;
            std::printf("  poster at 0.5 s: %s, picture of %.2f s%s\n", began.text().c_str(),
                        poster ? poster->cache_time : -1, picture ? "" : " (no picture)");
            std::fflush(stdout);
        }

        // The trim preview: one reader, pictures far apart, each with the
        // stand-in the preview shows while the picture at its time is read
        // (in a stream with one IDR, decoded from its start).
        const Stopwatch opened;
        Result<FrameReader> reader = open_frame_reader(path, 960);
        if (!reader) {
            std::printf("  the frame reader failed: %s\n", reader.error().c_str());
            continue;
        }
        std::printf("  trim preview reader opened: %s\n", opened.text().c_str());
        for (const double t : times) {
            const Stopwatch began;
            std::string stood_in = "no stand-in";
            LongRead along;
            along.stand_in = [&](const FrameImage&, double seconds) {
                stood_in = fmt::format("stand-in of {:7.2f} s after {}", seconds, began.text());
            };
            const std::optional<FrameImage> picture = read_frame_at(*reader, t, along);
            std::printf("  preview at %7.1f s: %s, picture of %7.2f s (%+.2f s)%s\n      %s\n", t,
                        began.text().c_str(), reader->cache_time, reader->cache_time - t,
                        picture ? "" : " (no picture)", stood_in.c_str());
            std::fflush(stdout);
        }

        // The seek alone: from the request to the clean start's packets.
        Result<FrameReader> bare = open_frame_reader(path, 960);
        if (!bare) continue;
        for (const double t : times) {
            const Stopwatch began;
            const bool sought = seek_reader(bare->reader, t).ok();
            std::printf("  seek to %7.1f s alone: %s%s\n", t, began.text().c_str(), sought ? "" : " (failed)");
        }
    }
    return 0;
}
