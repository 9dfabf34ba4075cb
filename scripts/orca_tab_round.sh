#!/usr/bin/env bash
# A Tab round through a fresh window as the Orca screen reader speaks it:
# Orca runs headless on an X display and a session bus of their own (the
# bus starts the accessibility bus and its registry when asked), speaking
# through speech-dispatcher's dummy output module into a sound card that
# plays nothing, what it says written to its debug log; the program's window then takes one Tab at a
# time, each once Orca has spoken the last. Prints what Orca said of the
# window, one line a thing said, and exits 1 when a stop went unspoken.
#
#   scripts/orca_tab_round.sh [BUILD_FOLDER] [TABS]
#
# BUILD_FOLDER: where app/tamsel is (build when not given); TABS: how many
# Tabs (18: every stop of a fresh window, and the first again).
set -u

if [ "${1:-}" = "--inner" ]; then
  program=$2 tabs=$3 scratch=$4
  export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
    XDG_CACHE_HOME=$scratch/cache XDG_STATE_HOME=$scratch/state XDG_RUNTIME_DIR=$scratch/run \
    TAMSEL_UPDATE_DELAY=100000
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # Speech to no sound card: without a speech server that starts, Orca
  # stops short of its first words.
  mkdir -p "$XDG_CONFIG_HOME/speech-dispatcher"
  printf 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n' >"$HOME/.asoundrc"
  printf 'AudioOutputMethod "alsa"\nAddModule "dummy" "sd_dummy" ""\nDefaultModule dummy\n' \
    >"$XDG_CONFIG_HOME/speech-dispatcher/speechd.conf"
  log=$scratch/orca.log
  # grep -c prints 0 itself when nothing matches; nothing when there is no
  # log yet.
  spoken() {
    local count
    count=$(grep -c "SPEECH OUTPUT" "$log" 2>/dev/null)
    echo "${count:-0}"
  }
  # Waits for a condition; the one bound keeps a fault from hanging for good.
  wait_for() {
    local give_up=$((SECONDS + 60))
    until eval "$1"; do
      [ $SECONDS -ge $give_up ] && return 1
      sleep 0.1
    done
  }
  # Orca opens its debug log with Python's default buffer and never flushes
  # it: what it said reaches the file only once a block fills, often with
  # the next key's words, and a Tab looks unspoken. Run here with the log
  # written a line at a time.
  /usr/bin/python3 - "$log" >"$scratch/orca.out" 2>&1 <<'PYTHON' &
import builtins
import runpy
import sys

log = sys.argv[1]
plain_open = builtins.open


def open_log_by_lines(file, mode="r", *args, **kwargs):
    if file == log and "w" in mode and not args and "buffering" not in kwargs:
        kwargs["buffering"] = 1
    return plain_open(file, mode, *args, **kwargs)


builtins.open = open_log_by_lines
sys.argv = ["/usr/bin/orca", "--debug-file=" + log]
runpy.run_path("/usr/bin/orca", run_name="__main__")
PYTHON
  orca=$!
  wait_for '[ "$(spoken)" -ge 1 ]' || { echo "Orca didn't start:"; tail -n 20 "$log"; exit 1; }
  "$program" >"$scratch/tamsel.out" 2>&1 &
  tamsel=$!
  window=$(xdotool search --sync --class Tamsel | head -n 1)
  xdotool windowfocus --sync "$window"
  # A key before Orca knows the application is a key it can't speak of.
  wait_for 'grep -q "children-changed:add.*\[application | Tamsel\]" "$log"' ||
    { echo "Orca never heard of the application:"; tail -n 20 "$log"; exit 1; }
  first=$(spoken)
  missed=0
  for tab in $(seq 1 "$tabs"); do
    before=$(spoken)
    sent=$(date +%T.%N)
    xdotool key --window "$window" Tab
    if ! wait_for '[ "$(spoken)" -gt "$before" ]'; then
      missed=$((missed + 1))
      echo "Tab $tab (at $sent): nothing said within a minute" >&2
    fi
    # Orca speaks a control in a few pieces: all of them are in once the log
    # has stood still a moment after the first.
    previous=-1
    until [ "$(spoken)" = "$previous" ]; do previous=$(spoken); sleep 0.5; done
  done
  kill $tamsel; wait $tamsel 2>/dev/null
  kill $orca; wait $orca 2>/dev/null
  grep "SPEECH OUTPUT" "$log" | tail -n +"$((first + 1))" | sed -E "s/^[0-9:.]+ - SPEECH OUTPUT: //; s/\{.*\}$//"
  [ "$missed" -eq 0 ]
  exit $?
fi

build=${1:-build}
tabs=${2:-18}
here=$(cd "$(dirname "$0")" && pwd)
program=$(cd "$build" && pwd)/app/tamsel
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-orca-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The session's runtime folder, where the accessibility bus's launcher puts
# its socket, is the round's own: another session at once keeps its bus.
mkdir -m 700 "$scratch/session"
XDG_RUNTIME_DIR=$scratch/session GSETTINGS_BACKEND=memory dbus-run-session -- "$here/../tests/support/with_display.sh" \
  "$0" --inner "$program" "$tabs" "$scratch" 2>&1 | grep -v -e '^dbus-daemon' -e '^SpiRegistry daemon'
exit "${PIPESTATUS[0]}"
