/*
 * Builds a bash completion script as text from a ProgramSpec and a list of video extensions. Every
 * word put into the script (the program name, option names, value words, subcommand words and
 * extensions) must pass is_plain_word, or the whole build fails. For each command, the main one
 * first and then each subcommand, it gathers option and console-mode words and case lines, then
 * joins them into fixed script pieces. These follow the order the generated function checks:
 * command word, console mode, "--", option value, option names, subcommands, files. A section
 * whose case list is empty is left out.
 */
#include "cli/bash_completion.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "texts.h"
#include "utf8.h"

namespace tamsel::cli {

namespace {

// Empty words fail. Only ASCII letters, digits and "-=_." pass.
bool is_plain_word(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '=' ||
               c == '_' || c == '.';
    });
}

// The words, space-separated; every one of them checked.
Result<std::string> word_list(const std::vector<std::string_view>& words) {
    // An empty list gives an empty string, not a failure.
    std::string list;
    for (const std::string_view word : words) {
        if (!is_plain_word(word)) return fail(fmt::format("{} can’t stand in the completion as it is.", debug_quoted(word)));
        if (!list.empty()) list += ' ';
        list += word;
    }
    return list;
}

// The words the completion offers for a command: its options, and apart
// its console modes.
struct CommandWords {
    std::string options;
    std::string modes;
};

// An option with `completed` false appears in neither list. A Rest-form option goes to the modes.
// Any other option adds its short name, then its long name, e.g. "-h --help".
Result<CommandWords> command_words(const CommandSpec& command) {
    std::vector<std::string_view> options;
    std::vector<std::string_view> modes;
    for (const OptionSpec& option : command.options) {
        if (!option.completed) continue;
        if (is_console_mode(option)) {
            modes.push_back(option.name);
            continue;
        }
        if (!option.short_name.empty()) options.push_back(option.short_name);
        options.push_back(option.name);
    }
    Result<std::string> option_list = word_list(options);
    if (!option_list) return option_list.failure();
    Result<std::string> mode_list = word_list(modes);
    if (!mode_list) return mode_list.failure();
    return CommandWords{*option_list, *mode_list};
}

// Lines of a `case "$command $word" in` that end the completion where a
// console mode (or an option with a value) of `command` stands: its value
// words offered, folders for an option whose value is one, or nothing.
Result<std::string> value_cases(std::string_view program, const CommandSpec& command, bool modes) {
    // With `modes` true it takes Rest-form options, and with `modes` false it takes Next-form
    // ones, so Attached and None forms get no case. A chosen option with no value words and no
    // folder still gets a case that returns 0, so nothing is offered after, say, "--start". For
    // the main command the word is empty, so the pattern is " --bench", which matches "$command
    // $word" while command is ''.
    std::string cases;
    for (const OptionSpec& option : command.options) {
        const bool wanted = modes ? is_console_mode(option) : option.form == ValueForm::Next;
        if (!wanted) continue;
        std::vector<std::string_view> words(option.value_words.begin(), option.value_words.end());
        Result<std::string> list = word_list(words);
        if (!words.empty() && !list) return list.failure();
        // Names are checked here as well, since this loop doesn't skip options that command_words
        // passes over.
        if (!is_plain_word(option.name)) return fail(fmt::format("{} can’t stand in the completion as it is.", debug_quoted(option.name)));
        cases += fmt::format("            \"{} {}\")\n", command.word, option.name);
        if (!words.empty()) cases += fmt::format("                COMPREPLY=($(compgen -W '{}' -- \"$cur\"))\n", *list);
        if (option.folder) cases += fmt::format("                _{}_folders \"$cur\"\n", program);
        cases += "                return 0 ;;\n";
    }
    return cases;
}

}  // namespace

