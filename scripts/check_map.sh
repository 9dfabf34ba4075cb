#!/usr/bin/env bash
# Fails when docs/architecture.md, the map of the code, no longer matches the
# code:
#  - a path it names (one under a folder of the tree, a file with its
#    extension, or a folder written with its closing slash) that is not there;
#  - a module in the tree's lists (name, name   what it holds) that has no
#    name.h or name.cpp in the folder above it;
#  - a back-quoted name with a word that no source, test or build file holds
#    outside its comments;
#  - a back-quoted `Class::member` whose class doesn't have that member;
#  - a row of the library table whose folder is not that library's (as the
#    CMake files list their sources), or a library with folders and no row;
#  - a row of the library table whose "May include" is not what the row's
#    library links, directly or through another (as the CMake files say,
#    read as the include check reads them);
#  - a thread table whose names are not exactly the names the code starts
#    threads with (that every start is under a name: scripts/check_threads.sh);
#  - a row of the thread table whose "Started by" doesn't name, first, a
#    function that starts the thread, and every function that does.
# Usage: scripts/check_map.sh [map], the map being docs/architecture.md unless
# given.
set -euo pipefail
cd "$(dirname "$0")/.."
map=${1:-docs/architecture.md}

problems=()

# The folders a map path may be written from: the root, or a folder that
# holds the module folders the map names on their own (media/, av/, update/).
bases=("" core/src/ core/src/media/ app/src/ app/tests/)
exists() {
  local base
  for base in "${bases[@]}"; do
    [[ -e $base$1 || -e $base$1.h || -e $base$1.cpp ]] && return 0
  done
  return 1
}

# [SECTION] Paths
roots='(app|core|tests|scripts|cmake|bench|docs|\.ci)'
while read -r path; do
  exists "$path" || problems+=("path $path: no such file or folder")
done < <(grep -oE '(\.?[A-Za-z_][A-Za-z0-9_.-]*/)+[A-Za-z0-9_.-]*' "$map" | sed -E 's/[.,;:]+$//' |
  grep -E "^$roots/|\.(h|cpp|sh|cmake|txt|md)$|/$" | sort -u)

# [SECTION] The tree's module lists
# Inside the tree, a line at the left edge names a folder; an indented one
# that starts with names and a run of spaces lists modules of that folder.
while read -r folder name; do
  [[ -e $folder/$name.h || -e $folder/$name.cpp || -e $folder/$name.cpp.in ]] ||
    problems+=("module $name in $folder: no $name.h or $name.cpp")
