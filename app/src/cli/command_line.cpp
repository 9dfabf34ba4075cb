/*
 * Holds the program's whole command-line table as constexpr data: the main command's options and
 * exit codes, and the "fit" subcommand with its own. It also reads arguments against that table.
 * read_arguments first takes a subcommand named by the first argument. Next it looks for a console
 * mode as the first remaining argument, which takes every later argument unread. It then runs the
 * rest through find_option, collecting options, values and operands until "--". The accessors hand
 * out the table, which bash_completion also reads, and command_name and option_heading format its
 * entries.
 */
#include "cli/command_line.h"

#include <array>

#include <fmt/format.h>

#include "texts.h"

namespace tamsel::cli {

namespace {

// The words completion offers after --update-test.
constexpr std::array<std::string_view, 1> kUpdateTestWords = {"--after"};

// Order matters: find_option returns the first option that matches. "--updated=" is Attached, so
// "--updated=4242" reads with the value "4242". Its `completed` false keeps it out of the
// completion.
constexpr std::array<OptionSpec, 7> kOptions = {{
    {.name = "--help", .short_name = "-h", .role = OptionRole::Help, .help = "print this help and exit"},
    {.name = "--",
     .role = OptionRole::EndOfOptions,
     .help = "end the options: every argument after it is a file or folder"},
    {.name = "--updated=",
     .role = OptionRole::Updated,
     .form = ValueForm::Attached,
     .value = "PID",
     .help = "started by an update: wait for the old version, process PID, to end",
     .completed = false},
    {.name = "--version",
     .role = OptionRole::Version,
     .form = ValueForm::Rest,
     .help = "print the version and the build number"},
    {.name = "--self-test",
     .role = OptionRole::SelfTest,
     .form = ValueForm::Rest,
     .help = "check every step of making a copy on this computer"},
    {.name = "--bench",
     .role = OptionRole::Bench,
     .form = ValueForm::Rest,
     .value = "[SECONDS]",
     .help = "time the copies of a 1080p test clip SECONDS long (10 unless given)"},
    {.name = "--update-test",
     .role = OptionRole::UpdateTest,
     .form = ValueForm::Rest,
     .value = "[--after]",
     .help = "look for an update, install it and start it, saying what each step does",
     .value_words = kUpdateTestWords},
}};

constexpr std::array<ExitCodeSpec, 5> kExitCodes = {{
    {"0", "the window was closed, the files were handed to the window already open, or the console mode "
          "succeeded"},
    {"1", "the window couldn’t start, or the console mode failed: a check of --self-test, a step of --bench, "
          "or --update-test"},
    {"2", "the command line was wrong: an unknown option"},
    {"10", "--update-test found that Tamsel is up to date"},
    {"128+N", "stopped by signal N (SIGTERM, SIGINT or SIGHUP): a copy under way was cancelled first, leaving "
              "nothing behind"},
}};

// Only these fixed words are offered for --to. The other forms the help names, such as sizes and
// custom:MB, are not offered.
constexpr std::array<std::string_view, 5> kDestinationWords = {"discord", "discord-basic", "discord-nitro", "email",
                                                               "whatsapp"};

// The Next-form options here take their value either as the next argument ("--to email") or after
// "=" ("--to=email").
constexpr std::array<OptionSpec, 13> kFitOptions = {{
    {.name = "--help", .short_name = "-h", .role = OptionRole::Help, .help = "print this help and exit"},
    {.name = "--to",
     .role = OptionRole::To,
     .form = ValueForm::Next,
     .value = "DEST",
     .help = "where the copies go: discord, discord-basic, discord-nitro, email, whatsapp, custom:MB, smaller:h264, "
             "smaller:hevc, or a size such as 8MB or 500KB (the destination the window saved, unless given)",
     .value_words = kDestinationWords},
    {.name = "--out",
     .role = OptionRole::Out,
     .form = ValueForm::Next,
     .value = "FOLDER",
     .help = "put the copies in FOLDER (beside each original, or in the folder the window saved, unless given)",
     .folder = true},
    {.name = "--start",
     .role = OptionRole::Start,
     .form = ValueForm::Next,
     .value = "TIME",
     .help = "keep each video from TIME on: seconds, M:SS or H:MM:SS, as the trim sheet takes them"},
    {.name = "--end",
     .role = OptionRole::End,
     .form = ValueForm::Next,
     .value = "TIME",
     .help = "keep each video up to TIME (its end, unless given)"},
    {.name = "--keep-first",
     .role = OptionRole::KeepFirst,
     .help = "when a video is too long for the limit, keep as much of its start as fits"},
    {.name = "--allow-lower-quality",
     .role = OptionRole::AllowLowerQuality,
     .help = "allow a lower-quality copy (down to 240 pixels high), so that a longer video fits"},
    {.name = "--plan",
     .role = OptionRole::PlanOnly,
     .help = "print how each copy would be made, or why none fits, and make nothing"},
    {.name = "--jobs",
     .role = OptionRole::Jobs,
     .form = ValueForm::Next,
     .value = "N",
     .help = "make N copies at once, 1 to 16 (the window’s setting, 1 or 2, unless given)"},
    {.name = "--json",
     .role = OptionRole::Json,
     .help = "write one JSON object a line for each file on standard output, in place of a line of text"},
    {.name = "--quiet", .short_name = "-q", .role = OptionRole::Quiet, .help = "show no progress on standard error"},
    {.name = "--notify",
     .role = OptionRole::Notify,
     .help = "tell the desktop when the copies begin and how they ended, in a notification (as the file manager’s "
             "actions do)"},
    {.name = "--", .role = OptionRole::EndOfOptions, .help = "end the options: every argument after it is a file or folder"},
}};

constexpr std::array<ExitCodeSpec, 5> kFitExitCodes = {{
    {"0", "every file got its copy, or needed none"},
    {"1", "some file failed: it isn’t a video, can’t be read, or its copy couldn’t be made (this comes before 3)"},
    {"2", "the command line was wrong: an unknown option, or a value the option doesn’t take"},
    {"3", "some file is too long for the limit, and --keep-first was not given"},
    {"130", "interrupted by Ctrl+C: the copies under way were cancelled, leaving nothing behind (SIGTERM and "
            "SIGHUP do the same and end it with 143 and 129)"},
}};

// Exactly one subcommand; fit_command returns it by index 0.
constexpr std::array<CommandSpec, 1> kSubcommands = {{{
    .word = "fit",
    .summary = "make copies in the terminal, with no window",
    .operands = "FILE|FOLDER...",
    .description =
        "Makes a copy of each video small enough for the destination, as the window’s Make It Fit does, with no "
        "window and no display: the same plan, the same size check and the same names, beside the original unless "
        "--out is given; a folder stands for the videos in it. Each file’s outcome is a line on standard output, "
        "its progress one on standard error. The settings the window saved are read, never changed. Ctrl+C cancels "
        "the copies under way and leaves nothing behind.",
    .options = kFitOptions,
    .exit_codes = kFitExitCodes,
}}};

// The main command has an empty word, which is how command_name and the completion tell it apart
// from a subcommand.
constexpr ProgramSpec kTamsel = {
    .name = "tamsel",
    .title = "make any video small enough to send",
    .command =
        {
            .operands = "[FILE|FOLDER]...",
            .description =
                "Tamsel makes a copy of a video small enough to send: to Discord, by e-mail, to WhatsApp, to a "
                "size you choose, or just smaller at the same quality. The copy goes beside the original, which "
                "is never changed. Tamsel opens its window with the files given, a folder standing for the "
                "videos in it; when its window is open already, the files are added to that one instead.",
            .options = kOptions,
            .exit_codes = kExitCodes,
        },
    .subcommands = kSubcommands,
};

// The option whose long or short name the argument is; an Attached one by
// its name's start. None for an unknown one.
const OptionSpec* find_option(const CommandSpec& command, std::string_view argument, std::string& value) {
    // Every option's short name is tried before its long form. An Attached option matches by
    // prefix, so "--updated=" alone gives an empty value. A Next option matches "--out=dir" with
    // value "dir". A bare "--out" falls through to the exact match, and read_arguments fills its
    // value. "--outx" matches nothing.
    for (const OptionSpec& option : command.options) {
        if (!option.short_name.empty() && argument == option.short_name) return &option;
        switch (option.form) {
            case ValueForm::Attached:
                if (argument.starts_with(option.name)) {
                    value = argument.substr(option.name.size());
                    return &option;
                }
                break;
            case ValueForm::Next:
                if (argument.starts_with(option.name) && argument.size() > option.name.size() &&
                    argument[option.name.size()] == '=') {
                    value = argument.substr(option.name.size() + 1);
                    return &option;
                }
                [[fallthrough]];
            case ValueForm::None:
            case ValueForm::Rest:
                if (argument == option.name) return &option;
                break;
        }
    }
    // The caller decides whether an unmatched argument is an operand or an error.
    return nullptr;
}

}  // namespace

const ProgramSpec& tamsel_command_line() { return kTamsel; }

const CommandSpec& fit_command() { return kSubcommands[0]; }

std::span<const std::string_view> fit_destination_words() { return kDestinationWords; }

// An option is a console mode exactly when its form is Rest.
bool is_console_mode(const OptionSpec& option) { return option.form == ValueForm::Rest; }

// Gives "tamsel" for the main command and "tamsel fit" for the subcommand.
std::string command_name(const ProgramSpec& program, const CommandSpec& command) {
    if (command.word.empty()) return std::string(program.name);
    return fmt::format("{} {}", program.name, command.word);
}

// Examples: "-h, --help"; "--updated=PID" with no blank for Attached; "--to DEST"; "--bench
// [SECONDS]".
std::string option_heading(const OptionSpec& option) {
    std::string heading;
    if (!option.short_name.empty()) heading = fmt::format("{}, ", option.short_name);
    heading += option.name;
    switch (option.form) {
        case ValueForm::None: break;
        case ValueForm::Attached: heading += option.value; break;
        case ValueForm::Next:
        case ValueForm::Rest:
            if (!option.value.empty()) heading += fmt::format(" {}", option.value);
            break;
    }
    return heading;
}

// Fails only on an unknown "--" option or a Next option with no value. Otherwise read.command is
// always set, defaulting to the main command.
Result<ReadArguments> read_arguments(const ProgramSpec& program, std::span<const std::string> arguments) {
    ReadArguments read;
    read.command = &program.command;
    if (!arguments.empty()) {
        // A subcommand counts only as the very first argument; "tamsel x.mp4 fit" reads "fit" as
        // an operand.
        for (const CommandSpec& subcommand : program.subcommands) {
            if (arguments.front() == subcommand.word) {
                read.command = &subcommand;
                arguments = arguments.subspan(1);
                break;
            }
        }
    }
    if (!arguments.empty()) {
        for (const OptionSpec& option : read.command->options) {
            // Example: "--bench 5" gives mode --bench with mode_arguments {"5"}. The mode must be
            // the first argument after any subcommand.
            if (is_console_mode(option) && arguments.front() == option.name) {
                read.mode = &option;
                read.mode_arguments.assign(arguments.begin() + 1, arguments.end());
                return read;
            }
        }
    }
    bool options_ended = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string value;
        // After "--", every argument is an operand, even "--help".
        const OptionSpec* option = options_ended ? nullptr : find_option(*read.command, argument, value);
        if (option == nullptr) {
            // Only "--" arguments are refused as unknown. A single-dash word such as "-x.mp4"
            // becomes an operand.
            if (!options_ended && argument.starts_with("--")) {
                return fail(fmt::format("unknown option {}; {} --help lists the options.", debug_quoted(argument),
                                        command_name(program, *read.command)));
            }
            read.operands.push_back(argument);
            continue;
        }
        // A bare Next option takes the next argument as its value whatever it looks like, so "--to
        // --json" gives the value "--json".
        if (option->form == ValueForm::Next && argument == option->name) {
            if (i + 1 == arguments.size()) {
                return fail(fmt::format("the option {} needs a value ({}); {} --help lists the options.",
                                        debug_quoted(argument), option->value,
                                        command_name(program, *read.command)));
            }
            value = arguments[++i];
        }
        // Keeps the argument as written next to the option and its value; "--" is recorded too.
        read.options.push_back({option, argument, value});
        switch (option->role) {
            // Help ends the reading at once, so arguments after it, even unknown ones, are never
            // looked at.
            case OptionRole::Help: read.help = true; return read;
            case OptionRole::EndOfOptions: options_ended = true; break;
            default: break;
        }
    }
    return read;
}

}  // namespace tamsel::cli
