#pragma once
// A notice that a part without a window (the queue, the updater) asks the
// window to show as a toast; the window turns it into one.

#include <string>

namespace tamsel {

struct ToastRequest {
    std::string id;
    std::string title;
    std::string body;
    bool is_error = false;
};

}  // namespace tamsel
