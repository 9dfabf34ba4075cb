#include "media/sink.h"

#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "numbers.h"

namespace tamsel {

Result<av::SinkWriter, MfError> create_sink_writer(const std::filesystem::path& path, const av::GpuDevice* device) {
    return av::SinkWriter::create(path, device);
}

std::uint32_t gop_size(double fps) { return std::max<std::uint32_t>(round_to<std::uint32_t>(2 * fps), 1); }

std::uint32_t aac_byte_rate(std::int32_t bit_rate) {
    const std::int64_t bytes = std::max<std::int32_t>(bit_rate, 0) / 8;
    constexpr std::array<std::int64_t, 4> kRates = {12'000, 16'000, 20'000, 24'000};
    std::int64_t best = kRates[0];
    for (std::int64_t rate : kRates) {
        if (std::llabs(rate - bytes) < std::llabs(best - bytes)) best = rate;
    }
    return static_cast<std::uint32_t>(best);
}

Result<std::uint32_t, MfError> add_video_stream(av::SinkWriter& writer, const av::MediaType& input, bool hevc,
                                                std::uint32_t width, std::uint32_t height, double fps,
                                                std::uint32_t bit_rate, bool ten_bit, std::uint64_t frames) {
    av::VideoStreamSettings settings;
    settings.input = input;
    settings.hevc = hevc;
    settings.ten_bit = ten_bit;
    settings.width = width;
    settings.height = height;
    settings.frame_rate = frame_rate_ratio(fps);
    settings.bit_rate = bit_rate;
    settings.gop = gop_size(fps);
    settings.frames = frames;
    return writer.add_video_stream(settings);
}

Result<std::uint32_t, MfError> add_audio_stream(av::SinkWriter& writer, std::uint32_t sample_rate,
                                                std::uint32_t channels, std::int32_t bit_rate) {
    av::AudioStreamSettings settings;
    settings.sample_rate = sample_rate;
    settings.channels = channels;
    settings.bit_rate = aac_byte_rate(bit_rate) * 8;
    return writer.add_audio_stream(settings);
}

void wait_for_sink_queue(const av::SinkWriter& writer, std::uint32_t stream) {
    const auto began = std::chrono::steady_clock::now();
    while (true) {
        const av::WriterStatistics statistics = writer.statistics(stream);
        const std::uint64_t pending =
            statistics.received > statistics.encoded ? statistics.received - statistics.encoded : 0;
        if (pending < 17) return;
        if (std::chrono::steady_clock::now() - began > std::chrono::seconds(2)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tamsel
