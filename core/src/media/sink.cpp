/*
 * Sets up the copy's writer and the settings of its two streams. The video settings take their
 * frame rate and key-frame spacing from the fps. The AAC stream's rate is picked by aac_byte_rate
 * and handed to the writer in bits.
 */
#include "media/sink.h"

#include <array>
#include <cmath>

#include "numbers.h"

namespace tamsel {

Result<av::Writer, MediaError> create_copy_writer(const std::filesystem::path& path, const av::GpuDevice* device) {
    return av::Writer::create(path, device);
}

// E.g. 29.97 fps gives round(59.94) = 60 pictures between key frames; an fps of 0 gives 0, raised
// to 1.
std::uint32_t gop_size(double fps) { return std::max<std::uint32_t>(round_to<std::uint32_t>(2 * fps), 1); }

std::uint32_t aac_byte_rate(std::int32_t bit_rate) {
    // Thinner sound is planned only for a copy of an original whose own
    // sound is thinner, and gets a little less than the original's.
    if (bit_rate > 0 && bit_rate < 96'000) return std::max<std::uint32_t>(static_cast<std::uint32_t>(bit_rate / 8), 1);
    const std::int64_t bytes = std::max<std::int32_t>(bit_rate, 0) / 8;
    constexpr std::array<std::int64_t, 4> kRates = {12'000, 16'000, 20'000, 24'000};
    std::int64_t best = kRates[0];
    for (std::int64_t rate : kRates) {
        // The strict < keeps the earlier, smaller rate on a tie: 14,000 bytes keeps 12,000. A bit
        // rate of 0 or below counts as 0 bytes and gets 12,000.
        if (std::llabs(rate - bytes) < std::llabs(best - bytes)) best = rate;
    }
    return static_cast<std::uint32_t>(best);
}

av::VideoStreamSettings video_stream_at(double fps) {
    av::VideoStreamSettings settings;
    settings.frame_rate = frame_rate_ratio(fps);
    settings.gop = gop_size(fps);
    return settings;
}

Result<std::uint32_t, MediaError> add_audio_stream(av::Writer& writer, std::uint32_t sample_rate,
                                                std::uint32_t channels, std::int32_t bit_rate) {
    av::AudioStreamSettings settings;
    settings.sample_rate = sample_rate;
    settings.channels = channels;
    // Back to bits for the writer: 128,000 in gives 16,000 bytes and 128,000 out.
    settings.bit_rate = aac_byte_rate(bit_rate) * 8;
    return writer.add_audio_stream(settings);
}

}  // namespace tamsel
