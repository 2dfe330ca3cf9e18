#!/usr/bin/env bash
# Fetches the ICQ protocol plugin that the real-client test loads into libpurple. Debian 12's
# libpurple has none; Debian 11's libpurple0 carries libicq.so and liboscar.so.0, which load
# into Debian 12's libpurple. Only that one package is fetched, with a private sources list,
# lists and cache directory, so the system's apt set-up stays untouched; it is unpacked with
# dpkg-deb -x into DIR (default: /var/cache/vorbel/icq-client). Idempotent; --check only
# says (exit status) whether it is there.
#
#   scripts/install-icq-client.sh [--check] [DIR]
set -euo pipefail
# shellcheck source=lib/debian-mirror.sh
. "$(dirname "$0")/lib/debian-mirror.sh"

CHECK=0
if [ "${1:-}" = --check ]; then CHECK=1; shift; fi
DIR=${1:-${VORBEL_ICQ_CLIENT_DIR:-/var/cache/vorbel/icq-client}}
SUITE=bullseye
PACKAGE=libpurple0
PLUGIN_DIR="$DIR/root/usr/lib/purple-2"

if [ -f "$PLUGIN_DIR/libicq.so" ] && [ -f "$PLUGIN_DIR/liboscar.so.0" ]; then
  exit 0
fi
[ "$CHECK" -eq 0 ] || exit 1


APT="$DIR/apt"
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$DIR/root"
echo "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(debian_mirror "${VORBEL_DEBIAN_MIRROR:-}") $SUITE main" >"$APT/sources.list"
: >"$APT/status"
OPTS=(
  -o "Dir::Etc::SourceList=$APT/sources.list"
  -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$APT/lists"
  -o "Dir::State::status=$APT/status"
  -o "Dir::Cache=$APT/cache"
  -o "APT::Architecture=amd64"
  -o "APT::Architectures=amd64"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)
echo "install-icq-client: fetching $PACKAGE from Debian $SUITE into $DIR"
apt-get "${OPTS[@]}" update -qq
(cd "$APT/cache/archives" && apt-get "${OPTS[@]}" download "$PACKAGE" >/dev/null)
deb=$(ls "$APT/cache/archives/${PACKAGE}"_*.deb | head -n1)
dpkg-deb -x "$deb" "$DIR/root"
[ -f "$PLUGIN_DIR/libicq.so" ] && [ -f "$PLUGIN_DIR/liboscar.so.0" ] ||
  { echo "install-icq-client: $deb has no libicq.so/liboscar.so.0" >&2; exit 1; }
