// `tamsel`: the command line, `tamsel fit` and the console modes run here;
// every other start (the window, files for it, the hand-over to a window
// that runs) becomes the window program, which links what this file doesn't.

#include <cstdio>
#include <string>
#include <vector>

#include "console/entry.h"
#include "console/stop_signals.h"
#include "console/window_program.h"

int main(int argc, char** argv) {
    tamsel::catch_stop_signals();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int code = tamsel::run_main(arguments, [argv](const tamsel::CommandLine&) {
        const tamsel::Result<void> became = tamsel::become_window_program(argv);
        std::fprintf(stderr, "tamsel: %s\n", became.error().c_str());
        return 1;
    });
    // Stopped by a signal: the process ends as that signal ends it.
    tamsel::end_as_signalled();
    return code;
}
