#pragma once
// The trim sheet's preview pictures, read away from the UI thread: one
// "trim-frames" thread per open sheet owns a frame reader for the video,
// takes times in seconds from the sheet, reads the picture at the newest of
// them and sends it back, then asks the window to repaint. A read that takes
// long sends the picture it has reached as a stand-in first, and gives way to
// a newer request. Dropping either end of its queues ends it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "channel.h"
#include "media/frames.h"
#include "state/trim_editor.h"
#include "window/window.h"

namespace tamsel {

// The longer side of a preview picture is at most this many pixels.
inline constexpr std::uint32_t kPreviewBound = 960;

// The picture at a time, or none when it could not be read or the read gave
// way (read_frame_at).
using ReadPicture = std::function<std::optional<FrameImage>(double seconds, const LongRead& along)>;

// The serving loop: waits for a request, keeps only the newest of those
// waiting, reads its picture and sends it with a repaint. A read that takes
// long sends its stand-in (marked as not the picture asked for) with a
// repaint, and once it has, gives way to a newer request for another time,
// or to the sheet's going. A request that gives no picture gets no answer
// and no repaint, and so does a request for the time whose picture was the
// last one sent. Returns when the request queue's senders are gone and it is
// empty, or when the sheet stopped taking frames.
void serve_frame_requests(Receiver<double>& requests, const Sender<PreviewFrame>& frames, const ReadPicture& read,
                          const RepaintFn& repaint);

// The body of the "trim-frames" thread: opens the video (bound 960) and
// serves; any failure ends it in silence, and so does the sheet's going,
// even in the middle of a read.
void serve_trim_frames(Receiver<double> requests, Sender<PreviewFrame> frames, std::filesystem::path input,
                       RepaintFn repaint);

// Starts serve_trim_frames on a counted thread named "trim-frames" (the
// window's close waits for it); false when no thread could be started.
bool start_trim_frames_thread(Receiver<double> requests, Sender<PreviewFrame> frames, std::filesystem::path input,
                              RepaintFn repaint);

}  // namespace tamsel
