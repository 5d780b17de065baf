#!/usr/bin/env bash
# IMAP against a private Dovecot, side by side in one run, round after
# round (default 3), both serving the same user and the same messages
# (bench/imap_mailbox.py: 10,000 short messages in INBOX, 1,000 mixed
# plain and multipart ones in the folder Small):
#   (a) LOGIN, SELECT INBOX, UID FETCH 1:* (FLAGS), LOGOUT: ms a session;
#   (b) LOGIN and LOGOUT: sessions/s, 4 clients in parallel;
#   (c) LOGIN, SELECT Small, FETCH 1:* (ENVELOPE BODYSTRUCTURE), LOGOUT:
#       ms a session;
#   (d) the same with SEARCH TEXT of a word that 100 of the messages hold
#       ("n/a" for a server that answers NO);
#   (e) Korvane alone: the peak memory (VmHWM) of an inetd-style session
#       that APPENDs a 15 MB message and of one that FETCHes it whole
#       (bench/imap_memory.py), against the message's size.
# Korvane runs inetd-style (and, where the build has it, behind its own
# launcher), plain IMAP; Dovecot with process reuse.  Each server gets a
# short untimed run of every case first (Dovecot builds its indexes then).
# Every session checks each reply and the number of FETCH responses or
# SEARCH hits; any failure fails the bench.  Prints per case the median
# of the rounds for each server and the ratio Korvane/Dovecot (for ms
# lower is better, for sessions/s higher).
#
#   bench/imap.sh [rounds]
# Private database and directories below build-bench/imap; ports from
# KRV_BENCH_PORT_BASE (default 2700) on KRV_BENCH_ADDR (default 127.0.0.1).
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ROUNDS=${1:-3}
LARGE=10000 SMALL=1000 WORD=quarterly
SESSIONS=10          # timed sessions per round of (a), (c), (d)
RATE_SESSIONS=400 PAR=4
P0=${KRV_BENCH_PORT_BASE:-2700}
INETD=$P0 LAUNCH=$((P0 + 1)) DOVECOT=$((P0 + 2))
USER=user@example.test PASS=secret

bench_init imap 33421
bench_db bench
rm -rf "$W/mailbox" "$W/load.sql"
echo "writing $LARGE + $SMALL messages" >&2
HITS=$(python3 bench/imap_mailbox.py "$W/mailbox" "$W/load.sql" "$LARGE" "$SMALL" "$WORD")
scripts/testdb.sh sql bench < "$W/load.sql"
korvane_base "$W/base" bench
korvane_inetd "$W/base" "$INETD" --imap
servers=("korvane:$INETD")
if korvane_has_launcher; then
  korvane_launcher "$W/base" "imap=$BENCH_ADDR:$LAUNCH"
  servers+=("launcher:$LAUNCH")
fi
dovecot_imap_peer "$W/dovecot" "$DOVECOT" "$USER" "$PASS" "$W/mailbox"
servers+=("dovecot:$DOVECOT")

# case: "name|sessions|parallel|mailbox|command|results|figure"
cases=(
  "a|$SESSIONS|1|INBOX|UID FETCH 1:* (FLAGS)|$LARGE|median_ms"
  "b|$RATE_SESSIONS|$PAR|-|-|0|rate"
  "c|$SESSIONS|1|Small|FETCH 1:* (ENVELOPE BODYSTRUCTURE)|$SMALL|median_ms"
  "d|$SESSIONS|1|Small|SEARCH TEXT $WORD|0|median_ms"
)
declare -A REFUSED=() FOUND=()

run_case() {  # server case rounds-label -> records the figure
  local server=$1 c=$2 label=$3 name sessions par mailbox command results figure out
  IFS='|' read -r name sessions par mailbox command results figure <<<"$c"
  [ "$label" = warm-up ] && sessions=$((par * 2))
  out=$(client "$server $name ($label)" imap "${server#*:}" "$sessions" "$par" "$USER" "$PASS" \
    "$mailbox" "$command" "$results")
  if [ "$(field refused "$out")" != 0 ]; then
    REFUSED[${server%%:*} $name]=1
  elif [ "$label" != warm-up ]; then
    record "${server%%:*} $name" "$(field "$figure" "$out")"
    [ "$name" != d ] || FOUND[${server%%:*}]=$(field results "$out")
  fi
}

for s in "${servers[@]}"; do
  for c in "${cases[@]}"; do run_case "$s" "$c" warm-up; done
done
start=$(date +%s)
for r in $(seq "$ROUNDS"); do
  echo "round $r" >&2
  for c in "${cases[@]}"; do
    for s in "${servers[@]}"; do run_case "$s" "$c" "round $r"; done
  done
done

# "median" of a server's case, or n/a.
figure() {  # server case
  if [ -n "${REFUSED[$1 $2]:-}" ] || [ -z "${RESULTS[$1 $2]:-}" ]; then
    echo n/a
  else
    tr ' ' '\n' <<<"${RESULTS[$1 $2]}" | grep . | median_min | cut -d' ' -f1
  fi
}
ratio() {  # a b
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b == 0) print "n/a"; else printf "%.2f\n", a / b }'
}

echo
echo "IMAP, Korvane against Dovecot, $ROUNDS rounds: medians of the rounds (ratio: Korvane/Dovecot)"
has_launcher=0
[ ${#servers[@]} -eq 3 ] && has_launcher=1
if [ $has_launcher = 1 ]; then
  printf '%-52s %-11s %9s %9s %9s %7s %7s\n' case unit korvane launcher dovecot ratio "l.ratio"
else
  printf '%-52s %-11s %9s %9s %7s\n' case unit korvane dovecot ratio
fi
for row in "a|(a) SELECT INBOX + UID FETCH 1:* (FLAGS), $LARGE msgs|ms/session" \
           "b|(b) LOGIN + LOGOUT, $PAR parallel|sessions/s" \
           "c|(c) FETCH 1:* (ENVELOPE BODYSTRUCTURE), $SMALL msgs|ms/session" \
           "d|(d) SEARCH TEXT $WORD, $SMALL msgs|ms/session"; do
  IFS='|' read -r name title unit <<<"$row"
  k=$(figure korvane "$name")
  d=$(figure dovecot "$name")
  if [ $has_launcher = 1 ]; then
    l=$(figure launcher "$name")
    printf '%-52s %-11s %9s %9s %9s %7s %7s\n' "$title" "$unit" "$k" "$l" "$d" "$(ratio "$k" "$d")" "$(ratio "$l" "$d")"
  else
    printf '%-52s %-11s %9s %9s %7s\n' "$title" "$unit" "$k" "$d" "$(ratio "$k" "$d")"
  fi
done
echo "(a), (c), (d): $SESSIONS sessions a round, one at a time, connect to close; (b): $RATE_SESSIONS sessions a round"
echo "SEARCH TEXT $WORD hits: korvane ${FOUND[korvane]:-n/a}, dovecot ${FOUND[dovecot]:-n/a} (messages holding it: $HITS)"
echo "$(($(date +%s) - start)) s of rounds"

mem=$(python3 bench/imap_memory.py "$KORVANE" "$W/base" "$USER" "$PASS" 15)
size=$(field size "$mem")
for what in append fetch; do
  peak=$(field "${what}_peak" "$mem")
  awk -v w="$what" -v p="$peak" -v s="$size" \
    'BEGIN { printf "(e) %s of a %.1f MB message: peak %.1f MB, %.2fx the message\n", w, s / 1048576, p / 1048576, p / s }'
done
