#!/bin/sh
# Runs a command on a session bus and an X display of its own, as a desktop
# session gives them: the session bus starts the accessibility bus (the
# real at-spi-bus-launcher) and its registry (at-spi2-registryd) when the
# first program asks for it. GSettings is kept in memory so that no
# desktop's settings leak into the result.
#
#   with_accessibility_bus.sh COMMAND [ARGUMENT...]
export GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY GTK_THEME NO_AT_BRIDGE AT_SPI_BUS_ADDRESS
here=$(cd "$(dirname "$0")" && pwd)
exec dbus-run-session -- "$here/../../../../tests/support/with_display.sh" "$@"
