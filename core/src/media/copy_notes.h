#pragma once
// The lines a copy tells of its course as it goes (convert.h's
// `CopyNotesFn`): what was asked, the source's facts, each plan, each run of
// the video encoder with its settings as the copy's record holds them, what
// each copy came out at, the size check, and the end. Plain facts and
// figures, bytes in full beside their sizes as the window shows them, for
// the program's log, which a user attaches to a report. Paths are quoted
// (`log_quoted`); the log escapes what else a name may hold.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "destinations.h"
#include "media/layer/layer.h"
#include "planner.h"
#include "result.h"
#include "video_info.h"

namespace tamsel {

// `start: "/v/clip.mp4" → "/v/clip (Discord).mp4", for Discord (discord),
// keeping 0:02.0–0:08.0, lower quality allowed`
std::string start_note(const std::filesystem::path& source, const std::filesystem::path& output,
                       const Destination& destination, const std::optional<TrimRange>& trim, bool allow_low_quality);

// `source: mov,mp4,m4a,3gp,3g2,mj2, H.264, 1234567 bytes (1.2 MB), 4.000 s,
// 320 × 240, 30 fps, video 2000 kbit/s, sound 128 kbit/s 48000 Hz 2 ch`
std::string source_note(const VideoInfo& info);

// `plan for copy 1: limit 20000000 bytes (20 MB), target 19168000 bytes,
// 1280 × 720, 30 fps, 5.000 s, video 2000 kbit/s, sound 128 kbit/s 48000 Hz
// 2 ch, H.264, estimate 1300000 bytes (1.3 MB), flags: none`; from the second
// copy on, the factor its budget was shrunk by follows the copy's number.
std::string plan_note(const Plan& plan, std::uint32_t copy_number, double factor);

// `encoder run 1 of 2: libx264, analysis pass, 2000 kbit/s, cap 2600 kbit/s,
// buffer 5200 kbit, key frames every 60, preset=medium …`
std::string encoder_run_note(const av::EncoderRun& run, std::size_t number, std::size_t count);

// `copy 1 made by x264: 1234567 bytes (1.2 MB) in 2.4 s`
std::string made_note(std::uint32_t copy_number, const std::string& encoder, std::uint64_t bytes, double seconds);

// `size check: 1234567 bytes against 19700000 (98.5 % of the 20000000-byte
// limit): fits`, and what follows when it doesn't.
enum class SizeVerdict { Fits, MadeAgain, MadeAgainAtItsRate, TooBig, KeptOverTheOriginal };
std::string size_check_note(std::uint64_t bytes, const Plan& plan, SizeVerdict verdict);

// `placed "/v/clip (Discord).mp4": 1234567 bytes (1.2 MB), the original
// 5000000 bytes (5 MB); 1 copy, 2 encoder runs, 3.1 s`
std::string placed_note(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t source_bytes,
                        std::uint32_t copies, std::uint32_t encoder_runs, double seconds);

// `failed: <the sentence the user reads>`, or `cancelled`.
std::string ended_note(const Failure& failure);

}  // namespace tamsel
