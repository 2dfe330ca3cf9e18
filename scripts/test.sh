#!/usr/bin/env bash
# The test command: installs what is missing, builds the 32-bit and the native build, runs
# the whole suite on both, builds the release in its Debian 11 root (every source and test
# compiled there) with the archive's smoke test, and ends with each part's summary and one
# closing line. Exits non-zero when anything fails to build or any test fails.
#
#   ./scripts/test.sh    # VORBEL_BUILD_JOBS=N / VORBEL_TEST_JOBS=N set the parallel jobs
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh || { echo "test.sh: FAILED: installing the dependencies"; exit 1; }

jobs=${VORBEL_BUILD_JOBS:-$(nproc)}
# The end-to-end tests spend most of their time waiting on the bot's timers (a login alone
# takes seconds), so twice as many run side by side as there are cores.
test_jobs=${VORBEL_TEST_JOBS:-$((2 * $(nproc)))}
status=0
summary=()
for flavour in build:OFF:32-bit build-native:ON:native; do
  IFS=: read -r dir native label <<<"$flavour"
  echo "== $label build in $dir"
  if ! cmake -S . -B "$dir" -DVORBEL_NATIVE="$native" >/dev/null || ! cmake --build "$dir" -j"$jobs"; then
    summary+=("$label: the build failed")
    status=1
    continue
  fi
  log=$dir/ctest.log
  (cd "$dir" && ctest --output-on-failure -j"$test_jobs") 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    line="no test summary (see $log)"
    status=1
  fi
  summary+=("$label: $line")
done

# The short sanitizer run: the end-to-end tests under ThreadSanitizer on the native build
# (the full sanitizer runs are scripts/sanitize.sh asan|tsan). VORBEL_TEST_TSAN=0 skips it.
if [ "${VORBEL_TEST_TSAN:-1}" != 0 ]; then
  echo "== ThreadSanitizer: end-to-end tests in build-tsan"
  mkdir -p build-tsan
  log=build-tsan/e2e.log
  ./scripts/sanitize.sh tsan-e2e 2>&1 | tee "$log"
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then
    summary+=("ThreadSanitizer end-to-end: $(grep -E '^\[  PASSED  \]' "$log" | tail -n 1)")
  else
    summary+=("ThreadSanitizer end-to-end: FAILED (see $log)")
    status=1
  fi
fi

# The fuzz smoke: every libFuzzer target of fuzz/ for a few seconds after its regression
# inputs (longer runs: scripts/fuzz.sh SECONDS). VORBEL_TEST_FUZZ=0 skips it.
if [ "${VORBEL_TEST_FUZZ:-1}" != 0 ]; then
  smoke=${VORBEL_FUZZ_SMOKE:-30}
  echo "== fuzz smoke: every target for $smoke s in build-fuzz"
  mkdir -p build-fuzz
  log=build-fuzz/smoke.log
  VORBEL_FUZZ_SMOKE=$smoke ./scripts/fuzz.sh --smoke 2>&1 | tee "$log"
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then
    summary+=("fuzz smoke: $(grep -c 'no finding$' "$log") targets for $smoke s each, no finding")
  else
    summary+=("fuzz smoke: FAILED (see $log)")
    status=1
  fi
fi

# The release build (scripts/release.sh --no-tests): the sources and tests compiled by the
# release root's GCC 10 and glibc 2.31, the symbol check (GLIBC_2.17 at most), the archive and
# its smoke test with the C host. The root is made once and then reused. VORBEL_TEST_RELEASE=0
# skips it.
if [ "${VORBEL_TEST_RELEASE:-1}" != 0 ]; then
  echo "== release build in build-release"
  mkdir -p build-release
  log=build-release/release.log
  ./scripts/release.sh --no-tests 2>&1 | tee "$log"
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then
    summary+=("release: $(grep -o 'vorbel.so: highest glibc version [^;]*' "$log" | tail -n 1), archive smoke test passed")
  else
    summary+=("release: FAILED (see $log)")
    status=1
  fi
fi

echo "== summary"
for line in "${summary[@]}"; do
  echo "$line"
done
if [ $status -eq 0 ]; then
  echo "test.sh: all tests passed on the 32-bit and the native build"
else
  echo "test.sh: FAILED"
fi
exit $status
