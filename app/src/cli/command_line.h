#pragma once
// The command line as one table: the program's options and console modes,
// each with its value and one line of help, its operands and its exit codes.
// The reader below reads arguments by it, and --help (usage.h), the man page
// (man_page.h) and the bash completion (bash_completion.h) are all written
// from it, so none of them can know an option the others lack.
//
// A subcommand ("tamsel WORD [OPTION]... OPERAND...") is one more
// `CommandSpec` with options of its own in `ProgramSpec::subcommands`: the
// reader, --help, the man page and the completion take it from there.
//
// Reading, in order:
//  1. A first argument that is exactly a subcommand's word selects it; the
//     arguments after it are read by its options.
//  2. Otherwise a first argument that is exactly a console mode's name (same
//     letter case, nothing appended) selects that mode; every argument after
//     it is the mode's own, read by the mode alone.
//  3. Every other argument in order: after "--", an operand; one of the
//     options (its long name, or its short name such as "-h") is read as the
//     table says, a console mode's name here selecting nothing; any other
//     argument that begins with "--" is an unknown option, and reading ends
//     with a failure that names it; anything else (a lone "-", "-x.mp4", an
//     empty argument) is an operand. --help ends the reading where it stands.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace tamsel::cli {

// What an option does once read.
enum class OptionRole : std::uint8_t {
    Help,          // print the usage and end
    EndOfOptions,  // "--": every argument after it is an operand
    Updated,       // "--updated=PID": this start was made by an update
    // The console modes.
    Version,
    SelfTest,
    UpdateTest,
    Bench,
    // The options of "tamsel fit".
    To,                 // the destination
    Out,                // the folder of the copies
    Start,              // the part to keep: from
    End,                // and to
    KeepFirst,          // keep what fits of a video that is too long
    AllowLowerQuality,  // allow the low-quality density
    PlanOnly,           // print the plans, make nothing
    Jobs,               // copies at once
    Json,               // a JSON object a line on standard output
    Quiet,              // no progress on standard error
    Notify,             // tell the desktop's notifications
};

// How an option takes its value.
enum class ValueForm : std::uint8_t {
    None,      // "--help"
    Attached,  // "--updated=PID": in the same argument, after the "=" the name ends with
    Next,      // "--to DEST" or "--to=DEST"
    Rest,      // a console mode: every argument after it is the mode's own
};

struct OptionSpec {
    std::string_view name = {};   // "--bench"; an Attached one ends with "=": "--updated="
    std::string_view short_name = {};  // "-h", or empty
    OptionRole role = OptionRole::Help;
    ValueForm form = ValueForm::None;
    // The value as the help writes it: "PID", "DEST"; for a console mode,
    // its optional arguments: "[SECONDS]", "[--after]".
    std::string_view value = {};
    std::string_view help = {};  // one line: lower case, no full stop
    // What the completion offers for the value (none: nothing is offered).
    std::span<const std::string_view> value_words = {};
    // Offered by the completion; not those the program only gives itself.
    bool completed = true;
    // Its value is a folder: the completion offers folders for it.
    bool folder = false;
};

// One way the process can end; `code` is a number or a rule ("128+N").
struct ExitCodeSpec {
    std::string_view code;
    std::string_view meaning;
};

// A command: the program itself (no word), or one of its subcommands.
struct CommandSpec {
    std::string_view word = {};
    std::string_view summary = {};      // one line for the program's list of commands
    std::string_view operands = {};     // "[FILE|FOLDER]..."
    std::string_view description = {};  // a paragraph of whole sentences
    std::span<const OptionSpec> options = {};
    std::span<const ExitCodeSpec> exit_codes = {};
};

struct ProgramSpec {
    std::string_view name;   // "tamsel"
    std::string_view title;  // the man page's NAME line: "make any video small enough to send"
    CommandSpec command;
    std::span<const CommandSpec> subcommands;
};

// Tamsel's own table.
const ProgramSpec& tamsel_command_line();

// Its subcommand "fit": copies made in the terminal, with no window.
const CommandSpec& fit_command();

// The destination keys `tamsel fit --to` completes (those that need no
// colon, which bash splits words at).
std::span<const std::string_view> fit_destination_words();

// One option as it was given.
struct GivenOption {
    const OptionSpec* option = nullptr;
    std::string argument;  // the argument as given ("--updated=42")
    std::string value;     // its value ("42"), empty for one without
};

struct ReadArguments {
    const CommandSpec* command = nullptr;  // the program's, or the subcommand named first
    const OptionSpec* mode = nullptr;      // the console mode the first argument selects
    std::vector<std::string> mode_arguments;
    bool help = false;
    std::vector<GivenOption> options;  // in order; no console mode's among them
    std::vector<std::string> operands;
};

// A console mode: selected only by the first argument, which hands it all
// the arguments after it.
bool is_console_mode(const OptionSpec& option);

// `arguments` are those after the program's name. The failure is one line
// for the terminal that names the argument and points to --help.
Result<ReadArguments> read_arguments(const ProgramSpec& program, std::span<const std::string> arguments);

// "tamsel" or "tamsel fit": what a user types for the command.
std::string command_name(const ProgramSpec& program, const CommandSpec& command);

// "--bench [SECONDS]", "-h, --help", "--updated=PID": the option as the help
// and the man page head its line.
std::string option_heading(const OptionSpec& option);

}  // namespace tamsel::cli
