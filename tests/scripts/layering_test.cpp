// The layering as the build holds it (cmake/tamsel_layering.cmake and its
// compiler launcher, cmake/tamsel_compile_in_layer.sh), on a small project of
// two libraries, `low` and `high` above it, configured and built for real:
// every way a file of `low` can reach a header of `high` fails the build
// with a message that names the place, and a project that keeps its layers
// builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes `text` to `path`, making its folders.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, text);
}

struct Fixture {
    // Files of the project besides the two libraries' own, path → text; a
    // path that starts with "link:" is a symbolic link ("link:a=b": a to b).
    std::vector<std::pair<std::string, std::string>> files;
    // What lib/CMakeLists.txt adds after the two libraries.
    std::string more_cmake;
};

struct Outcome {
    int configure_exit = -1;
    int build_exit = -1;
    std::string output;  // the configure's and the build's, both streams
};

// lib/src/low/low.cpp includes `include_line`; the rest of the project as
// `fixture` says.
Outcome build(const fs::path& root, const std::string& include_line, const Fixture& fixture = {}) {
    put(root / "CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(layers CXX)\n"
        "include(" TAMSEL_SOURCE_DIR "/cmake/tamsel_layering.cmake)\n"
        "add_subdirectory(lib)\n"
        "tamsel_hold_layering()\n");
    put(root / "lib/CMakeLists.txt",
        "add_library(low STATIC src/low/low.cpp)\n"
        "tamsel_headers(low low)\n"
        "add_library(high STATIC src/high/high.cpp)\n"
        "tamsel_headers(high high)\n"
        "target_link_libraries(high PUBLIC low)\n" +
            fixture.more_cmake);
    put(root / "lib/src/low/low.h", "#pragma once\ninline int low() { return 1; }\n");
    put(root / "lib/src/low/low.cpp", include_line + "\n#include \"low.h\"\nint low_twice() { return 2 * low(); }\n");
    put(root / "lib/src/high/high.h", "#pragma once\n#include \"low/low.h\"\ninline int high() { return low() + 1; }\n");
    put(root / "lib/src/high/high.cpp", "#include \"high/high.h\"\nint high_twice() { return 2 * high(); }\n");
    for (const auto& [path, text] : fixture.files) {
        if (path.starts_with("link:")) {
            const std::string link = path.substr(5);
            fs::create_directories((root / link).parent_path());
            fs::create_symlink(text, root / link);
        } else {
            put(root / path, text);
        }
    }

    Outcome outcome;
    // A launcher of the build's own stays in the chain (ccache, in the real build).
    const testing::CommandResult configured = testing::run_command_with_errors({TAMSEL_CMAKE, "-S", root.string(), "-B",
        (root / "build").string(), "-DCMAKE_CXX_COMPILER=" TAMSEL_CXX, "-DCMAKE_CXX_COMPILER_LAUNCHER=env"});
    outcome.configure_exit = configured.exit_code;
    outcome.output = configured.output + configured.errors;
    if (configured.exit_code != 0) return outcome;
    const testing::CommandResult built =
        testing::run_command_with_errors({TAMSEL_CMAKE, "--build", (root / "build").string(), "-j", "2"});
    outcome.build_exit = built.exit_code;
    outcome.output += built.output + built.errors;
    return outcome;
}

TEST(Layering, AProjectThatKeepsItsLayersBuilds) {
    const TempDir root;
    const Fixture fixture{.files = {{"lib/src/high/tool.cpp", "#include \"high/high.h\"\n#include \"../low/low.h\"\n"
                                                               "int main() { return high() - low() - 1; }\n"}},
        .more_cmake = "add_executable(tool src/high/tool.cpp)\ntarget_link_libraries(tool PRIVATE high)\n"};
    const Outcome outcome = build(root.path(), "#include <vector>", fixture);
    EXPECT_EQ(outcome.configure_exit, 0) << outcome.output;
    EXPECT_EQ(outcome.build_exit, 0) << outcome.output;
    EXPECT_TRUE(fs::exists(root / "build/lib/tool")) << outcome.output;
}

// Each include in low.cpp that reaches high's header, and the lines the
// build must print for it.
struct Climb {
    const char* name;
    std::string include_line;
    Fixture fixture;
    std::vector<std::string> expected;
};

