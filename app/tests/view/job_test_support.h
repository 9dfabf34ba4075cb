#pragma once
// What the job list and card tests share: videos with known plans, jobs in
// every state, and finding where a text was painted so a test can click it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "job_states.h"
#include "jobs/queue.h"
#include "video_info.h"
#include "view_test_support.h"

namespace tamsel::testing {

// A 1080p, 30 fps video with sound, `seconds` long.
inline VideoInfo hd_video(double seconds) {
    VideoInfo info;
    info.codec_name = "H.264";
    info.duration = seconds;
    info.fps = 30;
    info.file_bytes = 200'000'000;
    info.video_bitrate = 8'000'000;
    info.audio_bitrate = 128'000;
    info.width = 1920;
    info.height = 1080;
    info.sample_rate = 48'000;
    info.has_audio = true;
    return info;
}

inline Job make_job(std::uint64_t id, JobState state, std::optional<VideoInfo> info) {
    Job job;
    job.id = id;
    job.input = std::filesystem::path("/videos") / ("clip " + std::to_string(id) + ".mp4");
    job.destination = Destination::discord(DiscordTier::Free);
    testing::set_state(job, state);
    job.info = std::move(info);
    return job;
}

// A finished job whose copy is at `copy`.
inline Job done_job(std::uint64_t id, const std::filesystem::path& copy) {
    Job job = make_job(id, JobState::Done, hd_video(60));
    ConvertOutcome outcome;
    outcome.limit = 20'000'000;
    outcome.path = copy;
    outcome.bytes = 18'400'000;
    outcome.source_bytes = 200'000'000;
    outcome.plan.duration = 60;
    job.outcome = outcome;
    return job;
}

// The top-left corner of the first glyph of `text` (spaces aside) painted in
// the last frame, in any window, at its `skip`-th place after the first; none
// when it was not painted.
inline std::optional<ImVec2> text_position(std::string_view text, int skip = 0) {
    const AtlasGlyphs glyphs = atlas_glyphs();
    const std::string wanted = squeezed(text);
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
        const ImVector<ImDrawVert>& v = data->CmdLists[i]->VtxBuffer;
        std::string line;
        std::vector<ImVec2> starts;  // the glyph position of each byte
        for (int k = 0; k + 3 < v.Size; ++k) {
            const std::optional<unsigned> c = glyph_at(glyphs, v, k);
            if (!c) continue;
            std::string bytes;
            append_utf8(bytes, *c);
            for (char b : bytes) {
                line += b;
                starts.push_back(v[k].pos);
            }
            k += 3;
        }
        for (size_t at = line.find(wanted); at != std::string::npos; at = line.find(wanted, at + 1)) {
            if (skip-- == 0) return starts[at];
        }
    }
    return std::nullopt;
}

}  // namespace tamsel::testing
