#pragma once
// The window program, a file of its own beside this one: `tamsel` itself
// links no window library (GLFW, OpenGL, the drawing toolkit, the
// accessibility bus), so that `tamsel fit`, --help and the other console
// modes run without loading any; a start that wants the window becomes the
// window program, with the same process and the same arguments.

#include <filesystem>

#include "result.h"

namespace tamsel {

// Where the window program lies, from where this program lies: beside a
// package's /usr/bin/tamsel in /usr/lib/tamsel/tamsel-window, and in a build
// folder the same way (build/app/tamsel, build/lib/tamsel/tamsel-window).
// Read from the running file alone, never from the environment or the
// arguments.
inline constexpr const char* kWindowProgramFromProgramFolder = "../lib/tamsel/tamsel-window";
std::filesystem::path window_program_path(const std::filesystem::path& program);

// Replaces this process with the window program (window_program_path of the
// running file), `argv` handed on as it is. Comes back only when that failed,
// with the sentence that says so.
Result<void> become_window_program(char** argv);

}  // namespace tamsel
