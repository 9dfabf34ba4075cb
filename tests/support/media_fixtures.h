#pragma once
// Media files for tests: clips made by the ffmpeg tool (for what our own
// clip writer does not make), pictures that show their own number, every
// picture of a file as ffmpeg decodes it, and a digest to prove a file
// unchanged.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command.h"
#include "media/av_helpers.h"
#include "test_support.h"

namespace tamsel::testing {

// Runs `ffmpeg -y <arguments> <folder/name>` and gives the file's path.
inline std::filesystem::path ffmpeg_file(const std::filesystem::path& folder, const std::string& name,
                                         const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back((folder / name).native());
    EXPECT_EQ(run_command(command).exit_code, 0) << "ffmpeg could not make " << name;
    return folder / name;
}

// A scratch folder for the clips the tests of one process share; it goes
// when the process ends.
inline const TempDir& shared_folder() {
    static const TempDir folder;
    return folder;
}

// Tests that use the media layer: their thread holds the guard.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override { set_up_ffmpeg_log(); }
};

// [SECTION] A damaged transport stream

namespace damaged {

// Reads and writes the bits of an H.264 parameter set, exp-Golomb codes too.
struct BitReader {
    const std::vector<std::uint8_t>& bytes;
    std::size_t at = 0;
    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++at) {
            const std::uint8_t byte = at / 8 < bytes.size() ? bytes[at / 8] : 0;
            value = value << 1 | ((byte >> (7 - at % 8)) & 1u);
        }
        return value;
    }
    std::uint32_t golomb() {
        int zeros = 0;
        while (bits(1) == 0) ++zeros;
        return (1u << zeros) - 1 + bits(zeros);
    }
};

struct BitWriter {
    std::vector<int> out;
    void bits(int count, std::uint32_t value) {
        for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<int>((value >> i) & 1u));
    }
    void golomb(std::uint32_t value) {
        const std::uint32_t coded = value + 1;
        int length = 0;
        while ((coded >> length) > 1) ++length;
        bits(length, 0);
        bits(length + 1, coded);
    }
    // With the stop bit, padded to whole bytes.
    std::vector<std::uint8_t> bytes() {
        out.push_back(1);
        while (out.size() % 8 != 0) out.push_back(0);
        std::vector<std::uint8_t> result;
        for (std::size_t i = 0; i < out.size(); i += 8) {
            std::uint8_t byte = 0;
            for (std::size_t j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>(byte << 1 | out[i + j]);
            result.push_back(byte);
        }
        return result;
    }
};

}  // namespace damaged

// A 100 KB transport stream of twelve seconds of 64 × 64 baseline H.264 whose
// sequence parameter sets claim 17408 × 2176 pictures, as a damaged file
// does: FFmpeg's stream analysis decodes picture after picture of that size
// (tens of seconds on a busy machine). Each parameter set that lies whole in
// one transport packet is rewritten in place, the same length, without its
// cropping and display information.
inline std::filesystem::path huge_picture_stream(const std::filesystem::path& folder) {
    const std::filesystem::path small =
        ffmpeg_file(folder, "small-pictures.ts",
                    {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25", "-t", "12", "-pix_fmt", "yuv420p", "-c:v",
                     "libx264", "-profile:v", "baseline", "-g", "250", "-b:v", "20k", "-f", "mpegts"});
    std::string file = read_file(small);
    std::vector<std::uint8_t> bytes(file.begin(), file.end());
    const std::string start("\0\0\1\x67", 4);
    int patched = 0;
    for (std::size_t at = file.find(start); at != std::string::npos; at = file.find(start, at + 4)) {
        const std::size_t begin = at + 4;
        const std::size_t packet_end = (at / 188 + 1) * 188;
        std::size_t end = std::min(file.find(std::string("\0\0\1", 3), begin), packet_end);
        const std::vector<std::uint8_t> old(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(end));
        damaged::BitReader in{old};
        damaged::BitWriter out;
        const std::uint32_t profile = in.bits(8);
        if (profile != 66) continue;  // baseline only: its parameter set has no chroma fields
        out.bits(8, profile);
        out.bits(16, in.bits(16));          // constraints, level
        out.golomb(in.golomb());            // parameter set id
        out.golomb(in.golomb());            // log2 of the largest frame number
        const std::uint32_t order = in.golomb();
        out.golomb(order);
        if (order == 0) out.golomb(in.golomb());
        if (order == 1) continue;
        out.golomb(in.golomb());            // reference frames
        out.bits(1, in.bits(1));            // gaps allowed
        in.golomb();
        in.golomb();
        out.golomb(17408 / 16 - 1);         // width in macroblocks
        out.golomb(2176 / 16 - 1);          // height in map units
        const std::uint32_t frames_only = in.bits(1);
        out.bits(1, frames_only);
        if (frames_only == 0) out.bits(1, in.bits(1));
        out.bits(1, in.bits(1));            // direct 8x8 inference
        if (in.bits(1) != 0) {
            for (int i = 0; i < 4; ++i) in.golomb();
        }
        out.bits(1, 0);                     // no cropping
        out.bits(1, 0);                     // no display information
        std::vector<std::uint8_t> rewritten = out.bytes();
        if (rewritten.size() > old.size()) continue;
        rewritten.resize(old.size(), 0);    // trailing zeros end a unit
        std::copy(rewritten.begin(), rewritten.end(), bytes.begin() + static_cast<std::ptrdiff_t>(begin));
        ++patched;
    }
    EXPECT_GT(patched, 0) << "no parameter set to rewrite";
    const std::filesystem::path damaged = folder / "huge-pictures.ts";
    write_file(damaged, std::string(bytes.begin(), bytes.end()));
    return damaged;
}

