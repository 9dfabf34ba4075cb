#!/usr/bin/env bash
# Fails on a thread started in app/src or core/src some other way than under
# a name the map can list, read from the syntax tree (clang-query over the
# build's compile_commands.json), so that no spelling hides one: an alias
# (`using W = std::thread`), a using-declaration (`using std::async`), `using
# namespace std`, a member started in a constructor's initialiser list, a
# macro, a template of ours that makes whatever type it is given. What it
# finds:
#  - a std::thread or std::jthread made with a body to run, anywhere but in
#    named_thread (core/src/thread_start.cpp), the one raw start;
#  - a call of std::async, pthread_create, thrd_create or GLib's
#    g_thread_new, g_thread_try_new or g_thread_pool_new;
#  - a thread the standard library makes for us, out of sight of the first
#    rule because the construction sits in its headers: a function template
#    made for std::thread or std::jthread (std::make_unique, make_shared,
#    allocate_shared, construct_at …) given something that is no thread,
#    a constructor of a class template made for one (std::optional's in
#    place, std::pair, std::tuple …) given such a thing, or an emplace of
#    any kind (emplace, emplace_back, emplace_hint, try_emplace) on one;
#  - a named starter (start_named_thread, start_counted_thread,
#    JoinedThread::start, start_detached) or a WorkerPool made with a name
#    that is no string literal, outside the allow-list of the starters that
#    pass on the name they were given: those four themselves and
#    WorkerPool::run, which starts the pool's threads under its name. A new
#    forwarder is one more starter for the map: add it here and to the
#    starters in scripts/check_map.sh.
# It passes, or fails naming each place (file:line) and what starts there.
# When clang-query ends for another cause (killed, out of memory) or can't
# read a source, it says so and runs once more; a second such end fails the
# check with exit status 2 and what clang-query said.
# The names and the functions that start them are the map's business
# (scripts/check_map.sh reads the literals); this check makes sure there is
# no start it can't see.
# Usage: scripts/check_threads.sh [build folder] [source …]; the build folder
# (build unless given) must have been configured, which writes
# compile_commands.json; the sources are every .cpp of app/src and core/src
# unless given.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
commands=$build/compile_commands.json
[[ -f $commands ]] || { echo "No $commands: configure the build first (cmake -S . -B $build)."; exit 2; }
query=$(command -v clang-query-14 || command -v clang-query) || { echo "clang-query (clang-tools-14) is missing: scripts/install-deps.sh installs it."; exit 2; }

if (($# > 0)); then
  sources=("$@")
else
  mapfile -t sources < <(find app/src core/src -type f -name '*.cpp' | sort)
fi

starters='"::tamsel::start_named_thread", "::tamsel::start_counted_thread", "::tamsel::JoinedThread::start", "::tamsel::desktop::start_detached"'
forwarders="$starters, \"::tamsel::WorkerPool::run\""
threads='hasAnyName("::std::thread", "::std::jthread")'
thread_type="hasDeclaration(cxxRecordDecl($threads))"
made_for_thread="hasAnyTemplateArgument(refersToType($thread_type))"
# What a thread may be made from: anything but another thread (a move or a
# swap), a pointer to one, a count (a vector of empty threads) or an
# argument left to its default.
body="hasAnyArgument(expr(unless(cxxDefaultArgExpr()), unless(hasType(qualType(hasCanonicalType(anyOf($thread_type, pointsTo(cxxRecordDecl($threads)), isInteger())))))))"
ours="unless(isExpansionInSystemHeader()), unless(hasAncestor(functionDecl(hasName(\"::tamsel::named_thread\"))))"
literal='ignoringImplicit(anyOf(stringLiteral(), cxxConstructExpr(argumentCountIs(1), hasArgument(0, ignoringImplicit(stringLiteral())))))'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
matchers=$work/matchers
cat >"$matchers" <<EOF
set output diag
set bind-root false
match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass($threads), unless(isCopyConstructor()), unless(isMoveConstructor()), unless(parameterCountIs(0)))), $ours).bind("a std::thread or std::jthread started outside named_thread")
match callExpr(callee(functionDecl(hasAnyName("::std::async", "::pthread_create", "::thrd_create", "::g_thread_new", "::g_thread_try_new", "::g_thread_pool_new"))), unless(isExpansionInSystemHeader())).bind("a thread started by std::async, pthread_create, thrd_create or GLib")
match callExpr(callee(functionDecl(isTemplateInstantiation(), $made_for_thread)), $body, $ours).bind("a thread made by a function template made for threads")
match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(classTemplateSpecializationDecl($made_for_thread)), unless(isCopyConstructor()), unless(isMoveConstructor()))), $body, $ours).bind("a thread made by the constructor of a class template made for threads")
match cxxMemberCallExpr(callee(cxxMethodDecl(matchesName("::(try_)?emplace[a-z_]*$"), ofClass(classTemplateSpecializationDecl($made_for_thread)))), $ours).bind("a thread made inside a container of threads")
match callExpr(callee(functionDecl(hasAnyName($starters))), unless(hasArgument(0, $literal)), unless(hasAncestor(functionDecl(hasAnyName($forwarders))))).bind("a named starter given a name that is no string literal, outside the starters that pass theirs on")
match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasName("::tamsel::WorkerPool")))), unless(hasArgument(0, $literal)), unless(isExpansionInSystemHeader())).bind("a WorkerPool made with a name that is no string literal")
EOF

