#pragma once
// The program's log: "tamsel.log" in the logs folder ($XDG_STATE_HOME/tamsel,
// folders.h), one line per event, from any thread of any running copy of the
// program: "2026-11-17 18:34:05Z [123] message". What each copy of a video
// went through and each update step are written there, so that a user has
// something to attach to a report of a copy that failed.
//
// A line is one write of a file opened for appending, so lines of threads and
// processes never mix. The folder is made for the user alone (0700) and used
// only while it is the user's own (a real folder, not a link, that no one
// else may write to); the file is made 0600 and never opened through a link
// or as anything but a regular file. Past `kLogLimit` bytes the file becomes
// "tamsel.log.1", in place of the one before it, and a new file begins: the
// lines before a failure are still there after the turn. Writing never fails
// and never waits on anyone: a line that can't be written is lost.
//
// Nothing here knows who writes: the updater writes its steps, the encode
// thread what a copy tells it (convert.h), each through `write_log`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamsel {

// The size past which the log starts a new file.
inline constexpr std::uint64_t kLogLimit = 1'048'576;
inline constexpr char kLogFileName[] = "tamsel.log";
// The one older file kept.
inline constexpr char kOldLogFileName[] = "tamsel.log.1";

// logs_dir() / "tamsel.log"
std::filesystem::path log_file();

// The text as one line of valid UTF-8 that says what it holds: control
// characters as escape_control_characters writes them ("\n", "\u{1b}"), the
// other characters that break or turn a line where it is read (C1 controls,
// the line and paragraph separators, the marks that change the direction of
// text) as "\u{85}", "\u{2028}", "\u{202e}", and each byte that is not part
// of valid UTF-8 as "\x{ff}". Quotes and backslashes stay.
std::string log_text(std::string_view text);

// "2026-11-17 18:34:05Z [123] message\n", the message through `log_text`;
// the time is UTC, in whole seconds since 1970.
std::string log_line(std::uint64_t unix_seconds, std::uint32_t process, std::string_view message);

// A path as a log line names it: between double quotes, with the quotes and
// backslashes in it escaped, so a name that holds ": " or a quote can't be
// misread; `write_log` escapes the rest.
std::string log_quoted(const std::filesystem::path& path);

// Appends the message's line, stamped now with this process's id. Never fails.
void write_log(std::string_view message);

// Makes the logs folder as `write_log` does, for a file manager to show before
// anything was written; whether it is there and the user's own.
bool make_logs_folder();

}  // namespace tamsel
