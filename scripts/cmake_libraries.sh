# Sourced by the checks that hold the code to the libraries' links
# (check_include_directions.sh, check_map.sh): the one reading of the CMake
# files that say which folder belongs to which library and which library may
# use which.
#
# cmake_libraries prints, sorted, one line for each folder that holds sources
# of a library ("folder app/src/ui tamsel_ui"), read from each `add_library`
# and its source list, and one for each link between the project's libraries
# ("link tamsel_state tamsel_jobs"), PUBLIC or PRIVATE, read from each
# `target_link_libraries`, in core/CMakeLists.txt and app/CMakeLists.txt. Run
# from the root of the tree.
cmake_libraries() {
  local dir
  for dir in core app; do
    awk '
      { sub(/#.*/, "") }
      # Each command, from its name to its closing parenthesis, as one list of words.
      !in_command && /^[ \t]*(add_library|target_link_libraries)[ \t]*\(/ {
        in_command = 1; words = ""
      }
      in_command {
        line = $0; gsub(/[()]/, " & ", line); words = words " " line
        if ($0 ~ /\)/) {
          in_command = 0
          n = split(words, w, /[ \t]+/); k = 0
          for (i = 1; i <= n; i++) if (w[i] != "" && w[i] != "(" && w[i] != ")") word[++k] = w[i]
          if (word[1] == "add_library") {
            for (i = 3; i <= k; i++)
              if (word[i] ~ /^src\//) {
                folder = dir "/" word[i]; sub(/\/[^\/]*$/, "", folder)
                print "folder", folder, word[2]
              }
          } else {
            for (i = 3; i <= k; i++) if (word[i] ~ /^tamsel_/) print "link", word[2], word[i]
          }
        }
      }' dir="$dir" "$dir/CMakeLists.txt"
  done | sort -u
}
