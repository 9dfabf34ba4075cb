#!/usr/bin/env bash
# Fails when two folders of app/src and core/src include each other: every
# folder is one library, and a library may include only those below it (the
# table in docs/architecture.md). Reads the `#include "…"` lines, resolves
# each the way the build does (the including file's own folder, then app/src,
# then core/src) and prints, for each folder pair found both ways, one
# example line of each direction.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find app/src core/src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

offences=$(awk -v list="$(printf '%s\n' "${files[@]}")" '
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
  BEGIN { n = split(list, all, "\n"); for (i = 1; i <= n; i++) known[all[i]] = 1 }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    name = $0; sub(/^[^"]*"/, "", name); sub(/".*$/, "", name)
    from = folder(FILENAME); target = ""
    split(from " app/src core/src", bases, " ")
    for (b = 1; b <= 3 && target == ""; b++)
      if (tidy(bases[b] "/" name) in known) target = tidy(bases[b] "/" name)
    if (target == "") next
    to = folder(target)
    if (to != from && !((from, to) in seen)) { seen[from, to] = FILENAME ":" FNR; order[++m] = from SUBSEP to }
  }
  END {
    for (i = 1; i <= m; i++) {
      split(order[i], p, SUBSEP)
      if ((p[2], p[1]) in seen && p[1] < p[2])
        printf "%s <-> %s\n  %s includes %s (%s)\n  %s includes %s (%s)\n",
          p[1], p[2], p[1], p[2], seen[p[1], p[2]], p[2], p[1], seen[p[2], p[1]]
    }
  }' "${files[@]}")

if [[ -n $offences ]]; then
  echo "Folders that include each other (a folder may include only folders below it):"
  printf '%s\n' "$offences"
  exit 1
fi
echo "Include directions: no two folders of app/src and core/src include each other."