// [SECTION] Pictures compared with an outside decoder

// ffmpeg's filter source of `width` × `height` pictures (192 × 96 unless
// told), `rate` a second for `seconds`, each showing its own number as twelve
// black or white columns (bit 0 at the left, 16 pixels wide at 192): two
// pictures never look alike, so a wrong picture stands out from the right
// one, and the number can be read back from a picture drawn at any size.
inline std::string numbered_pictures(int rate, double seconds, int width = 192, int height = 96) {
    std::string source = fmt::format("color=c=black:s={}x{}:r={}:d={}", width, height, rate, seconds);
    for (int bit = 0; bit < 12; ++bit) {
        const int left = bit * width / 12;
        source += fmt::format(R"(,drawbox=x={}:y=0:w={}:h={}:color=white:t=fill:enable='bitand(n\,{})')", left,
                              (bit + 1) * width / 12 - left, height, 1 << bit);
    }
    return source;
}

// The number a numbered picture shows, read from `pixels` (`channels` bytes
// a pixel, rows `stride` bytes apart) within the picture's place `left`,
// `top`, `width` × `height` there: the middle of each of the twelve columns,
// at a third and two thirds of the height, is either dark or light (a small
// square's mean). Nothing
// when a column is neither, or its two places disagree: no numbered picture
// lies there.
inline std::optional<int> picture_number(const std::uint8_t* pixels, std::size_t stride, int channels, double left,
                                         double top, double width, double height) {
    int number = 0;
    for (int bit = 0; bit < 12; ++bit) {
        std::optional<bool> lit;
        for (const double down : {1.0 / 3, 2.0 / 3}) {
            // A small square's mean, so that grain and compression even out.
            const int side = std::max(1, static_cast<int>(width / 48));
            const auto x0 = static_cast<std::size_t>(left + (bit + 0.5) * width / 12 - side / 2.0);
            const auto y0 = static_cast<std::size_t>(top + down * height - side / 2.0);
            int sum = 0;
            for (int dy = 0; dy < side; ++dy) {
                for (int dx = 0; dx < side; ++dx) {
                    const std::uint8_t* p = pixels + (y0 + static_cast<std::size_t>(dy)) * stride +
                                            (x0 + static_cast<std::size_t>(dx)) * static_cast<std::size_t>(channels);
                    sum += p[0] + p[1] + p[2];
                }
            }
            const int brightness = sum / (3 * side * side);
            if (brightness > 60 && brightness < 190) return std::nullopt;
            if (lit && *lit != (brightness >= 190)) return std::nullopt;
            lit = brightness >= 190;
        }
        if (*lit) number |= 1 << bit;
    }
    return number;
}

// One picture as ffmpeg decodes it: 24-bit RGB rows, and its time in seconds
// from the start of the file (the container's start time).
struct DecodedPicture {
    double time = 0;
    std::vector<std::uint8_t> rgb;
};

// Every picture of the file's video from its start to its end, brought to
// width × height; empty when ffmpeg could not read it.
inline std::vector<DecodedPicture> decode_every_picture(const std::filesystem::path& path, int width, int height) {
    const CommandResult times = run_command(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "format=start_time:stream=avg_frame_rate:frame=best_effort_timestamp_time", "-of",
         "default=noprint_wrappers=1", path.native()});
    const CommandResult pictures =
        run_command({"ffmpeg", "-v", "error", "-i", path.native(), "-map", "0:v:0", "-vf",
                     fmt::format("scale={}:{}", width, height), "-fps_mode", "passthrough", "-f", "rawvideo",
                     "-pix_fmt", "rgb24", "-"});
    const std::string picture_key = "best_effort_timestamp_time=";
    const std::string start_key = "start_time=";
    const std::string rate_key = "avg_frame_rate=";
    std::vector<std::optional<double>> starts;  // nothing for a picture without a time (a raw stream's)
    double start_time = 0;
    double period = 0;
    std::istringstream lines(times.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(picture_key)) {
            const std::string value = line.substr(picture_key.size());
            starts.push_back(value == "N/A" ? std::nullopt : std::optional<double>(std::atof(value.c_str())));
        } else if (line.starts_with(start_key)) {
            start_time = std::atof(line.c_str() + start_key.size());
        } else if (line.starts_with(rate_key)) {
            int numerator = 0, denominator = 0;
            if (std::sscanf(line.c_str() + rate_key.size(), "%d/%d", &numerator, &denominator) == 2 &&
                numerator > 0 && denominator > 0) {
                period = static_cast<double>(denominator) / numerator;
            }
        }
    }
    const size_t bytes = static_cast<size_t>(width) * height * 3;
    EXPECT_EQ(pictures.output.size(), starts.size() * bytes) << path;
    if (pictures.output.size() != starts.size() * bytes) return {};
    std::vector<DecodedPicture> decoded;
    for (size_t i = 0; i < starts.size(); ++i) {
        DecodedPicture picture;
        // Pictures without times follow one another at the stream's rate.
        picture.time = starts[i] ? *starts[i] - start_time : decoded.empty() ? 0 : decoded.back().time + period;
        const auto at = pictures.output.begin() + static_cast<std::ptrdiff_t>(i * bytes);
        picture.rgb.assign(at, at + static_cast<std::ptrdiff_t>(bytes));
        decoded.push_back(std::move(picture));
    }
    return decoded;
}

