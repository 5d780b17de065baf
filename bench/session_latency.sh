#!/usr/bin/env bash
# Latency of single sessions, in milliseconds from connect to close, one
# session at a time: an SMTP session with EHLO (greeting, EHLO, MAIL, RCPT,
# DATA with a small message, QUIT) and a POP3 session over implicit TLS
# (handshake, greeting, USER/PASS, RETR of a 4 KB message, QUIT).  Side by
# side in one run, in rounds (default 3) of N sessions each (default 50):
# Korvane inetd-style and with its own launcher, against a private Postfix
# (SMTP) and a private Dovecot with process reuse (POP3), and the fork floor
# for both (bench/fork_floor.c: a forked process per connection that only
# answers).  Prints the median and minimum over all sessions and the ratio
# of the medians to the peer's (above 1: slower than the peer).
#
#   bench/session_latency.sh [sessions-per-round] [rounds]
# Private database and directories below build-bench/latency.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${1:-50}
ROUNDS=${2:-3}
USER=user@example.test PASS=secret
P0=${KRV_BENCH_PORT_BASE:-2650}
SMTP_INETD=$P0 SMTP_LAUNCH=$((P0 + 1)) SMTP_POSTFIX=$((P0 + 2))
POP3S_INETD=$((P0 + 3)) POP3S_LAUNCH=$((P0 + 4)) DOVECOT_PLAIN=$((P0 + 5)) DOVECOT_TLS=$((P0 + 6))
SMTP_FLOOR=$((P0 + 7)) POP3S_FLOOR=$((P0 + 8))

bench_init latency 33420
bench_cert "$W/cert"
bench_db bench
pop3_message "$W/message.eml" bench
SIZE=$(stat -c %s "$W/message.eml")
korvane_base "$W/base" bench "$W/cert"
korvane_inetd "$W/base" "$SMTP_INETD" --smtp
korvane_inetd "$W/base" "$POP3S_INETD" --pop3 --ssl
cases=("korvane inetd SMTP:smtp:$SMTP_INETD" "korvane inetd POP3S:pop3:$POP3S_INETD")
if korvane_has_launcher; then
  korvane_launcher "$W/base" "smtp=127.0.0.1:$SMTP_LAUNCH,pop3s=127.0.0.1:$POP3S_LAUNCH"
  cases+=("korvane launcher SMTP:smtp:$SMTP_LAUNCH" "korvane launcher POP3S:pop3:$POP3S_LAUNCH")
fi
postfix_peer "$W/postfix" "$SMTP_POSTFIX"
dovecot_peer "$W/dovecot" "$DOVECOT_PLAIN" "$DOVECOT_TLS" "$USER" "$PASS" "$W/message.eml" "$W/cert"
cases+=("postfix SMTP:smtp:$SMTP_POSTFIX" "dovecot POP3S:pop3:$DOVECOT_TLS")
mkdir -p "$W/floor"
fork_floor_peer smtp "$SMTP_FLOOR" "$W/floor"
fork_floor_peer pop3s "$POP3S_FLOOR" "$W/message.eml" "$W/cert/server.key" "$W/cert/server.cert"
cases+=("fork floor SMTP:smtp:$SMTP_FLOOR" "fork floor POP3S:pop3:$POP3S_FLOOR")

session() {  # case proto port count
  if [ "$2" = smtp ]; then
    client "$1" smtp "$3" "$4" 1 ehlo 200 bench@remote.test "$USER"
  else
    client "$1" pop3 "$3" "$4" 1 tls "$USER" "$PASS" 1 "$SIZE"
  fi
}

# One session each first (not timed): set-up faults show before any timing,
# and the peers have their processes running.
for c in "${cases[@]}"; do
  IFS=: read -r name proto port <<<"$c"
  session "$name (check)" "$proto" "$port" 1 >/dev/null
done
rm -f "$W"/times.*
start=$(date +%s)
for r in $(seq "$ROUNDS"); do
  echo "round $r" >&2
  for c in "${cases[@]}"; do
    IFS=: read -r name proto port <<<"$c"
    MAILCLIENT_TIMES="$W/times.${name// /_}" session "$name" "$proto" "$port" "$N" >/dev/null
  done
done
for c in "${cases[@]}"; do
  name=${c%%:*}
  RESULTS[$name]=$(tr '\n' ' ' <"$W/times.${name// /_}")
done

print_header "Single sessions, $ROUNDS rounds of $N sequential sessions: ms from connect to close (ratio: against the peer)"
for k in "korvane inetd" "korvane launcher" postfix "fork floor"; do print_row "$k SMTP" "postfix SMTP"; done
for k in "korvane inetd" "korvane launcher" dovecot "fork floor"; do print_row "$k POP3S" "dovecot POP3S"; done
echo "SMTP: EHLO session with a 200-byte message; POP3S: RETR of $SIZE bytes; $(($(date +%s) - start)) s of rounds"
