#!/usr/bin/env bash
# A manual measure of the single-instance start under heavy load: SESSIONS
# sessions (10 unless given), each on an X display and a runtime folder of its
# own, start the program file twice at the same moment (as a file manager
# opening two videos does) while busy loops keep three times the processor's
# cores busy, and count the program's windows once both starts have settled.
# Prints one line per session and the number of sessions with one window.
#
#   bench/two_starts.sh PROGRAM [SESSIONS]
#
# Needs Xvfb and xdotool (scripts/install-deps.sh installs both).
set -u

program=${1:?usage: bench/two_starts.sh PROGRAM [SESSIONS]}
sessions=${2:-10}
here=$(cd "$(dirname "$0")/.." && pwd)

burners=()
stop_burners() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_burners EXIT
for _ in $(seq $(( 3 * $(nproc) ))); do
  ( while :; do :; done ) &
  burners+=($!)
done

one_window=0
for session in $(seq "$sessions"); do
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-two-starts-XXXXXX")
  mkdir -p "$scratch/run" "$scratch/home" "$scratch/work"
  chmod 700 "$scratch/run"
  : > "$scratch/work/one.mp4"
  : > "$scratch/work/two.mp4"
  windows=$("$here/tests/support/with_display.sh" env \
      HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/home/config" \
      XDG_CACHE_HOME="$scratch/home/cache" XDG_DATA_HOME="$scratch/home/data" TAMSEL_UPDATE_DELAY=100000 \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" \
      bash -c '
        cd "$1/work"
        "$2" one.mp4 >/dev/null 2>&1 & first=$!
        "$2" two.mp4 >/dev/null 2>&1 & second=$!
        # Settled: one start has ended (it handed over) and a window is up, or
        # two windows are up; at most three minutes.
        for _ in $(seq 180); do
          sleep 1
          count=$(xdotool search --class "^Tamsel$" 2>/dev/null | wc -l)
          ended=0
          kill -0 "$first" 2>/dev/null || ended=$((ended + 1))
          kill -0 "$second" 2>/dev/null || ended=$((ended + 1))
          if [ "$count" -ge 2 ] || { [ "$count" -ge 1 ] && [ "$ended" -ge 1 ]; }; then break; fi
        done
        # A window that is still coming up counts too.
        sleep 2
        xdotool search --class "^Tamsel$" 2>/dev/null | wc -l
        kill "$first" "$second" 2>/dev/null
        wait
      ' _ "$scratch" "$program")
  echo "session $session: $windows window(s)"
  [ "$windows" = 1 ] && one_window=$((one_window + 1))
  rm -rf "$scratch"
done
echo "$one_window of $sessions sessions opened one window"
