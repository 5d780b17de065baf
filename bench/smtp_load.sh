#!/usr/bin/env bash
# Load check of the SMTP server: Postfix's smtp-source sends N messages
# (default 1000) over P parallel connections (default 10) to Korvane behind
# an inetd-style launcher, and, as the peer of the same run, to Postfix's
# smtp-sink.  Afterwards every accepted message must be in the queue exactly
# once (one row and one file each).  Prints both rates and their ratio.
#
#   bench/smtp_load.sh [messages] [connections]
# Uses its own private database and directories below build-bench/smtp.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${1:-1000}
P=${2:-10}
SMTP_PORT=${KRV_BENCH_SMTP_PORT:-2625}
SINK_PORT=${KRV_BENCH_SINK_PORT:-2626}

bench_init smtp 33416
bench_db bench
korvane_base "$W/base" bench
korvane_inetd "$W/base" "$SMTP_PORT" --smtp
mkdir -p "$W/sink"
chmod 777 "$W/sink"
free_port "$SINK_PORT"
smtp-sink -u nobody -c "127.0.0.1:$SINK_PORT" 100 >/dev/null 2>&1 &
bench_on_exit "kill $!"
wait_port "$SINK_PORT"

run() {  # port -> seconds
  local start end
  start=$(date +%s.%N)
  smtp-source -m "$N" -s "$P" -l 4096 -f bench@remote.test -t user@example.test \
    -M client.example.test "127.0.0.1:$1"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

sink_s=$(run "$SINK_PORT")
krv_s=$(run "$SMTP_PORT")

rows=$(echo "SELECT COUNT(*) FROM vq60_krv_queue WHERE active=0" | scripts/testdb.sh sql bench -N)
files=$(find "$W/base/queue" -type f ! -name state | wc -l)
distinct=$(echo "SELECT COUNT(DISTINCT id) FROM vq60_krv_queue" | scripts/testdb.sh sql bench -N)

printf 'smtp-sink  %d messages over %d connections: %.2f s (%.0f msg/s)\n' "$N" "$P" "$sink_s" "$(echo "$N / $sink_s" | bc -l)"
printf 'korvane    %d messages over %d connections: %.2f s (%.0f msg/s)\n' "$N" "$P" "$krv_s" "$(echo "$N / $krv_s" | bc -l)"
printf 'ratio      korvane / smtp-sink rate = %.3f\n' "$(echo "$sink_s / $krv_s" | bc -l)"
echo "queued     rows $rows, files $files, distinct ids $distinct"
if [ "$rows" != "$N" ] || [ "$files" != "$N" ] || [ "$distinct" != "$N" ]; then
  echo "FAILED: expected exactly $N queued messages" >&2
  exit 1
fi
echo "all $N messages queued exactly once"
