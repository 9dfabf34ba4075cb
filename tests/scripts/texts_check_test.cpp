// The apostrophe check (scripts/check_texts.sh) reads a user sentence's
// literal as the compiler does: each spelling of a straight apostrophe is
// caught at the line where its literal begins, and what never reaches the
// window (a log line, a line for the terminal, a digit separator, a lone
// character) passes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

struct Plant {
    const char* what;
    std::string source;
    std::string caught_at;  // "file:line" the check names; empty: it passes
};

TEST(TextsCheck, EachSpellingOfAStraightApostropheIsCaughtWhereItsLiteralBegins) {
    const std::vector<Plant> plants = {
        {"written plainly", "const char* a = \"can't\";\n", "1"},
        {"as a hexadecimal escape", "const char* a = \"can\\x27t\";\n", "1"},
        {"as an octal escape", "\nconst char* a = \"can\\047t\";\n", "2"},
        {"as a universal character name", "const char* a = \"can\\u0027t\";\n", "1"},
        {"in a long universal character name", "const char* a = u8\"won\\U00000027t\";\n", "1"},
        {"split over two literals on a line", "const char* a = \"can\" \"'t\";\n", "1"},
        {"split over lines with a comment between",
            "\n\nconst char* a = \"the server\"\n    // its own words\n    \"'s reply\";\n", "3"},
        {"in a raw literal", "const char* a = R\"(don't)\";\n", "1"},
        {"in a call that is no log", "void f() { show(\"isn\" \"'t\"); }\n", "1"},
        {"typographic", "const char* a = \"can’t\";\n", ""},
        {"in a log line", "void f() { update_log(fmt::format(\"can\" \"'t {}\", 1)); }\n", ""},
        {"for the terminal", "void f() { fprintf(stderr, \"can\\x27t\\n\"); }\n", ""},
        {"a digit separator and a character", "int n = 1'000'000; char c = '\\'';\n", ""},
        {"in a comment", "// can't\nint n = 0;\n", ""},
    };
    testing::TempDir folder;
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        const fs::path file = folder.path() / "plant.cpp";
        testing::write_file(file, plant.source);
        const testing::CommandResult checked =
            testing::run_command_with_errors({TAMSEL_SOURCE_DIR "/scripts/check_texts.sh", file.string()});
        if (plant.caught_at.empty()) {
            EXPECT_EQ(checked.exit_code, 0) << checked.output << checked.errors;
        } else {
            EXPECT_EQ(checked.exit_code, 1) << checked.output << checked.errors;
            EXPECT_NE(checked.output.find(file.string() + ":" + plant.caught_at + ":"), std::string::npos)
                << checked.output;
        }
    }
}

}  // namespace
}  // namespace tamsel
