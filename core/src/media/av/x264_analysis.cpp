// What x264's analysis pass wrote of each picture, and what a rate cap would
// hold back of what the final pass means to give them: the final pass's cap
// is chosen from it (encoder_options.cpp).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "media/av/av.h"
#include "media/av/encoder_setup.h"

namespace tamsel::av {
namespace {

// How far x264's rate control lets a picture's quantiser follow its
// complexity; the final pass keeps x264's own.
constexpr double kQuantiserCompression = 0.6;
// Bits go with a picture's quantiser scale to this power, in x264's model.
constexpr double kBitsPerScale = 1.1;

// The number after "name:" in an analysis line, if it is there.
std::optional<double> field(std::string_view line, std::string_view name) {
    for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
        const bool starts = at == 0 || line[at - 1] == ' ';
        const std::size_t value = at + name.size();
        if (!starts || value >= line.size() || line[value] != ':') continue;
        double number = 0;
        const auto [end, error] = std::from_chars(line.data() + value + 1, line.data() + line.size(), number);
        if (error != std::errc() || end == line.data() + value + 1) return std::nullopt;
        return number;
    }
    return std::nullopt;
}

// x264's quantiser scale for a quantiser.
double quantiser_scale(double quantiser) { return 0.85 * std::exp2((quantiser - 12.0) / 6.0); }

}  // namespace

std::vector<AnalysedPicture> read_x264_analysis(const std::filesystem::path& analysis) {
    std::vector<AnalysedPicture> pictures;
    std::ifstream in(analysis);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#') continue;
        const std::optional<double> q = field(line, "q");
        const std::optional<double> texture = field(line, "tex");
        const std::optional<double> motion = field(line, "mv");
        const std::optional<double> misc = field(line, "misc");
        if (!q || !texture || !motion || !misc) return {};
        pictures.push_back({*q, *texture + *motion, *misc});
    }
    return pictures;
}

double share_held_back(const std::vector<AnalysedPicture>& pictures, const VideoStreamSettings& settings,
                       double max_rate, double buffer_seconds) {
    const auto [num, den] = settings.frame_rate;
    if (pictures.empty() || num == 0 || den == 0 || settings.bit_rate == 0 || max_rate <= 0) return 0;
    const double rate = settings.bit_rate;
    const double picture_seconds = static_cast<double>(den) / num;
    const double target = rate * picture_seconds * static_cast<double>(pictures.size());
    // x264 gives each picture a quantiser scale of one factor times its
    // complexity (its bits times its scale) to the power 1 − qcomp, no finer
    // than its finest, and its bits go with the scale to the power −1.1. For
    // each picture: its bits at a factor of 1 (`free`), and at its finest.
    struct Cost {
        double complexity;  // to the power 1 − qcomp
        double free;
        double finest;
        double fixed;
    };
    const double finest_scale = quantiser_scale(0);
    std::vector<Cost> costs;
    costs.reserve(pictures.size());
    for (const AnalysedPicture& p : pictures) {
        const double scale = quantiser_scale(p.quantiser);
        const double scaled = p.scaled_bits * std::pow(scale, kBitsPerScale);
        const double complexity = std::pow(p.scaled_bits * scale, 1 - kQuantiserCompression);
        const double free = complexity > 0 ? scaled * std::pow(complexity, -kBitsPerScale) : 0;
        costs.push_back({complexity, free, scaled * std::pow(finest_scale, -kBitsPerScale), p.fixed_bits});
    }
    // The bits of each picture under a factor, and of all of them.
    const auto bits_of = [&](const Cost& c, double factor, double free_factor) {
        return c.fixed + (factor * c.complexity > finest_scale ? c.free * free_factor : c.finest);
    };
    const auto total = [&](double log_factor) {
        const double factor = std::exp(log_factor);
        const double free_factor = std::pow(factor, -kBitsPerScale);
        double sum = 0;
        for (const Cost& c : costs) sum += bits_of(c, factor, free_factor);
        return sum;
    };
    // The factor that spends the copy's bits; a copy that can't spend them
    // even at the finest quantiser takes what it can.
    double low = -60;
    double high = 60;
    if (total(low) > target) {
        for (int i = 0; i < 50; ++i) {
            const double middle = (low + high) / 2;
            (total(middle) > target ? low : high) = middle;
        }
    } else {
        high = low;
    }
    const double factor = std::exp(high);
    const double free_factor = std::pow(factor, -kBitsPerScale);
    // Each picture takes what it is given, but no more than the buffer holds;
    // the buffer starts half full and fills at the cap's rate.
    const double buffer = buffer_seconds * rate;
    const double inflow = max_rate * rate * picture_seconds;
    double held = buffer / 2;
    double held_back = 0;
    for (const Cost& c : costs) {
        const double wanted = bits_of(c, factor, free_factor);
        const double taken = std::min(wanted, held);
        held_back += wanted - taken;
        held = std::min(held - taken + inflow, buffer);
    }
    return held_back / target;
}

}  // namespace tamsel::av
