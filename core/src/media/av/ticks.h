#pragma once
// The media layer's time: every time and length that crosses the layer is a
// count of 100-ns ticks, times counted from the source's start. Seconds
// become ticks and ticks seconds here and nowhere else; FFmpeg's own time
// bases are rescaled to ticks inside the layer (kTicks in ffmpeg_handles.h).

#include <cstdint>

#include "numbers.h"

namespace tamsel::av {

// A time or a length in 100 ns.
using Ticks = std::int64_t;

inline constexpr Ticks kTicksPerSecond = 10'000'000;

// Seconds as ticks: rounded halves away from zero, saturated, NaN as 0.
inline Ticks to_ticks(double seconds) { return round_to<Ticks>(seconds * kTicksPerSecond); }

inline double to_seconds(Ticks ticks) { return static_cast<double>(ticks) / kTicksPerSecond; }

}  // namespace tamsel::av
