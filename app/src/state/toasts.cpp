// Toasts: the records, how long each kind stays, and the one-per-id rule.

#include "state/toasts.h"

#include <algorithm>
#include <chrono>

namespace tamsel {

namespace {

Toast make_toast(std::string id, std::string title, std::string body, ToastKind kind, ui::IconKind icon) {
    Toast toast;
    toast.id = std::move(id);
    toast.title = std::move(title);
    toast.body = std::move(body);
    // A steady clock is used, so a change to the wall clock neither ends a toast early nor keeps
    // it longer.
    toast.created = std::chrono::steady_clock::now();
    toast.kind = kind;
    toast.icon = icon;
    return toast;
}

}  // namespace

// The enum's value decides the length: Info (0) gives 4 s × 1, Error (1) gives 4 s × 2.
std::chrono::steady_clock::duration toast_lifetime(ToastKind kind) {
    return std::chrono::seconds(4) * (static_cast<int>(kind) + 1);
}

Toast info_toast(std::string id, std::string title, std::string body) {
    return make_toast(std::move(id), std::move(title), std::move(body), ToastKind::Info, ui::IconKind::Success);
}

Toast error_toast(std::string id, std::string title, std::string body) {
    return make_toast(std::move(id), std::move(title), std::move(body), ToastKind::Error, ui::IconKind::Warning);
}

// The old toast with the same id is removed before the new one is appended, so the newest goes
// last and counts its lifetime from its own `created` time.
void push_toast(std::vector<Toast>& toasts, Toast toast) {
    std::erase_if(toasts, [&](const Toast& old) { return old.id == toast.id; });
    toasts.push_back(std::move(toast));
}

}  // namespace tamsel
