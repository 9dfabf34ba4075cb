#pragma once
// Files dragged over the real window and dropped on it by a second X client,
// as a file manager does it (XDND), as steps of a driven window.

#include <filesystem>
#include <functional>

#include "driver.h"
#include "x11_peer.h"

namespace tamsel::testing {

// Drags files over the window until it shows the veil; `veil_seen` is set
// then.
inline Step files_over_the_window(window::testing::X11Peer& peer, bool& veil_seen) {
    return {"files dragged over the window show the veil",
            [&peer](App&, window::WindowContext& context, window::FrameInput&) {
                peer.drag_enter(context.x_window(), window::testing::DragOffer::Files);
                peer.drag_position(context.x_window(), 300, 300);
            },
            [&veil_seen](App&, window::WindowContext& context) {
                veil_seen = veil_seen || !context.input().hovered_files.empty();
                return veil_seen;
            }};
}

// Drops `file` on the window; done once `added` holds and no file hovers
// over the window any more.
inline Step drop_on_the_window(window::testing::X11Peer& peer, const std::filesystem::path& file,
                               std::function<bool(const App&)> added) {
    return {"the drop adds the file",
            [&peer, file](App&, window::WindowContext& context, window::FrameInput&) {
                peer.drop(context.x_window(), "file://" + file.native() + "\r\n");
            },
            [added = std::move(added)](App& app, window::WindowContext& context) {
                return added(app) && context.input().hovered_files.empty();
            }};
}

}  // namespace tamsel::testing
