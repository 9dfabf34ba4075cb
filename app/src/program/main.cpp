// The program file's entry: the stop signals are caught first, then the
// arguments after the program's name go to run_main, which does all the rest.

#include <string>
#include <vector>

#include "program/entry.h"
#include "program/program.h"
#include "program/stop_signals.h"

int main(int argc, char** argv) {
    tamsel::catch_stop_signals();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int code = tamsel::run_main(arguments, tamsel::run_windowed_program);
    // Stopped by a signal: the process ends as that signal ends it.
    tamsel::end_as_signalled();
    return code;
}
