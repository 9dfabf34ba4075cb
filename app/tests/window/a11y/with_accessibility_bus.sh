#!/bin/sh
# Runs a command on a session bus and an X display of its own, as a desktop
# session gives them: the session bus starts the accessibility bus (the
# real at-spi-bus-launcher) and its registry (at-spi2-registryd) when the
# first program asks for it. GSettings is kept in memory so that no
# desktop's settings leak into the result.
#
# The session's runtime folder is its own too: the launcher puts the
# accessibility bus's socket there (in the home's cache folder when there is
# none, one path for every session of the user), so that two sessions at
# once never take each other's bus.
#
#   with_accessibility_bus.sh COMMAND [ARGUMENT...]
export GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY GTK_THEME NO_AT_BRIDGE AT_SPI_BUS_ADDRESS
here=$(cd "$(dirname "$0")" && pwd)
runtime=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-runtime-XXXXXX") || exit 1
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export XDG_RUNTIME_DIR="$runtime"
dbus-run-session -- "$here/../../../../tests/support/with_display.sh" "$@"
exit $?
