#pragma once
// The manual page tamsel(1), in roff for man(1), written from the
// command-line table (command_line.h): the same calls, options, console
// modes, commands and exit codes as --help, in the sections a manual page
// has (NAME, SYNOPSIS, DESCRIPTION, OPTIONS, CONSOLE MODES, COMMANDS, EXIT
// STATUS).

#include <string>
#include <string_view>

#include "cli/command_line.h"

namespace tamsel::cli {

// `version` heads the page's footer ("Tamsel 1.0.0"), `date` ("2026-11-17",
// or empty) stands beside it.
std::string man_page(const ProgramSpec& program, std::string_view version, std::string_view date);

// Text for roff, to be read as it stands: backslashes and hyphens escaped
// (a hyphen as "\-", which a terminal shows as the "-" one types), every
// character beyond ASCII by its code point, a line that would begin with a
// control character ("." or "'") guarded.
std::string roff_text(std::string_view text);

}  // namespace tamsel::cli
