// What the runner waits for between two script lines, polled once a frame,
// and the screenshots it writes as PNG files.

#include <png.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <system_error>

#include "automation/automation.h"
#include "automation/log.h"
#include "state/app.h"
#include "utf8.h"
#include "view/trim_sheet.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

using Kind = AutomationWait::Kind;

// Both test the queue's jobs. With an empty queue, any_job is false and all_jobs is true.
bool any_job(const App& app, const auto& test) { return std::any_of(app.queue->jobs.begin(), app.queue->jobs.end(), test); }
bool all_jobs(const App& app, const auto& test) { return std::all_of(app.queue->jobs.begin(), app.queue->jobs.end(), test); }

// The slot is cleared first so that an image left from an earlier request is not taken for this
// one. The callback holds the shared slot and the repaint function, so it can store the image on
// its own. The path is moved out and back because assigning runner.wait replaces the whole wait,
// path included. The result must arrive within 5 seconds.
void request_screenshot(AutomationRunner& runner, AutomationWindow& window, AutomationTime now) {
    {
        std::lock_guard hold(runner.screenshot->lock);
        runner.screenshot->image.reset();
    }
    window.screenshot([slot = runner.screenshot, repaint = window.repaint_fn()](window::RgbaImage image) {
        store_screenshot(*slot, repaint, std::move(image));
    });
    fs::path path = std::move(runner.wait.path);
    runner.wait = AutomationWait::until(Kind::SnapshotPending, deadline_after(now, std::chrono::seconds(5)));
    runner.wait.path = std::move(path);
}

}  // namespace

// Returns true when the runner may go on to the next script line, and false to keep waiting.
// Several cases call automation_sleep and return false, so the next line waits for the wait that
// call sets. `reached` comes from a single reading of the clock, so every case judges by the same
// time.
bool poll_automation_wait(AutomationRunner& runner, App& app, AutomationWindow& window) {
    const AutomationTime now = runner.now();
    AutomationWait& wait = runner.wait;
    const bool reached = now >= wait.deadline;
    switch (wait.kind) {
        case Kind::Ready: return true;
        case Kind::Sleep: return reached;
        case Kind::Generating: {
            // Without a channel there is nothing to wait for.
            if (!wait.results) return true;
            // A failed generate is logged, but the script still goes on.
            if (const std::optional<Result<void>> result = wait.results->try_recv()) {
                if (!*result) automation_log(fmt::format("generate failed: {}", result->error()));
                return true;
            }
            // A thread that ended without a word has nothing to say.
            return wait.results->ended();
        }
        case Kind::Opening: {
            // Opening ends when no job is still Reading and every job with info has its poster, or
            // at the deadline. An empty queue meets this at once.
            const bool read = all_jobs(app, [](const Job& job) {
                return job.state() != JobState::Reading && (!job.info || job.poster);
            });
            if (read || reached) automation_sleep(runner, 400);
            return false;
        }
        case Kind::WaitProgress: {
            const double fraction = wait.fraction;
            // An encoding job that has reached the fraction ends the wait after a short pause.
            // Otherwise the wait also ends when nothing is busy, so a job that finished or failed
            // before the fraction does not hold the script until the deadline.
            if (any_job(app, [fraction](const Job& job) {
                    return job.state() == JobState::Encoding && job.progress >= fraction;
                })) {
                automation_sleep(runner, 120);
                return false;
            }
            return reached || !any_job(app, [](const Job& job) { return is_busy(job.state()); });
        }
        case Kind::WaitDone:
            // Nothing busy does not end the wait here. It changes to Settle with a fresh 5-second
            // deadline.
            if (reached || !any_job(app, [](const Job& job) { return is_busy(job.state()); })) {
                runner.wait = AutomationWait::until(Kind::Settle, deadline_after(now, std::chrono::seconds(5)));
            }
            return false;
        case Kind::Settle:
            // Settle waits until every Done job has its copy's poster, or until the deadline.
            if (reached ||
                all_jobs(app, [](const Job& job) { return job.state() != JobState::Done || job.copy_poster; })) {
                automation_sleep(runner, 400);
            }
            return false;
        case Kind::TrimLoading:
            // Waits for the trim sheet's preview texture, or for the deadline.
            if (reached || (app.ui.trim_editor && app.ui.trim_editor->preview_texture)) automation_sleep(runner, 400);
            return false;
        case Kind::Rescale:
            // The window is resized only once the deadline passes, and only when a size was set;
            // the 500 ms pause then lets it draw at the new size.
            if (!reached) return false;
            if (runner.window_size) window.set_inner_size({runner.window_size->first, runner.window_size->second});
            automation_sleep(runner, 500);
            return false;
        case Kind::SnapshotDue:
            if (reached) request_screenshot(runner, window, now);
            return false;
        case Kind::SnapshotPending: {
            // The image is taken out under the lock that store_screenshot uses, so it cannot be
            // swapped halfway through.
            std::shared_ptr<const window::RgbaImage> image;
            {
                std::lock_guard hold(runner.screenshot->lock);
                image = std::move(runner.screenshot->image);
                runner.screenshot->image.reset();
            }
            const std::string shown = to_valid_utf8(wait.path.native());
            if (!image) {
                // With no image yet, polling goes on until the deadline; after that the screenshot
                // is logged as missing and the script moves on.
                if (!reached) return false;
                automation_log(fmt::format("no screenshot for {}", shown));
                return true;
            }
            // A failed write is logged, and the script still moves on.
            const Result<void> written = write_screenshot_png(wait.path, *image);
            if (written) {
                automation_log(fmt::format("wrote {} ({}x{})", shown, image->width, image->height));
            } else {
                automation_log(fmt::format("couldn't write {}: {}", shown, written.error()));
            }
            return true;
        }
        case Kind::InputPending:
            // The wait holds while input batches remain, then pauses 500 ms.
            if (!runner.input_batches.empty()) return false;
            automation_sleep(runner, 500);
            return false;
    }
    return true;
}

