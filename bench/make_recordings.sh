#!/bin/bash
# Makes the benchmarks' real recordings and their clips, into a folder outside
# any git work tree (default /var/tmp/tamsel-recordings); nothing it makes
# belongs in the repository.
#
#   bench/make_recordings.sh [folder] [screen | lean | camera | all]
#
# screen: six 40 s 1920 × 1080 recordings at 30 fps, captured with x11grab
#   from real programs on an Xvfb display of their own, driven by xdotool as a
#   person would use them: a terminal (xterm), a code editor (Geany), slides
#   (LibreOffice Impress showing a presentation), a spreadsheet (LibreOffice
#   Calc), a document (LibreOffice Writer) and a mix of a terminal, the editor
#   and the document whose windows are moved about. Each is kept near
#   lossless (x264 at a constant quantiser of 4, 4:2:0, tagged BT.709).
# lean: a 10-minute 1280 × 720 lecture (slides and a small speaker box) in
#   HEVC in Matroska at about 130 kbit/s, drawn by FFmpeg's own sources.
# camera: the broad set's camera-like clips (a 10 s 1080p camera clip, grain,
#   a sports pan, low light, a 60 fps game, flat animation, 4K), drawn by
#   FFmpeg's own sources.
#
# It installs what it needs from Debian's packages (the programs it records
# are not the project's own dependencies). Heavy steps run under nice.

set -euo pipefail

folder=${1:-/var/tmp/tamsel-recordings}
what=${2:-all}
here=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
if git -C "$folder" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "make_recordings: $folder is inside a git work tree; choose a folder outside it." >&2
  exit 2
fi

packages=(xvfb xterm geany xdotool x11-utils fonts-dejavu-core
          libreoffice-impress libreoffice-calc libreoffice-writer ffmpeg)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

width=1920
height=1080
seconds=40
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# [SECTION] The documents the programs show

make_documents() {
  # A presentation of eight pages: a title, bullets, a table of figures.
  {
    cat <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles>
  <style:style style:name="title" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#1f4e79" draw:stroke="none"/><style:text-properties fo:font-size="40pt" fo:color="#ffffff" fo:font-weight="bold"/></style:style>
  <style:style style:name="body" style:family="graphic"><style:graphic-properties draw:fill="none" draw:stroke="none"/><style:text-properties fo:font-size="22pt" fo:color="#303030"/></style:style>
  <style:style style:name="box" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#dbe8f5" draw:stroke="solid" svg:stroke-color="#2e75b6"/><style:text-properties fo:font-size="16pt"/></style:style>
 </office:automatic-styles>
 <office:body><office:presentation>
EOF
    for page in 1 2 3 4 5 6 7 8; do
      echo "  <draw:page draw:name=\"page$page\">"
      echo "   <draw:frame draw:style-name=\"title\" svg:x=\"0cm\" svg:y=\"0cm\" svg:width=\"28cm\" svg:height=\"3.2cm\"><draw:text-box><text:p>Quarter $page: what the measurements say</text:p></draw:text-box></draw:frame>"
      echo "   <draw:frame draw:style-name=\"body\" svg:x=\"1cm\" svg:y=\"4cm\" svg:width=\"15cm\" svg:height=\"11cm\"><draw:text-box>"
      for line in "Copies of $((page * 7)) recordings were measured" "Text keeps its pixels at a lower frame rate" \
                  "Camera clips keep their frames" "Trials take a tenth of the time" \
                  "Retries fell from $((page + 2)) to 0" "Next: the floor, by measurement"; do
        echo "    <text:p>• $line</text:p>"
      done
      echo "   </draw:text-box></draw:frame>"
      for row in 0 1 2 3 4 5; do
        echo "   <draw:custom-shape draw:style-name=\"box\" svg:x=\"17cm\" svg:y=\"$((4 + row * 2))cm\" svg:width=\"10cm\" svg:height=\"1.6cm\"><text:p>row $row: $((page * 113 + row * 37)) kB, $((30 + row)).$((page + row)) dB</text:p><draw:enhanced-geometry draw:type=\"rectangle\"/></draw:custom-shape>"
      done
      echo "  </draw:page>"
    done
    echo " </office:presentation></office:body>"
    echo "</office:document>"
  } >"$scratch/slides.fodp"

  # A spreadsheet of figures.
  {
    echo "Month,Region,Units,Price,Revenue,Cost,Margin,Share,Target,Delta,Note"
    for i in $(seq 1 400); do
      echo "$((i % 12 + 1)),R$((i % 7)),$((i * 37 % 1000)),$((i * 13 % 97)).$((i % 100)),$((i * 371 % 100000)),$((i * 211 % 70000)),$((i * 17 % 100)).$((i % 10)),0.$((i * 7 % 100)),$((i * 401 % 90000)),$((i * 29 % 2000 - 1000)),checked $i"
    done
  } >"$scratch/figures.csv"

  # A document: the project's own prose, several pages of it.
  cat "$here/README.md" "$here/docs/architecture.md" >"$scratch/document.txt"
  cp "$here/core/src/planner.cpp" "$scratch/planner.cpp"

  # LibreOffice's profile: no tip of the day, no first-start dialogs.
  mkdir -p "$scratch/profile/user"
  cat >"$scratch/profile/user/registrymodifications.xcu" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="ooSetupInstCompleted" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Save/Document"><prop oor:name="AutoSave" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
EOF
}

