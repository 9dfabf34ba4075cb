#!/bin/sh
# Runs a command on a session bus and an X display of its own, where the bus
# starts the desktop portal (xdg-desktop-portal with its GTK backend, which
# needs the display) as a GNOME session would. The desktop's settings are a
# key file in a folder of the run's own, so that the command can change them
# as the user would and the portal sees the change.
#
#   with_desktop_portal.sh COMMAND [ARGUMENT...]
set -u
here=$(dirname "$0")
settings=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-portal-XXXXXX") || exit 1
trap 'rm -rf "$settings"' EXIT
# Set before the bus starts: the services it starts get its environment.
export XDG_CONFIG_HOME="$settings" GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME
unset GTK_THEME
"$here/../../../../tests/support/with_display.sh" dbus-run-session -- "$@"
