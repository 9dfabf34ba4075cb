// The update steps, one line each in the program's log (program_log.h), and
// on standard output as well in the console's update test.
#include <atomic>
#include <cstdio>

#include "program_log.h"
#include "texts.h"
#include "updater/updater.h"

namespace tamsel {

namespace {

std::atomic<bool> echo_update_log{false};

}  // namespace

void set_echo_update_log() { echo_update_log.store(true); }

void print_console_line(std::string_view text) {
    const std::string line = escape_control_characters(text) + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void update_log(std::string_view message) {
    // First, so that the console shows the step even when the log can't be written.
    if (echo_update_log.load()) print_console_line(message);
    write_log(message);
}

}  // namespace tamsel
