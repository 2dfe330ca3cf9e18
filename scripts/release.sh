#!/usr/bin/env bash
# Builds the release of vorbel: vorbel.so and the vorbel program compiled inside a Debian 11
# i386 root (GCC 10, glibc 2.31) so that the plugin loads on i386 hosts from glibc 2.17 on,
# runs the unit tests there, refuses binaries that need more, packs the archive with its
# checksums, and runs the archive's smoke test against the local server.
#
#   ./scripts/release.sh              # root (made once, then reused), build, tests, archive, smoke
#   ./scripts/release.sh --no-tests   # skip the unit tests inside the root (the smoke still runs)
#   ./scripts/release.sh --root-only  # only prepare the root
#
# Environment: VORBEL_RELEASE_DIR (default build-release), VORBEL_RELEASE_MIRROR (default: the
# Debian mirror apt uses here), VORBEL_RELEASE_JOBS (default: number of processors, at most 6).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
# shellcheck source=lib/debian-mirror.sh
. "$SRC/scripts/lib/debian-mirror.sh"

OUT=${VORBEL_RELEASE_DIR:-build-release}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
ROOT=$OUT/root
JOBS=${VORBEL_RELEASE_JOBS:-$(nproc)}
[ "$JOBS" -gt 6 ] && JOBS=6
SUITE=bullseye
MAX_GLIBC=2.17
# What the build and the tests need inside the root.
ROOT_PACKAGES="g++ cmake make libiniparser-dev googletest xz-utils"

RUN_TESTS=1
ROOT_ONLY=0
for arg in "$@"; do
  case "$arg" in
    --no-tests) RUN_TESTS=0 ;;
    --root-only) ROOT_ONLY=1 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "release: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done

