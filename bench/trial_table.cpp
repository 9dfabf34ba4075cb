// Copies of real recordings (bench/make_recordings.sh) at a size limit as
// the program plans them today, against two-pass x264 "medium", "slow" and
// "slow" with `me=umh` made by the ffmpeg command line at the copy's picture
// size and frame rate at no more than the copy's bytes; then the trials of a
// set of candidate picture sizes and frame rates at the copy's video rate,
// and what each predicts for the whole copy.
//
// Every copy is judged against the recording at the recording's own size, as
// a player filling the same space shows it (scaled up bicubically, each of
// the recording's frames against the copy's picture on screen then): luma
// PSNR from the mean squared error over the frames, and luma SSIM, the mean
// over the frames; beside them the same at the copy's own size and frame
// rate. Bytes, fill (bytes over the plan's target), attempts, and processor
// time (user and system, all threads: ours in this process, the anchors' in
// the ffmpeg children).
//
//   tamsel_bench_trials <destination key> [--low] [--no-anchors] [--no-trials] [--full-set] [--key-frames]
//                       [--pieces N] [--seconds S] [--preset P] [--view SIDE] [--every N] [--passes 1|2]
//                       [--rounds] [--threads N] <file>...
//
// The trials try the points of trial_points (trial_rule.h), or with
// --full-set every short side from the source's down to 360 at 30, 15, 10 and
// 5 fps; `*` marks the one choose_trial takes. --pieces and --seconds set the
// pieces (with --key-frames at the source's key frames in their parts), --preset the final pass's preset, --view the short side they are
// compared at, --every how many source pictures apart and --passes the
// encoder's passes over each piece (2, as the copy; 1, one pass at the rate);
// --rounds tries the points by rounds (next_trial_points), each direction
// stopped once it loses twice; --threads the encoder's threads in the trials.
//
// e.g. tamsel_bench_trials custom:1 --low /var/tmp/tamsel-recordings/editor.mkv

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "destinations.h"
#include "judge.h"
#include "media/av_helpers.h"
#include "media/convert.h"
#include "media/probe.h"
#include "media/sink.h"
#include "media/trials.h"
#include "planner.h"
#include "texts.h"
#include "trial_rule.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;
using bench::ffmpeg;

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Seen {
    double psnr = 0;
    double ssim = 0;
};

// The copy against the source at the source's size: scaled up as a player
// does, each source frame against the copy's picture shown then.
std::optional<Seen> seen_at_source(const fs::path& copy, const fs::path& source, const VideoInfo& info,
                                   const fs::path& dir) {
    const fs::path ssim_stats = dir / "ssim-source.txt";
    const fs::path psnr_stats = dir / "psnr-source.txt";
    const std::string graph = fmt::format(
        "[0:v]scale={}:{}:flags=bicubic,fps={},format=yuv420p,split[c1][c2];"
        "[1:v]format=yuv420p,split[r1][r2];"
        "[c1][r1]ssim=stats_file={};[c2][r2]psnr=stats_file={}",
        info.width, info.height, info.fps, ssim_stats.native(), psnr_stats.native());
    if (!ffmpeg({"-i", copy.native(), "-i", source.native(), "-lavfi", graph, "-f", "null", "-"})) return std::nullopt;
    const std::vector<double> ssim = bench::field_values(ssim_stats, " Y:");
    const std::vector<double> mse = bench::field_values(psnr_stats, "mse_y:");
    if (ssim.empty() || mse.empty()) return std::nullopt;
    Seen seen;
    for (double s : ssim) seen.ssim += s / static_cast<double>(ssim.size());
    seen.psnr = bench::psnr_of(mse, 0, mse.size());
    return seen;
}

struct Row {
    std::string name;
    double bytes = 0;
    double fill = 0;
    int attempts = 1;
    double cpu = 0;
    Seen at_source;
    Seen at_copy;
};

void print_row(const Row& row, const Row* against) {
    std::printf("  %-14s %6.2f dB %.4f | %6.2f dB %.4f | %9.0f B %5.3f %d | %7.1f s", row.name.c_str(),
                row.at_source.psnr, row.at_source.ssim, row.at_copy.psnr, row.at_copy.ssim, row.bytes, row.fill,
                row.attempts, row.cpu);
    if (against != nullptr) {
        std::printf(" | copy %+5.2f dB %+.4f, CPU ×%.2f", against->at_source.psnr - row.at_source.psnr,
                    against->at_source.ssim - row.at_source.ssim, against->cpu / std::max(row.cpu, 1e-9));
    }
    std::printf("\n");
}

