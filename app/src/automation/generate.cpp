// The "generate" thread: writes a synthetic test clip while the window goes
// on, and answers the runner's Generating wait.

#include <fmt/format.h>

#include <chrono>

#include "automation/automation.h"
#include "automation/log.h"
#include "media/foundation.h"

namespace tamsel {

void generate_thread(std::string path, TestClipSpec spec, const Sender<Result<void>>& results) {
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
    }
    const auto began = std::chrono::steady_clock::now();
    const Result<void> written = write_test_clip(file, spec);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (written) automation_log(fmt::format("generated {} in {:.1f} s", path, took.count()));
    // Nobody may wait any more (the script ended): the result is dropped.
    (void)results.send(written);
}

}  // namespace tamsel