# [SECTION] A display, its programs and the capture

display_number=0
start_display() {
  display_number=$((90 + RANDOM % 400))
  while [ -e "/tmp/.X11-unix/X$display_number" ]; do display_number=$((display_number + 1)); done
  Xvfb ":$display_number" -screen 0 "${width}x${height}x24" -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$display_number"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "make_recordings: Xvfb did not start" >&2
  exit 1
}

# Waits for a window whose name matches, and gives its id.
window_of() {
  local id=""
  for _ in $(seq 1 900); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  echo "make_recordings: no window named $1" >&2
  return 1
}

fill_screen() {
  xdotool windowmove "$1" 0 0 windowsize "$1" "$width" "$height" windowactivate --sync "$1" 2>/dev/null ||
    xdotool windowmove "$1" 0 0 windowsize "$1" "$width" "$height"
}

capture_pid=0
start_capture() {
  nice -n 10 ffmpeg -nostdin -v error -y -f x11grab -framerate 30 -video_size "${width}x${height}" -draw_mouse 1 \
    -i "$DISPLAY" -t "$seconds" -vf format=yuv420p -c:v libx264 -preset ultrafast -qp 4 -threads 3 \
    -color_primaries bt709 -color_trc bt709 -colorspace bt709 "$1" &
  capture_pid=$!
}

finish_capture() {
  wait "$capture_pid"
}

stop_programs() {
  # Everything started on this display but the display itself; killed
  # outright, since an editor asked to end asks first about its changes.
  local keep=${pids[0]}
  for pid in "${pids[@]:1}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]:1}"; do wait "$pid" 2>/dev/null || true; done
  kill "$keep" 2>/dev/null || true
  wait "$keep" 2>/dev/null || true
  pids=()
}

type_slowly() { xdotool type --delay 70 "$1"; }
pause() { sleep "$1"; }

office() {
  soffice -env:UserInstallation="file://$scratch/profile" --norestore --nologo --nodefault "$@" >/dev/null 2>&1 &
  pids+=($!)
}

# [SECTION] What each recording shows

record_terminal() {
  start_display
  xterm -fa Monospace -fs 12 -bg '#101010' -fg '#33dd66' -geometry 200x60+0+0 -T terminal &
  pids+=($!)
  local w; w=$(window_of terminal); fill_screen "$w"
  start_capture "$folder/terminal.mkv"
  pause 4
  type_slowly $'cd '"$here"$' && ls -la core/src core/src/media\n'; pause 4
  type_slowly $'git log --stat -n 12 | cat\n'; pause 5
  type_slowly $'clear; grep -rn "Result<" core/src | head -60\n'; pause 5
  type_slowly $'for i in $(seq 1 300); do echo "step $i: $(date +%N) $(head -c 24 /dev/urandom | base64)"; sleep 0.02; done\n'
  pause 10
  type_slowly $'clear; wc -l core/src/*.cpp | sort -n\n'
  finish_capture
  stop_programs
}