// Two-pass x264 by the command line at the plan's size and frame rate, at no
// more than `bytes` (made again lower when it comes out bigger, twice at most).
std::optional<Row> two_pass(const std::string& name, const fs::path& source, const VideoInfo& info, const Plan& plan,
                            const char* preset, const std::string& params, double bytes, const fs::path& dir) {
    const fs::path output = dir / "two-pass.mp4";
    double rate = 8.0 * bytes / plan.duration;
    Row row;
    row.name = name;
    row.attempts = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<std::string> common = {
            "-i", source.native(), "-vf",
            fmt::format("fps={},scale={}:{}:flags=bicubic", plan.fps, plan.width, plan.height), "-c:v", "libx264",
            "-preset", preset, "-g", std::to_string(gop_size(plan.fps)), "-b:v",
            std::to_string(static_cast<std::uint64_t>(rate)), "-threads", "6", "-passlogfile",
            (dir / "two-pass").native(), "-an"};
        if (!params.empty()) common.insert(common.end(), {"-x264-params", params});
        std::vector<std::string> first = common;
        first.insert(first.end(), {"-pass", "1", "-f", "null", "-"});
        std::vector<std::string> second = common;
        second.insert(second.end(), {"-pass", "2", output.native()});
        const double began = cpu_seconds(RUSAGE_CHILDREN);
        if (!ffmpeg(first) || !ffmpeg(second)) return std::nullopt;
        row.cpu += cpu_seconds(RUSAGE_CHILDREN) - began;
        ++row.attempts;
        row.bytes = static_cast<double>(fs::file_size(output));
        if (row.bytes <= bytes) break;
        rate *= 0.99 * bytes / row.bytes;
    }
    row.fill = row.bytes / bytes;
    const std::optional<Seen> at_source = seen_at_source(output, source, info, dir);
    const std::optional<bench::Judged> at_copy = bench::judge(output, source, plan, dir, bench::Planes::Luma);
    if (!at_source || !at_copy) return std::nullopt;
    row.at_source = *at_source;
    row.at_copy = {at_copy->psnr, at_copy->ssim};
    return row;
}

// Picture sizes (short sides from the source's own down) and frame rates to
// try, the plan's own first.
std::vector<TrialCandidate> candidates_for(const VideoInfo& info, const Plan& plan) {
    std::vector<TrialCandidate> out = {{plan.width, plan.height, plan.fps, "", ""}};
    const std::int32_t shorter = std::min(info.width, info.height);
    std::vector<std::int32_t> sides = {shorter};
    for (std::int32_t side : {720, 540, 360}) {
        if (side < shorter) sides.push_back(side);
    }
    const double top = std::min(info.fps, 30.0);
    for (std::int32_t side : sides) {
        const PictureSize size = picture_size(info, side);
        for (double fps : {top, 15.0, 10.0, 5.0}) {
            if (fps > top) continue;
            if (size.width == plan.width && size.height == plan.height && std::abs(fps - plan.fps) < 0.5) continue;
            out.push_back({size.width, size.height, fps, "", ""});
        }
    }
    return out;
}

// Runs the trials of every candidate at the plan's video rate and prints
// what each predicts; `copy_cpu` (0: no copy) is the copy's processor time.
struct TrialOptions {
    bool full_set = false;  // every size and frame rate, not the rule's points
    bool low = false;
    int pieces = 2;
    double seconds = 2.0;
    std::string preset;
    std::int32_t view_side = 0;
    int every = 1;
    bool key_frames = false;
    int passes = 2;
    bool rounds = false;
    int threads = 0;  // by rounds (next_trial_points), not every point at once
};

