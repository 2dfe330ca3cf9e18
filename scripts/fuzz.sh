#!/usr/bin/env bash
# The libFuzzer targets of fuzz/ (clang, native build, with AddressSanitizer and UBSan): each
# runs for a while on a working copy of its seed corpus, and every committed regression input
# is replayed first. A crash, leak, time-out or sanitizer report fails the run; its input is
# kept in build-fuzz/artifacts/TARGET/ (copy it to fuzz/regressions/TARGET/ with the fix).
#
#   ./scripts/fuzz.sh                 # every target for 30 seconds (the smoke run)
#   ./scripts/fuzz.sh --smoke         # the same, as CI runs it (VORBEL_FUZZ_SMOKE=N seconds)
#   ./scripts/fuzz.sh 600 fuzz_snac   # one target for 10 minutes
# VORBEL_FUZZ_BUILD names another build directory (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

if [ "${1:-}" = "--smoke" ]; then
  shift
  set -- "${VORBEL_FUZZ_SMOKE:-30}" "$@"
fi
seconds=${1:-30}
shift || true
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
build=${VORBEL_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -DVORBEL_NATIVE=ON -DVORBEL_FUZZ=ON \
  -DVORBEL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TMPDIR=$(pwd)/$build/tmp
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"

# One target: the regressions, then the timed run; its log in BUILD/logs/TARGET.log.
fuzz_one() {
  # Absolute paths: the targets change into a working directory of their own.
  local t=$1 corpus=$PWD/$build/corpus/$1 artifacts=$PWD/$build/artifacts/$1/
  local log=$PWD/$build/logs/$1.log
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  : >"$log"
  [ -d "fuzz/corpus/$t" ] && cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  if [ -d "fuzz/regressions/$t" ] && [ -n "$(ls -A "fuzz/regressions/$t")" ]; then
    "./$build/$t" -close_fd_mask=3 "$PWD"/fuzz/regressions/"$t"/* >"$log" 2>&1 || return 1
  fi
  "./$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" >>"$log" 2>&1
}

pids=()
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -n1)
    cov=$(grep -o 'cov: [0-9]*' "$build/logs/$t.log" | tail -n1)
    echo "fuzz: $t: ${execs:-?} runs in ${seconds}s, ${cov:-cov: ?}, no finding"
  else
    status=1
    echo "fuzz: $t: FINDING (see $build/logs/$t.log, input in $build/artifacts/$t/)"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$build/logs/$t.log" | head -n 8
  fi
done
rm -rf "$TMPDIR"
exit $status