// Extensions are lowercased and joined with '|' to form a case pattern, e.g. {"MP4", "mkv"} gives
// "mp4|mkv". The script lowercases each file's extension before matching.
Result<std::string> bash_completion(const ProgramSpec& program, std::span<const std::string_view> extensions) {
    if (!is_plain_word(program.name)) return fail(fmt::format("{} can’t stand in the completion as it is.", debug_quoted(program.name)));
    std::vector<std::string> lower;
    for (const std::string_view extension : extensions) lower.push_back(ascii_lower(extension));
    Result<std::string> extension_list = word_list(std::vector<std::string_view>(lower.begin(), lower.end()));
    if (!extension_list) return extension_list.failure();
    std::string extension_pattern = *extension_list;
    std::replace(extension_pattern.begin(), extension_pattern.end(), ' ', '|');

    // The main command comes first. Only subcommands have words offered as the first argument.
    std::vector<const CommandSpec*> commands = {&program.command};
    std::vector<std::string_view> subcommand_words;
    for (const CommandSpec& subcommand : program.subcommands) {
        commands.push_back(&subcommand);
        subcommand_words.push_back(subcommand.word);
    }
    Result<std::string> subcommand_list = word_list(subcommand_words);
    // The list is needed only when there are subcommands.
    if (!subcommand_words.empty() && !subcommand_list) return subcommand_list.failure();

    std::string which_command;
    std::string words_of_command;
    std::string mode_cases;
    std::string value_option_cases;
    for (const CommandSpec* command : commands) {
        Result<CommandWords> words = command_words(*command);
        if (!words) return words.failure();
        // The main command's word is empty, so it gets no line here. Its options line has the
        // pattern "", which matches while command is still ''.
        if (!command->word.empty()) {
            // start=2 because word 1 is the command word itself.
            which_command += fmt::format("                {0}) command={0} start=2 ;;\n", command->word);
        }
        words_of_command += fmt::format("        \"{}\") options='{}' modes='{}' ;;\n", command->word,
                                        words->options, words->modes);
        Result<std::string> modes = value_cases(program.name, *command, true);
        if (!modes) return modes.failure();
        mode_cases += *modes;
        Result<std::string> values = value_cases(program.name, *command, false);
        if (!values) return values.failure();
        value_option_cases += *values;
    }
    const std::string name(program.name);
    std::string out = fmt::format(
        R"(# Bash completion for {0}: its options and console modes, folders, and files
# of the kinds of video it reads. Made by each build from the table of options
# of the program (app/src/cli/command_line.cpp), as --help and the manual page
# are.

# Folders.
_{0}_folders() {{
    local cur=$1 name IFS=$'\n'
    # The word without its quoting: "my\ vi" and "'my vi" both stand for "my vi".
    cur=${{cur//\\/}}
    cur=${{cur#[\'\"]}}
    compopt -o filenames 2>/dev/null
    for name in $(compgen -d -- "$cur"); do
        COMPREPLY+=("$name")
    done
}}

# Folders, and the files whose extension (in any letter case) is that of a video.
_{0}_files() {{
    local cur=$1 name extension IFS=$'\n'
    _{0}_folders "$cur"
    cur=${{cur//\\/}}
    cur=${{cur#[\'\"]}}
    for name in $(compgen -f -- "$cur"); do
        [[ $name == *.* && ! -d $name ]] || continue
        extension=${{name##*.}}
        case ${{extension,,}} in
            {1}) COMPREPLY+=("$name") ;;
        esac
    done
}}

_{0}() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
    local command='' start=1 options modes i
    COMPREPLY=()
)",
        name, extension_pattern);
    // Left out when there are no subcommands.
    if (!which_command.empty()) {
        out += fmt::format(R"(    # A command named first reads the words after it.
    if ((COMP_CWORD > 1)); then
        case ${{COMP_WORDS[1]}} in
{}        esac
    fi
)",
                           which_command);
    }
    out += fmt::format(R"(    case $command in
{}    esac
)",
                       words_of_command);
    // Left out when no command has a console mode.
    if (!mode_cases.empty()) {
        out += fmt::format(R"(    # A console mode reads the words after it itself.
    if ((COMP_CWORD > start)); then
        case "$command ${{COMP_WORDS[start]}}" in
{}        esac
    fi
)",
                           mode_cases);
    }
    out += fmt::format(R"(    # After "--" every word is a file or folder.
    for ((i = start; i < COMP_CWORD; i++)); do
        if [[ ${{COMP_WORDS[i]}} == -- ]]; then
            _{}_files "$cur"
            return 0
        fi
    done
)",
                       name);
    // Left out when no command has a Next-form option.
    if (!value_option_cases.empty()) {
        out += fmt::format(R"(    # The value of an option.
    case "$command $prev" in
{}    esac
)",
                           value_option_cases);
    }
    out += R"(    if [[ $cur == -* ]]; then
        # The console modes count only as the first word.
        ((COMP_CWORD == start)) && options+=" $modes"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        # "-x.mp4" may be a file; "--x" never is.
        [[ $cur == --* ]] && return 0
    fi
)";
    // Offers the subcommand words at the first position only, after any option names already
    // collected.
    if (!subcommand_words.empty()) {
        out += fmt::format("    ((COMP_CWORD == 1)) && COMPREPLY+=($(compgen -W '{}' -- \"$cur\"))\n", *subcommand_list);
    }
    out += fmt::format(R"(    _{0}_files "$cur"
    return 0
}}
complete -F _{0} {0}
)",
                       name);
    return out;
}

}  // namespace tamsel::cli
