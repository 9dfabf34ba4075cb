#!/usr/bin/env bash
# The package's acceptance check, run by scripts/test.sh once the plain
# build's tests pass:
#
#   scripts/check_package.sh [build folder]
#
# Makes the package from the build folder (scripts/package.sh; build-package
# unless one is given), then checks
#  1. its files: the list, the desktop entry (desktop-file-validate, not a
#     word to say), the metainfo (appstreamcli validate, also of the tree it
#     installs), the screenshots the metainfo names (in dist/screenshots/),
#     the manual page (man reads it without a warning) and the bash
#     completion (bash reads it), the file managers' actions (Dolphin's
#     service menu by desktop-file-validate, the Nautilus scripts by sh,
#     Thunar's actions by xmllint), and lintian's verdict when lintian is
#     installed;
#  2. as root: the package installed with apt-get, the app menu finding it
#     (the entry in /usr/share/applications, GLib naming it for MP4 and
#     Matroska videos), `man tamsel` showing the page, the installed
#     completion offering the options, /usr/bin/tamsel linking no window library and the
#     window program in /usr/lib/tamsel, the INSTALLED program making a copy of a generated
#     clip under Xvfb (app/package/installed_copy.txt), the copy read by
#     ffprobe and decoded whole by ffmpeg, then a Nautilus script and the
#     service menu's first action making theirs with `tamsel fit`; then `apt-get remove` and `purge`,
#     after which no file of `dpkg -L tamsel` is left.
# Not root, part 2 is skipped, saying so. Every command is printed before its
# output, so that a run's log can be quoted. The machine is left as it was:
# whatever fails, the package and every package its install brought are
# purged again on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-package}
started=$SECONDS

run() {
  printf '\n$'
  printf ' %q' "$@"
  printf '\n'
  "$@"
}
die() {
  printf '\ncheck_package.sh: %s\n' "$*" >&2
  exit 1
}