done < <(awk '
  /^```/ { inside = !inside; next }
  !inside { next }
  /^[^ ]/ { split($1, f, " "); folder = f[1]; sub(/\/$/, "", folder); next }
  /^  [a-z_]+(, [a-z_]+)*,?(   *|$)/ {
    list = $0; sub(/^  /, "", list); sub(/   *.*$/, "", list); gsub(/,/, " ", list)
    n = split(list, names, " ")
    for (i = 1; i <= n; i++) print folder, names[i]
  }' "$map")

# [SECTION] Back-quoted names
# Every word of a name (a C++ name, a call, a file) must be found as a whole
# word in the code; patterns with braces are names of files the code makes.
# A word that stands only in a comment doesn't count: the code is read with
# its comments (C++'s // and /* */, CMake's and the scripts' #) blanked.
code=$(mktemp -d)
trap 'rm -rf "$code"' EXIT
find app core tests cmake bench CMakeLists.txt -type f -print0 | perl -MFile::Path -0 -ne '
  chomp; my $file = $_; my $into = "'"$code"'/$file";
  (my $folder = $into) =~ s{/[^/]*$}{}; File::Path::make_path($folder);
  open my $in, "<", $file or next; local $/; my $text = <$in>; close $in;
  if ($file =~ /\.(?:h|hpp|cpp|c|in)$/) {
    $text =~ s{("(?:[^"\\\n]|\\.)*")|//[^\n]*|/\*.*?\*/}{defined $1 ? $1 : ""}gse;
  } elsif ($file =~ /(?:CMakeLists\.txt|\.cmake|\.sh)$/) {
    $text =~ s{(^|[ \t])#[^\n]*}{$1}gm;
  }
  open my $out, ">", $into or die "$into: $!"; print $out $text; close $out;'
while read -r quoted; do
  [[ $quoted == *"{"* ]] && continue
  for word in $(grep -oE '[A-Za-z_][A-Za-z0-9_]*' <<<"$quoted"); do
    grep -rqw -e "$word" "$code" || problems+=("name \`$quoted\`: no $word in the code (comments don't count)")
  done
done < <(grep -oE '`[^`]+`' "$map" | tr -d '`' | sort -u)

# [SECTION] Qualified names
# A back-quoted `Class::member` names a member of that class: the class (a
# class, struct or enum of the code) must declare it in its body, or the code
# must define or use it under that class's name. A namespace's name needs only
# the name (above); std:: and fmt:: are the libraries'.
mapfile -t code_files < <(find app core tests bench -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
while read -r problem; do
  problems+=("$problem")
done < <(grep -oE '`[^`]+`' "$map" | tr -d '`' | grep -oE '[A-Za-z_][A-Za-z0-9_]*::[A-Za-z_][A-Za-z0-9_]*' | sort -u |
  perl -e '
    my @pairs = map { chomp; $_ } <STDIN>;
    my $code = "";
    for my $file (@ARGV) { local $/; open my $in, "<", $file or next; $code .= <$in> . "\n" }
    $code =~ s{/\*.*?\*/}{}gs; $code =~ s{//[^\n]*}{}g;
    # The body of every class, struct and enum, by its name.
    my %body;
    while ($code =~ /\b(?:class|struct|enum\s+class|enum)\s+(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{/g) {
      my ($name, $start, $depth, $i) = ($1, pos($code), 1, pos($code));
      while ($depth > 0 && $i < length $code) {
        my $c = substr($code, $i++, 1);
        $depth++ if $c eq "{"; $depth-- if $c eq "}";
      }
      $body{$name} .= substr($code, $start, $i - $start);
    }
    for (@pairs) {
      my ($owner, $member) = split /::/;
      next if $owner eq "std" || $owner eq "fmt";
      if (exists $body{$owner}) {
        next if $body{$owner} =~ /\b\Q$member\E\b/ || $code =~ /\b\Q$owner\E::\Q$member\E\b/;
        print "name `${owner}::$member`: $owner has no member $member\n";
      } elsif ($code !~ /\bnamespace\s+(?:\w+::)*\Q$owner\E\b/) {
        print "name `${owner}::$member`: $owner is no class, struct, enum or namespace of the code\n";
      }
    }' "${code_files[@]}")

# [SECTION] The library table
# Each folder of a row belongs to the row's library: its sources are listed
# beside that library's add_library (app/CMakeLists.txt, core/CMakeLists.txt),
# and every library that holds a folder has a row. The CMake files are read
# as the include check reads them (scripts/cmake_libraries.sh).
source scripts/cmake_libraries.sh
libraries=$(cmake_libraries)
owners=$(awk '$1 == "folder" { print $2 "/", $3 }' <<<"$libraries")
table=$(awk -F'|' '
  /^\| Folder \| Library \|/ { table = 1; next }
  table && /^\|---/ { next }
  table && /^\|/ { print $2 "|" $3 "|" $5; next }
  table { table = 0 }' "$map")
declare -A owner_of row_of
while read -r folder library; do owner_of[$folder]=$library; done <<<"$owners"
while IFS='|' read -r folders library _; do
  library=$(grep -oE 'tamsel_[a-z_]+' <<<"$library" | head -n 1)
  IFS=',' read -ra cells <<<"$folders"
  for cell in "${cells[@]}"; do
    cell=$(sed -E 's/^ +| +$//g; s#/?$#/#' <<<"$cell")
    resolved=""
    for base in "" core/src/ app/src/; do [[ -z $resolved && -d $base$cell ]] && resolved=$base$cell; done
    if [[ -z $resolved ]]; then problems+=("library table: no folder $cell"); continue; fi
    row_of[${owner_of[$resolved]:-none}]=1
    [[ ${owner_of[$resolved]:-} == "$library" ]] ||
      problems+=("library table: $cell belongs to ${owner_of[$resolved]:-no library}, not $library")
  done
done <<<"$table"
for library in $(cut -d' ' -f2 <<<"$owners" | sort -u); do
  [[ -n ${row_of[$library]:-} ]] || problems+=("library table: $library holds a folder but has no row")
done

# A row's "May include" names exactly the libraries that the row's library
# links, directly or through another: each by its name without "tamsel_"
# (core, ui) or by one of its folders (core/src/update, media/); "X and all
# below it" is X and every library X links; "everything", every other
# library. Names of the row's own library may stand there too, for the order
# of its folders. Only libraries that hold folders count.
while read -r problem; do
  problems+=("$problem")
done < <(perl -e '
  my ($libraries, $table) = @ARGV;
  my (%owner, %links, %has_folder);
  for (split /\n/, $libraries) {
    my ($kind, $a, $b) = split / /;
    if ($kind eq "folder") { $owner{$a} = $b; $has_folder{$b} = 1 } else { push @{$links{$a}}, $b }
  }
  sub reach {
    my ($from, $seen) = (@_, {});
    for my $to (@{$links{$from} // []}) { next if $seen->{$to}++; reach($to, $seen) }
    return grep { $has_folder{$_} } keys %$seen;
  }
  sub library_named {
    my $word = shift; $word =~ s{/$}{};
    return "tamsel_$word" if $has_folder{"tamsel_$word"};
    for my $base ("", "core/src/", "core/src/media/", "app/src/") {
      return $owner{"$base$word"} if exists $owner{"$base$word"};
    }
    return undef;
  }
  for my $row (split /\n/, $table) {
    my (undef, $library_cell, $cell) = split /\|/, $row, -1;
    my ($library) = $library_cell =~ /(tamsel_[a-z_]+)/ or next;
    my %named;
    my $text = $cell;
    my $unknown = sub { print "library table: the \"May include\" of $library names $_[0], no library or folder of one\n" };
    while ($text =~ s{([A-Za-z_][\w/.]*)\s+and all below it}{ }) {
      my $below = library_named($1);
      if (!defined $below) { $unknown->($1); next }
      $named{$_} = 1 for $below, reach($below);
    }
    if ($text =~ s/\beverything\b/ /) { $named{$_} = 1 for keys %has_folder }
    for my $word ($text =~ m{[A-Za-z_][\w/.]*}g) {
      next if $word =~ /^(includes|and|with)$/;
      my $named = library_named($word);
      if (defined $named) { $named{$named} = 1 } else { $unknown->($word) }
    }
    delete $named{$library};
    my %linked = map { $_ => 1 } reach($library);
    for (sort keys %linked) {
      print "library table: $library links $_, which its \"May include\" leaves out\n" unless $named{$_};
    }
    for (sort keys %named) {
      print "library table: the \"May include\" of $library names $_, which $library does not link\n" unless $linked{$_};
    }
  }' "$libraries" "$table")

# [SECTION] Threads
# The names threads are started with: the first argument, a string, of every
# function that takes a thread's name. That no thread starts any other way
# (a raw std::thread, std::async, a starter handed a name that is no string)
# is read from the syntax tree by scripts/check_threads.sh.
# The calls that start a thread under the name they are given, and with them
# the pool, which takes its name when made.
named_starts='start_named_thread|start_counted_thread|JoinedThread::start|start_detached'
starters="$named_starts|WorkerPool>?"
mapfile -t sources < <(find app/src core/src -type f \( -name "*.h" -o -name "*.cpp" \) | sort)
strip_comments='s{/\*.*?\*/}{}gs; s{//[^\n]*}{}g;'
started=$(perl -0777 -ne "$strip_comments"'
  while (/\b(?:'"$starters"')\(\s*"([^"]+)"/g) { print "$1\n" }' "${sources[@]}" | sort -u)
# The table's names: the first column of the rows under "| Name |", each
# cell a list (open, reveal).
listed=$(awk -F'|' '
  /^\| Name \|/ { table = 1; next }
  table && /^\|---/ { next }
  table && /^\|/ { n = split($2, names, ","); for (i = 1; i <= n; i++) { gsub(/^ +| +$/, "", names[i]); print names[i] } next }
  table { table = 0 }' "$map" | sort -u)
missing=$(comm -23 <(printf '%s\n' "$started") <(printf '%s\n' "$listed"))
extra=$(comm -13 <(printf '%s\n' "$started") <(printf '%s\n' "$listed"))
[[ -z $missing ]] || problems+=("threads the code starts that the thread table lacks: $(tr '\n' ' ' <<<"$missing")")
[[ -z $extra ]] || problems+=("threads in the thread table that the code never starts: $(tr '\n' ' ' <<<"$extra")")

# [SECTION] Who starts each thread
# A row's "Started by" names, first, a function whose body holds a start of
# the row's thread (the call that gives the name), and names every function
# that does; a pool's threads start where the pool starts its own, under the
# name it was made with. A function is found by its braces: defined at the
# level of a namespace or a class, named as the code calls it (Class::member).
rows=$(awk -F'|' '
  /^\| Name \|/ { table = 1; next }
  table && /^\|---/ { next }
  table && /^\|/ { print $2 "|" $3; next }
  table { table = 0 }' "$map")
while read -r problem; do
  problems+=("$problem")
done < <(perl -w - "$named_starts" "$rows" "${sources[@]}" <<'PERL'
my ($named_starts, $rows) = splice @ARGV, 0, 2;
my $starters = qr/\b(?:$named_starts)\(/;

# The text of a file in two forms of the same length: `code`, comments blanked;
# `shape`, string and character literals blanked as well, so that braces are
# only the code's.
sub read_forms {
  my $file = shift;
  open my $in, "<", $file or return;
  local $/; my $text = <$in>;
  my ($code, $shape) = ("", "");
  my $blank = sub { my $t = shift; $t =~ s/[^\n]/ /g; $t };
  pos($text) = 0;
  while (pos($text) < length $text) {
    if ($text =~ /\G(\/\/[^\n]*|\/\*.*?\*\/)/gcs) { my $b = $blank->($1); $code .= $b; $shape .= $b }
    elsif ($text =~ /\G(R"([^(\s"]*)\(.*?\)\2")/gcs) { $code .= $1; $shape .= $blank->($1) }
    elsif ($text =~ /\G("(?:[^"\\\n]|\\.)*")/gc) { $code .= $1; $shape .= $blank->($1) }
    elsif ($text =~ /\G('(?:\\[^']{1,8}|[^'\\\n]{1,4})')/gc) { $code .= $1; $shape .= $blank->($1) }
    elsif ($text =~ /\G([A-Za-z_0-9]+|[^A-Za-z_0-9\/"']+|.)/gcs) { $code .= $1; $shape .= $1 }
  }
  return ($code, $shape);
}

# The functions whose bodies the file holds: [start, end, name] of every
# function defined at namespace or class level, its name as the code calls it
# (Class::member for a member).
sub functions_of {
  my $shape = shift;
  my (@stack, @found);
  my ($last, $pending) = (-1, undef);
  while ($shape =~ /([{};])/g) {
    my ($c, $at) = ($1, pos($shape) - 1);
    my $in_function = grep { $_->{kind} eq "function" || $_->{kind} eq "block" } @stack;
    if ($c eq ";") { $pending = undef unless $in_function; $last = $at; next }
    if ($c eq "}") {
      my $frame = pop @stack;
      if ($frame && $frame->{kind} eq "function") { push @found, [$frame->{at}, $at, $frame->{name}]; $pending = $frame->{name} }
      $last = $at; next;
    }
    my $prelude = substr($shape, $last + 1, $at - $last - 1);
    $last = $at;
    $prelude =~ s/^\s*#[^\n]*$//mg;
    $prelude =~ s/^\s*(?:(?:public|private|protected)\s*:\s*)+//;
    $prelude =~ s/^\s+|\s+$//g;
    if ($in_function) { push @stack, { kind => "block" }; next }
    if ($prelude =~ /\bnamespace\b|^extern\s/) { push @stack, { kind => "scope" }; next }
    if ($prelude =~ /^(?:template\s*<.*>\s*)?(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+(?:::\w+)*)/s) {
      push @stack, { kind => "class", name => $1 }; $pending = undef; next;
    }
    # The first name called before any "=" that is no type or keyword
    # (std::function<void()> holds no function's name).
    my $head;
    (my $before_value = $prelude) =~ s/=.*//s;
    while ($before_value =~ /(~?[A-Za-z_]\w*(?:\s*::\s*~?[A-Za-z_]\w*)*)\s*\(/g) {
      next if $1 =~ /^(?:void|bool|char|int|long|short|unsigned|float|double|auto|decltype|sizeof|alignof|noexcept|requires|operator)$/;
      $head = $1; last;
    }
    # A constructor's body after braces in its initialisers: `: a_{x}, b_{y} {`.
    if (!defined $head && defined $pending && $prelude =~ /^(?:,.*)?$/s) { $head = $pending }
    elsif (defined $head) {
      $head =~ s/\s+//g;
      my @classes = map { $_->{name} } grep { $_->{kind} eq "class" } @stack;
      $head = join("::", @classes, $head) if @classes && $head !~ /::/;
    }
    if (defined $head) { push @stack, { kind => "function", name => $head, at => $at } }
    else { push @stack, { kind => "other" } }
  }
  return @found;
}

my (%starters_of, @pool_starts);  # thread name => {function => 1}
my %pool_names;
for my $file (@ARGV) {
  my ($code, $shape) = read_forms($file) or next;
  my @functions = functions_of($shape);
  my $holder = sub {
    my $at = shift;
    for (@functions) { return $_->[2] if $_->[0] < $at && $at < $_->[1] }
    return "no function ($file)";
  };
  while ($code =~ /$starters\s*"([^"]+)"/g) { $starters_of{$1}{$holder->(pos($code))} = 1 }
  # A pool takes its name when made and starts its threads under it.
  while ($code =~ /\bWorkerPool>?\(\s*"([^"]+)"/g) { $pool_names{$1} = 1 }
  while ($code =~ /$starters\s*state_->name\b/g) { push @pool_starts, $holder->(pos($code)) }
}
for my $name (keys %pool_names) { $starters_of{$name}{$_} = 1 for @pool_starts }

for my $row (split /\n/, $rows) {
  my ($names, $cell) = split /\|/, $row, 2;
  my @names = grep { length } map { s/^\s+|\s+$//gr } split /,/, $names;
  my %holders;
  for my $name (@names) { $holders{$_} = 1 for keys %{$starters_of{$name} // {}} }
  next unless %holders;
  my @quoted = $cell =~ /`([^`]+)`/g;
  # A name in the cell names a function when it is that function's name, more
  # qualified (a namespace before it) or, with its class, less (Inner::f).
  my $names_it = sub {
    my $f = shift;
    grep { my $q = $_; $q eq $f || $q =~ /::\Q$f\E$/ || ($q =~ /::/ && $f =~ /::\Q$q\E$/) } @_;
  };
  my $list = join ", ", @names;
  for my $holder (sort keys %holders) {
    print "thread table: $list is started in $holder, which its \"Started by\" doesn't name\n"
      unless $names_it->($holder, @quoted);
  }
  if (@quoted && !grep { $names_it->($_, $quoted[0]) } keys %holders) {
    print "thread table: the \"Started by\" of $list begins with `$quoted[0]`, which starts no $list thread; " .
      "the starts are in " . join(", ", sort keys %holders) . "\n";
  }
}
PERL
)

if ((${#problems[@]} > 0)); then
  echo "The map ($map) and the code differ:"
  printf '  %s\n' "${problems[@]}"
  exit 1
fi
echo "Map: every path, module and name in $map is in the code, its library table says what each library links, and its thread table lists the threads the code starts and where."
