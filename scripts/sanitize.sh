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
# Further arguments go to ctest (for example -R Session to pick tests).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

what=${1:-all}
shift || true
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

# halt_on_error: the first report ends the test program, so ctest marks the test failed.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4}

run() {  # run NAME NATIVE SANITIZERS [ctest arguments...]
  local dir=build-$1 native=$2 sanitize=$3
  shift 3
  echo "sanitize: $sanitize (${dir})"
  cmake -S . -B "$dir" -DVORBEL_NATIVE="$native" -DVORBEL_SANITIZE="$sanitize" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

case "$what" in
  asan) run asan OFF address,undefined "$@" ;;
  tsan) run tsan ON thread "$@" ;;
  # The end-to-end program only (the host stand-in, the real plugin, the local server).
  tsan-e2e)
    echo "sanitize: thread, end-to-end tests (build-tsan)"
    cmake -S . -B build-tsan -DVORBEL_NATIVE=ON -DVORBEL_SANITIZE=thread \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build-tsan -j"$jobs" --target test_e2e
    ./build-tsan/test_e2e "$@"
    ;;
  all) run asan OFF address,undefined "$@"; run tsan ON thread "$@" ;;
  *) echo "usage: scripts/sanitize.sh asan|tsan|tsan-e2e|all [ctest arguments]" >&2; exit 2 ;;
esac