// The image is wrapped before the lock is taken, so the lock covers only the pointer swap. repaint
// runs after the lock is released and only when one was given.
void store_screenshot(ScreenshotSlot& slot, const RepaintFn& repaint, window::RgbaImage image) {
    auto shared = std::make_shared<const window::RgbaImage>(std::move(image));
    {
        std::lock_guard hold(slot.lock);
        slot.image = std::move(shared);
    }
    if (repaint) repaint();
}

// [SECTION] PNG files

namespace {

// The destructor frees the libpng structures and closes the file on every way out of
// write_screenshot_png. info may be null when creating it failed.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    std::string error;
    ~PngWriter() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

// Keeps libpng's message in the writer reached through the error pointer, then jumps back to
// encode_png's setjmp. A libpng error handler must not return.
void on_png_error(png_structp png, png_const_charp message) {
    auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
    writer->error = message != nullptr ? message : "the PNG encoder failed";
    png_longjmp(png, 1);
}

// Warnings are dropped.
void on_png_warning(png_structp, png_const_charp) {}

// libpng reports its failures by a long jump back here; nothing in this
// frame needs cleaning up on the way.
bool encode_png(PngWriter& writer, std::uint32_t width, std::uint32_t height, png_bytepp rows) {
    // setjmp returns nonzero only when on_png_error jumps back, and then the write has failed.
    if (setjmp(png_jmpbuf(writer.png)) != 0) return false;
    png_init_io(writer.png, writer.file);
    // 8-bit RGB: the alpha channel was already dropped by the caller.
    png_set_IHDR(writer.png, writer.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer.png, writer.info);
    png_write_image(writer.png, rows);
    png_write_end(writer.png, nullptr);
    return true;
}

}  // namespace

// Checks that the RGBA buffer is exactly width × height × 4 bytes, copies out the first three
// bytes of each pixel, and points one row pointer into the RGB buffer per line. That buffer must
// outlive encode_png. Example: a 2×1 image has 8 RGBA bytes, 6 RGB bytes, and rows[0] = &rgb[0].
Result<void> write_screenshot_png(const fs::path& path, const window::RgbaImage& image) {
    // The multiplication is done in size_t so that it is not carried out in 32 bits.
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    if (image.width == 0 || image.height == 0 || image.rgba.size() != pixels * 4) {
        return fail("the picture has no pixels");
    }
    std::vector<png_byte> rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) std::copy_n(&image.rgba[i * 4], 3, &rgb[i * 3]);
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = &rgb[static_cast<std::size_t>(y) * image.width * 3];

    // A failure to create the folders is ignored here; fopen then reports it.
    if (path.has_parent_path()) {
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
    }
    PngWriter writer;
    writer.file = std::fopen(path.c_str(), "wb");
    if (writer.file == nullptr) return fail(errno_text(errno));
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, on_png_error, on_png_warning);
    if (writer.png == nullptr) return fail("the PNG encoder couldn't start");
    writer.info = png_create_info_struct(writer.png);
    if (writer.info == nullptr) return fail("the PNG encoder couldn't start");
    if (!encode_png(writer, image.width, image.height, rows.data())) return fail(writer.error);
    // Flushing and checking the stream's error before closing makes a failed write show up here
    // rather than be lost.
    if (std::fflush(writer.file) != 0 || std::ferror(writer.file) != 0) {
        return fail(errno_text(errno));
    }
    const int closed = std::fclose(writer.file);
    // Set to null so that the destructor does not close the file a second time.
    writer.file = nullptr;
    if (closed != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace tamsel
