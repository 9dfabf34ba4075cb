// A stand-in for a new release in the install tests. It carries the release
// note of 1.0.1, so the install takes it for the staged program, and it goes
// through the updater's own start-up step. Then it does what its argument
// (or, when the install gives it none, $TAMSEL_FAKE_RELEASE) says:
//   --exit-after=MS   ends with code 3 after MS milliseconds; its window never shows
//   --never-show      runs until it is ended; its window never shows
//   --show-after=MS   shows its window after MS milliseconds (marks its
//                     start), then runs until it is ended
//   nothing           shows its window at once, then runs until it is ended
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "updater/updater.h"

namespace {

std::chrono::milliseconds after(std::string_view argument, std::string_view prefix) {
    return std::chrono::milliseconds(std::stoi(std::string(argument.substr(prefix.size()))));
}

[[noreturn]] void show_and_run(std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    tamsel::mark_update_started(tamsel::AfterMark::OnThread);
    while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    tamsel::finish_previous_update(arguments);
    if (const char* behaviour = std::getenv("TAMSEL_FAKE_RELEASE")) arguments.emplace_back(behaviour);
    for (const std::string& argument : arguments) {
        if (argument.starts_with("--exit-after=")) {
            std::this_thread::sleep_for(after(argument, "--exit-after="));
            return 3;
        }
        if (argument == "--never-show") {
            while (true) ::pause();
        }
        if (argument.starts_with("--show-after=")) show_and_run(after(argument, "--show-after="));
    }
    show_and_run(std::chrono::milliseconds(0));
}
