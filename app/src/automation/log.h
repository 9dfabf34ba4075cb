#pragma once
// What a running automation script leaves behind: the process-wide flag that
// says one was asked for, and its log, written to standard output and to the
// file named by TAMSEL_AUTOMATION_LOG.

#include <filesystem>
#include <string_view>

namespace tamsel {

// Set once TAMSEL_AUTOMATION asked for a script; never cleared.
bool automation_active();
void set_automation_active();

// Makes `path` the log file, emptied first, in place of one kept before. When
// it cannot be created there is no log file; nothing is reported.
void open_automation_log(const std::filesystem::path& path);

// "automation: {message}" and a line feed on standard output and, under the
// log's lock, in the log file, the message's control characters escaped
// (`escape_control_characters`) so that a file name with a line break in it
// still makes one line. Safe from any thread; never fails.
void automation_log(std::string_view message);

}  // namespace tamsel
