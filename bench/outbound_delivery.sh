#!/usr/bin/env bash
# Throughput of outbound delivery: N queued messages (default 1000, 4 KB
# each) for a remote domain, delivered by Korvane's queue daemon and by a
# private Postfix to the same smtp-sink, both over the relay route, in the
# same run.  Prints both rates (msg/s), their ratio and the connections
# each needed, and checks that the sink received exactly N from each.
#
# Korvane: the messages are submitted through its SMTP server (AUTH as
# user@example.test) while no queue daemon runs; the time runs from the
# daemon's start until its queue table is empty.  Postfix: the messages are
# injected with smtp-source while its smtp transport is deferred
# (defer_transports); the time runs from the release (reload and flush)
# until its queue is empty.  (A message leaves either queue only once the
# sink has accepted it.)
#
#   bench/outbound_delivery.sh [messages]
# Private database and directories below build-bench/outbound.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${1:-1000}
SIZE=4096
P0=${KRV_BENCH_PORT_BASE:-2690}
SMTP=$P0 SINK=$((P0 + 1)) POSTFIX=$((P0 + 2))
FROM=user@example.test TO=someone@remote.test

bench_init outbound 33418
bench_db bench
sql() { scripts/testdb.sh sql bench -N; }
korvane_base "$W/base" bench
sql <<SQL
UPDATE vq60_krv_prefs SET outbound_target=1, outbound_smtp_relay_host='127.0.0.1',
  outbound_smtp_relay_port=$SINK, outbound_smtp_relay_auth=0, outbound_smtp_usetls=0;
SQL
threads=$(echo "SELECT CONCAT(queue_threads, '..', queue_maxthreads) FROM vq60_krv_prefs" | sql)

