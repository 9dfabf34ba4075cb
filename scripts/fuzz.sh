#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), built in build-fuzz/.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#       Longer runs: each target (all of them unless one is named; 600 s
#       each unless told) grows its corpus in fuzz-corpus/<target>/ (kept
#       out of git), starting from the seeds.
#   scripts/fuzz.sh --ci
#       The test command's stage: each target for FUZZ_SECONDS (30) from its
#       seeds alone, FUZZ_JOBS (half the processors) at a time.
#   scripts/fuzz.sh --list
#       The targets' names.
#   scripts/fuzz.sh --why-not
#       Why fuzzing can't run here (nothing when it can).
#
# A run fails on a crash, a sanitizer's report, a leak, an input that takes
# over 1 s (-timeout=1) or a process over 512 MB (-rss_limit_mb=512). Its
# log, printed whole for a failed target, ends with the input that did it
# (kept in build-fuzz/fuzz/artifacts/, and written out in the log in Base64);
# run the target on that file to see it again. The table at the end gives
# each target's time (on the clock and of the processor), executions,
# coverage (cov: and ft:) and outcome.
#
# Without clang or libFuzzer the stage can't run: it says so and why, and
# exits with 0 (3 with --ci, so the test command lists it as skipped).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-fuzz
out=$build/fuzz
mode=grow
if [ "${1:-}" = --ci ]; then
  mode=ci
  shift
