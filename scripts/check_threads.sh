#!/usr/bin/env bash
# Fails on a thread started in app/src or core/src some other way than under
# a name the map can list, read from the syntax tree (clang-query over the
# build's compile_commands.json), so that no spelling hides one: an alias
# (`using W = std::thread`), a using-declaration (`using std::async`), `using
# namespace std`, a member started in a constructor's initialiser list, a
# macro. What it finds:
#  - a std::thread or std::jthread made with a body to run, anywhere but in
#    named_thread (core/src/thread_start.cpp), the one raw start;
#  - a call of std::async, pthread_create or thrd_create;
#  - an emplace on a container of threads (the thread is made inside the
#    container, where the first rule can't see it);
#  - a named starter (start_named_thread, start_counted_thread,
#    JoinedThread::start, start_detached) or a WorkerPool made with a name
#    that is no string literal, outside the allow-list of the starters that
#    pass on the name they were given: those four themselves and
#    WorkerPool::run, which starts the pool's threads under its name. A new
#    forwarder is one more starter for the map: add it here and to the
#    starters in scripts/check_map.sh.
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
literal='ignoringImplicit(anyOf(stringLiteral(), cxxConstructExpr(argumentCountIs(1), hasArgument(0, ignoringImplicit(stringLiteral())))))'
matchers=$(mktemp)
trap 'rm -f "$matchers"' EXIT
cat >"$matchers" <<EOF
set output diag
set bind-root false
match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass($threads), unless(isCopyConstructor()), unless(isMoveConstructor()), unless(parameterCountIs(0)))), unless(isExpansionInSystemHeader()), unless(hasAncestor(functionDecl(hasName("::tamsel::named_thread"))))).bind("a std::thread or std::jthread started outside named_thread")
match callExpr(callee(functionDecl(hasAnyName("::std::async", "::pthread_create", "::thrd_create"))), unless(isExpansionInSystemHeader())).bind("a thread started by std::async, pthread_create or thrd_create")
match cxxMemberCallExpr(callee(cxxMethodDecl(matchesName("::emplace"), ofClass(classTemplateSpecializationDecl(hasAnyTemplateArgument(refersToType(hasDeclaration(cxxRecordDecl($threads)))))))), unless(isExpansionInSystemHeader())).bind("a thread made inside a container of threads")
match callExpr(callee(functionDecl(hasAnyName($starters))), unless(hasArgument(0, $literal)), unless(hasAncestor(functionDecl(hasAnyName($forwarders))))).bind("a named starter given a name that is no string literal, outside the starters that pass theirs on")
match cxxConstructExpr(hasDeclaration(cxxConstructorDecl(ofClass(hasName("::tamsel::WorkerPool")))), unless(hasArgument(0, $literal)), unless(isExpansionInSystemHeader())).bind("a WorkerPool made with a name that is no string literal")
EOF

# Each source on its own, as many at a time as there are cores, warnings off (GCC's flags and
# -Werror are the build's business, not clang's); a match in a header is
# reported by every source that includes it, once here.
found=$(printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 8 "$query" -p "$build" --extra-arg=-w -f "$matchers" 2>&1 |
  sed -nE 's#^(/[^:]+|[^/][^:]*):([0-9]+):[0-9]+: note: "(.*)" binds here$#\1:\2: \3#p' |
  sed -E "s#^$PWD/##" | sort -u)
if [[ -n $found ]]; then
  echo "Threads started without a name the map can list (scripts/check_threads.sh says what counts):"
  printf '  %s\n' "$found"
  exit 1
fi
echo "Threads: every thread that app/src and core/src start goes through a named starter."
