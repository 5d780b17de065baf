#!/usr/bin/env bash
# POP3 sessions per second: a client runs N sessions (default 400), 4 in
# parallel, each on a new connection: USER/PASS, RETR of one 4 KB message
# (never deleted), QUIT; plain and over implicit TLS.  Side by side in one
# run, round after round (default 3): Korvane inetd-style, Korvane with its
# own launcher, a private Dovecot with process reuse, all serving the same
# user, message and certificate, and the fork floor (bench/fork_floor.c:
# one forked process per connection that only answers, the ceiling for any
# server that forks a process per session).  Prints the median and minimum
# sessions/s of the rounds and the ratio of the medians to Dovecot's.
# Any failed session fails the bench.
#
#   bench/pop3_sessions.sh [sessions] [rounds]
# Private database and directories below build-bench/pop3.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${1:-400}
ROUNDS=${2:-3}
PAR=4
P0=${KRV_BENCH_PORT_BASE:-2640}
INETD_PLAIN=$P0 INETD_TLS=$((P0 + 1)) LAUNCH_PLAIN=$((P0 + 2)) LAUNCH_TLS=$((P0 + 3))
DOVECOT_PLAIN=$((P0 + 4)) DOVECOT_TLS=$((P0 + 5)) FLOOR_PLAIN=$((P0 + 6)) FLOOR_TLS=$((P0 + 7))
USER=user@example.test PASS=secret

bench_init pop3 33419
bench_cert "$W/cert"
bench_db bench
pop3_message "$W/message.eml" bench
SIZE=$(stat -c %s "$W/message.eml")
korvane_base "$W/base" bench "$W/cert"
korvane_inetd "$W/base" "$INETD_PLAIN" --pop3
korvane_inetd "$W/base" "$INETD_TLS" --pop3 --ssl
cases=("korvane inetd plain:$INETD_PLAIN:plain" "korvane inetd tls:$INETD_TLS:tls")
if korvane_has_launcher; then
  korvane_launcher "$W/base" "pop3=127.0.0.1:$LAUNCH_PLAIN,pop3s=127.0.0.1:$LAUNCH_TLS"
  cases+=("korvane launcher plain:$LAUNCH_PLAIN:plain" "korvane launcher tls:$LAUNCH_TLS:tls")
fi
dovecot_peer "$W/dovecot" "$DOVECOT_PLAIN" "$DOVECOT_TLS" "$USER" "$PASS" "$W/message.eml" "$W/cert"
cases+=("dovecot plain:$DOVECOT_PLAIN:plain" "dovecot tls:$DOVECOT_TLS:tls")
fork_floor_peer pop3 "$FLOOR_PLAIN" "$W/message.eml"
fork_floor_peer pop3s "$FLOOR_TLS" "$W/message.eml" "$W/cert/server.key" "$W/cert/server.cert"
cases+=("fork floor plain:$FLOOR_PLAIN:plain" "fork floor tls:$FLOOR_TLS:tls")

# A short run each first, not timed: set-up faults show before any timing,
# and every server has its processes for $PAR clients started.
for c in "${cases[@]}"; do
  IFS=: read -r name port mode <<<"$c"
  client "$name (warm-up)" pop3 "$port" 20 "$PAR" "$mode" "$USER" "$PASS" 1 "$SIZE" >/dev/null
done
start=$(date +%s)
for r in $(seq "$ROUNDS"); do
  echo "round $r" >&2
  for c in "${cases[@]}"; do
    IFS=: read -r name port mode <<<"$c"
    out=$(client "$name" pop3 "$port" "$N" "$PAR" "$mode" "$USER" "$PASS" 1 "$SIZE")
    record "$name" "$(field rate "$out")"
  done
done

print_header "POP3 USER/PASS+RETR+QUIT, $N sessions, $PAR in parallel, $ROUNDS rounds: sessions/s (ratio: against Dovecot)"
for mode in plain tls; do
  for k in "korvane inetd" "korvane launcher" dovecot "fork floor"; do print_row "$k $mode" "dovecot $mode"; done
done
echo "message $SIZE bytes, retrieved and checked in every session; $(($(date +%s) - start)) s of rounds"
