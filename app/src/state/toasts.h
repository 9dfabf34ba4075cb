#pragma once
// Toasts: short notices at the bottom right of the window, above the bottom
// bar, that go away by themselves after a few seconds or when closed.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/icons.h"

namespace tamsel {

enum class ToastKind : std::uint8_t { Info = 0, Error = 1 };

// How long a toast of this kind stays: 4 s for Info, 8 s for Error.
std::chrono::steady_clock::duration toast_lifetime(ToastKind kind);

struct Toast {
    std::string id;     // what it is about, e.g. "copied"; one toast per id
    std::string title;
    std::string body;   // may be empty
    std::chrono::steady_clock::time_point created;
    ToastKind kind = ToastKind::Info;
    ui::IconKind icon = ui::IconKind::Success;
};

Toast info_toast(std::string id, std::string title, std::string body);
Toast error_toast(std::string id, std::string title, std::string body);

// Replaces any toast with the same id and puts this one last (lowest).
void push_toast(std::vector<Toast>& toasts, Toast toast);

}  // namespace tamsel
