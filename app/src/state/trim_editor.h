#pragma once
// The open trim sheet's working state, kept in the App's view state between
// frames: the part being edited, the texts of its time fields and the
// queues to and from the sheet's "trim-frames" preview thread. The sheet
// itself (view/trim_sheet) draws it and starts the thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "channel.h"

namespace tamsel {

enum class TrimHandle : std::uint8_t { Start, End };

// A picture the sheet draws: its texture (null when none could be made, as
// without a GL context) and its size in pixels.
struct PreviewTexture {
    ImTextureID id = nullptr;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};

// The preview thread's answer: the picture read for a requested time, or a
// stand-in on its way there.
struct PreviewFrame {
    double time = 0;  // the time that was asked for, not that of the decoded picture
    std::vector<std::uint8_t> pixels;  // RGBA, 4 bytes a pixel, as read_frame_at gives them
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool exact = true;  // the picture shown at that time; else one reached on the way there
};

// The open trim sheet's state. Dropping it frees its texture and closes both
// queue ends, which ends its "trim-frames" thread.
class TrimEditor {
public:
    TrimEditor(Sender<double> requests_end, Receiver<PreviewFrame> frames_end)
        : requests(std::move(requests_end)), frames(std::move(frames_end)) {}
    TrimEditor(const TrimEditor&) = delete;
    TrimEditor& operator=(const TrimEditor&) = delete;
    ~TrimEditor();

    // The "trim-frame" texture with the newest preview picture; none until
    // the first one arrived.
    std::optional<PreviewTexture> preview_texture;
    Sender<double> requests;          // times whose pictures are wanted
    Receiver<PreviewFrame> frames;    // the pictures sent back
    std::string start_text;
    std::string end_text;
    std::uint64_t job_id = 0;
    double start = 0;
    double end = 0;
    double duration = 0;
    double preview_at = 0;            // the time last asked for; the badge shows it
    // The time asked for whose own picture the preview shows; none while it
    // shows a stand-in, the poster or nothing. The badge marks its time as
    // on its way while this is not `preview_at`.
    std::optional<double> picture_at;
    bool start_invalid = false;       // the Start text was no time when it last lost focus
    bool end_invalid = false;
    std::optional<TrimHandle> drag;   // the handle a drag on the timeline moves

    // Sets `preview_at` and asks the thread for that picture; a thread that
    // is gone is no failure.
    void request_preview(double seconds);
};

}  // namespace tamsel
