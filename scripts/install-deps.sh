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
  # the real ICQ client of the tests: libpurple (its ICQ plugin comes from install-icq-client.sh)
  libpurple-dev libglib2.0-dev
  # the release build (scripts/release.sh): its Debian 11 i386 root
  debootstrap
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
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian 12 has no ICQ plugin for libpurple: Debian 11's, unpacked into a private directory
# (nothing when it is there already).
"$(dirname "$0")/install-icq-client.sh" --check || as_root "$(dirname "$0")/install-icq-client.sh"
