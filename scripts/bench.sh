#!/usr/bin/env bash
# Builds the benchmarks (cmake -DVORBEL_BENCH=ON) and runs them all; writes bench/results.md
# (every figure, the machine, the date) and bench/rate-level.svg (the server's rate level and
# the bot's model of it during the rate runs).
#
#   scripts/bench.sh                 quick run (about 12 minutes; the rate runs 3 minutes each, in parallel)
#   scripts/bench.sh --full          the long run: 10-minute tick and rate runs
#   scripts/bench.sh --notes         only writes bench/results.md again from the sections the last
#                                    run kept (after an edit of bench/notes.md)
#   scripts/bench.sh --install       first installs what only the benchmarks need (Debian, as root)
#   scripts/bench.sh --load[=SECONDS]  only the load run (50 members, 600 s of chat by default,
#                                    then the drain and 60 s idle):
#                                    bench/load-results.md and bench/load-memory.svg
#   scripts/bench.sh --host[=SECONDS]  only the host run (bench_host: the bot's host beside a host with a
#                                    do-nothing plugin at the 5 ms pace, 120 s of busy chat by default):
#                                    bench/host-results.md and bench/host-thread.svg
#   scripts/bench.sh --bans          only the set-up with 0, 1,000, 10,000 and 100,000 bans, each with
#                                    and without a 4,000-item server-side list, each row five times
#                                    (about eight minutes):
#                                    bench/bans-results.md
#   scripts/bench.sh --goals[=SECONDS]  the host run (SECONDS of busy chat, 120 by default) and the bans
#                                    run, as --host and --bans do, then bench/results.md again with the
#                                    goals' table at its top and bench/goals.svg (the rows of the quiet
#                                    chat's latency and the rate come from the last full or quick run)
#   scripts/bench.sh --flood         only the flood run (50 members, one flooding at 100 lines/s
#                                    for 300 s beside normal chat): bench/flood-results.md and
#                                    bench/flood.svg
#   scripts/bench.sh --flood-long    only the long flood run (1800 s, more offered than the
#                                    allowance carries): bench/flood-long-results.md and
#                                    bench/flood-long.svg
#
# Environment: BUILD_DIR (default build-bench), JOBS (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
# The machine the figures come from, as a block of the results.
machine() {
  echo '```'
  uname -a
  echo "nproc: $(nproc)"
  lscpu | grep -E '^(Architecture|Model name|CPU\(s\)|Thread|Core|Socket|CPU max MHz|L1d|L2|L3)' || true
  echo '```'
}
ROOT=$(pwd)
# Configures the benchmark build and builds the given targets.
bench_build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -DVORBEL_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j"$JOBS" --target "$@"
  mkdir -p "$BUILD_DIR/bench-out"
}
# " with uncommitted changes" when the tree differs from HEAD in more than the given result files.
uncommitted() {
  local skip=() f
  for f in "$@"; do skip+=(":!$f"); done
  git diff --quiet HEAD -- . "${skip[@]}" || echo ' with uncommitted changes'
}
# The head of a single run's results: TITLE, the options it ran with, what uncommitted said,
# and the note after the load average.
run_head() {
  echo "# $1"
  echo
  echo "Written by \`scripts/bench.sh $2\` on $(date -u '+%Y-%m-%d %H:%M UTC') from commit $(git rev-parse --short HEAD)$3."
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) $4"
  echo
  echo "## Machine"
  echo
  machine
  echo
}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
JOBS=${JOBS:-6}