elif [ "${1:-}" = --list ] || [ "${1:-}" = --why-not ]; then
  mode=${1#--}
  shift
fi
target_arg=${1:-all}
seconds=${2:-600}
[ "$mode" = ci ] && seconds=${FUZZ_SECONDS:-30}
cpus=$(nproc)
jobs=${FUZZ_JOBS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}

targets=(mp4_boxes x264_analysis json settings journal_list trim_time handoff automation_script manifest zip elf_note)
if [ "$mode" = list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi

# Whether clang can make a libFuzzer program with both sanitizers here; the
# reason when not.
skip_reason() {
  if ! command -v clang++ >/dev/null; then
    echo "clang++ is not installed (scripts/install-deps.sh installs clang and libclang-rt-14-dev)"
    return
  fi
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
  if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>"$probe/log"; then
    echo "clang++ can't link a libFuzzer program with the sanitizers: $(head -n 1 "$probe/log")"
  fi
  rm -rf "$probe"
}
reason=$(skip_reason)
if [ "$mode" = why-not ]; then
  [ -n "$reason" ] && echo "$reason"
  exit 0
fi
if [ -n "$reason" ]; then
  echo "Fuzzing skipped: $reason."
  [ "$mode" = ci ] && exit 3
  exit 0
fi

if [ "$target_arg" != all ]; then
  found=0
  for t in "${targets[@]}"; do [ "$t" = "$target_arg" ] && found=1; done
  if [ $found = 0 ]; then
    echo "fuzz.sh: no target \"$target_arg\"; the targets are: ${targets[*]}" >&2
    exit 2
  fi
  targets=("$target_arg")
fi
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: SECONDS must be a whole number of seconds, not \"$seconds\"" >&2
  exit 2
fi

# The build: only the targets and their libraries (no window, no tests).
if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  CC=clang CXX=clang++ cmake -S . -B "$build" -DTAMSEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" "${launcher[@]}" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$cpus}" --target tamsel_fuzzers

# The seeds, written by the program's own writers each time (they follow
# the code): the clip and settings writers, the hand-over, the journal, the
# trim times and the release tool; the automation's own scripts;
# and an analysis pass of x264 over a test picture (as the encoder's first
# pass writes it).
seeds=$out/seeds
rm -rf "$seeds"
"$out/tamsel_fuzz_seeds" "$seeds" >"$out/seeds.log" 2>&1 || { cat "$out/seeds.log"; exit 1; }
mkdir -p "$seeds/automation_script" "$seeds/x264_analysis" "$seeds/handoff"
cp app/tests/automation/scripts/*.txt "$seeds/automation_script/"
pass=$(mktemp -d)
if ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=64x48:rate=10 -t 1 -c:v libx264 -b:v 50k \
  -pass 1 -passlogfile "$pass/analysis" -f null - 2>>"$out/seeds.log"; then
  cp "$pass/analysis-0.log" "$seeds/x264_analysis/analysis.log"
fi
rm -rf "$pass"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if command -v llvm-symbolizer >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer); fi

logs=$out/logs
artifacts=$out/artifacts
mkdir -p "$logs" "$artifacts"

# Whether the input that ran over the time allowed does so again: alone,
# three times. One that runs in time each time was held up by a busy machine,
# not by the reader.
timeout_repeats() {
  local fuzzer=$1 input=$2 try
  for try in 1 2 3; do
    "$fuzzer" -timeout=1 -rss_limit_mb=512 "$input" >/dev/null 2>&1 || return 0
  done
  return 1
}

# One target's run; its log in $logs/<target>.log, its outcome in .status.
# A timeout that doesn't repeat is said in the log and the run goes on for
# the time left (from the corpus so far); the fifth such ends it as failed.
run_one() {
  local t=$1 corpus
  if [ "$mode" = ci ]; then
    corpus=$out/ci-corpus/$t
    rm -rf "$corpus"
  else
    corpus=fuzz-corpus/$t
  fi
  mkdir -p "$corpus" "$seeds/$t"
  local dict=()
  if [ -f "$out/$t.dict" ]; then dict=(-dict="$out/$t.dict"); fi
  local fuzzer=$out/tamsel_fuzz_$t log=$logs/$t.log part=$logs/$t.part
  local started=$SECONDS status=0 stalls=0 left input
  : >"$log"
  while left=$((started + seconds - SECONDS)); [ "$left" -ge 1 ]; do
    status=0
    "$fuzzer" -max_total_time="$left" -timeout=1 -rss_limit_mb=512 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" "${dict[@]}" "$corpus" "$seeds/$t" >"$part" 2>&1 || status=$?
    cat "$part" >>"$log"
    [ "$status" != 0 ] && grep -q '^SUMMARY: libFuzzer: timeout' "$part" || break
    input=$(sed -nE "s/.*Test unit written to (.*)$/\1/p" "$part" | tail -n 1)
    [ -f "$input" ] && timeout_repeats "$fuzzer" "$input" && break
    stalls=$((stalls + 1))
    echo "fuzz.sh: that input ran in time when tried again alone, three times: the machine was busy." >>"$log"
    [ "$stalls" -lt 5 ] || break
    rm -f "$input"
    status=0
  done
  rm -f "$part"
  echo "$status" >"$logs/$t.status"
  echo $((SECONDS - started)) >"$logs/$t.seconds"
  # The processor time of this target's runs (this subshell's children), in
  # whole seconds: on a busy machine it falls short of the time on the clock.
  # (`times` must run in this shell, not in a pipe's.)
  times >"$logs/$t.times"
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, k, /[ms]/); printf "%d\n", u[1] * 60 + u[2] + k[1] * 60 + k[2] }' \
    "$logs/$t.times" >"$logs/$t.cpu"
}

rm -f "$artifacts"/* "$logs"/*
echo "Fuzzing ${#targets[@]} target(s) for $seconds s each, $jobs at a time (logs in $logs)."
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

failed=()
printf '%-18s %6s %6s %12s %7s %7s  %s\n' target seconds cpu executions cov ft outcome
for t in "${targets[@]}"; do
  log=$logs/$t.log
  status=$(cat "$logs/$t.status" 2>/dev/null || echo 1)
  execs=$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$log" | awk '{ n += $2 } END { if (NR) print n }' || true)
  time=$(cat "$logs/$t.seconds" 2>/dev/null || true)
  cpu=$(cat "$logs/$t.cpu" 2>/dev/null || true)
  line=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$line")
  outcome="no crashes"
  stalls=$(grep -c '^fuzz.sh: that input ran in time' "$log" || true)
  if [ "$stalls" -gt 0 ]; then outcome="no crashes ($stalls timeout(s) that didn't repeat: a busy machine)"; fi
  if [ "$status" != 0 ]; then
    outcome=$(grep -m 1 -oE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer): [^ ]+( [^ ]+)?|runtime error: .*|ALARM: .*|out-of-memory.*' "$log" || true)
    outcome="FAILED (exit $status${outcome:+: $outcome})"
    failed+=("$t")
  fi
  printf '%-18s %6s %6s %12s %7s %7s  %s\n' "$t" "${time:-?}" "${cpu:-?}" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$outcome"
done

for t in "${failed[@]}"; do
  echo
  echo "===== $t: its log ====="
  cat "$logs/$t.log"
  for input in "$artifacts/$t-"*; do
    [ -f "$input" ] || continue
    echo "===== $t: the input that failed, $input ($(stat -c %s "$input") bytes), in Base64 ====="
    base64 "$input"
    echo "(again: base64 -d > input, then $out/tamsel_fuzz_$t input)"
  done
done
[ ${#failed[@]} -eq 0 ]