void run_candidates(const fs::path& source, const VideoInfo& info, const Destination& destination, const Plan& plan,
                    double copy_cpu, const fs::path& dir, const TrialOptions& options) {
    TrialRequest trial;
    trial.source = source;
    trial.info = info;
    trial.video_bitrate = static_cast<double>(plan.video_bitrate);
    if (options.full_set) {
        trial.candidates = candidates_for(info, plan);
    } else {
        for (const TrialPoint& p : trial_points(info, destination, plan)) {
            trial.candidates.push_back({p.width, p.height, p.fps, "", ""});
        }
    }
    trial.pieces = options.pieces;
    trial.piece_seconds = options.seconds;
    trial.preset = options.preset;
    trial.view_side = options.view_side;
    trial.measure_every = options.every;
    trial.at_key_frames = options.key_frames;
    trial.passes = options.passes;
    trial.encoder_threads = options.threads;
    trial.scratch = dir;
    const double trial_began = cpu_seconds(RUSAGE_SELF);
    Result<std::vector<TrialMeasure>> measures = std::vector<TrialMeasure>{};
    int rounds = 0;
    if (!options.rounds) {
        measures = run_trials(trial, new_cancel_flag());
    } else {
        std::vector<TrialPoint> points;
        for (const TrialCandidate& c : trial.candidates) points.push_back({c.width, c.height, c.fps});
        std::vector<TrialScore> measured;
        for (;;) {
            const std::vector<TrialPoint> next = next_trial_points(points, measured);
            if (next.empty()) break;
            ++rounds;
            TrialRequest round = trial;
            round.candidates.clear();
            for (const TrialPoint& p : next) round.candidates.push_back({p.width, p.height, p.fps, "", ""});
            const Result<std::vector<TrialMeasure>> got = run_trials(round, new_cancel_flag());
            if (!got) {
                measures = got.failure();
                break;
            }
            for (const TrialMeasure& m : *got) {
                const TrialPrediction p = predict_copy(m, trial.video_bitrate, plan.duration);
                measured.push_back({{m.candidate.width, m.candidate.height, m.candidate.fps}, p.psnr, p.ssim});
                measures->push_back(m);
            }
        }
    }
    const double trial_took = cpu_seconds(RUSAGE_SELF) - trial_began;
    if (rounds > 0) std::printf("  by rounds: %d rounds, %zu points\n", rounds, measures ? measures->size() : 0);
    if (!measures) {
        std::printf("  trials failed: %s\n", measures.error().c_str());
        return;
    }
    std::vector<TrialPrediction> predictions;
    for (const TrialMeasure& m : *measures) predictions.push_back(predict_copy(m, trial.video_bitrate, plan.duration));
    std::vector<TrialScore> scores;
    for (const TrialPrediction& p : predictions) {
        scores.push_back({{p.candidate.width, p.candidate.height, p.candidate.fps}, p.psnr, p.ssim});
    }
    const std::optional<std::size_t> best = choose_trial(scores, trial_floor(options.low));
    if (!best) std::printf("  no candidate reaches SSIM %.2f: the verdict\n", trial_floor(options.low));
    std::printf("  trials (%zu candidates, %d pieces of %.1f s, preset %s, view %d, every %d; %.1f s processor, "
                "%.2f of the copy's%s%s):\n",
                predictions.size(), trial.pieces, trial.piece_seconds, trial.preset.empty() ? "own" : trial.preset.c_str(),
                trial.view_side, trial.measure_every, trial_took,
                copy_cpu > 0 ? trial_took / copy_cpu : 0.0, trial.at_key_frames ? ", pieces at key frames" : "",
                trial.passes <= 1 ? ", one pass" : "");
    for (std::size_t i = 0; i < predictions.size(); ++i) {
        const TrialPrediction& p = predictions[i];
        std::printf("    %s%4d × %-4d %2.0f fps: %6.2f dB %.4f, fill %.3f, %9llu B video%s\n", best == i ? "*" : " ",
                    p.candidate.width, p.candidate.height, p.candidate.fps, p.psnr, p.ssim, p.fill,
                    static_cast<unsigned long long>(p.video_bytes), i == 0 ? " (the plan's)" : "");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tamsel_bench_trials <destination> [--low] [--no-anchors] [--no-trials] [--full-set] "
                     "[--key-frames] [--pieces N] [--seconds S] [--preset P] [--view SIDE] [--every N] [--passes 1|2] [--rounds] [--threads N] <file>...\n");
        return 2;
    }
    const std::optional<Destination> destination = parse_destination(argv[1]);
    if (!destination) return 2;
    bool low = false;
    bool anchors = true;
    bool trials = true;
    TrialOptions options;
    std::vector<fs::path> files;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--full-set") options.full_set = true;
        else if (arg == "--key-frames") options.key_frames = true;
        else if (arg == "--pieces" && has_value) options.pieces = std::atoi(argv[++i]);
        else if (arg == "--seconds" && has_value) options.seconds = std::atof(argv[++i]);
        else if (arg == "--preset" && has_value) options.preset = argv[++i];
        else if (arg == "--view" && has_value) options.view_side = std::atoi(argv[++i]);
        else if (arg == "--every" && has_value) options.every = std::atoi(argv[++i]);
        else if (arg == "--passes" && has_value) options.passes = std::atoi(argv[++i]);
        else if (arg == "--rounds") options.rounds = true;
        else if (arg == "--threads" && has_value) options.threads = std::atoi(argv[++i]);
        else if (arg == "--low") low = options.low = true;
        else if (arg == "--no-anchors") anchors = false;
        else if (arg == "--no-trials") trials = false;
        else files.emplace_back(fs::absolute(arg));
    }
    set_up_ffmpeg_log();
    const fs::path dir = fs::temp_directory_path() / fmt::format("tamsel-bench-trials-{}", ::getpid());
    fs::create_directories(dir);

    for (const fs::path& source : files) {
        const Result<VideoInfo> info = probe_video(source);
        if (!info) {
            std::printf("%s: %s\n", source.filename().c_str(), info.error().c_str());
            continue;
        }
        std::printf("%s: %s, for %s%s\n", source.filename().c_str(), video_summary(*info).c_str(), argv[1],
                    low ? ", lower quality allowed" : "");
        ConvertRequest request;
        request.source = source;
        request.info = *info;
        request.destination = *destination;
        request.allow_low_quality = low;
        const double began = cpu_seconds(RUSAGE_SELF);
        const Result<ConvertOutcome> made = convert(request, dir / "copy.mp4", new_cancel_flag(), nullptr);
        const double took = cpu_seconds(RUSAGE_SELF) - began;
        if (!made) {
            std::printf("  verdict: %s\n", made.error().c_str());
            // What a copy at the rate the limit allows would measure: the
            // trials at the lower-quality plan's rate (the whole budget).
            const PlanResult lower = plan_copy(*info, *destination, std::nullopt, true, 1.0);
            if (trials && lower.is_ready()) {
                std::printf("  the lower-quality plan: %s, %.0f kbit/s video\n", plan_summary(lower.plan).c_str(),
                            static_cast<double>(lower.plan.video_bitrate) / 1000);
                run_candidates(source, *info, *destination, lower.plan, 0, dir, options);
            }
            continue;
        }
        const Plan& plan = made->plan;
        std::printf("  plan: %s, %.0f kbit/s video\n", plan_summary(plan).c_str(),
                    static_cast<double>(plan.video_bitrate) / 1000);
        Row copy;
        copy.name = "copy";
        copy.bytes = static_cast<double>(made->bytes);
        const double target = static_cast<double>(plan.target.value_or(0));
        copy.fill = copy.bytes / std::max(target > 0 ? target : static_cast<double>(plan.estimated_bytes), 1.0);
        copy.attempts = static_cast<int>(made->copies_made);
        copy.cpu = took;
        const std::optional<Seen> at_source = seen_at_source(made->path, source, *info, dir);
        const std::optional<bench::Judged> at_copy = bench::judge(made->path, source, plan, dir, bench::Planes::Luma);
        if (!at_source || !at_copy) {
            std::printf("  the copy couldn't be judged\n");
            continue;
        }
        copy.at_source = *at_source;
        copy.at_copy = {at_copy->psnr, at_copy->ssim};
        std::printf("  %-14s %-16s | %-16s | %-19s | %s\n", "", "at the source's", "at the copy's", "bytes, fill, attempts",
                    "processor");
        print_row(copy, nullptr);
        if (anchors) {
            struct Anchor {
                const char* name;
                const char* preset;
                const char* params;
            };
            for (const Anchor& anchor : {Anchor{"medium", "medium", ""}, Anchor{"slow", "slow", ""},
                                         Anchor{"slow+umh", "slow", "me=umh"}}) {
                const std::optional<Row> row =
                    two_pass(anchor.name, source, *info, plan, anchor.preset, anchor.params, copy.bytes, dir);
                if (row) print_row(*row, &copy);
            }
        }
        if (trials) run_candidates(source, *info, *destination, plan, took, dir, options);
        std::error_code ignored;
        fs::remove(made->path, ignored);
        std::fflush(stdout);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
