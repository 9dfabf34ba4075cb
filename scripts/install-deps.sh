#!/usr/bin/env bash
# Installs the Debian 12 packages that Tamsel builds, runs and tests with, and
# any more named as arguments:
#   scripts/install-deps.sh [PACKAGE...]
# Idempotent: packages already present are left alone. Uses sudo when not root.
# When another package manager (an apt-get, an update running in the
# background) holds dpkg's or apt's lock, it says so and waits for it, up to
# ten minutes, in place of failing at once.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config libgtest-dev libfmt-dev
  # clang-query, which reads the syntax tree for scripts/check_threads.sh
  clang-tools-14
  # the fuzz targets (scripts/fuzz.sh): clang, its libFuzzer and sanitizer
  # runtimes, and llvm-symbolizer for the stacks of what they find
  clang libclang-rt-14-dev llvm-14
  # media (FFmpeg 5.1 with libx264, libx265, native AAC, zscale/tonemap, VA-API and NVENC)
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavfilter-dev
  # window and GUI
  libglfw3-dev libgl-dev libimgui-dev libstb-dev libfreetype-dev libfontconfig-dev libx11-dev libxcursor-dev
  # text written right to left and shaped (Hebrew, Arabic, emoji sequences)
  libfribidi-dev libharfbuzz-dev
  # desktop integration
  libglib2.0-dev gsettings-desktop-schemas xdg-utils zenity
  # data and network
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev zlib1g-dev libpng-dev ca-certificates openssl
  # fonts (Noto CJK: a font for names in Japanese, Chinese and Korean; Noto
  # Color Emoji: emoji in names, in colour)
  fonts-inter fonts-dejavu-core fonts-noto-cjk fonts-noto-color-emoji
  # tests (unshare and mount: a program "installed" under /usr in a mount
  # namespace of the test's own)
  xvfb xauth libgl1-mesa-dri ffmpeg xclip xdotool x11-apps dbus fontconfig util-linux mount
  # the app-menu entry checked as the desktop reads it: gio, desktop-file-validate
  # and update-desktop-database
  libglib2.0-bin desktop-file-utils
  # the file dialogs a desktop may have: the desktop portal's file chooser,
  # and kdialog (zenity is above)
  xdg-desktop-portal xdg-desktop-portal-gtk kdialog
  # the package and its check (desktop-file-utils and gio above): dpkg-shlibdeps
  # and dpkg-parsechangelog, file (CPack finds the binaries with it),
  # appstreamcli, rsvg-convert (the scalable icon drawn in a test), xmllint
  # (Thunar's custom actions read as XML)
  dpkg-dev file appstream librsvg2-bin libxml2-utils
  # the manual page read as man reads it (man, groff)
  man-db groff-base
  # a desktop's notification server (dunst and its dunstctl), which the
  # notification tests run on their own display and bus
  dunst
  # the accessibility bus: ATK and the atk-bridge the window publishes its
  # objects through, libatspi the tests read them with; the bus launcher
  # and registry (at-spi2-core), pyatspi and the screen reader itself (orca)
  # with its speech service, which the demonstration of a Tab round reads
  libatk1.0-dev libatk-bridge2.0-dev libatspi2.0-dev at-spi2-core python3-pyatspi orca speech-dispatcher
)
packages+=("$@")

# One question to dpkg for all of them (one a package took a tenth of a
# second, seconds in all on a busy machine).
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  if ! grep -qxF -- "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

# How long to wait for another package manager, in seconds. apt-get waits
# this long for dpkg's lock itself (DPkg::Lock::Timeout); the lock of its
# lists, which `apt-get update` takes, it doesn't wait for.
lock_wait=600
apt_get=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_wait")

# Whether another process holds one of the package manager's locks. Asked as
# apt and dpkg lock them, with fcntl, through F_GETLK, which takes no lock
# itself (perl is part of every Debian system). A struct flock begins with
# its type and its whence, two shorts; the rest of it, zero, asks about the
# whole file.
locks_held() {
  "${sudo[@]}" perl -MFcntl -e '
    for my $path (@ARGV) {
      open(my $file, "<", $path) or next;
      my $lock = pack("s s", F_WRLCK, 0) . ("\0" x 60);
      fcntl($file, F_GETLK, $lock) or next;
      exit 0 if unpack("s", $lock) != F_UNLCK;
    }
    exit 1;' /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock
}

wait_for_package_manager() {
  locks_held || return 0
  echo "install-deps: waiting for another package manager to finish…" >&2
  local give_up=$((SECONDS + lock_wait))
  while locks_held; do
    if [ "$SECONDS" -ge "$give_up" ]; then
      echo "install-deps: the package manager is still busy after $lock_wait s; trying all the same" >&2
      return 0
    fi
    sleep 1
  done
  echo "install-deps: the package manager is free; going on" >&2
}

wait_for_package_manager
# The lists' lock, taken meanwhile by another package manager, fails the
# update at once: wait for that one, and try again.
for attempt in 1 2 3; do
  if "${apt_get[@]}" update -qq; then break; fi
  if [ "$attempt" -eq 3 ] || ! locks_held; then exit 1; fi
  wait_for_package_manager
done
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