# The sink, counting what it receives ("sess=S quit=Q mesg=M", CR-separated).
free_port "$SINK"
sink_user=()
[ "$(id -u)" = 0 ] && sink_user=(-u nobody)
smtp-sink "${sink_user[@]}" -c "127.0.0.1:$SINK" 256 >"$W/sink.out" 2>&1 &
bench_on_exit "kill $!"
wait_port "$SINK"
sink_count() {  # field (sess|mesg)
  local last
  last=$(tr '\r' '\n' <"$W/sink.out" | grep "$1=" | tail -n1)
  sed -E "s/.*$1=([0-9]+).*/\1/" <<<"${last:-$1=0}"
}
# The sink writes its counters through a buffer: wait for the total.
sink_settled() {  # field total
  for _ in $(seq 100); do
    [ "$(sink_count "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
}
postfix_queued() { find "$W/postfix/queue/"{maildrop,incoming,active,deferred,hold} -type f 2>/dev/null | wc -l; }

# --- Korvane ---------------------------------------------------------
korvane_inetd "$W/base" "$SMTP" --smtp
python3 - "$SMTP" "$N" "$SIZE" "$FROM" "$TO" <<'PY'
import smtplib, sys, threading
port, n, size, sender, to = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
line = b"x" * 70 + b"\r\n"
def send(first, count):
    s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.example.test", timeout=60)
    s.login(sender, "secret")
    for i in range(first, first + count):
        head = b"From: %s\r\nTo: %s\r\nSubject: outbound %d\r\n\r\n" % (sender.encode(), to.encode(), i)
        s.sendmail(sender, [to], head + line * ((size - len(head)) // len(line)))
    s.quit()
workers = [threading.Thread(target=send, args=(w * (n // 10), n // 10 + (n % 10 if w == 9 else 0))) for w in range(10)]
for t in workers: t.start()
for t in workers: t.join()
PY
queued=$(echo "SELECT COUNT(*) FROM vq60_krv_queue WHERE type=1 AND active=0" | sql)
[ "$queued" = "$N" ] || { echo "FAILED: $queued of $N messages queued by Korvane" >&2; exit 1; }

base_mesg=$(sink_count mesg) base_sess=$(sink_count sess)
t0=$(date +%s.%N)
KORVANE_BASEDIR=$W/base "$KORVANE" --msgqueue >"$W/msgqueue.out" 2>&1 &
daemon=$!
bench_on_exit "kill -TERM $daemon"
for _ in $(seq 6000); do
  [ "$(echo 'SELECT COUNT(*) FROM vq60_krv_queue' | sql)" = 0 ] && break
  kill -0 $daemon 2>/dev/null || { echo "FAILED: the queue daemon ended" >&2; exit 1; }
  sleep 0.05
done
t1=$(date +%s.%N)
[ "$(echo 'SELECT COUNT(*) FROM vq60_krv_queue' | sql)" = 0 ] || {
  echo "FAILED: Korvane's queue did not empty:" >&2
  echo "SELECT last_status_info, COUNT(*) FROM vq60_krv_queue GROUP BY 1" | sql >&2
  exit 1
}
kill -TERM $daemon; wait $daemon 2>/dev/null || true
sink_settled mesg $((base_mesg + N))
sleep 1  # the sink counts a session when it ends
korvane_mesg=$(($(sink_count mesg) - base_mesg)) korvane_sess=$(($(sink_count sess) - base_sess))
korvane_rate=$(awk -v n="$N" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", n / (b - a) }')
echo "  korvane: $N messages in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s" >&2

# --- Postfix ---------------------------------------------------------
postfix_peer "$W/postfix" "$POSTFIX" "mydestination =" "default_transport = smtp" \
  "relayhost = [127.0.0.1]:$SINK" "defer_transports = smtp"
smtp-source -m "$N" -s 10 -l "$SIZE" -f "$FROM" -t "$TO" -M client.example.test "127.0.0.1:$POSTFIX"
# Every message has met the deferred transport.
for _ in $(seq 600); do
  deferred=$(find "$W/postfix/queue/deferred" -type f 2>/dev/null | wc -l)
  [ "$deferred" -ge "$N" ] && break
  sleep 0.1
done
[ "$deferred" = "$N" ] || { echo "FAILED: $deferred of $N messages deferred by Postfix" >&2; exit 1; }

base_mesg=$(sink_count mesg) base_sess=$(sink_count sess)
postconf -c "$W/postfix/etc" -e "defer_transports ="
t0=$(date +%s.%N)
postfix -c "$W/postfix/etc" reload >/dev/null 2>&1
postqueue -c "$W/postfix/etc" -f
for _ in $(seq 6000); do
  [ "$(postfix_queued)" = 0 ] && break
  sleep 0.05
done
t1=$(date +%s.%N)
[ "$(postfix_queued)" = 0 ] || { echo "FAILED: Postfix's queue did not empty" >&2; exit 1; }
sink_settled mesg $((base_mesg + N))
# Cached connections close after smtp_connection_cache_time_limit (2 s).
postfix -c "$W/postfix/etc" stop >/dev/null 2>&1
sleep 1
postfix_mesg=$(($(sink_count mesg) - base_mesg)) postfix_sess=$(($(sink_count sess) - base_sess))
postfix_rate=$(awk -v n="$N" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", n / (b - a) }')
echo "  postfix: $N messages in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s" >&2

echo
echo "Outbound delivery of $N queued messages of $SIZE bytes to one relay (smtp-sink)"
printf '%-10s %10s %12s %s\n' mta "msg/s" connections received
printf '%-10s %10s %12s %s\n' korvane "$korvane_rate" "$korvane_sess" "$korvane_mesg (threads $threads)"
printf '%-10s %10s %12s %s\n' postfix "$postfix_rate" "$postfix_sess" "$postfix_mesg"
printf 'ratio korvane / postfix: %s\n' "$(awk -v a="$korvane_rate" -v b="$postfix_rate" 'BEGIN { printf "%.2f", a / b }')"
if [ "$korvane_mesg" != "$N" ] || [ "$postfix_mesg" != "$N" ]; then
  echo "FAILED: the sink received $korvane_mesg from Korvane and $postfix_mesg from Postfix, expected $N each" >&2
  exit 1
fi
echo "the sink received every message exactly once from each"
