// The process entry: console modes first, then (in a later build) the window.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "release_identity.h"

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    if (mode == "--version") {
        const auto& identity = tamsel::release_identity();
        fmt::print("{} ({})\n", identity.version, identity.build);
        return 0;
    }
    fmt::print(stderr, "Tamsel's window is not part of this build yet; try --version.\n");
    return 1;
}
