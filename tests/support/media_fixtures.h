#pragma once
// Media files for tests: clips made by the ffmpeg tool (for what our own
// clip writer does not make) and a digest to prove a file unchanged.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command.h"
#include "media/foundation.h"
#include "test_support.h"

namespace tamsel::testing {

// Runs `ffmpeg -y <arguments> <folder/name>` and gives the file's path.
inline std::filesystem::path ffmpeg_file(const std::filesystem::path& folder, const std::string& name,
                                         const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back((folder / name).native());
    EXPECT_EQ(run_command(command).exit_code, 0) << "ffmpeg could not make " << name;
    return folder / name;
}

// A scratch folder for the clips the tests of one process share; it goes
// when the process ends.
inline const TempDir& shared_folder() {
    static const TempDir folder;
    return folder;
}

// Tests that use the media layer: their thread holds the guard.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override { set_up_ffmpeg_log(); }
};

inline std::size_t file_digest(const std::filesystem::path& path) {
    return std::hash<std::string>{}(read_file(path));
}

}  // namespace tamsel::testing
