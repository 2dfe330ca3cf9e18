#!/usr/bin/env bash
# The demo: the bot in console mode against the local OSCAR server on this machine, no ICQ
# account needed. Installs what is missing, builds the vorbel program, prepares a temporary
# working directory, starts `vorbel devserver` with the bot's account and two demo users,
# lets the demo users enter the chat and talk, then hands the console to you: a line you
# type goes to the chat, "/exit" ends the bot and the server.
#
#   ./scripts/demo.sh
#
# Environment: VORBEL_BIN=path/to/vorbel skips installing and building (VORBEL_JOBS=N limits
# the build's parallel jobs); VORBEL_DEMO_KEEP=1
# keeps the working directory; VORBEL_DEMO_PORT=N uses login port N (BOS: N + 1) instead of
# free ports.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

BOT_UIN=100001
BOT_PASS=demo-bot
BOT_NICK=Bot
ADMIN_PASS=demo-admin
ANN="100002:ann-pass:Ann"
BOB="100003:bob-pass:Bob"

say() { printf 'demo: %s\n' "$*" >&2; }

if [ -n "${VORBEL_BIN:-}" ]; then
  VORBEL=$VORBEL_BIN
else
  "$ROOT/scripts/install-deps.sh"
  BUILD=$ROOT/build-demo
  say "building the vorbel program in $BUILD (the first build takes a minute)"
  cmake -S "$ROOT" -B "$BUILD" -DVORBEL_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j"${VORBEL_JOBS:-$(nproc)}" --target vorbel_tool >/dev/null
  VORBEL=$BUILD/vorbel
fi

WORK=$(mktemp -d /tmp/vorbel-demo-XXXXXX)
SERVER_PID=
USERS_PID=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$USERS_PID" ]; then kill "$USERS_PID" 2>/dev/null || true; fi
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  if [ -n "$USERS_PID" ]; then wait "$USERS_PID" 2>/dev/null || true; fi
  if [ "${VORBEL_DEMO_KEEP:-0}" = 1 ]; then
    say "the working directory stays in $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The local server: ports from VORBEL_DEMO_PORT or free ones; control lines through a FIFO
# kept open on descriptor 3, so "quit" can end it.
mkfifo "$WORK/server.ctl"
if [ -n "${VORBEL_DEMO_PORT:-}" ]; then
  PORTS=(--login-port "$VORBEL_DEMO_PORT" --bos-port "$((VORBEL_DEMO_PORT + 1))")
else
  PORTS=(--login-port 0 --bos-port 0)
fi
"$VORBEL" devserver "${PORTS[@]}" \
  --account "$BOT_UIN:$BOT_PASS:$BOT_NICK" --account "$ANN" --account "$BOB" \
  <"$WORK/server.ctl" >"$WORK/server.out" 2>"$WORK/server.log" &
SERVER_PID=$!
exec 3>"$WORK/server.ctl"
LOGIN=
for _ in $(seq 100); do
  LOGIN=$(sed -n 's/^ready login \([^ ]*\) .*/\1/p' "$WORK/server.out" 2>/dev/null | head -n 1)
  [ -n "$LOGIN" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$LOGIN" ]; then
  say "the local server did not start:"
  cat "$WORK/server.log" >&2
  exit 1
fi
say "local OSCAR server on $LOGIN (log: $WORK/server.log)"

# The bot's working directory: the defaults, then the bot's account on the local server,
# the administrator password and the two demo users as known contacts.
"$VORBEL" init "$WORK/bot" >/dev/null
printf '%s\n' "$ADMIN_PASS" | "$VORBEL" options set "$WORK/bot" szAdminPassword=- >/dev/null
{
  printf '[User]\nUIN=%s\nName=%s\nPass=%s\nHost=%s\n\n' "$BOT_UIN" "$BOT_NICK" "$BOT_PASS" "$LOGIN"
  printf '[Accounts]\ncount=2\nUIN0=%s\nName0=%s\nUIN1=%s\nName1=%s\n' \
    "${ANN%%:*}" "${ANN##*:}" "${BOB%%:*}" "${BOB##*:}"
} >"$WORK/bot/AccList.ini"
chmod 600 "$WORK/bot/AccList.ini"

say "starting the bot; Bob and Ann will enter the chat and Bob says hello"
"$VORBEL" demo-user --server "$LOGIN" --bot "$BOT_UIN" --line "Hello, everybody!" "$BOB" "$ANN" \
  > >(sed -u 's/^/demo users: /' >&2) &
USERS_PID=$!

cat >&2 <<EOF
demo: ------------------------------------------------------------------------------
demo: Once Ann has Bob's line, the console is yours: it is the bot's own account (an
demo: administrator in the chat). A line you type goes to the chat, and Ann and Bob show
demo: it; /? lists the commands, /opt the options; /exit ends the bot and the server.
demo: A real ICQ client can join too: see "Trying the bot with a real ICQ client" in
demo: README.md (server $LOGIN, users ${ANN%%:*} and ${BOB%%:*}).
demo: ------------------------------------------------------------------------------
EOF
status=0
"$VORBEL" console "$WORK/bot" || status=$?
echo quit >&3 || true
say "bot stopped (status $status)"
exit "$status"
