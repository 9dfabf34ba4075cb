/*
 * Builds each line a copy writes to the program's log, with one function per kind of note: the
 * request, the probed source, each plan, each encoder run, each copy made, the size check, the
 * placed file and the end. Each function only reads its arguments and returns a string. None keeps
 * state, so they can be called in any order and from any thread. Byte counts all go through
 * bytes_note, which prints the exact count beside size_text's rounded form, and rates through
 * rate_note in whole bit/s.
 */
#include "media/copy_notes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "program_log.h"
#include "texts.h"

namespace tamsel {

namespace {

// Clamps before the cast so that a count above INT64_MAX can't wrap to a negative size: UINT64_MAX
// becomes INT64_MAX, not -1.
std::int64_t signed_bytes(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
}

// "1234567 bytes (1.2 MB)"
std::string bytes_note(std::uint64_t bytes) { return fmt::format("{} bytes ({})", bytes, size_text(signed_bytes(bytes))); }

// A rate in bit/s as it stands, not rounded to a kilobit: the log is read to
// find out what the encoder was told.
std::string rate_note(double bits_per_second) {
    // A negative rate prints as 0. llround rounds halves away from zero, so 127999.5 prints as
    // "128000 bit/s".
    return fmt::format("{} bit/s", static_cast<std::int64_t>(std::llround(std::max(bits_per_second, 0.0))));
}

std::string sound_note(std::int64_t bit_rate, std::int32_t sample_rate, std::int32_t channels) {
    // The sound rate goes through rate_note, so it reads in the same whole bit/s as the video
    // rate.
    return fmt::format("sound {} {} Hz {} ch", rate_note(static_cast<double>(bit_rate)), sample_rate, channels);
}

std::string_view pass_name(av::EncoderPass pass) {
    switch (pass) {
        case av::EncoderPass::Single: return "single pass";
        case av::EncoderPass::Analysis: return "analysis pass";
        case av::EncoderPass::Final: return "final pass";
    }
    // Reached only for a value that none of the three cases names; such a pass is told as a single
    // pass.
    return "single pass";
}

}  // namespace

std::string start_note(const std::filesystem::path& source, const std::filesystem::path& output,
                       const Destination& destination, const std::optional<TrimRange>& trim, bool allow_low_quality) {
    std::string note = fmt::format("start: {} → {}, for {} ({})", log_quoted(source), log_quoted(output),
                                   destination_label(destination), destination_key(destination));
    // Trim ends are shown to the tenth of a second, so a start of 2 reads "0:02.0".
    if (trim) note += fmt::format(", keeping {}–{}", time_text_tenths(trim->start), time_text_tenths(trim->end));
    if (allow_low_quality) note += ", lower quality allowed";
    return note;
}

std::string source_note(const VideoInfo& info) {
    // An empty container or codec name is written as a word rather than left blank between two
    // commas.
    std::string note = fmt::format("source: {}, {}, {}, {:.3f} s, {} × {}, {} fps, video {}",
                                   info.container.empty() ? "unknown kind" : info.container,
                                   info.codec_name.empty() ? "unknown video" : info.codec_name,
                                   bytes_note(info.file_bytes), info.duration, info.width, info.height,
                                   number_text(info.fps), rate_note(info.video_bitrate));
    // Whether sound is told depends only on has_audio, so a source with sound but a zero rate
    // prints "sound 0 bit/s". The double rate is rounded first.
    note += info.has_audio ? ", " + sound_note(std::llround(info.audio_bitrate), info.sample_rate, info.channels)
                           : std::string(", no sound");
    if (info.rotation != 0) note += fmt::format(", turned {}°", info.rotation);
    if (info.hdr) note += ", HDR";
    if (info.plays_everywhere) note += ", plays everywhere";
    return note;
}

std::string plan_note(const Plan& plan, std::uint32_t copy_number, double factor) {
    // Copy numbers 0 and 1 both read as copy 1 and show no factor. From copy 2 on, the factor has
    // four decimals, so 0.8 prints "budget × 0.8000".
    std::string note = copy_number <= 1 ? std::string("plan for copy 1: ")
                                        : fmt::format("plan for copy {} (budget × {:.4f}): ", copy_number, factor);
    if (plan.limit) {
        note += fmt::format("limit {}", bytes_note(*plan.limit));
        // The target is printed only inside a limit; a plan with a target but no limit shows
        // neither.
        if (plan.target) note += fmt::format(", target {} bytes", *plan.target);
    } else {
        note += "no limit";
    }
    if (plan.own_bytes) note += fmt::format(", within the original {} bytes", *plan.own_bytes);
    note += fmt::format(", {} × {}, {} fps, {:.3f} s, video {}, ", plan.width, plan.height, number_text(plan.fps),
                        plan.duration, rate_note(static_cast<double>(plan.video_bitrate)));
    note += plan.audio_bitrate > 0 ? sound_note(plan.audio_bitrate, plan.sample_rate, plan.channels)
                                   : std::string("no sound");
    note += fmt::format(", {}, estimate {}", codec_display(plan.codec), bytes_note(plan.estimated_bytes));
    // Flags are gathered in a fixed order and joined with ", ", or "none" when no flag is set.
    std::vector<std::string_view> flags;
    if (plan.already_fits) flags.emplace_back("already fits");
    if (plan.low_quality) flags.emplace_back("low quality");
    if (plan.hdr_to_sdr) flags.emplace_back("HDR to standard range");
    if (plan.keep_hdr) flags.emplace_back("keeps HDR");
    if (plan.held_to_rate) flags.emplace_back("held to its rate");
    note += flags.empty() ? std::string(", flags: none") : fmt::format(", flags: {}", fmt::join(flags, ", "));
    return note;
}

std::string encoder_run_note(const av::EncoderRun& run, std::size_t number, std::size_t count) {
    std::string note = fmt::format("encoder run {} of {}: {}, {}", number, count, run.encoder, pass_name(run.pass));
    if (run.pass_in_flags) note += " (told in the codec flags)";
    note += fmt::format(", {}", rate_note(static_cast<double>(run.bit_rate)));
    // Cap, buffer and starting buffer are left out when zero. The key-frame interval is always
    // printed, and the thread count only when positive.
    if (run.max_rate > 0) note += fmt::format(", cap {}", rate_note(static_cast<double>(run.max_rate)));
    if (run.buffer_size > 0) note += fmt::format(", buffer {} bits", run.buffer_size);
    if (run.initial_occupancy > 0) note += fmt::format(", buffer at start {} bits", run.initial_occupancy);
    note += fmt::format(", key frames every {}", run.gop);
    if (run.threads > 0) note += fmt::format(", {} threads", run.threads);
    // Each encoder option is appended as name=value, in the order the run holds them.
    for (const auto& [name, value] : run.options) note += fmt::format(", {}={}", name, value);
    return note;
}

std::string made_note(std::uint32_t copy_number, const std::string& encoder, std::uint64_t bytes, double seconds) {
    return fmt::format("copy {} made by {}: {} in {:.1f} s", copy_number, encoder, bytes_note(bytes), seconds);
}

std::string size_check_note(std::uint64_t bytes, const Plan& plan, SizeVerdict verdict) {
    std::string note = fmt::format("size check: {} bytes", bytes);
    if (plan.limit) {
        // The threshold is 98.5 % of the limit, truncated. A 20000001-byte limit gives
        // 19700000.985, printed as 19700000.
        note += fmt::format(" against {} (98.5 % of the {}-byte limit)",
                            static_cast<std::uint64_t>(static_cast<double>(*plan.limit) * 0.985), *plan.limit);
    } else {
        note += ", no limit";
    }
    if (plan.own_bytes) note += fmt::format(" and the original {} bytes", *plan.own_bytes);
    // Every verdict adds its own ending. A value none of the cases names ends the line after the
    // figures.
    switch (verdict) {
        case SizeVerdict::Fits: note += ": fits"; break;
        case SizeVerdict::MadeAgain: note += ": too big, made again smaller"; break;
        case SizeVerdict::MadeAgainAtItsRate:
            note += ": too big, made again at the same plan held to its rate (no smaller plan looks okay)";
            break;
        case SizeVerdict::TooBig: note += ": too big after the second copy"; break;
        case SizeVerdict::KeptOverTheOriginal:
            note += ": within the limit, over the original, kept (no smaller plan looks okay)";
            break;
    }
    return note;
}

std::string placed_note(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t source_bytes,
                        std::uint32_t copies, std::uint32_t encoder_runs, double seconds) {
    // count_text is given the singular noun; the header's example reads "1 copy, 2 encoder runs".
    return fmt::format("placed {}: {}, the original {}; {}, {}, {:.1f} s", log_quoted(path), bytes_note(bytes),
                       bytes_note(source_bytes), count_text(copies, "copy"), count_text(encoder_runs, "encoder run"),
                       seconds);
}

std::string ended_note(const Failure& failure) {
    // The cancelled flag is tested first, so a cancelled failure's message never reaches the log.
    if (failure.cancelled) return "cancelled";
    return "failed: " + failure.message;
}

}  // namespace tamsel
