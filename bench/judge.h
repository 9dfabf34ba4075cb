#pragma once
// How the quality benches judge a copy: against its source brought to the
// copy's size and frame rate by FFmpeg's command line, SSIM as the mean over
// the frames and PSNR from the mean squared error over the frames; the worst
// frame's PSNR beside it, and each frame's error, so that a bench can judge a
// stretch of the clip on its own.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "planner.h"

namespace tamsel::bench {

// Runs the ffmpeg command line, quiet but for errors; true when it succeeded.
inline bool ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    return testing::run_command(arguments).exit_code == 0;
}

struct Judged {
    double psnr = 0;
    double ssim = 0;
    double worst_psnr = 0;          // the worst frame's
    std::vector<double> frame_mse;  // each frame's mean squared error, in order
};

// PSNR from the mean of these frames' squared errors.
inline double psnr_of(const std::vector<double>& mse, size_t from, size_t to) {
    to = std::min(to, mse.size());
    if (from >= to) return 0;
    double mean = 0;
    for (size_t i = from; i < to; ++i) mean += mse[i] / static_cast<double>(to - from);
    return 10 * std::log10(255.0 * 255.0 / std::max(mean, 1e-9));
}

// Which planes a judgement reads: luma alone, or all of them together.
enum class Planes { Luma, All };

// The number after `key` on every line of a filter's statistics file.
inline std::vector<double> field_values(const std::filesystem::path& stats, const std::string& key) {
    std::vector<double> values;
    std::ifstream in(stats);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(key);
        if (at != std::string::npos) values.push_back(std::atof(line.c_str() + at + key.size()));
    }
    return values;
}

// `copy` judged against `source` at the plan's size and frame rate; the
// filters' statistics files are written in `dir`.
inline std::optional<Judged> judge(const std::filesystem::path& copy, const std::filesystem::path& source,
                                   const Plan& plan, const std::filesystem::path& dir, Planes planes) {
    const std::filesystem::path ssim_stats = dir / "ssim.txt";
    const std::filesystem::path psnr_stats = dir / "psnr.txt";
    const std::string graph = fmt::format(
        "[0:v]format=yuv420p,split[c1][c2];"
        "[1:v]scale={}:{}:flags=bicubic,fps={},format=yuv420p,split[r1][r2];"
        "[c1][r1]ssim=stats_file={};[c2][r2]psnr=stats_file={}",
        plan.width, plan.height, plan.fps, ssim_stats.native(), psnr_stats.native());
    if (!ffmpeg({"-i", copy.native(), "-i", source.native(), "-lavfi", graph, "-f", "null", "-"})) return std::nullopt;
    const bool luma = planes == Planes::Luma;
    const std::vector<double> ssim = field_values(ssim_stats, luma ? " Y:" : "All:");
    const std::vector<double> mse = field_values(psnr_stats, luma ? "mse_y:" : "mse_avg:");
    if (ssim.empty() || mse.empty()) return std::nullopt;
    Judged judged;
    for (double s : ssim) judged.ssim += s / static_cast<double>(ssim.size());
    judged.psnr = psnr_of(mse, 0, mse.size());
    judged.worst_psnr = psnr_of(mse, 0, 1);
    for (size_t i = 1; i < mse.size(); ++i) judged.worst_psnr = std::min(judged.worst_psnr, psnr_of(mse, i, i + 1));
    judged.frame_mse = mse;
    return judged;
}

}  // namespace tamsel::bench
