#!/usr/bin/env bash
# Compiles one source, then, when the source sits in a library's folder,
# holds the layering on what the compiler read: every file of the source
# tree that went into the object (the dependency file lists each, however
# its include was spelled: in quotes or angle brackets, climbing with "../",
# by an absolute path, through a macro, a header outside src/ or a symbolic
# link) must sit, once its links are resolved, in a folder of that library or
# of a library it links. A file that doesn't fails the compile, its object
# removed, with the chain of includes that reached it and the line of each.
#
# Usage (a compiler launcher, set by cmake/tamsel_layering.cmake):
#   tamsel_compile_in_layer.sh <layering> <source root> <build root> -- <command>...
# <layering>/owners.txt: "<real folder> <library>" for every library's
# folder; <layering>/<library>.txt: the real folders the library may read,
# one a line. Files under <build root> (generated, or links to the sources)
# are judged by what they resolve to; files outside <source root> (the
# system's) are not judged.
set -uo pipefail

layering=$1 source_root=$2 build_root=$3
shift 3
[[ ${1-} == -- ]] && shift

"$@"
status=$?
((status == 0)) || exit "$status"

# The source, the object and the dependency file of the command.
object="" depfile="" source_file=""
args=("$@")
for ((i = 0; i < ${#args[@]} - 1; i++)); do
  case ${args[i]} in
    -o) object=${args[i + 1]} ;;
    -MF) depfile=${args[i + 1]} ;;
    -c) source_file=${args[i + 1]} ;;
  esac
done

declare -A owner allowed
while read -r folder name; do [[ -n $folder ]] && owner[$folder]=$name; done <"$layering/owners.txt"
real_source=$(realpath -e -- "$source_file") || exit 0
library=${owner[${real_source%/*}]-}
[[ -n $library ]] || exit 0
while IFS= read -r folder; do [[ -n $folder ]] && allowed[$folder]=1; done <"$layering/$library.txt"

if [[ -z $depfile || ! -f $depfile ]]; then
  echo "$source_file: error: the compile wrote no dependency file (-MF), so what $library read can't be checked" >&2
  [[ -n $object ]] && rm -f -- "$object"
  exit 1
fi

# The dependency file: "object: file file \<newline> file …", a space in a
# name written "\ ".
mapfile -t read_files < <(sed -e 's/\\$//' -e 's/\\ /\x1f/g' "$depfile" | tr -s ' \t' '\n\n' |
  sed -e '/:$/d' -e '/^$/d' -e 's/\x1f/ /g')
((${#read_files[@]} > 0)) || exit 0
mapfile -t real_files < <(realpath -e -- "${read_files[@]}")

offences=()
for real in "${real_files[@]}"; do
  [[ $real == "$source_root"/* ]] || continue
  [[ $real == "$build_root"/* ]] && continue
  folder=${real%/*}
  [[ -n ${allowed[$folder]-} ]] && continue
  offences+=("$real")
done
((${#offences[@]} == 0)) && exit 0

rm -f -- "$object" "$depfile"

# The chain of includes to each offending file, from the preprocessor's own
# account (-H: one line a header, its depth in dots), without the outputs.
command=()
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -o | -MF | -MT | -MQ) ((i++)) ;;
    -c | -MD | -MMD) ;;
    *) command+=("${args[i]}") ;;
  esac
done
mapfile -t tree < <("${command[@]}" -E -H -o /dev/null 2>&1 >/dev/null | grep -E '^\.+ ')
tree_paths=("${tree[@]#* }")
mapfile -t tree_reals < <(realpath -m -- "${tree_paths[@]}")

relative() { realpath -m --relative-to="$source_root" -- "$1"; }
# The line of `parent` that includes `child`: the first #include naming its
# file, else the first through a macro.
include_line() {
  local name
  name=$(printf '%s' "${2##*/}" | sed 's/[][\\.^$*+?(){}|]/\\&/g')
  {
    grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]([^\">]*/)?${name}[\">]" -- "$1"
    grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+[A-Za-z_]' -- "$1"
  } 2>/dev/null | head -n 1 | cut -d: -f1
}

for real in "${offences[@]}"; do
  folder=${real%/*}
  if [[ -n ${owner[$folder]-} ]]; then
    why="a header of ${owner[$folder]}, which $library does not link"
  else
    why="a file outside every library's folder"
  fi
  chain=("$source_file")
  stack=()
  for ((t = 0; t < ${#tree[@]}; t++)); do
    dots=${tree[t]%% *}
    depth=${#dots}
    stack=("${stack[@]:0:depth-1}" "${tree_paths[t]}")
    if [[ ${tree_reals[t]} == "$real" ]]; then
      chain+=("${stack[@]}")
      break
    fi
  done
  echo "$(relative "$source_file"): error: $library reads $(relative "$real"), $why:" >&2
  for ((k = 1; k < ${#chain[@]}; k++)); do
    parent=${chain[k - 1]} child=${chain[k]}
    line=$(include_line "$parent" "$child")
    echo "  $(relative "$parent")${line:+:$line}: includes $(realpath -m -s --relative-to="$source_root" -- "$child")" >&2
  done
done
exit 1
