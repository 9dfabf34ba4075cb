// Measures the test-clip writer and the software encoders' presets on a
// 1080p clip: frames per second, the rate each preset really spends, and the
// picture quality it buys (luma PSNR against the pictures it was given), so
// that a preset is chosen by speed at equal size. Then how closely x264 and
// x265 keep to the asked rate on noise, the hardest content, at several
// lengths.
//
//   tamsel_bench_presets [seconds] [megabits per second]   (default 2 s, 1.5 Mbit/s)

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "media/av_helpers.h"
#include "media/clip.h"
#include "media/sink.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each entry in nv12 is one packed picture of width × height × 3 / 2 bytes, with the luma plane in
// its first width × height bytes; both sizes stay 0 when nothing was decoded.
struct Pictures {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::vector<std::uint8_t>> nv12;
};

// Every picture of a file's video, as packed NV12.
Pictures decode_all(const fs::path& path) {
    Pictures pictures;
    Result<av::Reader, MediaError> reader = av::Reader::open(path);
    // If the file can't be opened, an empty Pictures comes back, which luma_psnr then scores as
    // 99.
    if (!reader) return pictures;
    reader->set_stream_selection(0, true);
    if (!reader->set_current_type(0, video_media_type(av::RawFormat::NV12, 0, 0))) return pictures;
    while (true) {
        Result<av::ReadResult, MediaError> read = reader->read_sample(0);
        // Reading stops at the end of the stream, on a read error or on an empty sample, so a
        // failed read just yields fewer frames.
        if (!read || read->end_of_stream || !read->sample) break;
        std::optional<PackedPicture> packed = packed_nv12(*read->sample);
        if (!packed) break;
        // The sizes are overwritten on every frame, so the last decoded frame sets them.
        pictures.width = packed->width;
        pictures.height = packed->height;
        pictures.nv12.push_back(std::move(packed->bytes));
    }
    return pictures;
}

// Only the luma plane of the first min(a, b) frames is compared, using a's width and height for
// both, so both sets must share one picture size.
double luma_psnr(const Pictures& a, const Pictures& b) {
    double squared = 0;
    std::uint64_t count = 0;
    const size_t frames = std::min(a.nv12.size(), b.nv12.size());
    const size_t luma = static_cast<size_t>(a.width) * a.height;
    for (size_t f = 0; f < frames; ++f) {
        for (size_t i = 0; i < luma; ++i) {
            const double d = static_cast<double>(a.nv12[f][i]) - b.nv12[f][i];
            squared += d * d;
        }
        count += luma;
    }
    // 99 dB stands in for "no frames" or "identical luma", where the log would be undefined. For a
    // mean squared error of 1, the result is 10 × log10(65025) ≈ 48.13 dB.
    if (count == 0 || squared == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(count)));
}

struct Encoded {
    double fps = 0;
    double rate_ratio = 0;
    fs::path path;
};

