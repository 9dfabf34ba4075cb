#!/usr/bin/env bash
# Installs what Tamsel needs, builds it and starts it with the given arguments.
# It builds in build-run/, a folder of its own: scripts/test.sh builds in
# build/ and build-sanitize/ with other settings, and neither command then
# builds again what the other one built.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-run >/dev/null
cmake --build build-run -j "$(nproc)" --target tamsel
exec build-run/app/tamsel "$@"
