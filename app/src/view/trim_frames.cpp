// The "trim-frames" thread: pictures for the trim sheet's preview, read on
// request, the newest request first and the older ones dropped; a long read
// shows a stand-in on its way and gives way to a newer request.

#include "view/trim_frames.h"

#include <memory>
#include <utility>

#include "media/av_helpers.h"
#include "thread_start.h"

namespace tamsel {

namespace {

// Sends a picture with a repaint; false when the sheet is gone.
bool send_frame(const Sender<PreviewFrame>& frames, const RepaintFn& repaint, double time, bool exact,
                FrameImage picture) {
    if (!frames.send(PreviewFrame{time, std::move(picture.pixels), picture.width, picture.height, exact})) return false;
    if (repaint) repaint();
    return true;
}

// The newest of the requests waiting, `time` when there are none.
double newest(Receiver<double>& requests, double time) {
    while (std::optional<double> newer = requests.try_recv()) time = *newer;
    return time;
}

// The serving loop's ends and what it keeps between requests.
struct Serving {
    Receiver<double>& requests;
    const Sender<PreviewFrame>& frames;
    const ReadPicture& read;
    const RepaintFn& repaint;
    std::optional<double> answered;  // the time whose exact picture was the last one sent
    std::optional<double> newer;     // a request for another time that came during a read

    // Reads and sends the picture at `time`, and the stand-in on its way
    // when the read takes long; false once the sheet is gone.
    bool answer(double time) {
        bool gone = false;
        LongRead along;
        along.stand_in = [&](const FrameImage& picture, double) {
            answered.reset();
            gone = !send_frame(frames, repaint, time, false, picture);
        };
        along.superseded = [&] {
            if (const double wanted = newest(requests, time); wanted != time) newer = wanted;
            return gone || newer || requests.ended();
        };
        std::optional<FrameImage> picture = read(time, along);
        if (gone) return false;
        if (!picture) return true;
        answered = time;
        return send_frame(frames, repaint, time, true, std::move(*picture));
    }
};

}  // namespace

void serve_frame_requests(Receiver<double>& requests, const Sender<PreviewFrame>& frames, const ReadPicture& read,
                          const RepaintFn& repaint) {
    Serving serving{requests, frames, read, repaint, std::nullopt, std::nullopt};
    std::optional<double> request = requests.recv();
    while (request) {
        // Requests that came while the last picture was read: only the
        // newest still matters.
        const double time = newest(requests, *request);
        serving.newer.reset();
        if (serving.answered != time && !serving.answer(time)) return;
        request = serving.newer ? serving.newer : requests.recv();
    }
}

void serve_trim_frames(Receiver<double> requests, Sender<PreviewFrame> frames, std::filesystem::path input,
                       RepaintFn repaint) {
    // Once the sheet has gone, even a seek that reads far ahead stops.
    av::ReaderLimits limits;
    limits.interrupted = [&requests] { return requests.ended(); };
    Result<FrameReader> reader = open_frame_reader(input, kPreviewBound, std::move(limits));
    if (reader) {
        FrameReader& open = *reader;
        serve_frame_requests(
            requests, frames, [&open](double seconds, const LongRead& along) { return read_frame_at(open, seconds, along); },
            repaint);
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