record_editor() {
  start_display
  geany --no-session --no-plugins --new-instance "$scratch/planner.cpp" >/dev/null 2>&1 &
  pids+=($!)
  local w; w=$(window_of planner); fill_screen "$w"
  pause 2
  start_capture "$folder/editor.mkv"
  pause 4
  for _ in 1 2 3 4; do xdotool key Page_Down; pause 2.5; done
  xdotool key ctrl+End; pause 1
  type_slowly $'\n// The candidates measured on pieces of the video, best first.\nstatic int measured_candidates = 0;\n'
  pause 3
  xdotool key ctrl+Home; pause 3
  for _ in 1 2 3 4 5 6; do xdotool key Down Down Down Down Down Down; pause 0.6; done
  type_slowly $'    // checked\n'
  pause 3
  for _ in 1 2 3; do xdotool key Page_Down; pause 2; done
  finish_capture
  stop_programs
}

record_slides() {
  start_display
  office --impress --show "$scratch/slides.fodp"
  pause 20  # LibreOffice's first start
  start_capture "$folder/slides.mkv"
  pause 3
  # A click on the show is the next page.
  for _ in 1 2 3 4 5 6 7; do xdotool mousemove 960 600 click 1; pause 5; done
  finish_capture
  stop_programs
}

record_spreadsheet() {
  start_display
  office --calc --infilter="Text - txt - csv (StarCalc):44,34,76,1" "$scratch/figures.csv"
  local w; w=$(window_of figures); fill_screen "$w"
  pause 3
  start_capture "$folder/spreadsheet.mkv"
  pause 3
  for _ in $(seq 1 12); do xdotool key Right; pause 0.3; xdotool key Down; pause 0.3; done
  type_slowly $'=SUM(C2:C40)\n'; pause 2
  for _ in 1 2 3 4; do xdotool key Page_Down; pause 2; done
  xdotool key ctrl+Home; pause 2
  for _ in $(seq 1 10); do xdotool key Tab; type_slowly "$((RANDOM % 900))"; xdotool key Return; pause 0.4; done
  for _ in 1 2 3; do xdotool key Page_Down; pause 2; done
  finish_capture
  stop_programs
}

record_document() {
  start_display
  office --writer --infilter="Text (encoded):UTF8,LF,,," "$scratch/document.txt"
  local w; w=$(window_of document); fill_screen "$w"
  pause 3
  start_capture "$folder/document.mkv"
  pause 4
  for _ in 1 2 3 4 5; do xdotool key Page_Down; pause 2.5; done
  type_slowly $'A new paragraph typed into the document, word by word, as someone writes a note.\n'
  pause 3
  for _ in $(seq 1 20); do xdotool key Down; pause 0.3; done
  for _ in 1 2 3; do xdotool key Page_Down; pause 2; done
  finish_capture
  stop_programs
}

record_mix() {
  start_display
  xterm -fa Monospace -fs 11 -geometry 110x34+40+40 -T terminal &
  pids+=($!)
  geany --no-session --no-plugins --new-instance "$scratch/planner.cpp" >/dev/null 2>&1 &
  pids+=($!)
  office --writer --infilter="Text (encoded):UTF8,LF,,," "$scratch/document.txt"
  local t e d
  t=$(window_of terminal); e=$(window_of planner); d=$(window_of document)
  xdotool windowmove "$e" 700 120 windowsize "$e" 1150 880
  xdotool windowmove "$d" 300 300 windowsize "$d" 1000 700
  pause 3
  start_capture "$folder/mix.mkv"
  pause 3
  xdotool windowactivate "$t" 2>/dev/null || true
  type_slowly $'ls -la /usr/share | head -40\n'; pause 3
  # The editor's window dragged across the screen, then the document's.
  for step in $(seq 0 40); do xdotool windowmove "$e" $((700 - step * 15)) $((120 + step * 3)); sleep 0.04; done
  pause 2
  xdotool windowactivate "$e" 2>/dev/null || true; xdotool key Page_Down; pause 2; xdotool key Page_Down; pause 2
  for step in $(seq 0 40); do xdotool windowmove "$d" $((300 + step * 20)) $((300 - step * 6)); sleep 0.04; done
  xdotool windowactivate "$d" 2>/dev/null || true; pause 1
  for _ in 1 2 3; do xdotool key Page_Down; pause 2; done
  xdotool windowactivate "$t" 2>/dev/null || true
  type_slowly $'git -C '"$here"$' log --oneline -n 30 | cat\n'; pause 3
  for step in $(seq 0 30); do xdotool windowmove "$t" $((40 + step * 25)) $((40 + step * 10)); sleep 0.04; done
  finish_capture
  stop_programs
}

