#include "media/convert.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "folders.h"
#include "media/av/av.h"
#include "media/av_helpers.h"
#include "media/copy_notes.h"
#include "media/probe.h"
#include "temporaries.h"
#include "texts.h"
#include "utf8.h"

namespace tamsel {
namespace {

// A fresh temporary file beside the output, journalled before it is made;
// a name that is taken (by anything) is passed over for another.
Result<std::filesystem::path> new_temporary_copy(TemporaryFiles& temporaries, const std::filesystem::path& output) {
    std::error_code error;
    for (int attempt = 0; attempt < 64; ++attempt) {
        Result<TemporaryFiles::Created, std::error_code> created = temporaries.create(temporary_path(output));
        if (created) {
            ::close(created->fd);
            return created->path;
        }
        error = created.failure();
        if (error != std::errc::file_exists) break;
    }
    if (error == std::errc::no_space_on_device) return fail(disk_full_text(output.parent_path()));
    return fail(media_failure_text("The copy couldn’t be written", av::Error{-error.value(), error.message()}));
}

std::int64_t signed_bytes(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
}

// No copy that looks okay can be held to the limit (or to the original's
// bytes, where a plan holds it to them): the planner's verdict, the one the
// card shows, so that the run starts wherever the card promised a copy.
bool cannot_fit(const PlanResult& planned) { return planned.is_too_long(); }

// Whether the encoder made the copy's final pass without a rate cap (x264's
// two passes where the cap would have starved a burst of new pictures).
bool made_without_a_cap(const EncodeOutcome& encoded) {
    return !encoded.passes.empty() && encoded.passes.back().max_rate == 0;
}

// "Videos" for a copy into ~/Videos; the whole path where the folder has no
// name of its own.
std::string folder_text(const std::filesystem::path& output) {
    return name_in_sentence(folder_display_name(output.parent_path()));
}

// The request as the copy reads it: the facts its card read, unless the
// file's size has changed since (a recorder or a download went on writing
// it); then they are read again, so that the plan fits what it holds now.
Result<ConvertRequest> as_held(const ConvertRequest& asked, const HeldSource& held, const CancelFlag& cancel) {
    if (held.bytes() == asked.info.file_bytes) return asked;
    ReadBounds bounds;
    bounds.cancelled = [cancel] { return cancel && cancel->load(); };
    Result<VideoInfo> again = probe_video(asked.source, bounds);
    if (!again) return again.failure();
    ConvertRequest request = asked;
    request.info = std::move(*again);
    return request;
}

}  // namespace

std::uint64_t peak_bytes(const Plan& plan) {
    const std::uint64_t copy =
        plan.target ? static_cast<std::uint64_t>(std::max<std::int64_t>(*plan.target, 0)) : plan.estimated_bytes;
    std::uint64_t peak = 2 * copy;
    // x264's per-frame statistics line, and its macroblock tree: one 16-bit
    // figure per 16 × 16 block and a type byte, every frame. x265's analysis
    // files stay within that (at 720p 150 bytes of statistics and 2.9 KB of
    // block weights a frame, against x264's 7.2 KB).
    constexpr std::uint64_t kStatsLine = 256;
    const std::uint64_t blocks = static_cast<std::uint64_t>((std::max(plan.width, 2) + 15) / 16) *
                                 static_cast<std::uint64_t>((std::max(plan.height, 2) + 15) / 16);
    const double frames = std::ceil(std::max(plan.duration, 0.0) * std::max(plan.fps, 1.0));
    peak += static_cast<std::uint64_t>(frames) * (kStatsLine + 1 + 2 * blocks);
    return peak;
}

ProgressFn forward_progress(const CopyProgressFn& progress, std::uint32_t copy_number) {
    return [progress, copy_number](double fraction) {
        if (progress) progress(fraction, copy_number);
    };
}

double frames_per_second(const ConvertOutcome& outcome) {
    if (!(outcome.seconds > 0)) return 0;
    return outcome.encoder_runs * outcome.plan.duration * outcome.plan.fps / outcome.seconds;
}

double retry_factor(double factor, double target, double bytes) {
    return factor * std::min(0.97 * target / bytes, 0.97);
}

bool fits_limit(std::optional<std::uint64_t> limit, std::uint64_t bytes) {
    return !limit || static_cast<double>(*limit) * 0.985 >= static_cast<double>(bytes);
}

namespace {

// The copy itself; `convert_with` tells how it ended.
Result<ConvertOutcome> make_copy(const ConvertRequest& asked, const std::filesystem::path& output,
                                 const CancelFlag& cancel, const CopyProgressFn& progress, const EncodeFn& encode,
                                 const FreeSpaceFn& free_space, const CopyNotesFn& notes) {
    const auto tell = [&notes](const std::string& line) {
        if (notes) notes(line);
    };
    tell(start_note(asked.source, output, asked.destination, asked.trim, asked.allow_low_quality));
    tell(source_note(asked.info));
    // Every copy, the size check's second too, reads the file opened
    // here, wherever its name goes meanwhile.
    const Result<HeldSource> held = HeldSource::open(asked.source);
    if (!held) return held.failure();
    const Result<ConvertRequest> read = as_held(asked, *held, cancel);
    if (!read) return read.failure();
    const ConvertRequest& request = *read;
    if (held->bytes() != asked.info.file_bytes) tell("read again, its size had changed: " + source_note(request.info));

    PlanResult planned = plan_copy(request.info, request.destination, request.trim, request.allow_low_quality, 1.0);
    if (!planned.is_too_long()) tell(plan_note(planned.plan, 1, 1.0));
    if (cannot_fit(planned)) return fail("It doesn’t fit at this size.");
    Plan plan = planned.plan;

    // What runs that were killed left behind goes first. This copy's own
    // files are journalled, and its entry is held until it ends.
    sweep_temporary_files();

    // Said at once, not after a copy that fills the folder: the room is read
    // after the sweep, which may have made some.
    const std::uint64_t needs = peak_bytes(plan);
    if (const std::optional<std::uint64_t> free = free_space ? free_space(output.has_parent_path() ? output.parent_path() : ".") : std::nullopt;
        free && *free < needs) {
        return fail(fmt::format("There isn’t room for the copy in {}: it needs about {} and {} is free.",
                                folder_text(output), size_text(signed_bytes(needs)), size_text(signed_bytes(*free))));
    }
    TemporaryFiles temporaries;

    const auto began = std::chrono::steady_clock::now();
    double factor = 1.0;
    bool no_smaller_plan = false;  // the second copy is the first made again, held to its rate
    std::uint32_t encoder_runs = 0;
    for (std::uint32_t copy_number = 1;; ++copy_number) {
        if (cancel && cancel->load()) return cancelled_failure();
        Result<std::filesystem::path> made = new_temporary_copy(temporaries, output);
        if (!made) return made.failure();
        const std::filesystem::path temporary = *made;
        const auto encode_began = std::chrono::steady_clock::now();
        plan.backdrop = usual_backdrop(request.destination);
        Result<EncodeOutcome> encoded =
            encode(held->path(), temporary, plan, request.trim, cancel, forward_progress(progress, copy_number));
        const double encode_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - encode_began).count();
        if (!encoded) {
            tell(fmt::format("copy {}: the encoder stopped after {:.1f} s", copy_number, encode_seconds));
            temporaries.remove(temporary);
            // Whatever the encoder made of a file that went on growing
            // under it, that is what the user needs to hear.
            if (!encoded.failure().cancelled && held->grew()) return fail(kStillBeingWritten);
            return encoded.failure();
        }
        if (held->grew()) {
            // What was read may stop short of what the file now holds.
            temporaries.remove(temporary);
            return fail(kStillBeingWritten);
        }
        encoder_runs += static_cast<std::uint32_t>(std::max<std::size_t>(encoded->passes.size(), 1));
        for (const std::string& attempt : encoded->failed_attempts) tell("attempt failed: " + attempt);
        for (std::size_t i = 0; i < encoded->passes.size(); ++i) {
            tell(encoder_run_note(encoded->passes[i], i + 1, encoded->passes.size()));
        }

        std::error_code error;
        const std::uint64_t size = std::filesystem::file_size(temporary, error);
        if (error || size == 0) {
            temporaries.remove(temporary);
            return fail("The copy came out empty.");
        }
        tell(made_note(copy_number, encoded->encoder, size, encode_seconds));
        // A copy planned within the original's bytes is held to them as to
        // the limit; only the limit itself makes a retry that still comes
        // out too big a failure, since a copy within it can still be sent
        // (a clip of a few kilobytes may be smaller than any MP4 of it: its
        // index and the encoder's least picture outweigh it). The retry's
        // plan gives way in its sound as well as its picture, so a copy
        // whose picture is already at its least still comes out smaller;
        // where no smaller plan looks okay, a copy within the limit is kept.
        const bool over_limit = !fits_limit(plan.limit, size);
        const bool within_own = !plan.own_bytes || size <= *plan.own_bytes;
        SizeVerdict verdict = SizeVerdict::Fits;
        if (over_limit || (copy_number < 2 && !within_own)) {
            const std::string came_out = size_text(signed_bytes(size));
            const std::string limit = limit_text(signed_bytes(*plan.limit));
            if (copy_number >= 2) {
                temporaries.remove(temporary);
                tell(size_check_note(size, plan, SizeVerdict::TooBig));
                if (no_smaller_plan) {
                    // Lower quality is offered only where it isn't allowed yet.
                    return fail(fmt::format("It came out at {}, over the {} limit, and a smaller copy wouldn’t look "
                                            "okay. {}",
                                            came_out, limit,
                                            request.allow_low_quality ? "Trim it." : "Trim it or allow lower quality."));
                }
                return fail(fmt::format("It came out at {}, over the {} limit. Try a smaller custom size.", came_out,
                                        limit));
            }
            const double target = plan.target ? static_cast<double>(*plan.target) : static_cast<double>(*plan.limit);
            const double smaller = retry_factor(factor, target, static_cast<double>(size));
            planned = plan_copy(request.info, request.destination, request.trim, request.allow_low_quality, smaller);
            if (!cannot_fit(planned)) {
                temporaries.remove(temporary);
                factor = smaller;
                tell(size_check_note(size, plan, SizeVerdict::MadeAgain));
                plan = planned.plan;
                // A copy that went over without a cap is made again under the
                // one-pass cap: the smaller plan alone would let it go over again.
                plan.held_to_rate = made_without_a_cap(*encoded);
                tell(plan_note(plan, copy_number + 1, factor));
                continue;
            }
            if (over_limit) {
                // No smaller plan looks okay: this one is made again, held
                // to its rate as one pass is. Two passes' looser cap lets a
                // hard copy run over its target; under this one it doesn't.
                temporaries.remove(temporary);
                tell(size_check_note(size, plan, SizeVerdict::MadeAgainAtItsRate));
                plan.held_to_rate = true;
                no_smaller_plan = true;
                tell(plan_note(plan, copy_number + 1, 1.0));
                continue;
            }
            verdict = SizeVerdict::KeptOverTheOriginal;
        }
        tell(size_check_note(size, plan, verdict));

        Result<std::filesystem::path> placed = place_copy(temporary, output);
        if (!placed) {
            temporaries.remove(temporary);
            return fail(fmt::format("The copy couldn’t be saved: {}.", placed.error()));
        }
        temporaries.keep(temporary);
        ConvertOutcome outcome;
        outcome.limit = plan.limit;
        outcome.plan = plan;
        outcome.path = *placed;
        outcome.encoder = encoded->encoder;
        outcome.bytes = size;
        outcome.source_bytes = request.info.file_bytes;
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        outcome.copies_made = copy_number;
        outcome.encoder_runs = encoder_runs;
        outcome.video_passes = encoded->passes;
        return outcome;
    }
}

}  // namespace

Result<ConvertOutcome> convert(const ConvertRequest& request, const std::filesystem::path& output,
                               const CancelFlag& cancel, const CopyProgressFn& progress, const CopyNotesFn& notes) {
    return convert_with(request, output, cancel, progress, encode_video, free_bytes, notes);
}

Result<ConvertOutcome> convert_with(const ConvertRequest& request, const std::filesystem::path& output,
                                    const CancelFlag& cancel, const CopyProgressFn& progress, const EncodeFn& encode,
                                    const FreeSpaceFn& free_space, const CopyNotesFn& notes) {
    Result<ConvertOutcome> made = make_copy(request, output, cancel, progress, encode, free_space, notes);
    if (notes) {
        notes(made ? placed_note(made->path, made->bytes, made->source_bytes, made->copies_made, made->encoder_runs,
                                 made->seconds)
                   : ended_note(made.failure()));
    }
    return made;
}

}  // namespace tamsel
