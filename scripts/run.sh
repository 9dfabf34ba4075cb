#!/usr/bin/env bash
# Installs what Tamsel needs, builds it and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target tamsel
exec build/app/tamsel "$@"
