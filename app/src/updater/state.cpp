// The update status, its printed form and the shared state's two accessors.
#include <cmath>

#include <fmt/format.h>

#include "texts.h"
#include "updater/updater.h"

namespace tamsel {

// A default UpdateStatus has Kind::Idle and empty version, notes and message.
UpdateStatus idle_status() { return {}; }

UpdateStatus checking_status() {
    UpdateStatus status;
    status.kind = UpdateStatus::Kind::Checking;
    return status;
}

UpdateStatus up_to_date_status() {
    UpdateStatus status;
    status.kind = UpdateStatus::Kind::UpToDate;
    return status;
}

UpdateStatus downloading_status(std::string version, double fraction) {
    UpdateStatus status;
    status.kind = UpdateStatus::Kind::Downloading;
    status.version = std::move(version);
    status.fraction = fraction;
    return status;
}

UpdateStatus ready_status(const Manifest& manifest) {
    UpdateStatus status;
    status.kind = UpdateStatus::Kind::Ready;
    status.version = manifest.version;
    // The notes are joined without a trailing separator: {"a","b"} gives "a\nb", and no notes give
    // "".
    for (size_t i = 0; i < manifest.notes.size(); ++i) {
        if (i > 0) status.notes += '\n';
        status.notes += manifest.notes[i];
    }
    return status;
}

UpdateStatus failed_status(std::string message) {
    UpdateStatus status;
    status.kind = UpdateStatus::Kind::Failed;
    status.message = std::move(message);
    return status;
}

namespace {

// Shortest text that reads back as the same number, always with a point.
std::string fraction_text(double value) {
    // fmt prints a double in its shortest round-trip form. 1.0 prints "1" and becomes "1.0", 0.5
    // stays "0.5", and 1e+20 already holds an "e". inf and nan get no ".0".
    std::string text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string debug_text(const UpdateStatus& status) {
    switch (status.kind) {
        case UpdateStatus::Kind::Idle: return "Idle";
        case UpdateStatus::Kind::Checking: return "Checking";
        case UpdateStatus::Kind::UpToDate: return "UpToDate";
        case UpdateStatus::Kind::Downloading:
            return fmt::format("Downloading {{ version: {}, fraction: {} }}", debug_quoted(status.version),
                               fraction_text(status.fraction));
        case UpdateStatus::Kind::Ready:
            return fmt::format("Ready {{ version: {}, notes: {} }}", debug_quoted(status.version), debug_quoted(status.notes));
        case UpdateStatus::Kind::Failed: return fmt::format("Failed {{ message: {} }}", debug_quoted(status.message));
    }
    // Reached only when `kind` holds a value outside the enumerators.
    return "Idle";
}

UpdateStatus update_status(UpdateShared& shared) {
    // Returns a copy taken under the lock, so the caller reads it without holding the lock.
    const std::lock_guard lock(shared.mutex);
    return shared.status;
}

void set_update_status(UpdateShared& shared, const RepaintFn& repaint, UpdateStatus status) {
    {
        const std::lock_guard lock(shared.mutex);
        shared.status = std::move(status);
    }
    // The repaint runs after the lock is released; StatusPrinter's repaint locks the same
    // non-recursive mutex and would deadlock otherwise.
    if (repaint) repaint();
}

}  // namespace tamsel
