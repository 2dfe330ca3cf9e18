#!/usr/bin/env bash
# Installs what is missing, builds the 32-bit and the native build, and runs the suite on both.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
status=0
for flavour in build:OFF build-native:ON; do
  dir=${flavour%%:*}; native=${flavour##*:}
  cmake -S . -B "$dir" -DVORBEL_NATIVE="$native" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs") || status=1
done
exit $status
