// The program file's entry: the arguments after the program's name go to
// run_main, which does all the rest.

#include <string>
#include <vector>

#include "program/entry.h"
#include "program/program.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tamsel::run_main(arguments, tamsel::run_windowed_program);
}
