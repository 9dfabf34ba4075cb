#!/bin/sh
# Runs a command on a session bus of its own, with GSettings kept in memory so
# that no desktop's settings leak into the result.
#
#   with_session_bus.sh COMMAND [ARGUMENT...]
export GSETTINGS_BACKEND=memory
unset DISPLAY WAYLAND_DISPLAY GTK_THEME
exec dbus-run-session -- "$@"
