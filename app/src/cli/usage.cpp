/*
 * Writes the --help text from the command-line table. usage_text turns the command's options and
 * console modes into head-and-text entries, and for the program's own command its subcommands too.
 * append_list sets each list under a heading, with its texts wrapped by wrap. Options, modes and
 * commands share one text column, so their texts line up, while the exit codes get a column of
 * their own.
 */
#include "cli/usage.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

namespace tamsel::cli {

namespace {

// `text` in lines of at most `width` columns, broken at spaces; a word longer
// than that stands on a line of its own.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        // Words are split at single spaces, so a run of spaces gives empty words, which are
        // skipped here; the spaces collapse to one.
        if (word.empty()) continue;
        // A line breaks only when it already holds a word. At width 10, "aaaa bbbbb" fits (4+1+5),
        // then "cc" would make 13 and so starts a new line.
        if (!line.empty() && text_columns(line) + 1 + text_columns(word) > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

void append_paragraph(std::string& out, std::string_view text) {
    // Lines hold at most 79 characters, so no line reaches the terminal's 80th column.
    for (const std::string& line : wrap(text, kUsageColumns - 1)) out += line + '\n';
}

// A list under a heading: each entry's head at two columns, its text at
// `column`, wrapped under itself.
struct Entry {
    std::string head;
    std::string_view text;
};

// The column that the texts of these lists start at: two beyond the widest head.
std::size_t text_column(std::initializer_list<const std::vector<Entry>*> lists) {
    std::size_t head_width = 0;
    for (const std::vector<Entry>* entries : lists) {
        for (const Entry& entry : *entries) head_width = std::max(head_width, text_columns(entry.head));
    }
    // Two columns of indent, the head, then two of gap: a widest head of 17 characters puts the
    // texts at column 21.
    return 2 + head_width + 2;
}

void append_list(std::string& out, std::string_view heading, const std::vector<Entry>& entries, std::size_t column) {
    if (entries.empty()) return;
    out += '\n';
    append_paragraph(out, heading);
    for (const Entry& entry : entries) {
        std::string first = fmt::format("  {}", entry.head);
        // The column is at least four beyond any head it was taken from, so this padding always
        // leaves at least two spaces.
        first.append(column - 2 - text_columns(entry.head), ' ');
        const std::vector<std::string> lines = wrap(entry.text, kUsageColumns - 1 - column);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // An entry whose text is empty gives no lines, so not even its head is written.
            out += (i == 0 ? first : std::string(column, ' ')) + lines[i] + '\n';
        }
    }
}

}  // namespace

std::size_t text_columns(std::string_view text) {
    // Every byte except a UTF-8 continuation byte (10xxxxxx) counts, so "é", which takes two
    // bytes, counts as one column.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string usage_text(const ProgramSpec& program, const CommandSpec& command) {
    const std::string name = command_name(program, command);
    std::vector<Entry> options;
    std::vector<Entry> modes;
    for (const OptionSpec& option : command.options) {
        (is_console_mode(option) ? modes : options).push_back({option_heading(option), option.help});
    }
    std::vector<std::string> calls = {fmt::format("{} [OPTION]... {}", name, command.operands)};
    if (!modes.empty()) calls.push_back(fmt::format("{} MODE [ARGUMENT]...", name));
    std::vector<Entry> commands;
    // Compared by address: only the program's own help lists the subcommands, as calls and as
    // commands; a subcommand's help shows its own call alone.
    if (&command == &program.command) {
        for (const CommandSpec& subcommand : program.subcommands) {
            calls.push_back(fmt::format("{} [OPTION]... {}", command_name(program, subcommand), subcommand.operands));
            commands.push_back({std::string(subcommand.word), subcommand.summary});
        }
    }

    std::string out;
    // "Usage: " and "   or: " are both seven characters, so the calls line up.
    for (std::size_t i = 0; i < calls.size(); ++i) out += fmt::format("{}{}\n", i == 0 ? "Usage: " : "   or: ", calls[i]);
    out += '\n';
    append_paragraph(out, command.description);
    // The options, the console modes and the commands in one column.
    const std::size_t column = text_column({&options, &modes, &commands});
    append_list(out, "Options:", options, column);
    append_list(out, "Console modes, read only as the first argument; each runs in the terminal, without a window:",
                modes, column);
    append_list(out, fmt::format("Commands ({} COMMAND --help tells more):", program.name), commands, column);
    std::vector<Entry> exit_codes;
    for (const ExitCodeSpec& exit_code : command.exit_codes) {
        exit_codes.push_back({std::string(exit_code.code), exit_code.meaning});
    }
    append_list(out, "Exit status:", exit_codes, text_column({&exit_codes}));
    return out;
}

}  // namespace tamsel::cli