# [SECTION] Clips drawn by FFmpeg's own sources

draw() {  # name, seconds, lavfi graph
  nice -n 10 ffmpeg -nostdin -v error -y -f lavfi -i "$3" -t "$2" -c:v libx264 -crf 8 -preset ultrafast \
    -pix_fmt yuv420p -threads 3 -color_primaries bt709 -color_trc bt709 -colorspace bt709 "$folder/$1.mp4"
}

make_camera() {
  draw camera-10s 10 "mandelbrot=s=960x540:r=30:start_scale=1.5:end_scale=0.02,scale=1920:1080:flags=bicubic,noise=alls=5:allf=t"
  draw grain 4 "mandelbrot=s=640x360:r=30:start_scale=1.2:end_scale=0.4,scale=1280:720:flags=bicubic,noise=alls=18:allf=t"
  draw sports-pan 4 "mandelbrot=s=1280x720:r=30:start_scale=0.02:end_scale=0.02:maxiter=128,hue=h=90:s=0.6,scroll=h=0.006,drawbox=x=200+300*t:y=300:w=30:h=70:c=white:t=fill,drawbox=x=900-200*t:y=420:w=30:h=70:c=red:t=fill,noise=alls=4:allf=t"
  draw low-light 4 "mandelbrot=s=640x360:r=30:start_scale=1.5:end_scale=0.3,scale=1280:720:flags=bicubic,eq=brightness=-0.3:contrast=0.5,noise=alls=12:allf=t"
  draw game-60fps 4 "life=s=426x240:r=60:mold=10:ratio=0.5:life_color=#e0c060:death_color=#203060:mold_color=#40a080,scale=1280:720:flags=neighbor,drawbox=x=580+400*sin(t*2):y=400+130*cos(t*3):w=80:h=100:c=red:t=fill"
  draw flat-animation 4 "gradients=s=1280x720:r=30:c0=0x87ceeb:c1=0xffd39b:speed=0.02:seed=1,drawbox=x=-200+250*t:y=420:w=260:h=160:c=0xe74c3c:t=fill,drawbox=x=0:y=600:w=1280:h=120:c=0x27ae60:t=fill"
  draw 4k 3 "mandelbrot=s=1920x1080:r=30:start_scale=1.5:end_scale=0.1,scale=3840:2160:flags=bicubic,noise=alls=4:allf=t"
}

make_lean() {
  # Slides changing every 20 s, a small speaker box that moves all the while.
  local graph="color=c=white:s=1280x720:r=30,drawbox=x=0:y=0:w=1280:h=110:c=0x1f4e79:t=fill,"
  graph+="drawtext=font=sans:text='Lecture part %{eif\\:floor(t/20)+1\\:d}':fontsize=48:fontcolor=white:x=40:y=30,"
  graph+="drawtext=font=sans:textfile=$scratch/document.txt:fontsize=20:fontcolor=0x303030:x=40:y=140-floor(t/20)*520:line_spacing=8,"
  graph+="drawbox=x=1000:y=500:w=260:h=200:c=0x404040:t=fill[page];"
  graph+="mandelbrot=s=240x180:r=30:start_scale=0.3:end_scale=0.05,noise=alls=6:allf=t[speaker];"
  graph+="[page][speaker]overlay=x=1010:y=510[out0]"
  nice -n 10 ffmpeg -nostdin -v error -y -f lavfi -i "$graph" -f lavfi -i "sine=f=220:r=48000" -t 600 \
    -c:v libx265 -preset veryfast -b:v 100k -x265-params log-level=error -pix_fmt yuv420p \
    -c:a aac -b:a 24k -ac 1 "$folder/lean-lecture-10min.mkv"
}

make_documents
case "$what" in
  screen) record_terminal; record_editor; record_slides; record_spreadsheet; record_document; record_mix ;;
  terminal | editor | slides | spreadsheet | document | mix) "record_$what" ;;
  lean) make_lean ;;
  camera) make_camera ;;
  all)
    record_terminal; record_editor; record_slides; record_spreadsheet; record_document; record_mix
    make_camera; make_lean ;;
  *) echo "make_recordings: unknown set $what" >&2; exit 2 ;;
esac
ls -la "$folder"
