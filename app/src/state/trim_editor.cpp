// The trim sheet's working state: its texture goes with it.

#include "state/trim_editor.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <cstdint>

namespace tamsel {

TrimEditor::~TrimEditor() {
    if (!preview_texture || preview_texture->id == nullptr || glfwGetCurrentContext() == nullptr) return;
    const auto texture = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(preview_texture->id));
    glDeleteTextures(1, &texture);
}

void TrimEditor::request_preview(double seconds) {
    preview_at = seconds;
    // A thread that has ended reads no more requests: the send fails quietly.
    (void)requests.send(seconds);
}

}  // namespace tamsel
