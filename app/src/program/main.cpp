// The window program's entry (tamsel-window, which `tamsel` becomes for
// every start that isn't a console mode): the stop signals are caught first,
// then the arguments after the program's name go to run_main, which does all
// the rest. It reads the whole command line as `tamsel` does, so that run on
// its own it does what `tamsel` does.

#include <string>
#include <vector>

#include "console/entry.h"
#include "console/stop_signals.h"
#include "program/program.h"

int main(int argc, char** argv) {
    tamsel::catch_stop_signals();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int code = tamsel::run_main(arguments, tamsel::run_windowed_program);
    // Stopped by a signal: the process ends as that signal ends it.
    tamsel::end_as_signalled();
    return code;
}
