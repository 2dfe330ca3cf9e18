#!/usr/bin/env bash
# Installs what building and testing vorbel needs, from Debian's packages only.
# Idempotent: when everything is present it changes nothing. Runs as root or through sudo.
set -euo pipefail

PACKAGES=(
  g++ g++-multilib cmake make pkg-config
  googletest
  libiniparser-dev libiniparser-dev:i386
  libc6-dev-i386
  # the sanitizer builds (scripts/sanitize.sh): 32-bit AddressSanitizer and UBSan runtimes
  lib32asan8 lib32ubsan1 libtsan2
  # the fuzzers (scripts/fuzz.sh): clang with libFuzzer
  clang libclang-rt-14-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "install-deps: enabling the i386 architecture"
  as_root dpkg --add-architecture i386
  need_update=1
fi
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ] && [ -z "${need_update:-}" ]; then
  exit 0
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
