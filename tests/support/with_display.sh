#!/usr/bin/env bash
# Runs a command on an X display of its own: starts Xvfb on a free display
# (Xvfb picks the number itself and tells it through -displayfd, so that runs
# in parallel never race for one), runs the command with DISPLAY set and
# software OpenGL, stops Xvfb and exits with the command's status.
#
#   with_display.sh COMMAND [ARGUMENT...]
set -u

if [ "$#" -eq 0 ]; then
  echo "usage: with_display.sh COMMAND [ARGUMENT...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-display-XXXXXX") || exit 1
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkfifo "$scratch/display" || exit 1
# -noreset: by default Xvfb resets when its last client leaves, and a command
# that opens one connection after another would now and then find no server.
Xvfb -displayfd 3 -screen 0 3840x2400x24 -nolisten tcp -noreset \
  3>"$scratch/display" >/dev/null 2>"$scratch/xvfb.log" &
xvfb_pid=$!

# Xvfb writes the display number once it accepts connections; if it fails
# first, the pipe closes and the read comes back empty. The ten minutes only
# guard against an Xvfb that hangs (the tests' hang guard).
display=""
read -r -t 600 display <"$scratch/display"
if [ -z "$display" ]; then
  echo "with_display.sh: Xvfb didn't start:" >&2
  cat "$scratch/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$display"
export LIBGL_ALWAYS_SOFTWARE=1
unset WAYLAND_DISPLAY

"$@"
exit $?
