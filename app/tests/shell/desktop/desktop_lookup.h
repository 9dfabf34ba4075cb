#pragma once
// The desktop's own view of the applications folders, for tests of the
// app-menu entry: scratch XDG folders for one test, and what a fresh process
// of GLib's (`gio mime`; GLib keeps its lookup for the life of a process),
// desktop-file-validate and update-desktop-database make of them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "test_support.h"

namespace tamsel::testing {

// The user's data folder ("home") and one system data folder ("system") of
// their own, and configuration folders with no mimeapps.list, so that only
// what a test puts there is seen.
class ScratchDesktop {
public:
    explicit ScratchDesktop(const fs::path& root)
        : root_(root),
          data_home_("XDG_DATA_HOME", (root / "home").native()),
          data_dirs_("XDG_DATA_DIRS", (root / "system").native()),
          config_home_("XDG_CONFIG_HOME", (root / "config").native()),
          config_dirs_("XDG_CONFIG_DIRS", (root / "config-system").native()),
          desktop_("XDG_CURRENT_DESKTOP", std::nullopt) {}

    fs::path home() const { return root_ / "home"; }
    fs::path user_applications() const { return root_ / "home" / "applications"; }
    fs::path system() const { return root_ / "system"; }
    fs::path system_applications() const { return root_ / "system" / "applications"; }

private:
    fs::path root_;
    ScopedEnv data_home_;
    ScopedEnv data_dirs_;
    ScopedEnv config_home_;
    ScopedEnv config_dirs_;
    ScopedEnv desktop_;
};

// Writes `bytes` to `path`, making its folders first.
inline void put_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

// The desktop ids `gio mime TYPE` lists under "Registered applications", in
// its order.
inline std::vector<std::string> gio_registered(const std::string& type) {
    const CommandResult result = run_command({"gio", "mime", type});
    EXPECT_EQ(result.exit_code, 0) << "gio mime " << type << ": " << result.output;
    std::vector<std::string> ids;
    std::istringstream lines(result.output);
    bool in_list = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with('\t')) {
            in_list = line == "Registered applications:";
        } else if (in_list) {
            ids.push_back(line.substr(1));
        }
    }
    return ids;
}

// A desktop entry of another application for `types` ("video/mp4;"), which
// starts a program that is there.
inline void write_other_entry(const fs::path& path, const std::string& types) {
    put_file(path, "[Desktop Entry]\nType=Application\nName=Player\nExec=/bin/true %U\nMimeType=" + types + "\n");
}

// update-desktop-database's cache of `folder`, made by the tool itself.
inline void update_desktop_database(const fs::path& folder) {
    const CommandResult result = run_command({"update-desktop-database", folder.native()});
    ASSERT_EQ(result.exit_code, 0) << result.output;
}

// A MIME cache read as GLib reads it: each type's ids.
inline std::map<std::string, std::set<std::string>> mime_cache_map(const std::string& text) {
    std::map<std::string, std::set<std::string>> map;
    std::istringstream lines(text);
    bool in_group = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with('[')) {
            in_group = line == "[MIME Cache]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!in_group || line.starts_with('#') || equals == std::string::npos) continue;
        std::istringstream ids(line.substr(equals + 1));
        for (std::string id; std::getline(ids, id, ';');) {
            if (!id.empty()) map[line.substr(0, equals)].insert(id);
        }
    }
    return map;
}

}  // namespace tamsel::testing
