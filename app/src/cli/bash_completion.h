#pragma once
// The bash completion of tamsel, written from the command-line table
// (command_line.h): a script that bash sources (from
// /usr/share/bash-completion/completions/tamsel) and that completes, like
// the reader reads them, the options, the console modes (the first word
// only) and their arguments, the commands, and after them folders and
// files of the kinds of video the program reads, their extensions in any
// letter case. It needs nothing but bash itself.

#include <span>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "result.h"

namespace tamsel::cli {

// `extensions`: the video files' extensions, without the dot. Fails on a
// word the script could not hold as it stands (only letters, digits and
// "-=_." may make up an option or an extension).
Result<std::string> bash_completion(const ProgramSpec& program, std::span<const std::string_view> extensions);

}  // namespace tamsel::cli