TICK_S=120 RATE_S=180 LATENCY_S=180 LATENCY_LIGHT_S=420 IDLE_WARMUP_S=60 IDLE_S=60
for arg in "$@"; do
  case "$arg" in
    --install)
      # Only the benchmarks need these: Google Benchmark for the -m32 build, gnuplot for the plots,
      # perf and strace for the host run's count of what the processes do.
      dpkg --add-architecture i386
      apt-get update
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libbenchmark-dev:i386 gnuplot-nox \
        linux-perf strace
      ;;
    --full) TICK_S=600 RATE_S=600 LATENCY_S=600 LATENCY_LIGHT_S=1200 ;;
    --notes) NOTES_ONLY=1 ;;
    --load) LOAD_S=${BENCH_LOAD_S:-600} ;;
    --load=*) LOAD_S=${arg#--load=} ;;
    --host) HOST_S=120 ;;
    --host=*) HOST_S=${arg#--host=} ;;
    --bans) BANS_ONLY=1 ;;
    --goals) GOALS_S=120 ;;
    --goals=*) GOALS_S=${arg#--goals=} ;;
    --flood) FLOOD=flood FLOOD_ARGS="" ;;
    --flood-long) FLOOD=flood-long FLOOD_ARGS="--baseline 60 --flood 1800 --margin 0.5 --drain 120" ;;
    *) echo "usage: scripts/bench.sh [--install] [--full] [--notes] [--load[=SECONDS]] [--host[=SECONDS]] [--bans] [--goals[=SECONDS]] [--flood|--flood-long]" >&2; exit 2 ;;
  esac
done
if [ -n "${FLOOD:-}" ]; then
  # A flood run alone: the unloaded phase, the flood and the drain.
  bench_build bench_flood
  SECTION=$BUILD_DIR/bench-out/$FLOOD.md
  rm -f "$SECTION"
  # shellcheck disable=SC2086
  "$BUILD_DIR/bench/bench_flood" $FLOOD_ARGS --out "$SECTION" --csv "$BUILD_DIR/bench-out/$FLOOD.csv" \
    --svg "$ROOT/bench/$FLOOD.svg" 2>"$BUILD_DIR/bench-out/$FLOOD.err" >/dev/null ||
    echo "**bench_flood failed (exit $?)**" >> "$SECTION"
  {
    run_head "Flood run${FLOOD_ARGS:+ ($FLOOD_ARGS)}" "--$FLOOD" "" "(other work may share the machine)."
    cat "$SECTION"
    echo "Plot: [$FLOOD.svg]($FLOOD.svg) — messages waiting in the outgoing queue and packets sent per 10 s."
  } > "$ROOT/bench/$FLOOD-results.md"
  echo "bench.sh: wrote $ROOT/bench/$FLOOD-results.md and $ROOT/bench/$FLOOD.svg"
  exit 0
fi
if [ -n "${HOST_S:-}" ]; then
  # The host run alone: idle 60 s, busy HOST_S s, the mechanism's counts (perf, strace) and the natives.
  command -v gnuplot >/dev/null || { echo "bench.sh: gnuplot is missing (scripts/bench.sh --install)" >&2; exit 1; }
  bench_build bench_host bench_tick_copies
  SECTION=$BUILD_DIR/bench-out/host.md
  DATA=$BUILD_DIR/bench-out/host.dat
  rm -f "$SECTION" "$DATA"
  "$BUILD_DIR/bench/bench_host" --busy "$HOST_S" --out "$SECTION" --data "$DATA" ${GOALS_FILE:+--goals "$GOALS_FILE"} \
    2> >(tee "$BUILD_DIR/bench-out/host.err" >&2) >/dev/null || echo "**bench_host failed (exit $?)**" >> "$SECTION"
  # The empty tick over many copies of each plugin file, alone (the copies' spread is the machine's).
  echo >> "$SECTION"
  "$BUILD_DIR/bench/bench_tick_copies" --seconds 30 --busy 60 --out "$SECTION" ${GOALS_FILE:+--goals "$GOALS_FILE"} \
    2>>"$BUILD_DIR/bench-out/host.err" >/dev/null || echo "**bench_tick_copies failed (exit $?)**" >> "$SECTION"
  {
    run_head "Host run" "--host=$HOST_S" "$(uncommitted bench/host-results.md bench/host-thread.svg)" \
      "(other work may share the machine; the two hosts
run at the same time, so that it falls on both)."
    cat "$SECTION"
    echo
    echo "Plot: [host-thread.svg](host-thread.svg) — the busy chat's quantiles of the timed spans in both hosts."
    if [ -f "$ROOT/bench/host-notes.md" ]; then echo; cat "$ROOT/bench/host-notes.md"; fi
  } > "$ROOT/bench/host-results.md"
  if [ -s "$DATA" ]; then
    gnuplot <<GP
