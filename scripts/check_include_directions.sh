#!/usr/bin/env bash
# Fails on any `#include "…"` or `#include <…>` in app/src and core/src that
# the libraries' links don't allow. Every folder is one library, and the CMake
# files are the one place where it is said which library may use which: a
# folder may include its own library's folders and those of every library its
# library links, directly or through another (PUBLIC or PRIVATE). No folders
# may include each other round a circle, of any length (inside one library
# too).
#
# Reads each `add_library` and its source list (a folder belongs to the
# library whose sources it holds) and each `target_link_libraries`, through
# scripts/cmake_libraries.sh, as scripts/check_map.sh does, and every
# include, resolved the way the build does: a quoted one in the including
# file's own folder, then app/src, then core/src; one in angle brackets in
# app/src, then core/src; a name found in neither is a system or third-party
# header. The build holds the links itself for every file a compile reads,
# however its include is spelled (cmake/tamsel_layering.cmake); this reads
# every file, a header that no source includes too, and sees circles inside
# one library, which the links allow. It also refuses an include
# through a macro, which it can't read (FreeType's FT_*_H names alone, which
# FreeType asks for), TAMSEL_READS_FFMPEG, the key to FFmpeg's headers,
# named outside core/src/media/, and a #define of it in any other source of
# the tree (tests and benchmarks too; where the build sets it,
# cmake/tamsel_ffmpeg_key.cmake holds at configure time). Prints each
# offending edge with one example line, and each circle.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find app/src core/src -type f | sort)

# "folder …" and "link …" lines, read from the two CMake files that hold the
# libraries.
source scripts/cmake_libraries.sh
libraries=$(cmake_libraries)

offences=$(awk -v list="$(printf '%s\n' "${files[@]}")" -v libraries="$libraries" '
  function folder(path) { sub(/\/[^\/]*$/, "", path); return path }
  # "a/./b" and "a/x/../b" as "a/b", so that every file has one spelling.
  function tidy(path,   parts, n, i, out, k) {
    n = split(path, parts, "/"); k = 0
    for (i = 1; i <= n; i++) {
      if (parts[i] == "." || parts[i] == "") continue
      if (parts[i] == ".." && k > 0 && out[k] != "..") { k--; continue }
      out[++k] = parts[i]
    }
    path = out[1]
    for (i = 2; i <= k; i++) path = path "/" out[i]
    return path
  }
  # Every library that `lib` reaches through its links, into reach[lib, …].
  function close_over(lib, from,   i) {
    for (i = 1; i <= links_of[from]; i++)
      if (!((lib, link_to[from, i]) in reach)) { reach[lib, link_to[from, i]] = 1; close_over(lib, link_to[from, i]) }
  }
  # Depth first along the includes between folders; a folder met again while it is
  # still on the path closes a circle.
  function walk(node,   i, j, k, next_node) {
    state[node] = 1; stack[++depth] = node
    for (i = 1; i <= out_count[node]; i++) {
      next_node = out_edge[node, i]
      if (state[next_node] == 1) {
        for (k = depth; stack[k] != next_node; k--) {}
        circles = circles "  "
        for (j = k; j <= depth; j++) circles = circles stack[j] " -> "
        circles = circles next_node "\n"
        for (j = k; j <= depth; j++)
          circles = circles "    " seen[stack[j], j < depth ? stack[j + 1] : next_node] "\n"
      } else if (state[next_node] == 0) {
        walk(next_node)
      }
    }
    depth--; state[node] = 2
  }
  BEGIN {
    n = split(list, all, "\n"); for (i = 1; i <= n; i++) known[all[i]] = 1
    n = split(libraries, rows, "\n")
    for (i = 1; i <= n; i++) {
      split(rows[i], f, " ")
      if (f[1] == "folder") {
        if (f[2] in library_of && library_of[f[2]] != f[3]) printf "%s holds sources of both %s and %s\n", f[2], library_of[f[2]], f[3]
        library_of[f[2]] = f[3]
      } else {
        link_to[f[2], ++links_of[f[2]]] = f[3]
      }
    }
    for (d in library_of) close_over(library_of[d], library_of[d])
  }
  /^[ \t]*#[ \t]*include[ \t]*["<]/ {
    name = $0; sub(/^[^"<]*["<]/, "", name); sub(/[">].*$/, "", name)
    from = folder(FILENAME); target = ""
    # A quoted name is looked for beside the including file first; a name in
    # angle brackets only in the folders every library exports.
    if ($0 ~ /^[ \t]*#[ \t]*include[ \t]*"/) split(from " app/src core/src", bases, " ")
    else split("app/src core/src", bases, " ")
    for (b = 1; b in bases && target == ""; b++)
      if (tidy(bases[b] "/" name) in known) target = tidy(bases[b] "/" name)
    delete bases
    if (target == "") next
    to = folder(target)
    if (to != from && !((from, to) in seen)) { seen[from, to] = FILENAME ":" FNR; order[++m] = from SUBSEP to }
  }
  END {
    for (i = 1; i <= m; i++) {
      split(order[i], p, SUBSEP)
      if (!(p[1] in library_of)) { if (!(p[1] in told)) printf "%s belongs to no library (no add_library lists a source of it)\n", p[1]; told[p[1]] = 1; continue }
      if (!(p[2] in library_of)) { if (!(p[2] in told)) printf "%s belongs to no library (no add_library lists a source of it)\n", p[2]; told[p[2]] = 1; continue }
      out_edge[p[1], ++out_count[p[1]]] = p[2]
      a = library_of[p[1]]; b = library_of[p[2]]
      if (a != b && !((a, b) in reach))
        printf "%s includes %s, but %s does not link %s\n  %s\n", p[1], p[2], a, b, seen[p[1], p[2]]
    }
    for (d in out_count) if (state[d] == 0) walk(d)
    if (circles != "") printf "Folders that include each other round a circle:\n%s", circles
  }' "${files[@]}")

# Includes through a macro, and the key to FFmpeg's headers outside the media layer.
offences+=${offences:+$'\n'}$(perl -ne '
  print "$ARGV:$.: an include through a macro, which no check can read\n  $_"
    if /^\s*#\s*include\s+(?![<"])(?!FT_\w+_H\s*$)/;
  print "$ARGV:$.: TAMSEL_READS_FFMPEG outside core/src/media/ (FFmpeg is the media library\x27s)\n  $_"
    if /\bTAMSEL_READS_FFMPEG\b/ && $ARGV !~ m{^core/src/media/};
  close ARGV if eof;' "${files[@]}")

# A #define of the key in the tests', benchmarks' and support sources.
mapfile -t others < <(find app core bench tests -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \
  -o -name '*.c' -o -name '*.in' \) -not -path 'app/src/*' -not -path 'core/src/*' | sort)
if ((${#others[@]})); then
  offences+=${offences:+$'\n'}$(perl -ne '
    print "$ARGV:$.: TAMSEL_READS_FFMPEG defined outside core/src/media/ (FFmpeg is the media library\x27s)\n  $_"
      if /^\s*#\s*define\s+TAMSEL_READS_FFMPEG\b/;
    close ARGV if eof;' "${others[@]}")
fi
offences=$(printf '%s' "$offences" | sed '/^$/d')

if [[ -n $offences ]]; then
  echo "Includes that break the layering (the libraries' links, app/CMakeLists.txt and core/CMakeLists.txt):"
  printf '%s\n' "$offences"
  exit 1
fi
echo "Include directions: every include in app/src and core/src follows the libraries' links, with no circle."
