#pragma once
// The program's thin layer over the desktop: the services that the start-up,
// the window and the cards ask of the system. The bodies for Linux are in
// shell/.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// Gives the console modes somewhere to write. A process on Linux already
// shares its parent's terminal, so this only makes sure that descriptors 0, 1
// and 2 are open (on /dev/null when one is closed): a file opened later can
// then never take one of their numbers and receive the program's output.
void keep_standard_descriptors_open();

// [SECTION] File dialogs

// The system's file dialog (zenity), shown until the user closes it: several
// videos ("Add"), or with `pick_folder` one folder ("Save here"). Gives the
// chosen paths (files in their names' order), or none when the user cancels
// or no dialog can be shown. `owner` is the X window it belongs to;
// `while_open` is called every few hundredths of a second meanwhile, so that
// the caller's window keeps answering.
std::vector<std::filesystem::path> file_open_dialog(std::optional<std::uint64_t> owner, std::string_view title,
                                                    bool pick_folder, const std::function<void()>& while_open = {});

// The arguments the dialog is started with (after the program's name).
std::vector<std::string> file_dialog_arguments(std::optional<std::uint64_t> owner, std::string_view title,
                                               bool pick_folder);

// The paths of the dialog's answer, one a line: those that are absolute and
// exist, files sorted by name.
std::vector<std::filesystem::path> file_dialog_paths(std::string_view output, bool pick_folder);

}  // namespace tamsel
