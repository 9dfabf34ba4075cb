// The "trim-frames" thread: pictures for the trim sheet's preview, read on
// request, the newest request first and the older ones dropped.

#include "view/trim_frames.h"

#include <memory>
#include <utility>

#include "media/foundation.h"
#include "thread_start.h"

namespace tamsel {

void serve_frame_requests(Receiver<double>& requests, const Sender<PreviewFrame>& frames, const ReadPicture& read,
                          const RepaintFn& repaint) {
    while (std::optional<double> request = requests.recv()) {
        // Requests that came while the last picture was read: only the
        // newest still matters.
        double time = *request;
        while (std::optional<double> newer = requests.try_recv()) time = *newer;
        std::optional<FrameImage> picture = read(time);
        if (!picture) continue;
        PreviewFrame frame{time, std::move(picture->pixels), picture->width, picture->height};
        if (!frames.send(std::move(frame))) return;  // the sheet is gone
        if (repaint) repaint();
    }
}

void serve_trim_frames(Receiver<double> requests, Sender<PreviewFrame> frames, std::filesystem::path input,
                       RepaintFn repaint) {
    Result<FrameReader> reader = open_frame_reader(input, kPreviewBound);
    if (reader) {
        FrameReader& open = *reader;
        serve_frame_requests(
            requests, frames, [&open](double seconds) { return read_frame_at(open, seconds); }, repaint);
    }
}

bool start_trim_frames_thread(Receiver<double> requests, Sender<PreviewFrame> frames, std::filesystem::path input,
                              RepaintFn repaint) {
    // A thread's body must be copyable; the receiver, which is not, goes by pointer.
    auto held = std::make_shared<Receiver<double>>(std::move(requests));
    auto body = [held, frames = std::move(frames), input = std::move(input), repaint = std::move(repaint)]() mutable {
        serve_trim_frames(std::move(*held), std::move(frames), std::move(input), std::move(repaint));
    };
    return static_cast<bool>(start_counted_thread("trim-frames", std::move(body)));
}

}  // namespace tamsel
