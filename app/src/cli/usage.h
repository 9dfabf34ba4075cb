#pragma once
// The text --help prints, written from the command-line table
// (command_line.h): how to call the command, what it does, its options, its
// console modes, the program's commands, and its exit codes; lines of at
// most 80 columns.

#include <string>

#include "cli/command_line.h"

namespace tamsel::cli {

inline constexpr std::size_t kUsageColumns = 80;

// The help of `command`, the program's own or one of its subcommands.
std::string usage_text(const ProgramSpec& program, const CommandSpec& command);

// The columns a line takes in a terminal: one a character (the table's texts
// hold no wide ones).
std::size_t text_columns(std::string_view text);

}  // namespace tamsel::cli
