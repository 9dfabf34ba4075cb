#pragma once
// The desktop services on Linux: the app-menu entry, opening a file or web
// address with its default program, showing a file in its folder, the
// desktop's light or dark mode, one file on the clipboard, and the file
// dialogs.
//
// Every operation is a free function that keeps no state, but for the
// reader of the dark mode. Opening and revealing work on threads nobody
// waits for; the app-menu entry and the clipboard copy run on the caller's
// thread (the clipboard is then served from a thread of its own).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "result.h"

namespace tamsel {

// [SECTION] App-menu entry

// $XDG_DATA_HOME/applications/Orvane.Tamsel.desktop (XDG_DATA_HOME defaults
// to ~/.local/share); none when neither it nor HOME gives an absolute folder.
std::optional<std::filesystem::path> app_menu_entry_path();

// True when something is at app_menu_entry_path().
bool app_menu_entry_exists();

// The system's data folders, where a package puts its desktop entry: the
// absolute folders of $XDG_DATA_DIRS in their order (relative ones are left
// out); /usr/local/share and /usr/share when it is unset or empty.
std::vector<std::filesystem::path> system_data_dirs();

// The package's entry: applications/Orvane.Tamsel.desktop in the first
// system data folder that holds one as a file, the user's own applications
// folder left aside (where it is listed among them); none when none holds it.
std::optional<std::filesystem::path> package_app_menu_entry();

// What is in the app menu: the user's own entry (what the settings' switch
// writes) and the package's. Reading it asks the file system.
struct AppMenuEntries {
    bool own = false;
    bool package = false;
    bool operator==(const AppMenuEntries&) const = default;
};
AppMenuEntries read_app_menu_entries();

// The desktop entry that starts `program` with the files it is given.
std::string desktop_entry_text(const std::filesystem::path& program);

// The entry a package installs beside the program (in the system's
// applications folder, under the same name as the switch's): the lines of
// desktop_entry_text, but that it starts `command` as found on PATH, which
// the desktop also tries before it lists the entry (TryExec), keeps no
// working folder, and offers the action "Open Window". `command` is a bare
// program name, no character of it quoted.
std::string packaged_desktop_entry_text(std::string_view command);

// `program` as one argument of an Exec line: quoted, with the characters the
// Desktop Entry rules reserve escaped, as it appears in the file.
std::string desktop_exec_argument(const std::filesystem::path& program);

// Writes desktop_entry_text(program) to `shortcut` through a temporary file in
// the same folder, creating the folder with its parents. The failure is the
// system's error text (and then no file is left).
Result<void> write_app_menu_entry(const std::filesystem::path& program, const std::filesystem::path& shortcut);

// The MIME types the entry lists in its MimeType= line, in that order.
std::vector<std::string> app_menu_mime_types();

// The text of an applications folder's MIME cache (mimeinfo.cache, which GLib
// reads to know the applications of a file type; the entries' own MimeType=
// lines it does not read) with the desktop id `id` listed for exactly
// `types`: added at the end of the line of each type it is missing from (new
// lines, sorted, at the end of the cache's group), taken out of every other
// line, a line left without ids dropped. Every other id, line, group and
// comment stays as it was.
std::string mime_cache_listing(std::string_view cache, std::string_view id, const std::vector<std::string>& types);

// True when a MIME cache's text lists no type (nothing but blank lines and
// its group's header).
bool mime_cache_is_empty(std::string_view cache);

// Lists `id` in the MIME cache of `applications` for exactly `types`
// (mime_cache_listing), writing the cache whole through a temporary file in
// the same folder. With no types, a cache that then lists nothing is
// removed. The failure is the system's words.
Result<void> list_in_mime_cache(const std::filesystem::path& applications, std::string_view id,
                                const std::vector<std::string>& types);

// What the entry is made of, from the layers that know it: the program file
// it starts (the updater reads it once), what writes the icon it names under a
// data folder ($XDG_DATA_HOME/icons/…; the window's painter draws it), and
// the files that writes there.
struct AppMenuEntryParts {
    std::function<Result<std::filesystem::path>()> program;
    std::function<Result<void>(const std::filesystem::path& data_home)> install_icon;
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& data_home)> icon_files;
};

// The settings' switch. On: writes the icon, the entry and the entry's lines
// in the applications folder's MIME cache, so that file managers offer
// "Open with › Tamsel" at once; when a step fails, what this call wrote is
// taken away again. Off: removes the entry, then its lines from the MIME cache
// and the icon files; what is not there is no failure, and nothing else is
// touched. The failure is "no app menu folder" without one, else the system's
// words (or those of what made a part).
Result<void> change_app_menu_entry(bool on, const AppMenuEntryParts& parts);

// [SECTION] Opening and revealing

// Opens a file or web address with its default program (xdg-open, started
// with an argument list; a relative file path is made absolute first).
// Returns at once; failures are the opener's own business.
void open_with_default_app(const std::string& target);

