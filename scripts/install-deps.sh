#!/usr/bin/env bash
# Installs the Debian 12 packages that Tamsel builds, runs and tests with.
# Idempotent: packages already present are left alone. Uses sudo when not root.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config libgtest-dev libfmt-dev
  # clang-query, which reads the syntax tree for scripts/check_threads.sh
  clang-tools-14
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
  # tests
  xvfb xauth libgl1-mesa-dri ffmpeg xclip xdotool x11-apps dbus fontconfig
  # the file dialogs a desktop may have: the desktop portal's file chooser,
  # and kdialog (zenity is above)
  xdg-desktop-portal xdg-desktop-portal-gtk kdialog
  # a desktop's notification server (dunst and its dunstctl), which the
  # notification tests run on their own display and bus
  dunst
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
