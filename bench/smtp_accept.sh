#!/usr/bin/env bash
# SMTP acceptance in messages per second: N messages (default 1000) of 4 KB
# over 10 parallel connections, a new connection per message, once with
# HELO (Postfix's smtp-source) and once with EHLO (bench/mailclient.c, which
# pipelines MAIL, RCPT and DATA where the server announces PIPELINING).
# Side by side in one run, round after round (default 3): Korvane
# inetd-style, Korvane with its own launcher, a private Postfix that
# queues each message and delivers it to the discard transport, and three
# floors (bench/fork_floor.c), the ceilings for any server that starts a
# process per session: "fork floor", a forked process per connection that
# only writes and fsyncs each message; "fork floor + db", the same after
# connecting to the database and running as many statements as a session
# of Korvane's launcher; "inetd floor + db", that started inetd-style.
# Prints the median and minimum msg/s of the rounds and the ratio of the
# medians to Postfix's; then checks that every message Korvane accepted is
# in its queue exactly once (one row and one file each).
#
#   bench/smtp_accept.sh [messages] [rounds]
# Private database and directories below build-bench/accept.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${1:-1000}
ROUNDS=${2:-3}
PAR=10
SIZE=4096
FROM=bench@remote.test TO=user@example.test
P0=${KRV_BENCH_PORT_BASE:-2670}
INETD=$P0 LAUNCH=$((P0 + 1)) POSTFIX=$((P0 + 2))
FLOOR=$((P0 + 3)) FLOOR_WITH_DB=$((P0 + 4)) INETD_FLOOR=$((P0 + 5))

bench_init accept 33418
bench_cert "$W/cert"
bench_db bench
korvane_base "$W/base" bench "$W/cert"
korvane_inetd "$W/base" "$INETD" --smtp
targets=("korvane inetd:$INETD")
if korvane_has_launcher; then
  korvane_launcher "$W/base" "smtp=127.0.0.1:$LAUNCH"
  targets+=("korvane launcher:$LAUNCH")
fi
postfix_peer "$W/postfix" "$POSTFIX"
targets+=("postfix:$POSTFIX")
mkdir -p "$W/floor"
fork_floor_peer smtp "$FLOOR" "$W/floor"
FLOOR_DB=$(floor_db bench) fork_floor_peer smtp "$FLOOR_WITH_DB" "$W/floor"
FLOOR_DB=$(floor_db bench) fork_floor_inetd smtp "$INETD_FLOOR" "$W/floor"
targets+=("fork floor:$FLOOR" "fork floor + db:$FLOOR_WITH_DB" "inetd floor + db:$INETD_FLOOR")

# A short run each first, not timed: set-up faults show before any timing,
# and every server has its processes for 10 connections started.
korvane_sent=0 postfix_sent=0
for t in "${targets[@]}"; do
  IFS=: read -r name port <<<"$t"
  client "$name (warm-up)" smtp "$port" 50 "$PAR" ehlo "$SIZE" "$FROM" "$TO" >/dev/null
  case $name in
    korvane*) korvane_sent=$((korvane_sent + 50)) ;;
    postfix) postfix_sent=$((postfix_sent + 50)) ;;
  esac
done
start=$(date +%s)
for r in $(seq "$ROUNDS"); do
  echo "round $r" >&2
  for t in "${targets[@]}"; do
    IFS=: read -r name port <<<"$t"
    rate=$(smtp_source_rate "$port")
    echo "  $name HELO: $rate msg/s" >&2
    record "$name HELO" "$rate"
    out=$(client "$name EHLO" smtp "$port" "$N" "$PAR" ehlo "$SIZE" "$FROM" "$TO")
    record "$name EHLO" "$(field rate "$out")"
    case $name in
      korvane*) korvane_sent=$((korvane_sent + 2 * N)) ;;
      postfix) postfix_sent=$((postfix_sent + 2 * N)) ;;
    esac
  done
done
elapsed=$(($(date +%s) - start))

print_header "SMTP acceptance, $N messages of $SIZE bytes over $PAR connections, $ROUNDS rounds: msg/s (ratio: against Postfix)"
for greeting in HELO EHLO; do
  for k in "korvane inetd" "korvane launcher" postfix "fork floor" "fork floor + db" "inetd floor + db"; do
    print_row "$k $greeting" "postfix $greeting"
  done
done

rows=$(echo "SELECT COUNT(*) FROM vq60_krv_queue WHERE active=0" | scripts/testdb.sh sql bench -N)
distinct=$(echo "SELECT COUNT(DISTINCT id) FROM vq60_krv_queue" | scripts/testdb.sh sql bench -N)
files=$(find "$W/base/queue" -type f ! -name state | wc -l)
echo "korvane queue: rows $rows, files $files, distinct ids $distinct; $korvane_sent messages sent; $elapsed s of rounds"
if [ "$rows" != "$korvane_sent" ] || [ "$files" != "$korvane_sent" ] || [ "$distinct" != "$korvane_sent" ]; then
  echo "FAILED: expected exactly $korvane_sent queued messages" >&2
  exit 1
fi
echo "every message Korvane accepted is queued exactly once"
# Postfix did the whole job: each accepted message went through its queue
# to the discard transport.
for _ in $(seq 300); do
  discarded=$(grep -c 'status=sent' "$W/postfix/postfix.log" || true)
  [ "$discarded" -ge "$postfix_sent" ] && break
  sleep 0.1
done
echo "postfix: $discarded of $postfix_sent messages delivered to the discard transport"
[ "$discarded" = "$postfix_sent" ] || { echo "FAILED: postfix delivered $discarded of $postfix_sent" >&2; exit 1; }