// Shows the file selected in a file manager window
// (org.freedesktop.FileManager1.ShowItems over the session bus), else opens
// its folder with xdg-open, also when the file no longer exists. Returns at
// once; an empty path does nothing.
void reveal_in_folder(const std::filesystem::path& path);

// "file://" and the absolute path with every byte outside the URI's plain
// characters percent-encoded; empty when the path is not absolute.
std::string file_uri(const std::filesystem::path& absolute);

// [SECTION] Dark mode

// How long a reading of the dark mode waits for the desktop portal's answer.
inline constexpr std::chrono::milliseconds kPortalWait{3000};

// True when the desktop asks for dark applications: the desktop portal's
// color-scheme, else GNOME's color-scheme setting, else a GTK theme whose name
// ends in "-dark". Anything unreadable means light. May wait `portal_wait` for
// the portal, so call it off the UI thread.
bool system_uses_dark_mode(std::chrono::milliseconds portal_wait = kPortalWait);

// How often the calling thread has asked for the dark mode: the window's
// thread must never have, since the portal may keep it waiting.
std::uint64_t dark_mode_reads_on_this_thread();

// How long the dark-mode reader waits between two readings of its own,
// while no portal tells it the changes.
inline constexpr std::chrono::milliseconds kDarkModeEvery{2000};

// What a reading of the dark mode asks (true: dark); none: the desktop, through
// system_uses_dark_mode.
using DarkModeSource = std::function<bool()>;

// The desktop's dark mode, read as system_uses_dark_mode reads it on one
// thread of its own ("dark-mode"), so that the window's thread never waits
// for the portal. It reads as it starts, over one connection to the session
// bus that it keeps; while the portal gives the scheme, the portal's
// SettingChanged signal on that connection tells each change, and nothing is
// read again. While no portal gives it (none answers, or it went away), it
// reads again every `every` by itself, portal first. With a `source` it
// reads only that, every `every`. Each read_again() asks for one more
// reading at once. A reading that differs from the one before it (the first
// always does) is kept for take_reading() and asks for a frame; a window
// whose desktop keeps its mode draws nothing for it. Letting the reader go
// cancels a reading under way (its bus calls) and waits for the thread to
// end.
class DarkModeReader {
public:
    // Starts the thread with its first reading; the failure is the system's
    // words for why no thread could be had.
    static Result<DarkModeReader> start(RepaintFn repaint, std::chrono::milliseconds portal_wait = kPortalWait,
                                        std::chrono::milliseconds every = kDarkModeEvery, DarkModeSource source = {});

    DarkModeReader(DarkModeReader&& other) noexcept;
    DarkModeReader& operator=(DarkModeReader&& other) noexcept;
    DarkModeReader(const DarkModeReader&) = delete;
    DarkModeReader& operator=(const DarkModeReader&) = delete;
    ~DarkModeReader();

    void read_again();

    // The newest reading that came since the last call (true: dark), if any.
    std::optional<bool> take_reading();

private:
    struct State;
    explicit DarkModeReader(std::unique_ptr<State> state);
    void stop();
    std::unique_ptr<State> state_;
};

// [SECTION] Progress on the dock

// Shows a fraction from 0 to 1 (or, given none, hides the progress) on the
// program's dock or task-bar entry through the session bus's launcher-entry
// signal; the function returns false when the signal could not be sent.
std::function<bool(std::optional<double>)> dock_progress_sink();

// [SECTION] Clipboard

// Puts one file on the clipboard (CLIPBOARD selection) as text/uri-list,
// x-special/gnome-copied-files and UTF8_STRING. A thread of its own keeps
// serving it on its own X connection until another program takes the
// clipboard. The failure is its whole text ("couldn't use the clipboard: …"
// or the system's words for the path).
Result<void> copy_files_to_clipboard(const std::filesystem::path& path);

// At exit: asks the clipboard manager, when one runs, to keep what our owner
// serves, so the copied file stays on the clipboard after we are gone.
// Waits at most `wait` for the manager; true when it took the data, false
// when nothing of ours is on the clipboard, no manager runs or it declined.
bool hand_clipboard_to_manager(std::chrono::milliseconds wait);

// [SECTION] File dialogs

// Called every few hundredths of a second while a file dialog is open, so
// that the caller's window keeps answering; false asks the dialog to close,
// as a cancel (the window is closing).
using DialogWait = std::function<bool()>;

// The desktop's own file chooser (the desktop portal's, else zenity's, else
// kdialog's), open until the user closes it: several videos ("Add"), or with
// `pick_folder` one folder ("Save here"). `owner` is the X window it belongs
// to. Gives the chosen paths, files in their names' order, none when the user
// cancelled; the failure, when no dialog could be shown at all, is a sentence
// for the user.
Result<std::vector<std::filesystem::path>> file_open_dialog(std::optional<std::uint64_t> owner,
                                                            std::string_view title, bool pick_folder,
                                                            const DialogWait& while_open = {});

}  // namespace tamsel