std::vector<Climb> climbs(const fs::path& root) {
    const std::string refused = "lib/src/low/low.cpp: error: low reads lib/src/high/high.h, a header of high, which low does not link:";
    const std::string quoted_line = "  lib/src/low/low.cpp:1: includes lib/src/high/high.h";
    return {
        {"quoted, climbing with ../", "#include \"../high/high.h\"", {}, {refused, quoted_line}},
        {"in angle brackets, climbing out of its include folder", "#include <../../../lib/src/high/high.h>", {},
            {refused, quoted_line}},
        {"by an absolute path", "#include \"" + (root / "lib/src/high/high.h").string() + "\"", {}, {refused, quoted_line}},
        {"through a macro", "#define UP \"../high/high.h\"\n#include UP", {},
            {refused, "  lib/src/low/low.cpp:2: includes lib/src/high/high.h"}},
        {"through a header of its own that climbs", "#include \"climber.h\"",
            {.files = {{"lib/src/low/climber.h", "#pragma once\n\n#include \"../high/high.h\"\n"}}, .more_cmake = ""},
            {refused, "  lib/src/low/low.cpp:1: includes lib/src/low/climber.h",
                "  lib/src/low/climber.h:3: includes lib/src/high/high.h"}},
        {"through a bridge header outside src/", "#include \"../../bridge.h\"",
            {.files = {{"lib/bridge.h", "#pragma once\n#include \"src/high/high.h\"\n"}}, .more_cmake = ""},
            {"lib/src/low/low.cpp: error: low reads lib/bridge.h, a file outside every library's folder:",
                "  lib/src/low/low.cpp:1: includes lib/bridge.h", refused,
                "  lib/bridge.h:2: includes lib/src/high/high.h"}},
        {"from a program whose source sits in low's folder", "",
            {.files = {{"lib/src/low/tool.cpp", "#include \"../high/high.h\"\nint main() { return high(); }\n"}},
                .more_cmake = "add_executable(tool src/low/tool.cpp)\ntarget_link_libraries(tool PRIVATE low)\n"},
            {"lib/src/low/tool.cpp: error: low reads lib/src/high/high.h, a header of high, which low does not link:",
                "  lib/src/low/tool.cpp:1: includes lib/src/high/high.h"}},
    };
}

TEST(Layering, EveryIncludeThatClimbsALayerFailsTheCompileAndNamesThePlace) {
    const std::size_t count = climbs(fs::path{}).size();
    for (std::size_t i = 0; i < count; ++i) {
        const TempDir root;
        const Climb climb = climbs(root.path())[i];
        SCOPED_TRACE(climb.name);
        const Outcome outcome = build(root.path(), climb.include_line, climb.fixture);
        ASSERT_EQ(outcome.configure_exit, 0) << outcome.output;
        EXPECT_NE(outcome.build_exit, 0) << outcome.output;
        std::size_t from = 0;
        for (const std::string& line : climb.expected) {
            const std::size_t at = outcome.output.find(line + "\n", from);
            EXPECT_NE(at, std::string::npos) << "missing, in order: " << line << "\n" << outcome.output;
            if (at != std::string::npos) from = at + line.size();
        }
    }
}

// The refused object is not left behind: the next build compiles it again
// and fails again, instead of taking it as built.
TEST(Layering, ARefusedCompileLeavesNoObject) {
    const TempDir root;
    const Outcome first = build(root.path(), "#include \"../high/high.h\"");
    ASSERT_NE(first.build_exit, 0) << first.output;
    EXPECT_FALSE(fs::exists(root / "build/lib/CMakeFiles/low.dir/src/low/low.cpp.o"));
    const testing::CommandResult again =
        testing::run_command_with_errors({TAMSEL_CMAKE, "--build", (root / "build").string()});
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.errors.find("low reads lib/src/high/high.h"), std::string::npos) << again.output << again.errors;
}

// An include in angle brackets of a layer above finds no header at all: each
// library is given the include folders of what it links only.
TEST(Layering, AnAngleIncludeOfALayerAboveFindsNoHeader) {
    const TempDir root;
    const Outcome outcome = build(root.path(), "#include <high/high.h>");
    ASSERT_EQ(outcome.configure_exit, 0) << outcome.output;
    EXPECT_NE(outcome.build_exit, 0);
    EXPECT_NE(outcome.output.find("low.cpp:1:10: fatal error: high/high.h: No such file or directory"), std::string::npos)
        << outcome.output;
}

// What the configure refuses: a symbolic link anywhere in a src/ tree, and a
// library's source outside its own folders.
TEST(Layering, TheConfigureRefusesALinkInSrcAndASourceOutsideItsFolder) {
    struct Case {
        const char* name;
        Fixture fixture;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a link to a header above", {.files = {{"link:lib/src/low/up.h", "../high/high.h"}}, .more_cmake = ""},
            "  lib/src/low/up.h is a symbolic link (to ../high/high.h); a source tree holds files and folders only"},
        {"a link to a folder", {.files = {{"link:lib/src/low/up", "../high"}}, .more_cmake = ""},
            "  lib/src/low/up is a symbolic link (to ../high); a source tree holds files and folders only"},
        {"a source of low in high's folder",
            {.files = {{"lib/src/high/extra.cpp", "int extra() { return 3; }\n"}},
                .more_cmake = "target_sources(low PRIVATE src/high/extra.cpp)\n"},
            "  lib/src/high/extra.cpp, a source of low, is not in its folders (lib/src/low/)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir root;
        const Outcome outcome = build(root.path(), "", c.fixture);
        EXPECT_NE(outcome.configure_exit, 0) << outcome.output;
        EXPECT_NE(outcome.output.find(c.expected + "\n"), std::string::npos) << outcome.output;
    }
}

}  // namespace
}  // namespace tamsel
