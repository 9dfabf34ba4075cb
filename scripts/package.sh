#!/usr/bin/env bash
# Makes the Debian package dist/tamsel_<version>_<architecture>.deb and the
# screenshots its metainfo names (dist/screenshots/, what is published under
# https://orvane.example/tamsel/screenshots/).
#
#   scripts/package.sh [build folder]
#
# Installs what the build needs (scripts/install-deps.sh), configures the
# build folder when it isn't yet (build-package unless one is given; CI gives
# its build, already built; a configured one configures itself again when
# the CMake files changed), builds the program and the files made beside it
# (tamsel_desktop_file_set), has the program take its screenshots under Xvfb
# (app/package/screenshots.txt) and packs what the install rules install with
# CPack (app/package/package.cmake). Nothing is copied by hand. JOBS, when
# set, is how many compilers run at once (all processors otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${1:-build-package}
scripts/install-deps.sh

if [ ! -f "$build/CMakeCache.txt" ]; then
  launchers=()
  if command -v ccache >/dev/null; then
    launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -DTAMSEL_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${launchers[@]}"
elif [ ! -f "$build/CPackConfig.cmake" ]; then
  # Configured before the package's rules were there.
  cmake -S . -B "$build" >/dev/null
fi
if grep -q '^TAMSEL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "package.sh: $build is built with the sanitizers; a package is made from a plain build." >&2
  exit 1
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target tamsel tamsel_desktop_file_set tamsel_man_page_gz tamsel_bash_completion
built=$SECONDS
program=$(cd "$build" && pwd)/app/tamsel

# [SECTION] Screenshots
# The program runs its script in a scratch folder with a home, settings and
# cache of its own and no session bus, at one pixel a point.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{work,home,config,data,cache,run}
chmod 700 "$scratch/run"
echo "Taking the screenshots (app/package/screenshots.txt)"
status=0
(cd "$scratch/work" && env -i PATH="$PATH" TMPDIR="${TMPDIR:-/tmp}" \
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run" TAMSEL_CACHE_DIR="$scratch/cache" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" TAMSEL_SCALE=1 \
  TAMSEL_AUTOMATION="$root/app/package/screenshots.txt" TAMSEL_AUTOMATION_LOG="$scratch/automation.log" \
  "$root/tests/support/with_display.sh" "$program" >"$scratch/output.txt" 2>&1) || status=$?
shots=$(sed -n 's/^automation: wrote shots\/\([a-z-]*\.png\) (880x760)$/\1/p' "$scratch/automation.log" 2>/dev/null || true)
if [ "$status" -ne 0 ] || [ -z "$shots" ]; then
  echo "package.sh: the screenshots couldn't be taken (exit $status):" >&2
  cat "$scratch/output.txt" >&2
  exit 1
fi
sed 's/^/  /' "$scratch/automation.log"
shot_time=$SECONDS
rm -rf dist/screenshots
mkdir -p dist/screenshots
for shot in $shots; do cp "$scratch/work/shots/$shot" dist/screenshots/; done

# [SECTION] The package
rm -f dist/tamsel_*.deb
rm -rf "$build/cpack"
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack"
debs=("$build"/cpack/tamsel_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: CPack made no single package in $build/cpack" >&2
  exit 1
fi
mv "${debs[0]}" dist/
deb=dist/$(basename "${debs[0]}")
echo "Made $deb ($(stat -c %s "$deb") bytes) and dist/screenshots/: ${shots//$'\n'/ }"
echo "Set up and built in $built s, screenshots taken in $((shot_time - built)) s, packed in $((SECONDS - shot_time)) s."