set terminal svg size 900,500 dynamic
set output "$ROOT/bench/host-thread.svg"
set title "Busy chat, 5 ms pace: time of each span by quantile (the bot's host and the do-nothing plugin's)"
set logscale y
set ylabel "ns"
set xlabel "quantile (%)"
set xtics ("50" 0, "90" 1, "99" 2, "99.9" 3, "99.99" 4, "99.999" 5, "max" 6)
set key top left
set grid
plot "$DATA" using 0:(\$2) with linespoints title "vorbel.so's tick (bot's host)" , \
     "$DATA" using 0:(\$3) with linespoints title "do-nothing tick (bot's host)", \
     "$DATA" using 0:(\$4) with linespoints title "do-nothing tick (its own host)", \
     "$DATA" using 0:(\$5) with linespoints title "host's work (bot's host)", \
     "$DATA" using 0:(\$6) with linespoints title "host's work (do-nothing host)"
GP
  fi
  echo "bench.sh: wrote $ROOT/bench/host-results.md and $ROOT/bench/host-thread.svg"
  exit 0
fi
if [ -n "${LOAD_S:-}" ]; then
  # The load run alone (it takes the join phase, LOAD_S seconds of chat and the drain).
  bench_build bench_load
  SECTION=$BUILD_DIR/bench-out/load.md
  rm -f "$SECTION"
  "$BUILD_DIR/bench/bench_load" --duration "$LOAD_S" --out "$SECTION" --svg "$ROOT/bench/load-memory.svg" \
    2> >(tee "$BUILD_DIR/bench-out/load.err" >&2) >/dev/null || echo "**bench_load failed (exit $?)**" >> "$SECTION"
  {
    run_head "Load run" "--load=$LOAD_S" "$(uncommitted bench/load-results.md bench/load-memory.svg)" \
      "(other work may share the machine; tick times are
distributions within one run)."
    cat "$SECTION"
  } > "$ROOT/bench/load-results.md"
  echo "bench.sh: wrote $ROOT/bench/load-results.md and $ROOT/bench/load-memory.svg"
  exit 0
fi
if [ -n "${BANS_ONLY:-}" ]; then
  # The ban-list curve alone: set-up time with 0 to 100,000 bans.
  bench_build bench_bans vorbel_so
  SECTION=$BUILD_DIR/bench-out/bans.md
  rm -f "$SECTION"
  "$BUILD_DIR/bench/bench_bans" --out "$SECTION" ${GOALS_FILE:+--goals "$GOALS_FILE"} 2>"$BUILD_DIR/bench-out/bans.err" >/dev/null ||
    echo "**bench_bans failed (exit $?)**" >> "$SECTION"
  {
    run_head "Ban-list benchmark" "--bans" "$(uncommitted bench/bans-results.md)" "(other work may share the machine)."
    cat "$SECTION"
  } > "$ROOT/bench/bans-results.md"
  echo "bench.sh: wrote $ROOT/bench/bans-results.md"
  exit 0
fi
# The sections of the results; kept in the build directory so that a failed run can be read.
OUT=$BUILD_DIR/bench-out
# The goals' rows of the last --goals run, and the run's line for the results' head.
GOALS_DIR=$BUILD_DIR/bench-out-goals
if [ -n "${GOALS_S:-}" ]; then
  rm -rf "$GOALS_DIR"
  mkdir -p "$GOALS_DIR"
  GOALS_FILE=$GOALS_DIR/goals.tsv "$ROOT/scripts/bench.sh" --host="$GOALS_S"
  GOALS_FILE=$GOALS_DIR/goals.tsv "$ROOT/scripts/bench.sh" --bans
  echo "The goals' rows of the host's thread, the tick, the natives and the set-up: \`scripts/bench.sh --goals=$GOALS_S\` on $(date -u '+%Y-%m-%d %H:%M UTC') from commit $(git rev-parse --short HEAD)$(uncommitted bench/results.md bench/goals.svg bench/host-results.md bench/host-thread.svg bench/bans-results.md) (bench/host-results.md and bench/bans-results.md have that run's figures)." > "$GOALS_DIR/run.txt"
  NOTES_ONLY=1
  if [ ! -f "$OUT/run.txt" ]; then
    mkdir -p "$OUT"
    echo "No full or quick run's sections were kept: only the goals' table." > "$OUT/run.txt"
    : > "$OUT/load.txt"
    GOALS_ONLY=1
  fi
