#!/usr/bin/env bash
# The sanitizer runs of the test suite: AddressSanitizer with UndefinedBehaviorSanitizer on
# the 32-bit build, ThreadSanitizer on the native build (it has no 32-bit runtime). Every
# report fails the run; there are no suppressions.
#
#   ./scripts/sanitize.sh asan        # 32-bit address,undefined: the whole suite (build-asan/)
#   ./scripts/sanitize.sh tsan        # native thread: the whole suite (build-tsan/)
#   ./scripts/sanitize.sh tsan-e2e    # native thread: the end-to-end tests only (CI's short run)
#   ./scripts/sanitize.sh all         # asan, then tsan
#
# Further arguments go to ctest (for example -R Session to pick tests). VORBEL_SANITIZE_BUILD
# names the build directories' prefix (default build: build-asan/, build-tsan/), so that
# several people on one machine keep their builds apart.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

what=${1:-all}
shift || true
prefix=${VORBEL_SANITIZE_BUILD:-build}
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

# halt_on_error: the first report ends the test program, so the test fails. Reports go to
# files (tests capture standard error): REPORTS/report.<pid>, printed at the end.
sanitizer_env() {  # sanitizer_env REPORTS
  local log="log_path=$1/report"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:$log${VORBEL_ASAN_OPTIONS:+:$VORBEL_ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:$log"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:$log${VORBEL_TSAN_OPTIONS:+:$VORBEL_TSAN_OPTIONS}"
}

# Prints every report of the run; false when there is one.
show_reports() {  # show_reports REPORTS
  local f found=0
  for f in "$1"/report.*; do
    [ -e "$f" ] || continue
    found=1
    echo "sanitize: report $f"
    cat "$f"
  done
  [ "$found" -eq 0 ]
}

run() {  # run NAME NATIVE SANITIZERS [ctest arguments...]
  local dir=$prefix-$1 native=$2 sanitize=$3
  shift 3
  echo "sanitize: $sanitize (${dir})"
  cmake -S . -B "$dir" -DVORBEL_NATIVE="$native" -DVORBEL_SANITIZE="$sanitize" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"$jobs"
  rm -rf "$dir/reports" && mkdir -p "$dir/reports"
  sanitizer_env "$(pwd)/$dir/reports"
  local status=0
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") || status=1
  show_reports "$dir/reports" || status=1
  return $status
}

case "$what" in
  asan) run asan OFF address,undefined "$@" ;;
  tsan) run tsan ON thread "$@" ;;
  # The end-to-end program only (the host stand-in, the real plugin, the local server).
  tsan-e2e)
    dir=$prefix-tsan
    echo "sanitize: thread, end-to-end tests ($dir)"
    cmake -S . -B "$dir" -DVORBEL_NATIVE=ON -DVORBEL_SANITIZE=thread \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$dir" -j"$jobs" --target test_e2e
    rm -rf "$dir/reports" && mkdir -p "$dir/reports"
    sanitizer_env "$(pwd)/$dir/reports"
    # The tests mostly wait on the network: four shards side by side keep it short.
    shards=${VORBEL_TSAN_SHARDS:-4}
    pids=()
    for ((i = 0; i < shards; i++)); do
      GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "./$dir/test_e2e" "$@" \
        >"$dir/reports/shard$i.log" 2>&1 &
      pids+=($!)
    done
    status=0
    for ((i = 0; i < shards; i++)); do
      wait "${pids[$i]}" || { status=1; echo "sanitize: shard $i failed:"; tail -n 30 "$dir/reports/shard$i.log"; }
    done
    show_reports "$dir/reports" || status=1
    passed=$(cat "$dir"/reports/shard*.log | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\./\1/p' | awk '{ n += $1 } END { print n + 0 }')
    echo "[  PASSED  ] ${passed:-0} tests under ThreadSanitizer in $shards shards."
    exit $status
    ;;
  all)
    status=0
    run asan OFF address,undefined "$@" || status=1
    run tsan ON thread "$@" || status=1
    exit $status
    ;;
  *) echo "usage: scripts/sanitize.sh asan|tsan|tsan-e2e|all [ctest arguments]" >&2; exit 2 ;;
esac
