#!/usr/bin/env bash
# Load check of the SMTP server: Postfix's smtp-source sends N messages
# (default 1000) over P parallel connections (default 10) to Korvane behind
# an inetd-style launcher, and, as the peer of the same run, to Postfix's
# smtp-sink.  Afterwards every accepted message must be in the queue exactly
# once (one row and one file each).  Prints both rates and their ratio.
#
#   bench/smtp_load.sh [messages] [connections]
# Uses its own private database and directories below build/bench-smtp.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
N=${1:-1000}
P=${2:-10}
W=$ROOT/build-bench/smtp
export KRV_TESTDB_DIR=$W/db
export KRV_TESTDB_PORT=${KRV_BENCH_DB_PORT:-33416}
SMTP_PORT=${KRV_BENCH_SMTP_PORT:-2625}
SINK_PORT=${KRV_BENCH_SINK_PORT:-2626}

bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target korvane >/dev/null

rm -rf "$W/base"
mkdir -p "$W/base"
for d in 0 1 2 3 4 5 6 7 8 9 A B C D E F; do mkdir -p "$W/base/queue/$d"; done
scripts/testdb.sh start >/dev/null
scripts/testdb.sh createdb bench >/dev/null
echo "UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, loglevel=5" | scripts/testdb.sh sql bench
cat > "$W/base/korvane.cfg" <<CFG
mysql_host=localhost
mysql_sock=$KRV_TESTDB_DIR/mysqld.sock
mysql_user=korvane
mysql_pass=korvane-test
mysql_db=bench
queue_dir=$W/base/queue
CFG

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  scripts/testdb.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 200); do
    ss -Hltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

systemd-socket-activate --inetd -a -l "127.0.0.1:$SMTP_PORT" -E "KORVANE_BASEDIR=$W/base" \
  "$ROOT/build-bench/korvane" --smtp >/dev/null 2>&1 &
pids+=($!)
mkdir -p "$W/sink"
chmod 777 "$W/sink"
smtp-sink -u nobody -c "127.0.0.1:$SINK_PORT" 100 >/dev/null 2>&1 &
pids+=($!)
wait_port "$SMTP_PORT"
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
