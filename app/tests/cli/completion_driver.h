#pragma once
// Drives a bash completion script as bash drives it when Tab is pressed: a
// real bash sources the script, finds the function that `complete` named
// for "tamsel", and calls it with COMP_WORDS and COMP_CWORD set for the
// words typed (the last one the word being completed), in `folder`.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command.h"

namespace tamsel::cli {

inline std::vector<std::string> completions(const std::filesystem::path& script, const std::filesystem::path& folder,
                                            const std::vector<std::string>& words) {
    std::vector<std::string> command = {"bash", "--norc", "--noprofile", "-c", R"bash(
cd "$1" || exit 90
source "$2" || exit 91
shift 2
read -ra spec <<< "$(complete -p tamsel)" || exit 92
for ((i = 0; i < ${#spec[@]}; i++)); do
    [[ ${spec[i]} == -F ]] && function=${spec[i + 1]}
done
[[ -n $function ]] || exit 93
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" tamsel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 94
((${#COMPREPLY[@]} == 0)) || printf '%s\0' "${COMPREPLY[@]}"
)bash", "bash", folder.native(), script.native()};
    command.insert(command.end(), words.begin(), words.end());
    const testing::CommandResult result = testing::run_command_with_errors(command);
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    std::vector<std::string> offered;
    for (std::size_t start = 0; start < result.output.size();) {
        const std::size_t end = std::min(result.output.find('\0', start), result.output.size());
        offered.push_back(result.output.substr(start, end - start));
        start = end + 1;
    }
    return offered;
}

}  // namespace tamsel::cli
