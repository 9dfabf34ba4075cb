/*
 * Writes the manual page as roff from the command-line table. man_page emits the header and the
 * sections in order, splits each command's options from its console modes with options_and_modes,
 * and sets them as tagged paragraphs through append_option_list, with exit codes through
 * append_exit_codes. Plain table text goes through roff_text, and calls and option heads go
 * through roff_call. Both escape before they guard line starts, because guarding first would let
 * roff_escape turn the inserted "\&" into "\e&".
 */
#include "cli/man_page.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "utf8.h"

namespace tamsel::cli {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_option_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '=';
}

// The text's characters for roff, without the guard of line starts.
std::string roff_escape(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        // A byte that starts no valid character becomes U+FFFD, and only that one byte is passed
        // over. A valid character is passed over whole, so the checks on `c` see only its first
        // byte.
        const std::optional<Utf8Character> character = utf8_character_at(text, at);
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else if (!character) {
            out += "\\[uFFFD]";
        } else if (character->code_point >= 0x80) {
            // Every character past ASCII is written by its code point, in four hex digits at
            // least: "é" becomes "\[u00E9]".
            out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(character->code_point));
        } else if (c == '\n' || std::isprint(static_cast<unsigned char>(c))) {
            out += c;
        } else {
            out += ' ';  // a control character has no place on the page
        }
        at += character ? character->length : 1;
    }
    return out;
}

// A line that begins with "." or "'" would be read as a request: "\&", a
// character of no width, goes before it.
std::string guard_line_starts(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (const char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        out += c;
        line_start = c == '\n';
    }
    return out;
}

// A call or an option's head as a manual page sets it: an option's name in
// bold, a placeholder (a word in capitals: FILE, SECONDS) in italics, the
// rest as it stands.
std::string roff_call(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // An option name can only begin a word: at the start, or after a space, "[" or "|". So the
        // hyphen in "X-Y" is escaped alone as "\-".
        const bool starts_word = i == 0 || text[i - 1] == ' ' || text[i - 1] == '[' || text[i - 1] == '|';
        std::size_t end = i;
        if (starts_word && text[i] == '-') {
            while (end < text.size() && is_option_character(text[end])) ++end;
            out += fmt::format("\\fB{}\\fR", roff_escape(text.substr(i, end - i)));
        } else if (is_upper(text[i]) && i + 1 < text.size() && is_upper(text[i + 1])) {
            while (end < text.size() && is_upper(text[end])) ++end;
            out += fmt::format("\\fI{}\\fR", text.substr(i, end - i));
        } else {
            end = i + 1;
            out += roff_escape(text.substr(i, 1));
        }
        i = end;
    }
    return guard_line_starts(out);
}

// "--updated=PID": the name in bold, its value in italics, with nothing
// between them.
std::string roff_option_heading(const OptionSpec& option) {
    // An Attached option skips roff_call, so its value goes in italics whatever its letters;
    // roff_call italicises only a run of two capitals or more.
    if (option.form != ValueForm::Attached) return roff_call(option_heading(option));
    return fmt::format("\\fB{}\\fR\\fI{}\\fR", roff_escape(option.name), roff_escape(option.value));
}

void append_option_list(std::string& out, const std::vector<const OptionSpec*>& options) {
    for (const OptionSpec* option : options) {
        // .TP makes a tagged paragraph: the heading on its own line as the tag, and the help set
        // indented below it.
        out += fmt::format(".TP\n{}\n{}\n", roff_option_heading(*option), roff_text(option->help));
    }
}

void append_synopsis(std::string& out, const ProgramSpec& program, const CommandSpec& command, std::string_view rest,
                     bool first) {
    // Every call after the first starts a new line with .br, so the calls stand one to a line in
    // the single SYNOPSIS section.
    if (!first) out += ".br\n";
    out += fmt::format(".B {}\n{}\n", roff_text(command_name(program, command)), roff_call(rest));
}

// A command's options, apart: those that aren't console modes, and those
// that are.
std::pair<std::vector<const OptionSpec*>, std::vector<const OptionSpec*>> options_and_modes(
    const CommandSpec& command) {
    std::pair<std::vector<const OptionSpec*>, std::vector<const OptionSpec*>> split;
    for (const OptionSpec& option : command.options) {
        (is_console_mode(option) ? split.second : split.first).push_back(&option);
    }
    return split;
}

void append_exit_codes(std::string& out, const CommandSpec& command) {
    for (const ExitCodeSpec& exit_code : command.exit_codes) {
        out += fmt::format(".TP\n.B {}\n{}\n", roff_text(exit_code.code), roff_text(exit_code.meaning));
    }
}

}  // namespace

std::string roff_text(std::string_view text) { return guard_line_starts(roff_escape(text)); }

std::string man_page(const ProgramSpec& program, std::string_view version, std::string_view date) {
    // The .TH title takes the name in capitals ("TAMSEL"), and the footer takes it with its first
    // letter raised ("Tamsel"); an empty name leaves both empty.
    std::string upper(program.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string capitalised(program.name);
    if (!capitalised.empty()) capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));

    const CommandSpec& command = program.command;
    const auto [options, modes] = options_and_modes(command);
    std::string out = fmt::format(
        ".\\\" The manual page of {0}(1). Made by each build from the table of options of the\n"
        ".\\\" program (app/src/cli/command_line.cpp), which --help and the bash completion are made from too.\n"
        ".TH {1} 1 \"{2}\" \"{3} {4}\" \"User Commands\"\n"
        ".SH NAME\n{5} \\- {6}\n"
        ".SH SYNOPSIS\n",
        program.name, upper, roff_text(date), capitalised, roff_text(version), roff_text(program.name),
        roff_text(program.title));
    append_synopsis(out, program, command, fmt::format("[OPTION]... {}", command.operands), true);
    if (!modes.empty()) append_synopsis(out, program, command, "MODE [ARGUMENT]...", false);
    for (const CommandSpec& subcommand : program.subcommands) {
        append_synopsis(out, program, subcommand, fmt::format("[OPTION]... {}", subcommand.operands), false);
    }
    out += fmt::format(".SH DESCRIPTION\n{}\n", roff_text(command.description));
    if (!options.empty()) {
        out += ".SH OPTIONS\n";
        append_option_list(out, options);
    }
    if (!modes.empty()) {
        out += ".SH \"CONSOLE MODES\"\nRead only as the first argument; each runs in the terminal, without a window.\n";
        append_option_list(out, modes);
    }
    if (!program.subcommands.empty()) {
        out += ".SH COMMANDS\n";
        for (const CommandSpec& subcommand : program.subcommands) {
            out += fmt::format(".SS \"{}\"\n{}\n", roff_text(command_name(program, subcommand)),
                               roff_text(subcommand.description));
            // A subcommand's options and then its console modes follow its paragraph as one list,
            // under no heading of their own.
            const auto [its_options, its_modes] = options_and_modes(subcommand);
            append_option_list(out, its_options);
            append_option_list(out, its_modes);
            if (!subcommand.exit_codes.empty()) {
                out += ".PP\nIts exit status:\n";
                append_exit_codes(out, subcommand);
            }
        }
    }
    // Only the program's own exit codes are set here, and the heading is written even when there
    // are none.
    out += ".SH \"EXIT STATUS\"\n";
    append_exit_codes(out, command);
    return out;
}

}  // namespace tamsel::cli