// The picture shown at a time: the last one that starts no later than half a
// millisecond after it; the first one for a time before it.
inline const DecodedPicture& picture_at(const std::vector<DecodedPicture>& pictures, double time) {
    const DecodedPicture* shown = &pictures.front();
    for (const DecodedPicture& picture : pictures) {
        if (picture.time <= time + 0.0005) shown = &picture;
    }
    return *shown;
}

// The mean absolute difference of two pictures of the same size, 0 to 255,
// over their red, green and blue values; `a` has `a_channels` bytes a pixel
// (3 for RGB, 4 for RGBA, whose alpha is left out). 255 when the sizes differ.
inline double mean_absolute_difference(const std::vector<std::uint8_t>& a, int a_channels,
                                       const std::vector<std::uint8_t>& rgb) {
    const size_t pixels = rgb.size() / 3;
    if (pixels == 0 || a.size() != pixels * static_cast<size_t>(a_channels)) return 255;
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
        for (size_t c = 0; c < 3; ++c) {
            sum += std::abs(static_cast<int>(a[i * static_cast<size_t>(a_channels) + c]) - static_cast<int>(rgb[i * 3 + c]));
        }
    }
    return sum / static_cast<double>(pixels * 3);
}

// PSNR from ffmpeg's psnr filter run over a copy and its source with
// `graph` (inputs [0:v] the copy and [1:v] the source, ending in the psnr
// filter, whose stats file it is given), from the mean squared error `field`
// ("mse_avg", "mse_y") over the pictures numbered `first` to before `end`
// (from 0; `end` 0: to the last); nothing when ffmpeg could not compare them.
inline std::optional<double> psnr_by_filter(const std::filesystem::path& copy, const std::filesystem::path& source,
                                            const std::string& graph, const std::string& field, int first, int end) {
    const TempDir folder;
    const std::filesystem::path stats = folder / "psnr.txt";
    const CommandResult compared =
        run_command({"ffmpeg", "-v", "error", "-i", copy.native(), "-i", source.native(), "-lavfi",
                     graph + "=stats_file=" + stats.native(), "-f", "null", "-"});
    if (compared.exit_code != 0) return std::nullopt;
    std::istringstream lines(read_file(stats));
    double sum = 0;
    int pictures = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t number = line.find("n:");
        const size_t at = line.find(field + ":");
        if (number == std::string::npos || at == std::string::npos) continue;
        const int n = std::atoi(line.c_str() + number + 2) - 1;
        if (n < first || (end > 0 && n >= end)) continue;
        sum += std::atof(line.c_str() + at + field.size() + 1);
        ++pictures;
    }
    if (pictures == 0) return std::nullopt;
    return 10 * std::log10(255.0 * 255.0 / std::max(sum / pictures, 1e-10));
}

// PSNR over all planes of a copy's pictures against its source's, as they
// are stored (the two of the same size, frame rate and colour matrix), from
// the mean squared error over the pictures; nothing when ffmpeg could not
// compare them.
inline std::optional<double> psnr_against(const std::filesystem::path& copy, const std::filesystem::path& source) {
    return psnr_by_filter(copy, source, "[0:v]format=yuv420p[c];[1:v]format=yuv420p[s];[c][s]psnr", "mse_avg", 0, 0);
}

// Luma PSNR of the copy's pictures numbered `first` to before `end` (from 0;
// `end` 0: to the last) against its source's brought to the copy's size,
// from the mean squared error over those pictures; nothing when ffmpeg could
// not compare them.
inline std::optional<double> luma_psnr_of_pictures(const std::filesystem::path& copy,
                                                   const std::filesystem::path& source, int first = 0, int end = 0) {
    return psnr_by_filter(copy, source,
                          "[1:v][0:v]scale2ref=flags=bicubic[s][c];[c]format=yuv420p[cc];[s]format=yuv420p[ss];"
                          "[cc][ss]psnr",
                          "mse_y", first, end);
}

inline std::size_t file_digest(const std::filesystem::path& path) {
    return std::hash<std::string>{}(read_file(path));
}

}  // namespace tamsel::testing
