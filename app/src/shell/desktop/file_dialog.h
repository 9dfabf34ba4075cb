#pragma once
// The ways a file dialog can be shown, tried in this order by
// file_open_dialog (desktop.h): the desktop portal's file chooser, zenity,
// kdialog. Each shows the dialog and waits for it while the caller's window
// keeps answering, or says why it could not show one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "shell/desktop/desktop.h"

namespace tamsel::desktop {

struct DialogRequest {
    std::optional<std::uint64_t> owner;  // the X window the dialog belongs to
    std::string title;
    bool pick_folder = false;
};

// What the user chose: empty when they cancelled (or the caller's window
// asked the dialog to close). A failure says why no dialog could be shown,
// for the log; the next way is then tried.
using DialogAnswer = Result<std::vector<std::filesystem::path>>;

// The extensions of the video filter, in the order the dialog lists them:
// those a folder's scan takes.
std::vector<std::string_view> dialog_video_extensions();

// "*.[mM][pP]4": the pattern of one extension in any letter case.
std::string any_case_pattern(std::string_view extension);

// org.freedesktop.portal.FileChooser's OpenFile over the session bus.
DialogAnswer portal_file_dialog(const DialogRequest& request, const DialogWait& while_open);

// The arguments of each program, after the program's name.
std::vector<std::string> zenity_arguments(const DialogRequest& request);
std::vector<std::string> kdialog_arguments(const DialogRequest& request);

// Starts zenity or kdialog with its arguments and reads its answer.
DialogAnswer zenity_file_dialog(const DialogRequest& request, const DialogWait& while_open);
DialogAnswer kdialog_file_dialog(const DialogRequest& request, const DialogWait& while_open);

// The paths of a dialog program's answer, one a line: those that are
// absolute and exist (a folder's only when it is one), files sorted by name.
std::vector<std::filesystem::path> dialog_answer_paths(std::string_view output, bool pick_folder);

// Chosen paths as the rest of the program takes them: those that exist (a
// folder's only when it is one, and only the first), files sorted by name.
std::vector<std::filesystem::path> chosen_paths(std::vector<std::filesystem::path> paths, bool pick_folder);

}  // namespace tamsel::desktop