say() { echo "release: $*"; }
die() { echo "release: $*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}


# Mounts /proc and a pseudo-terminal file system of its own (a new devpts instance, which
# the root's /dev/ptmx then serves; the tests that type at a terminal need it) into the root
# while commands run there (debootstrap made the device nodes of /dev); unmounted on exit.
# Nothing of the host is bind-mounted, so removing the root can never reach outside it.
MOUNTED=0
mount_root() {
  if [ "$MOUNTED" -eq 0 ] && ! mountpoint -q "$ROOT/proc"; then
    as_root mount -t proc proc "$ROOT/proc"
    mkdir -p "$ROOT/dev/pts"
    as_root mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$ROOT/dev/pts" ||
      say "no terminals in the root (devpts could not be mounted)"
    MOUNTED=1
  fi
}
unmount_root() {
  if [ "$MOUNTED" -eq 1 ]; then
    if mountpoint -q "$ROOT/dev/pts"; then
      as_root umount "$ROOT/dev/pts" 2>/dev/null || as_root umount -l "$ROOT/dev/pts" 2>/dev/null || true
    fi
    as_root umount "$ROOT/proc" 2>/dev/null || as_root umount -l "$ROOT/proc" 2>/dev/null || true
    MOUNTED=0
  fi
}
trap unmount_root EXIT

in_root() {
  as_root chroot "$ROOT" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    /bin/bash -c "$1"
}

# ---- the root ------------------------------------------------------------------------------
prepare_root() {
  local stamp=$ROOT/.vorbel-root
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$SUITE i386 $ROOT_PACKAGES" ]; then
    say "reusing the $SUITE i386 root in $ROOT"
    return
  fi
  if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  if [ ! -x "$ROOT/usr/bin/apt-get" ] || [ ! -f "$ROOT/.vorbel-bootstrapped" ]; then
    local mirror
    mirror=$(debian_mirror "${VORBEL_RELEASE_MIRROR:-}")
    say "making a $SUITE i386 root in $ROOT from $mirror (about a minute)"
    mountpoint -q "$ROOT/dev/pts" && as_root umount "$ROOT/dev/pts"
    mountpoint -q "$ROOT/proc" && as_root umount "$ROOT/proc"
    as_root rm -rf "$ROOT"
    as_root debootstrap --arch=i386 --variant=minbase "$SUITE" "$ROOT" "$mirror" >"$OUT/debootstrap.log" 2>&1 ||
      die "debootstrap failed; see $OUT/debootstrap.log"
    touch "$ROOT/.vorbel-bootstrapped"
  fi
  say "installing $ROOT_PACKAGES in the root"
  mount_root
  in_root "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $ROOT_PACKAGES >/dev/null" ||
    die "installing the build packages in the root failed"
  in_root "apt-get clean"
  # debootstrap writes no hosts file: the tests resolve "localhost".
  [ -f "$ROOT/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$ROOT/etc/hosts"
  echo "$SUITE i386 $ROOT_PACKAGES" >"$stamp"
}

# ---- build and tests inside the root ---------------------------------------------------------
build_in_root() {
  say "copying the sources into the root"
  as_root rm -rf "$ROOT/src"
  mkdir -p "$ROOT/src"
  # The files of the work tree that git tracks or would track: a clean clone gives the same.
  (git ls-files -co --exclude-standard -z | tar --null -T - -cf - 2>/dev/null) | tar -C "$ROOT/src" -xf -
  mount_root
  say "building in the root (GCC $(in_root 'gcc -dumpfullversion'))"
  # Always from scratch: a release never mixes objects of an earlier tree.
  in_root "rm -rf /build && cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DVORBEL_NATIVE=OFF -DVORBEL_PORTABLE=ON -DVORBEL_REAL_CLIENT=OFF >/build.log 2>&1 &&
           cmake --build /build -j$JOBS >>/build.log 2>&1" ||
    { tail -n 40 "$ROOT/build.log" >&2; die "the build in the root failed; see $ROOT/build.log"; }
  if [ "$RUN_TESTS" -eq 1 ]; then
    say "running the unit tests in the root"
    in_root "cd /build && ctest --output-on-failure -j$JOBS >/ctest.log 2>&1" ||
      { tail -n 60 "$ROOT/ctest.log" >&2; die "unit tests failed in the root; see $ROOT/ctest.log"; }
    tail -n 3 "$ROOT/ctest.log"
  fi
}

# ---- the symbol check ------------------------------------------------------------------------
# Every GLIBC_x.y version a binary asks for must be at most MAX_GLIBC; no libstdc++ or
# libgcc_s may be needed (both are linked in statically).
check_binary() {
  local f=$1 bad=0 top
  top=$(objdump -T "$f" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n1)
  if [ -n "$top" ] && [ "$(printf '%s\n%s\n' "$top" "$MAX_GLIBC" | sort -V | tail -n1)" != "$MAX_GLIBC" ]; then
    echo "release: $(basename "$f") needs GLIBC_$top; symbols above GLIBC_$MAX_GLIBC:" >&2
    objdump -T "$f" | awk -v max="$MAX_GLIBC" '
      match($0, /GLIBC_[0-9][0-9.]*/) {
        v = substr($0, RSTART + 6, RLENGTH - 6); split(v, a, "."); split(max, b, ".")
        if (a[1] > b[1] || (a[1] == b[1] && a[2] + 0 > b[2] + 0)) print "  " $NF " (GLIBC_" v ")"
      }' >&2
    bad=1
  fi
  if objdump -p "$f" | grep -E 'NEEDED +(libstdc\+\+|libgcc_s)' >/dev/null; then
    echo "release: $(basename "$f") depends on:" >&2
    objdump -p "$f" | grep -E 'NEEDED +(libstdc\+\+|libgcc_s)' >&2
    bad=1
  fi
  say "$(basename "$f"): highest glibc version GLIBC_${top:-none}; needs $(objdump -p "$f" | awk '/NEEDED/ {printf "%s ", $2}')"
  return $bad
}

# ---- the archive ---------------------------------------------------------------------------
VERSION=$(sed -n 's/^project(vorbel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$VERSION" ] || die "no version in CMakeLists.txt"
NAME=vorbel-$VERSION-linux-i386

# The notices of what the archive ships besides vorbel's own code: the C++ and GCC runtimes
# linked into both binaries (GPL 3 with the GCC Runtime Library Exception, which Debian's
# gcc-N-base copyright file carries whole). A library shipped beside the plugin would add its
# Debian copyright file here.
pack_licences() {
  local dir=$1 gcc_base
  gcc_base=gcc-$(in_root 'gcc -dumpversion' | cut -d. -f1)-base
  mkdir -p "$dir"
  [ -f "$ROOT/usr/share/doc/$gcc_base/copyright" ] || die "no copyright file of $gcc_base in the root"
  cp "$ROOT/usr/share/doc/$gcc_base/copyright" "$dir/libstdc++-libgcc.copyright"
  cp "$ROOT/usr/share/common-licenses/GPL-3" "$dir/GPL-3"
  cat >"$dir/README" <<EOF_NOTICES
Third-party parts of this archive and their notices:

  vorbel.so, vorbel        the GNU C++ library (libstdc++) and the GCC support library
                           (libgcc), linked in statically, from Debian's $gcc_base:
                           GPL version 3 with the GCC Runtime Library Exception, version
                           3.1, both in libstdc++-libgcc.copyright; the GPL's text in GPL-3

vorbel itself is under the licence in ../LICENSE.
EOF_NOTICES
}

pack() {
  local stage=$OUT/stage/$NAME
  rm -rf "$OUT/stage"
  mkdir -p "$stage/include" "$stage/examples" "$stage/docs"
  cp "$ROOT/build/vorbel.so" "$ROOT/build/vorbel" "$stage/"
  cp include/vorbel.inc "$stage/include/"
  cp -r config "$stage/config"
  cp examples/vorbel_example.pwn "$stage/examples/"
  cp docs/operators-guide.md docs/script-authors-guide.md "$stage/docs/"
  cp LICENSE "$stage/"
  pack_licences "$stage/licenses"
  [ -f docs/release-notes.md ] && cp docs/release-notes.md "$stage/RELEASE-NOTES.md"
  local f bad=0
  for f in "$stage/vorbel.so" "$stage/vorbel"; do
    check_binary "$f" || bad=1
  done
  [ "$bad" -eq 0 ] || die "refusing the release: a binary needs more than glibc $MAX_GLIBC or the C++ runtime"
  (cd "$stage" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
  # Fixed owner, order and times (the last commit's): the same tree packs to the same bytes.
  local stamp
  stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
  tar -C "$OUT/stage" --owner=0 --group=0 --numeric-owner --sort=name --mtime="@$stamp" -cf - "$NAME" |
    gzip -n -9 >"$OUT/$NAME.tar.gz"
  (cd "$OUT" && sha256sum "$NAME.tar.gz" >"$NAME.tar.gz.sha256")
  say "archive $OUT/$NAME.tar.gz"
}

# ---- the smoke test of the archive -----------------------------------------------------------
# Unpacks the archive in a fresh directory inside the root and runs the smoke test program
# (built there with the unit tests) against the unpacked plugin, tool and example script.
smoke() {
  mount_root
  as_root rm -rf "$ROOT/tmp/vorbel-smoke"
  mkdir -p "$ROOT/tmp/vorbel-smoke"
  tar -C "$ROOT/tmp/vorbel-smoke" -xzf "$OUT/$NAME.tar.gz"
  local dir=/tmp/vorbel-smoke/$NAME
  in_root "cd $dir && sha256sum -c --quiet SHA256SUMS" || die "the archive's checksums do not match"
  in_root "$dir/vorbel --version" | grep -qx "vorbel $VERSION" || die "the archive's vorbel program does not print version $VERSION"
  [ -x "$ROOT/build/test_release" ] || die "no smoke test program (test_release) was built"
  say "smoke test of the archive"
  in_root "VORBEL_ARCHIVE_DIR=$dir /build/test_release" >"$OUT/smoke.log" 2>&1 ||
    { tail -n 40 "$OUT/smoke.log" >&2; die "the archive's smoke test failed; see $OUT/smoke.log"; }
  # The host in plain C, against the archive's own plugin and program, with SIGPIPE and
  # SIGTERM ignored, at their defaults and handled by the host.
  [ -x "$ROOT/build/test_host_safety" ] || die "no C test host (test_host_safety) was built"
  local mode
  for mode in ignore default handler; do
    in_root "cd /tmp && /build/test_host_safety $dir/vorbel.so $dir/vorbel $mode" >>"$OUT/smoke.log" 2>&1 ||
      { tail -n 20 "$OUT/smoke.log" >&2; die "the C test host failed ($mode) with the archive; see $OUT/smoke.log"; }
  done
  say "smoke test passed"
}

prepare_root
[ "$ROOT_ONLY" -eq 1 ] && exit 0
build_in_root
pack
smoke
say "done: $OUT/$NAME.tar.gz ($(cut -d' ' -f1 "$OUT/$NAME.tar.gz.sha256"))"