# Reads the sources given, eight to a clang-query, as many clang-queries at
# a time as there are cores, warnings off (GCC's flags and -Werror are the
# build's business, not clang's). Each clang-query writes its own log, and
# one that does not end well leaves a note of its exit status and sources
# beside it.
read_sources() {
  local round=$1
  shift
  mkdir -p "$work/$round"
  # shellcheck disable=SC2016
  printf '%s\n' "$@" | xargs -P "$(nproc)" -n 8 bash -c '
    log=$(mktemp -p "$1" log.XXXXXX); query=$2; build=$3; matchers=$4; shift 4
    "$query" -p "$build" --extra-arg=-w -f "$matchers" "$@" >"$log" 2>&1 && exit 0
    status=$?
    printf "%s\n" "$status" "$@" >"$log.failed"' _ "$work/$round" "$query" "$build" "$matchers" ||
    echo "xargs ended with status $? while reading the sources." >"$work/$round/xargs.failed"
}

# The sources of the clang-queries that did not end well in a round, and
# why, for the user.
unread_sources() {
  local note
  for note in "$work/$1"/log.*.failed; do
    [[ -e $note ]] || continue
    tail -n +2 "$note"
  done
}
say_why() {
  local note status
  for note in "$work/$1"/*.failed; do
    [[ -e $note ]] || continue
    if [[ $note == */xargs.failed ]]; then
      cat "$note"
      continue
    fi
    status=$(head -1 "$note")
    if ((status > 128)); then
      echo "  clang-query was ended by SIG$(kill -l $((status - 128))) (a crash, or killed: out of memory, most likely) reading:"
    else
      echo "  clang-query ended with status $status reading:"
    fi
    tail -n +2 "$note" | sed 's/^/    /'
    grep -E 'error:|Error while' "${note%.failed}" | head -5 | sed 's/^/    /' || true
  done
}

read_sources 1 "${sources[@]}"
if compgen -G "$work/1/*.failed" >/dev/null; then
  echo "The thread check could not read every source; once more for those it missed:"
  say_why 1
  mapfile -t again < <(unread_sources 1)
  ((${#again[@]} > 0)) || again=("${sources[@]}")
  read_sources 2 "${again[@]}"
  if compgen -G "$work/2/*.failed" >/dev/null; then
    echo "The thread check failed for a cause other than a thread, twice:"
    say_why 2
    exit 2
  fi
fi

# A match in a header is reported by every source that includes it, once
# here.
found=$(find "$work" -name 'log.*' ! -name '*.failed' -exec cat {} + |
  sed -nE 's#^(/[^:]+|[^/][^:]*):([0-9]+):[0-9]+: note: "(.*)" binds here$#\1:\2: \3#p' |
  sed -E "s#^$PWD/##" | sort -u)
if [[ -n $found ]]; then
  echo "Threads started without a name the map can list (scripts/check_threads.sh says what counts):"
  sed 's/^/  /' <<<"$found"
  exit 1
fi
echo "Threads: every thread that app/src and core/src start goes through a named starter."
