#!/usr/bin/env bash
# Installs what Tamsel needs, checks every include against the libraries'
# links and the map against the code, builds it with warnings as errors, runs
# every test, then builds and runs them again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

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
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 1500

# The sanitizers' build is optimised for debugging: it builds in under half
# the time, and the heavy work of the tests is in libraries it doesn't build.
cmake -S . -B build-sanitize -DTAMSEL_WERROR=ON -DTAMSEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG"
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 1500