printf '$ scripts/package.sh %s\n' "$build"
scripts/package.sh "$build"
packaged=$SECONDS
debs=(dist/tamsel_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then die "package.sh left no single dist/tamsel_*.deb"; fi
deb=${debs[0]}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-check-XXXXXX")
# apt-get waits up to two minutes for another apt or dpkg to finish.
apt=(apt-get -y -q -o DPkg::Lock::Timeout=120)
installed_before=""
brought=""
cleanup() {
  local status=$?
  if [ -n "$installed_before" ]; then
    if [ "$(dpkg-query -W -f='${db:Status-Status}' tamsel 2>/dev/null || true)" != "not-installed" ] &&
      dpkg-query -W tamsel >/dev/null 2>&1; then
      printf '\n(cleaning up)'
      run "${apt[@]}" purge tamsel || true
    fi
    # What the install brought along goes too: the packages it added, read
    # right after it (or now, when it didn't end).
    [ -f "$brought" ] || comm -13 "$installed_before" <(installed_packages) | grep -vx tamsel >"$scratch/brought" || true
    if [ -s "$scratch/brought" ]; then
      printf '\n(cleaning up what the install brought)'
      mapfile -t added <"$scratch/brought"
      run "${apt[@]}" purge "${added[@]}" || true
    fi
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
installed_packages() {
  dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' | awk '$1 == "installed" { print $2 }' | sort
}

# [SECTION] The package's files
run dpkg-deb --info "$deb"
run dpkg-deb --contents "$deb"
tree=$scratch/tree
dpkg-deb -x "$deb" "$tree"
entry=$tree/usr/share/applications/Orvane.Tamsel.desktop
metainfo=$tree/usr/share/metainfo/example.orvane.Tamsel.metainfo.xml
[ -f "$entry" ] || die "the package has no /usr/share/applications/Orvane.Tamsel.desktop"
[ -f "$metainfo" ] || die "the package has no /usr/share/metainfo/example.orvane.Tamsel.metainfo.xml"

printf '\n$ desktop-file-validate %s   # in the package\n' "${entry#"$tree"}"
said=$(desktop-file-validate "$entry" 2>&1) || die "desktop-file-validate failed: $said"
[ -z "$said" ] || die "desktop-file-validate has remarks on the entry: $said"
echo "(no remarks)"

run appstreamcli validate --no-net --pedantic "$metainfo"
run appstreamcli validate-tree --no-net "$tree"

printf '\n$ the screenshots the metainfo names, in dist/screenshots/\n'
shots=$(grep -o 'https://orvane.example/tamsel/screenshots/[^<]*' "$metainfo")
[ -n "$shots" ] || die "the metainfo names no screenshot"
for url in $shots; do
  shot=dist/screenshots/${url##*/}
  [ -f "$shot" ] || die "$url: no $shot"
  kind=$(file -b "$shot")
  echo "$url: $shot, $kind"
  [[ $kind == "PNG image data, 880 x 760, 8-bit/color RGB"* ]] || die "$shot is no 880 × 760 screenshot"
done

page=$tree/usr/share/man/man1/tamsel.1.gz
[ -f "$page" ] || die "the package has no /usr/share/man/man1/tamsel.1.gz"
printf '\n$ man --warnings -l %s\n' "${page#"$tree"}"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || die "man can't read the page: $warnings"
[ -z "$warnings" ] || die "the manual page has warnings: $warnings"
echo "(read without a warning)"
completion=$tree/usr/share/bash-completion/completions/tamsel
[ -f "$completion" ] || die "the package has no /usr/share/bash-completion/completions/tamsel"
run bash -n "$completion"

# The file managers' actions. Dolphin's service menu is a desktop file of
# KIO's kind, a Service with MimeType and Actions, keys desktop-file-validate
# knows for applications only: those two remarks, and not a word more.
menu=$tree/usr/share/kio/servicemenus/Orvane.Tamsel.fit.desktop
[ -f "$menu" ] || die "the package has no /usr/share/kio/servicemenus/Orvane.Tamsel.fit.desktop"
printf '\n$ desktop-file-validate %s   # in the package\n' "${menu#"$tree"}"
said=$(desktop-file-validate "$menu" 2>&1 || true)
echo "$said"
kio_keys='error: key "(MimeType|Actions)" is present in group "Desktop Entry", but the type is "Service" while this key is only valid for type "Application"$'
[ "$(grep -cE "$kio_keys" <<<"$said")" -eq 2 ] || die "desktop-file-validate doesn't read the service menu as a Service with its types and actions"
other=$(grep -vE "$kio_keys" <<<"$said" || true)
[ -z "$other" ] || die "desktop-file-validate has remarks on the service menu: $other"
echo "(no remarks but the two on KIO's own keys)"
for script in "$tree/usr/share/tamsel/nautilus-scripts/Make it fit for Discord" \
  "$tree/usr/share/tamsel/nautilus-scripts/Make it fit for e-mail"; do
  [ -x "$script" ] || die "${script#"$tree"} is no program the package installs"
  run sh -n "$script"
done
run xmllint --noout "$tree/usr/share/tamsel/thunar/uca.xml"

if command -v lintian >/dev/null; then
  run lintian --fail-on error "$deb"
else
  printf '\nlintian is not installed: not run.\n'
fi

# [SECTION] Installed
if [ "$(id -u)" -ne 0 ]; then
  printf '\nNot root: the install, the installed program'"'"'s copy and the removal are skipped (CI runs them as root).\n'
  exit 0
fi
status=$(dpkg-query -W -f='${db:Status-Status}' tamsel 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != "not-installed" ]; then
  die "tamsel is on this machine already ($status): the check won't touch it. Remove it first (apt-get purge tamsel)."
fi
installed_before=$scratch/installed-before
installed_packages >"$installed_before"
export DEBIAN_FRONTEND=noninteractive
run "${apt[@]}" install "./$deb"
brought=$scratch/brought
comm -13 "$installed_before" <(installed_packages) | grep -vx tamsel >"$brought" || true
printf '\nThe install brought along: %s\n' "$(tr '\n' ' ' <"$brought")"
[ -s "$brought" ] || echo "(nothing: every dependency was here)"

printf '\n$ dpkg -L tamsel\n'
dpkg -L tamsel | tee "$scratch/files"
# What each listed path was while installed: the removal must take every file.
while read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then echo "d $path"; else echo "f $path"; fi
done <"$scratch/files" >"$scratch/kinds"

run ls -l /usr/share/applications/Orvane.Tamsel.desktop
printf '\n$ desktop-file-validate /usr/share/applications/Orvane.Tamsel.desktop\n'
said=$(desktop-file-validate /usr/share/applications/Orvane.Tamsel.desktop 2>&1) || die "the installed entry: $said"
[ -z "$said" ] || die "desktop-file-validate has remarks on the installed entry: $said"
echo "(no remarks)"
printf '\n$ grep Orvane.Tamsel.desktop /usr/share/applications/mimeinfo.cache | head -n 3\n'
grep Orvane.Tamsel.desktop /usr/share/applications/mimeinfo.cache | head -n 3 || true
# GLib's lookup as the app menu and the file manager make it, without the
# user's own entries.
mkdir -p "$scratch"/{work,home,config,data,cache,run}
chmod 700 "$scratch/run"
desktop_env=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config"
  XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache")
for type in video/mp4 video/x-matroska; do
  said=$(run "${desktop_env[@]}" gio mime "$type")
  echo "$said"
  grep -q 'Orvane\.Tamsel\.desktop' <<<"$said" || die "GLib doesn't name Orvane.Tamsel.desktop for $type"
done

printf '\n$ man -w tamsel; MANWIDTH=80 man tamsel | head -n 12\n'
man -w tamsel || die "man doesn't find the page"
MANWIDTH=80 man tamsel 2>/dev/null | head -n 12 || true
MANWIDTH=80 man tamsel 2>/dev/null | grep -q 'tamsel - make any video small enough to send' ||
  die "man tamsel doesn't show the page"
printf '\n$ bash: . /usr/share/bash-completion/completions/tamsel; _tamsel for "tamsel --he"\n'
offered=$(bash -c '. /usr/share/bash-completion/completions/tamsel
  COMP_WORDS=(tamsel --he); COMP_CWORD=1; COMP_LINE="tamsel --he"; COMP_POINT=${#COMP_LINE}
  _tamsel tamsel --he tamsel; printf "%s\n" "${COMPREPLY[@]}"') || die "the installed completion fails: $offered"
echo "$offered"
grep -qx -- '--help' <<<"$offered" || die "the installed completion doesn't offer --help"

run command -v tamsel
run tamsel --version
run tamsel --help
# The command line's program links no window library; the window's program
# lies where it looks for it.
run ls -l /usr/lib/tamsel/tamsel-window
needed=$(readelf -d /usr/bin/tamsel | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "/usr/bin/tamsel needs: $(tr '\n' ' ' <<<"$needed")"
! grep -E '^lib(glfw|GL|GLX|EGL|OpenGL|imgui|atk|atspi|X11)' <<<"$needed" ||
  die "/usr/bin/tamsel links a window library"
printf '\n$ tests/support/with_display.sh /usr/bin/tamsel   # TAMSEL_AUTOMATION=app/package/installed_copy.txt, in %s\n' \
  "$scratch/work"
ran=0
(cd "$scratch/work" && "${desktop_env[@]}" TMPDIR="${TMPDIR:-/tmp}" XDG_RUNTIME_DIR="$scratch/run" \
  TAMSEL_CACHE_DIR="$scratch/cache" DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" \
  TAMSEL_AUTOMATION="$root/app/package/installed_copy.txt" TAMSEL_AUTOMATION_LOG="$scratch/automation.log" \
  "$root/tests/support/with_display.sh" /usr/bin/tamsel) >"$scratch/output.txt" 2>&1 || ran=$?
cat "$scratch/output.txt"
[ "$ran" -eq 0 ] || die "the installed program ended with $ran"
grep -q '^automation: encoded clip\.mp4: ' "$scratch/automation.log" || die "the installed program made no copy"
copy="$scratch/work/clips/clip (1 MB).mp4"
run ls -l "$copy"
bytes=$(stat -c %s "$copy")
[ "$bytes" -le 1000000 ] || die "the copy is $bytes bytes, over the 1 MB it was made for"
run ffprobe -v error -show_entries format=format_name,duration,size:stream=codec_type,codec_name,width,height \
  -of default=noprint_wrappers=1 "$copy"
printf '\n$ ffmpeg -v error -nostdin -i %q -f null -\n' "$copy"
said=$(ffmpeg -v error -nostdin -i "$copy" -f null - 2>&1) || die "ffmpeg can't play the copy: $said"
[ -z "$said" ] || die "ffmpeg found faults in the copy: $said"
echo "(every frame and sample decoded without an error)"

# The actions of the file managers, as each runs them, on the same clip, with
# no notification server on the bus: the copies are still made.
clips=$scratch/work/clips
actions_env=("${desktop_env[@]}" TAMSEL_CACHE_DIR="$scratch/cache" DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus")
printf '\n$ cd %q; "/usr/share/tamsel/nautilus-scripts/Make it fit for e-mail" clip.mp4\n' "$clips"
(cd "$clips" && "${actions_env[@]}" "/usr/share/tamsel/nautilus-scripts/Make it fit for e-mail" clip.mp4) ||
  die "the Nautilus script failed"
[ -f "$clips/clip (Email).mp4" ] || die "the Nautilus script made no clip (Email).mp4"
exec_line=$(sed -n 's/^Exec=//p' /usr/share/kio/servicemenus/Orvane.Tamsel.fit.desktop | head -n 1)
read -r -a words <<<"${exec_line/\%F/$clips/clip.mp4}"
run "${actions_env[@]}" "${words[@]}" || die "the service menu's first action failed"
[ -f "$clips/clip (Discord).mp4" ] || die "the service menu's first action made no clip (Discord).mp4"

# [SECTION] Removed
run "${apt[@]}" remove tamsel
# The package holds no configuration file, so the removal left dpkg nothing
# to purge; the purge says so.
run dpkg --purge tamsel
printf '\n$ %s\n' "dpkg-query -W -f='\${db:Status-Status}' tamsel"
status=$(dpkg-query -W -f='${db:Status-Status}' tamsel 2>/dev/null || echo "unknown to dpkg")
echo "$status"
[ "$status" = "not-installed" ] || [ "$status" = "unknown to dpkg" ] || die "tamsel is still $status"
printf '\n$ every path of dpkg -L tamsel, after the removal\n'
left=0
while read -r kind path; do
  if [ "$kind" = f ]; then
    if [ -e "$path" ] || [ -L "$path" ]; then
      echo "LEFT: $path"
      left=1
    else
      echo "gone: $path"
    fi
  elif [ -d "$path" ]; then
    if dpkg-query -S "$path" >/dev/null 2>&1; then
      echo "kept: $path/ (other packages' folder too)"
    else
      echo "kept: $path/ (no package's; holds $(find "$path" -mindepth 1 -maxdepth 1 | wc -l) entries made on this machine)"
    fi
  else
    echo "gone: $path/"
  fi
done <"$scratch/kinds"
[ "$left" -eq 0 ] || die "files of the package are left after its removal"
for type in video/mp4 video/x-matroska; do
  said=$("${desktop_env[@]}" gio mime "$type")
  ! grep -q 'Orvane\.Tamsel\.desktop' <<<"$said" || die "GLib still names Orvane.Tamsel.desktop for $type"
done
echo "GLib names Orvane.Tamsel.desktop for neither type any more."

printf '\nThe package passed: made in %d s (scripts/package.sh), checked in %d s.\n' \
  "$((packaged - started))" "$((SECONDS - packaged))"
