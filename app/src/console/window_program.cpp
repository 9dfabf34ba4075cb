/*
 * Finds the window program from where the running file lies, read through /proc/self/exe, and
 * turns this process into it with execv, keeping the same arguments.
 */
#include "console/window_program.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace tamsel {

namespace fs = std::filesystem;

fs::path window_program_path(const fs::path& program) {
    return (program.parent_path() / kWindowProgramFromProgramFolder).lexically_normal();
}

Result<void> become_window_program(char** argv) {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail(fmt::format("Tamsel’s window couldn’t be started: its own program file can’t be found ({}).",
                                       error.message()));
    const fs::path window = window_program_path(program);
    ::execv(window.c_str(), argv);
    // execv comes back only when it failed, so errno here is the exec's own error, given with the
    // path that was tried.
    return fail(fmt::format("Tamsel’s window couldn’t be started: {} ({}).", window.native(), errno_text(errno)));
}

}  // namespace tamsel
