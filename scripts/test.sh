#!/usr/bin/env bash
# Installs what Tamsel needs, checks every include against the libraries'
# links and the map against the code, builds it with warnings as errors, runs
# every test, makes the Debian package and checks it (installed, used and
# removed when run as root), then builds and runs the tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and last fuzzes every
# reader of outside input for a bounded time (scripts/fuzz.sh --ci). It builds
# in build/, build-sanitize/ and build-fuzz/; scripts/run.sh builds in
# build-run/, so neither builds what the other built.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

# Runs every test of a build; then, whatever the outcome, lists the cases
# that skipped and why (a group of cases in which one skipped is reported by
# CTest as skipped: its log names the case).
run_tests() {
  local status=0
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 1500 || status=$?
  echo "Skipped in $1:"
  grep -hE -B1 '^\[  SKIPPED \] [^ ]+\.[^ ]+ \(' "$1/Testing/Temporary/LastTest.log" | grep -v '^--$' ||
    echo "  nothing"
  return "$status"
}

# Every include of app/src and core/src follows the libraries' links.
scripts/check_include_directions.sh
# The map (docs/architecture.md) names what the code holds, and the threads it starts.
scripts/check_map.sh
# User sentences write the typographic apostrophe.
scripts/check_texts.sh

# Line tables are all the debug information a failing test needs, and they
# build in three quarters of the time.
cmake -S . -B build -DTAMSEL_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# Every thread starts under a name, read from the syntax tree of the
# configured build (compile_commands.json).
scripts/check_threads.sh build
cmake --build build -j "$jobs"
# A test that hangs fails after 25 minutes, with its output, in place of
# holding the run up to its end.
run_tests build
# The Debian package made from this build, checked as a user meets it: its
# files validated, installed with apt-get (as root), its program making a
# copy, removed again without a trace.
scripts/check_package.sh build

# The sanitizers' build is optimised for debugging: it builds in under half
# the time, and the heavy work of the tests is in libraries it doesn't build.
cmake -S . -B build-sanitize -DTAMSEL_WERROR=ON -DTAMSEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG"
cmake --build build-sanitize -j "$jobs"
run_tests build-sanitize

# Every reader of outside input under libFuzzer with both sanitizers, each
# for half a minute from seeds the program's own writers make; a crash, a
# leak, an input over 1 s or a process over 512 MB fails it, with the input
# in the log. Clang builds it; where clang can't, it is skipped, and said so.
fuzz_skipped=$(scripts/fuzz.sh --why-not)
if [ -z "$fuzz_skipped" ]; then
  scripts/fuzz.sh --ci
else
  echo "Fuzzing skipped: $fuzz_skipped."
fi
echo "Stages skipped:"
if [ -n "$fuzz_skipped" ]; then echo "  fuzzing: $fuzz_skipped"; else echo "  nothing"; fi
