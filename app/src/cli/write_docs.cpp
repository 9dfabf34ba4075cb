// The build's writer of the manual page and the bash completion, both from
// the command-line table:
//   tamsel_command_line_docs man-page FILE
//   tamsel_command_line_docs bash-completion FILE
// The file is written whole under a name of its own beside FILE and renamed
// into place, so a build that stops halfway leaves no half-written page.

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/bash_completion.h"
#include "cli/man_page.h"
#include "folders.h"
#include "release_identity.h"

namespace {

using namespace tamsel;

// "2026-11-17" from the build number "202611171833"; empty when it holds no date.
std::string build_date(std::string_view build) {
    if (build.size() < 8 || build.substr(0, 8).find_first_not_of("0123456789") != std::string_view::npos) return {};
    return fmt::format("{}-{}-{}", build.substr(0, 4), build.substr(4, 2), build.substr(6, 2));
}

Result<std::string> document(std::string_view kind) {
    const ReleaseIdentity& identity = release_identity();
    if (kind == "man-page") return cli::man_page(cli::tamsel_command_line(), identity.version, build_date(identity.build));
    if (kind == "bash-completion") {
        std::vector<std::string_view> extensions;
        for (const VideoFileKind& kind_of_file : video_file_kinds()) extensions.push_back(kind_of_file.extension);
        return cli::bash_completion(cli::tamsel_command_line(), extensions);
    }
    return fail(fmt::format("no such document: {}", kind));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tamsel_command_line_docs man-page|bash-completion FILE\n", stderr);
        return 2;
    }
    const Result<std::string> text = document(argv[1]);
    if (!text) {
        std::fprintf(stderr, "tamsel_command_line_docs: %s\n", text.error().c_str());
        return 1;
    }
    const std::filesystem::path output = argv[2];
    std::filesystem::path partial = output;
    partial += ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << *text;
        file.close();
        if (!file) {
            std::fprintf(stderr, "tamsel_command_line_docs: couldn't write %s\n", partial.c_str());
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, output, error);
    if (error) {
        std::fprintf(stderr, "tamsel_command_line_docs: couldn't write %s (%s)\n", output.c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}