Encoded encode(const Pictures& pictures, const fs::path& path, bool hevc, const std::string& preset,
               std::uint32_t bit_rate) {
    // On any failure the result keeps fps and rate_ratio at 0 but still carries the path.
    Encoded result;
    result.path = path;
    Result<av::Writer, MediaError> writer = create_copy_writer(path, nullptr);
    if (!writer) return result;
    av::VideoStreamSettings settings;
    settings.input = video_media_type(av::RawFormat::NV12, pictures.width, pictures.height);
    settings.hevc = hevc;
    settings.width = pictures.width;
    settings.height = pictures.height;
    settings.frame_rate = {30, 1};
    settings.bit_rate = bit_rate;
    settings.gop = 60;
    settings.preset = preset;
    Result<std::uint32_t, MediaError> video = writer->add_video_stream(settings);
    if (!video || !writer->begin_writing()) return result;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < pictures.nv12.size(); ++i) {
        // Each frame is spaced 333,333 ticks apart, so 30 frames span about 10,000,000 ticks,
        // matching frame_rate 30/1.
        const av::Ticks time{static_cast<std::int64_t>(i) * 333'333};
        if (!writer->write_sample(*video, sample_from_bytes(pictures.nv12[i], time, av::Ticks{333'333}))) return result;
    }
    if (!writer->finalize()) return result;
    // The timing runs from after begin_writing through finalize, so the encoder's final flush
    // counts toward fps.
    result.fps = static_cast<double>(pictures.nv12.size()) / seconds_since(start);
    const double seconds = static_cast<double>(pictures.nv12.size()) / 30;
    // The whole file size is used, container included. For example, 60 frames make 2 s, and a
    // 375,000-byte file gives 3,000,000 bits / 2 / 1,500,000 = 1.0.
    result.rate_ratio = static_cast<double>(fs::file_size(path)) * 8 / seconds / bit_rate;
    return result;
}

Pictures noise(std::uint32_t width, std::uint32_t height, size_t frames) {
    Pictures pictures{width, height, {}};
    // The fixed seed makes every call with the same sizes yield the same frames, so the three runs
    // and both encoders see identical noise.
    std::mt19937 random(7);
    for (size_t f = 0; f < frames; ++f) {
        std::vector<std::uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2);
        // Each byte, chroma included, falls in 16..235 (16 plus 0..219).
        for (auto& byte : picture) byte = static_cast<std::uint8_t>(16 + random() % 220);
        pictures.nv12.push_back(std::move(picture));
    }
    return pictures;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 seconds through atof.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    set_up_ffmpeg_log();
    const fs::path dir = fs::temp_directory_path() / ("tamsel-bench-presets-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    TestClipSpec spec;
    spec.seconds = seconds;
    spec.width = 1920;
    spec.height = 1080;
    spec.fps = 30;
    spec.bit_rate = 20'000'000;
    const Clock::time_point start = Clock::now();
    if (Result<void> written = write_test_clip(dir / "clip.mp4", spec); !written) {
        std::printf("clip failed: %s\n", written.error().c_str());
        return 1;
    }
    const double clip_seconds = seconds_since(start);
    // The encoders get the clip's decoded pictures, and the PSNR below is measured against these,
    // not against the writer's input.
    const Pictures source = decode_all(dir / "clip.mp4");
    std::printf("clip writer: 1920 x 1080, %zu frames in %.2f s: %.1f fps\n", source.nv12.size(), clip_seconds,
                static_cast<double>(source.nv12.size()) / clip_seconds);

    // For example, "2.5" gives 2,500,000 bits a second.
    const auto rate = static_cast<std::uint32_t>((argc > 2 ? std::atof(argv[2]) : 1.5) * 1e6);
    std::printf("\nencoder  preset     fps    rate   luma PSNR (1080p at %.1f Mbit/s)\n", rate / 1e6);
    const std::vector<std::string> presets = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"};
    for (bool hevc : {false, true}) {
        for (const std::string& preset : presets) {
            // Every preset writes over the same preset.mp4, which is decoded before the next
            // encode.
            const Encoded encoded = encode(source, dir / "preset.mp4", hevc, preset, rate);
            const Pictures decoded = decode_all(encoded.path);
            std::printf("%-8s %-9s %6.1f  %5.3f  %6.2f dB\n", hevc ? "x265" : "x264", preset.c_str(), encoded.fps,
                        encoded.rate_ratio, luma_psnr(source, decoded));
        }
    }

    std::printf("\nrate kept on noise (640 x 360 at 1.5 Mbit/s, program presets), min..max of 3 runs\n");
    for (double length : {2.0, 5.0, 10.0}) {
        // The frame count is length × 30, so 2 s gives 60 frames.
        const Pictures pictures = noise(640, 360, static_cast<size_t>(length * 30));
        for (bool hevc : {false, true}) {
            double low = 1e9;
            double high = 0;
            for (int run = 0; run < 3; ++run) {
                // The empty preset is what the header line calls the program presets.
                const Encoded encoded = encode(pictures, dir / "noise.mp4", hevc, "", 1'500'000);
                low = std::min(low, encoded.rate_ratio);
                high = std::max(high, encoded.rate_ratio);
            }
            std::printf("%-5s %4.0f s: %.3f .. %.3f x the asked rate\n", hevc ? "x265" : "x264", length, low, high);
        }
    }
    // The error_code overload keeps a failed removal from throwing at exit.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
