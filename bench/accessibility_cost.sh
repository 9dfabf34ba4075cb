#!/usr/bin/env bash
# What the accessibility bus costs the window: the processor time of the
# program's window thread (the main thread: frames, the toolkit, the ATK
# objects, the bus's answers) in three settings, each while the window is
# idle and while it makes a copy:
#   off      NO_AT_BRIDGE=1: nothing published (what a desktop without an
#            accessibility bus gets);
#   bus      the accessibility bus up, the tree published, no client;
#   client   a client listening to every object, focus and window event
#            (pyatspi, as a screen reader registers them).
# Each setting runs in a session of its own: a private session bus (which
# starts the bus launcher and the registry when asked) and an X display.
#
#   bench/accessibility_cost.sh BUILD_FOLDER [IDLE_SECONDS]
#
# The copy is of a 1280 × 720 test clip, 30 s long, made by ffmpeg; the
# encoder's threads are not counted, only the window's own.
set -u

if [ "${1:-}" = "--inner" ]; then
  shift
  program=$1 setting=$2 idle=$3 clip=$4 scratch=$5
  export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
    XDG_CACHE_HOME=$scratch/cache XDG_STATE_HOME=$scratch/state TAMSEL_UPDATE_DELAY=100000
  rm -rf "$scratch" && mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
  [ "$setting" = off ] && export NO_AT_BRIDGE=1
  listener=""
  if [ "$setting" = client ]; then
    /usr/bin/python3 - <<'EOF' &
import pyatspi
def heard(event):
    pass
pyatspi.Registry.registerEventListener(heard, "object:", "focus:", "window:")
pyatspi.Registry.start()
EOF
    listener=$!
    sleep 2
  fi
  # The main thread's processor time so far, in clock ticks.
  ticks() { awk '{ print $14 + $15 }' "/proc/$1/task/$1/stat" 2>/dev/null; }
  hz=$(getconf CLK_TCK)

  # Idle: a fresh window left alone once it has settled: its start (the
  # fonts, the first frames, joining the accessibility bus) takes longer on
  # a busy machine, so it has settled once a second went by without a tick.
  "$program" >/dev/null 2>&1 &
  pid=$!
  sleep 1
  previous=-1 settle=0
  while [ "$(ticks $pid)" != "$previous" ] && [ $settle -lt 60 ]; do
    previous=$(ticks $pid); settle=$((settle + 1)); sleep 1
  done
  before=$(ticks $pid)
  sleep "$idle"
  after=$(ticks $pid)
  kill $pid; wait $pid 2>/dev/null
  idle_ms=$(( (after - before) * 1000 / hz ))

  # A copy: the script opens the clip, starts it and quits once it is done;
  # the thread's time is counted from the moment the "encode" thread is
  # there until the process ends (the start-up left out).
  script=$scratch/copy.txt
  printf 'open %s\nstart\nwait-done 600\nquit\n' "$clip" >"$script"
  TAMSEL_AUTOMATION=$script "$program" >/dev/null 2>&1 &
  pid=$!
  first="" last=0 start=""
  while kill -0 $pid 2>/dev/null; do
    now=$(ticks $pid)
    [ -n "$now" ] && last=$now
    if [ -z "$first" ] && grep -qx encode /proc/$pid/task/*/comm 2>/dev/null; then
      first=$now start=$(date +%s.%N)
    fi
    sleep 0.1
  done
  wait $pid 2>/dev/null
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  copy_ms=$(( (last - first) * 1000 / hz ))
  per_second=$(echo "$copy_ms / $seconds" | bc)
  [ -n "$listener" ] && kill $listener 2>/dev/null
  printf '%-8s idle %3d s: %5d ms    copy %5.1f s: %6d ms, %4d ms a second\n' "$setting" "$idle" "$idle_ms" \
    "$seconds" "$copy_ms" "$per_second"
  exit 0
fi

build=${1:?usage: bench/accessibility_cost.sh BUILD_FOLDER [IDLE_SECONDS]}
idle=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
program=$(cd "$build" && pwd)/app/tamsel
work=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-a11y-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
clip=$work/clip.mp4
ffmpeg -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440 -t 30 \
  -c:v libx264 -preset veryfast -b:v 6M -c:a aac -shortest "$clip" || exit 1

for setting in off bus client; do
  # The session's runtime folder, where the accessibility bus's launcher
  # puts its socket, is the run's own: another session at once keeps its bus.
  mkdir -m 700 "$work/session-$setting"
  XDG_RUNTIME_DIR=$work/session-$setting GSETTINGS_BACKEND=memory dbus-run-session -- "$here/../tests/support/with_display.sh" \
    "$0" --inner "$program" "$setting" "$idle" "$clip" "$work/$setting" 2>/dev/null | grep -E '^(off|bus|client) '
done