fi
# The goals' table: the rows the host and bans runs wrote, the quiet chat's latency and the rate
# rows read from the sections of the last full or quick run, each miss with its cause from
# bench/goals-notes.md; and its plot, bench/goals.svg.
goals_section() {
  [ -f "$GOALS_DIR/goals.tsv" ] || return 0
  local rows=$GOALS_DIR/rows.tsv
  cp "$GOALS_DIR/goals.tsv" "$rows"
  if [ -f "$OUT/3-light.md" ]; then
    awk -F'|' -v OFS='\t' '
      /a quiet chat: the line leaves/ { f = 1 }
      function trim(s) { gsub(/^ +| +$/, "", s); return s }
      function row(key, name) {
        v = trim($6); gsub(/\*/, "", v)
        print 4, key, name, trim($3), trim($4), trim($5), v
      }
      f && $2 ~ /^ median $/ && !m { m = 1; row("4-latency-p50", "a member'"'"'s line to the other members at light load (a line every 9-13 s): median") }
      f && $2 ~ /^ p99 $/ && !p { p = 1; row("4-latency-p99", "the same: p99") }' "$OUT/3-light.md" >> "$rows"
  fi
  local r
  for r in mid hi; do
    [ -f "$OUT/2-$r.md" ] || continue
    awk -F'|' -v OFS='\t' -v r="$r" '
      function trim(s) { gsub(/^ +| +$/, "", s); return s }
      $2 ~ /sustained rate ÷ allowance/ {
        v = trim($3) + 0
        print 4, "4-rate-" r, "under load (the " r " regime, 50 members): sustained rate ÷ the allowance", trim($3), "≥ 0.95", (v > 0 ? sprintf("%.2f", 0.95 / v) : ""), (v >= 0.95 ? "met" : "missed")
      }
      $2 ~ /server warnings \/ drops \/ sign-offs/ {
        v = trim($3)
        print 4, "4-warnings-" r, "under load (the " r " regime): server warnings / drops / sign-offs", v, "0 / 0 / 0", "", (v == "0 / 0 / 0" ? "met" : "missed")
      }' "$OUT/2-$r.md" >> "$rows"
  done
  sort -t"$(printf '\t')" -k1,1n -s "$rows" > "$rows.sorted"
  echo "## The goals"
  echo
  cat "$GOALS_DIR/run.txt"
  [ -f "$OUT/3-light.md" ] && echo "The quiet chat's latency and the rate rows: the full or quick run below."
  echo
  echo "| goal | figure | measured | bar | ÷ bar (≤ 1 met) | verdict | cause when missed |"
  echo "|---|---|---|---|---|---|---|"
  awk -F'\t' '
    NR == FNR { if (match($0, /^[0-9a-z-]+: /)) cause[substr($0, 1, RLENGTH - 2)] = substr($0, RLENGTH + 1); next }
    BEGIN {
      title[1] = "1. the host'"'"'s thread is not disturbed"; title[2] = "2. ProcessTick at the host'"'"'s pace"
      title[3] = "3. natives are O(1) on the main thread"; title[4] = "4. a quiet chat feels instant"
      title[5] = "5. set-up at scale"
    }
    {
      c = $7 == "missed" ? (($2 in cause) ? cause[$2] : "(no cause written)") : "—"
      printf "| %s | %s | %s | %s | %s | %s | %s |\n", title[$1], $3, $4, $5, ($6 == "" ? "—" : $6), ($7 == "met" ? "met" : "**missed**"), c
    }' "$ROOT/bench/goals-notes.md" "$rows.sorted"
  echo
  echo "Plot: [goals.svg](goals.svg) — each figure ÷ its bar (1 and below: met)."
  echo
  awk -F'\t' '$6 != "" { print NR - 1, $6, $2 }' "$rows.sorted" > "$GOALS_DIR/plot.dat"
  gnuplot <<GP
set terminal svg size 1000,500 dynamic
set output "$ROOT/bench/goals.svg"
set title "The goals: each figure ÷ its bar (1 and below: met)"
set logscale y
set style fill solid 0.6
set boxwidth 0.7
set xtics rotate by -45 font ",9"
set grid y
set key off
plot "$GOALS_DIR/plot.dat" using 1:2:xtic(3) with boxes, 1 with lines dt 2 lc rgb "red"
GP
}
if [ -z "${NOTES_ONLY:-}" ]; then
command -v gnuplot >/dev/null || { echo "bench.sh: gnuplot is missing (scripts/bench.sh --install)" >&2; exit 1; }

bench_build bench_tick bench_natives bench_idle bench_rate bench_latency bench_micro

# Durations may also be set one by one, in seconds: BENCH_TICK_S, BENCH_RATE_S, BENCH_LATENCY_S,
# BENCH_LATENCY_LIGHT_S, BENCH_IDLE_S.
TICK_S=${BENCH_TICK_S:-$TICK_S} RATE_S=${BENCH_RATE_S:-$RATE_S}
LATENCY_S=${BENCH_LATENCY_S:-$LATENCY_S} IDLE_S=${BENCH_IDLE_S:-$IDLE_S}
LATENCY_LIGHT_S=${BENCH_LATENCY_LIGHT_S:-$LATENCY_LIGHT_S}

rm -rf "$OUT"
mkdir -p "$OUT"
# What the header of the results says about the run; the machine's load is noted as the runs
# begin and end (other work may share it).
{
  echo "Written by \`scripts/bench.sh $*\` (tick ${TICK_S} s, rate ${RATE_S} s, latency ${LATENCY_S} s, idle ${IDLE_WARMUP_S} + ${IDLE_S} s) on $(date -u '+%Y-%m-%d %H:%M UTC') from commit $(git rev-parse --short HEAD)$(uncommitted bench/results.md bench/rate-level.svg)."
} > "$OUT/run.txt"
loadavg() { echo "$1: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/load.txt"; }
loadavg "start"
B=$BUILD_DIR/bench
# One program that fails leaves a line in its section instead of stopping the others.
run() {
  local section=$1
  shift
  "$@" --out "$OUT/$section" >/dev/null 2>"$OUT/$section.err" ||
    echo "**$(basename "$1") failed (exit $?)**: $(tail -c 300 "$OUT/$section.err")" >> "$OUT/$section"
  echo >> "$OUT/$section"
}

# The end-to-end runs each start their own local server on ephemeral ports, so they may run
# side by side; the figures are distributions and ratios within one run.
run 2-mid.md "$B/bench_rate" --regime mid --duration "$RATE_S" --idle-after 60 --data "$OUT/rate-mid.dat" &
run 2-hi.md "$B/bench_rate" --regime hi --duration "$RATE_S" --data "$OUT/rate-hi.dat" &
run 2-extrim.md "$B/bench_rate" --regime extrim --duration "$RATE_S" --data "$OUT/rate-extrim.dat" &
run 3.md "$B/bench_latency" --duration "$LATENCY_S" &
# A quiet chat (a line every 9-13 s): the send-now figures.
run 3-light.md "$B/bench_latency" --duration "$LATENCY_LIGHT_S" --gap-ms 9000,13000 &
run 4.md "$B/bench_idle" --warmup "$IDLE_WARMUP_S" --duration "$IDLE_S" &
wait
loadavg "end of the rate, latency and idle runs (side by side)"
# The timing-sensitive ones alone.
run 1a.md "$B/bench_tick" --duration "$TICK_S"
run 1b.md "$B/bench_natives"
"$B/bench_micro" --benchmark_format=console --benchmark_min_time=0.2 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' > "$OUT/5.txt" ||
  echo "bench_micro failed" >> "$OUT/5.txt"
loadavg "end of the tick, native and micro runs (alone)"

fi
[ -f "$OUT/run.txt" ] || { echo "bench.sh: no sections in $OUT to write the results from" >&2; exit 1; }

RESULTS=$ROOT/bench/results.md
# A goals run with no full or quick run's sections kept replaces only the goals' table in the
# results: the other sections stay as the run that made them wrote them.
if [ -n "${GOALS_ONLY:-}" ] && grep -q '^## 1\. ' "$RESULTS" 2>/dev/null; then
  goals_section > "$GOALS_DIR/section.md"
  awk -v section="$GOALS_DIR/section.md" '
    function put(  line) { while ((getline line < section) > 0) print line; done = 1 }
    /^## The goals$/ { put(); skip = 1; next }
    /^## / && skip { skip = 0 }
    /^## 1\. / && !done { put() }
    !skip { print }' "$RESULTS" > "$RESULTS.new" && mv "$RESULTS.new" "$RESULTS"
  echo "bench.sh: wrote the goals' table into $RESULTS"
  exit 0
fi
{
  echo "# Benchmark results"
  echo
  cat "$OUT/run.txt"
  echo "Other work may have shared the machine (16 processors); its load average (1, 5, 15 minutes) was:"
  echo
  sed 's/^/- /' "$OUT/load.txt"
  echo
  echo "The figures are distributions and ratios within one run, not absolute times to compare across machines."
  echo
  echo "## Machine"
  echo
  machine
  echo
  goals_section
  if [ -n "${GOALS_ONLY:-}" ]; then exit 0; fi
  echo "## 1. The host's main thread"
  echo
  cat "$OUT/1a.md" "$OUT/1b.md"
  echo "## 2. Rate allowance"
  echo
  cat "$OUT/2-mid.md" "$OUT/2-hi.md" "$OUT/2-extrim.md"
  echo "Plot: [rate-level.svg](rate-level.svg) — the server's level of the message class (rebuilt from the"
  echo "arrival times with the server's formula) and the bot's model of it, sampled every 100 ms."
  echo
  cat "$OUT/3.md"
  [ -f "$OUT/3-light.md" ] && { echo "#### A quiet chat: a line every 9-13 s"; echo; tail -n +3 "$OUT/3-light.md"; }
  cat "$OUT/4.md"
  echo "## 5. Micro-benchmarks (Google Benchmark)"
  echo
  echo '```'
  cat "$OUT/5.txt"
  echo '```'
  if [ -f "$ROOT/bench/notes.md" ]; then echo; cat "$ROOT/bench/notes.md"; fi
} > "$RESULTS"

gnuplot <<GP
set terminal svg size 1000,900 dynamic
set output "$ROOT/bench/rate-level.svg"
set multiplot layout 3,1 title "Message class (window 20, max 6000): server level and the bot's model"
set ylabel "level"
set yrange [500:6200]
set key bottom right
set grid
do for [r in "mid hi extrim"] {
  set title (r eq "mid" ? "fMidSpeed (T = 5150)" : r eq "hi" ? "fHiSpeed (T = 5050)" : "fExtrim (no model)")
  if (r eq "extrim") { set xlabel "seconds" } else { unset xlabel }
  plot "$OUT/rate-".r.".dat" using 1:2 with lines lw 1.5 title "server", \
       "$OUT/rate-".r.".dat" using 1:3 with lines lw 1 title "bot's model", \
       5000 with lines dt 2 lc rgb "red" title "alert", 4000 with lines dt 3 lc rgb "black" title "limit"
}
unset multiplot
GP
echo "bench.sh: wrote $RESULTS and $ROOT/bench/rate-level.svg"
