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
// `fixture` says. The build goes on past a failed compile (make -k), one
// compile at a time, so that each failure's lines stand together.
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
        (root / "build").string(), "-G", "Unix Makefiles", "-DCMAKE_CXX_COMPILER=" TAMSEL_CXX,
        "-DCMAKE_CXX_COMPILER_LAUNCHER=env"});
    outcome.configure_exit = configured.exit_code;
    outcome.output = configured.output + configured.errors;
    if (configured.exit_code != 0) return outcome;
    const testing::CommandResult built =
        testing::run_command_with_errors({TAMSEL_CMAKE, "--build", (root / "build").string(), "--", "-k"});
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

// Each way a source of low's folder reaches high's header: the source, what
// more the project holds, and the lines the build must print for it.
struct Climb {
    const char* name;
    std::string source;  // in lib/src/low/
    std::string text;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> expected;
};

std::vector<Climb> climbs(const fs::path& root) {
    const auto refused = [](const std::string& source) {
        return "lib/src/low/" + source + ": error: low reads lib/src/high/high.h, a header of high, which low does not link:";
    };
    const auto first_line = [](const std::string& source) {
        return "  lib/src/low/" + source + ":1: includes lib/src/high/high.h";
    };
    return {
        {"quoted, climbing with ../", "quoted.cpp", "#include \"../high/high.h\"\n", {},
            {refused("quoted.cpp"), first_line("quoted.cpp")}},
        {"in angle brackets, climbing out of its include folder", "angle_climb.cpp",
            "#include <../../../lib/src/high/high.h>\n", {}, {refused("angle_climb.cpp"), first_line("angle_climb.cpp")}},
        {"by an absolute path", "absolute.cpp", "#include \"" + (root / "lib/src/high/high.h").string() + "\"\n", {},
            {refused("absolute.cpp"), first_line("absolute.cpp")}},
        {"through a macro", "macro.cpp", "#define UP \"../high/high.h\"\n#include UP\n", {},
            {refused("macro.cpp"), "  lib/src/low/macro.cpp:2: includes lib/src/high/high.h"}},
        {"through a header of its own that climbs", "own_header.cpp", "#include \"climber.h\"\n",
            {{"lib/src/low/climber.h", "#pragma once\n\n#include \"../high/high.h\"\n"}},
            {refused("own_header.cpp"), "  lib/src/low/own_header.cpp:1: includes lib/src/low/climber.h",
                "  lib/src/low/climber.h:3: includes lib/src/high/high.h"}},
        {"through a bridge header outside src/", "bridged.cpp", "#include \"../../bridge.h\"\n",
            {{"lib/bridge.h", "#pragma once\n#include \"src/high/high.h\"\n"}},
            {"lib/src/low/bridged.cpp: error: low reads lib/bridge.h, a file outside every library's folder:",
                "  lib/src/low/bridged.cpp:1: includes lib/bridge.h", refused("bridged.cpp"),
                "  lib/src/low/bridged.cpp:1: includes lib/bridge.h", "  lib/bridge.h:2: includes lib/src/high/high.h"}},
        // Not found at all: low is given the include folders of what it links only.
        {"in angle brackets", "angle.cpp", "#include <high/high.h>\n", {},
            {"lib/src/low/angle.cpp:1:10: fatal error: high/high.h: No such file or directory"}},
    };
}

// All in one project, built on after each failure: every way fails, each
// with its own message; a program whose main sits in low's folder is held
// to low's links too; and a refused object is not left behind, so the next
// build fails again instead of taking it as built.
TEST(Layering, EveryIncludeThatClimbsALayerFailsTheCompileAndNamesThePlace) {
    const TempDir root;
    const std::vector<Climb> all = climbs(root.path());
    Fixture fixture{.files = {{"lib/src/low/tool.cpp", "#include \"../high/high.h\"\nint main() { return high(); }\n"}},
        // low's headers without waiting for low, whose build fails.
        .more_cmake = "add_executable(tool src/low/tool.cpp)\n"
                      "target_include_directories(tool PRIVATE $<TARGET_PROPERTY:low,INTERFACE_INCLUDE_DIRECTORIES>)\n"};
    for (const Climb& climb : all) {
        fixture.files.emplace_back("lib/src/low/" + climb.source, climb.text);
        fixture.files.insert(fixture.files.end(), climb.files.begin(), climb.files.end());
        fixture.more_cmake += "target_sources(low PRIVATE src/low/" + climb.source + ")\n";
    }
    const Outcome outcome = build(root.path(), "", fixture);
    ASSERT_EQ(outcome.configure_exit, 0) << outcome.output;
    EXPECT_NE(outcome.build_exit, 0) << outcome.output;

    const auto expect_in_order = [](const std::string& output, const std::vector<std::string>& lines) {
        std::size_t from = 0;
        for (const std::string& line : lines) {
            const std::size_t at = output.find(line + "\n", from);
            EXPECT_NE(at, std::string::npos) << "missing, in order: " << line << "\n" << output;
            if (at != std::string::npos) from = at + line.size();
        }
    };
    for (const Climb& climb : all) {
        SCOPED_TRACE(climb.name);
        expect_in_order(outcome.output, climb.expected);
        EXPECT_FALSE(fs::exists(root / ("build/lib/CMakeFiles/low.dir/src/low/" + climb.source + ".o")));
    }
    expect_in_order(outcome.output, {"lib/src/low/tool.cpp: error: low reads lib/src/high/high.h, a header of high, "
                                     "which low does not link:",
                                        "  lib/src/low/tool.cpp:1: includes lib/src/high/high.h"});
    EXPECT_FALSE(fs::exists(root / "build/lib/tool"));

    const testing::CommandResult again =
        testing::run_command_with_errors({TAMSEL_CMAKE, "--build", (root / "build").string(), "--", "-k"});
    EXPECT_NE(again.exit_code, 0);
    expect_in_order(again.errors,
        {"lib/src/low/quoted.cpp: error: low reads lib/src/high/high.h, a header of high, which low does not link:"});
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
