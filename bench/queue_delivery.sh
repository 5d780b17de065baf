#!/usr/bin/env bash
# Throughput of local delivery: N messages (default 1000) for local users
# are enqueued over SMTP while the queue daemon is stopped; then the daemon
# delivers them through the webmail's delivery script, once starting the
# script per message and once over kept-alive script processes.  Prints
# both rates and their ratio, and checks that every message arrived once.
#
#   bench/queue_delivery.sh [messages]
# Uses its own private database and directories below build-bench/queue.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${1:-1000}
SMTP_PORT=${KRV_BENCH_SMTP_PORT:-2627}

bench_init queue 33417
scripts/testdb.sh start >/dev/null
bench_on_exit scripts/testdb.sh stop

sql() { scripts/testdb.sh sql bench -N; }

run_mode() {  # reuse (0|1) -> seconds
  local reuse=$1
  scripts/testdb.sh createdb bench >/dev/null
  sql <<SQL
DROP TABLE vq60_blobstate;
UPDATE vq60_prefs SET selffolder='$ROOT/webmail-standin/', datafolder='$W/base/data/';
UPDATE vq60_krv_prefs SET smtp_error_delay=0, loglevel=5, php_path='/usr/bin/php', queue_threads=2,
  queue_maxthreads=4, queue_interval=1, inbound_reuse_process=$reuse;
SQL
  korvane_base "$W/base" bench
  mkdir -p "$W/base/data"
  cat > "$W/base/pipe.ini" <<INI
db_host = localhost
db_socket = "$KRV_TESTDB_DIR/mysqld.sock"
db_user = korvane
db_password = "korvane-test"
db_name = bench
INI
  free_port "$SMTP_PORT"
  systemd-socket-activate --inetd -a -l "127.0.0.1:$SMTP_PORT" -E "KORVANE_BASEDIR=$W/base" \
    "$KORVANE" --smtp >/dev/null 2>&1 &
  local launcher=$!
  for _ in $(seq 200); do ss -Hltn "sport = :$SMTP_PORT" | grep -q LISTEN && break; sleep 0.05; done
  smtp-source -m "$N" -s 10 -l 2048 -f bench@remote.test -t user@example.test -M client.example.test \
    "127.0.0.1:$SMTP_PORT"
  kill $launcher; wait $launcher 2>/dev/null || true
  [ "$(echo 'SELECT COUNT(*) FROM vq60_krv_queue' | sql)" = "$N" ] || { echo "enqueueing lost messages" >&2; exit 1; }

  local start end
  start=$(date +%s.%N)
  KORVANE_BASEDIR=$W/base KRV_PIPE_CONFIG=$W/base/pipe.ini "$KORVANE" --msgqueue >/dev/null 2>&1 &
  local daemon=$!
  until [ "$(echo 'SELECT COUNT(*) FROM vq60_krv_queue' | sql)" = 0 ]; do sleep 0.2; done
  end=$(date +%s.%N)
  kill -TERM $daemon; wait $daemon 2>/dev/null || true
  local mails distinct
  mails=$(echo 'SELECT COUNT(*) FROM vq60_mails WHERE userid=1' | sql)
  distinct=$(echo 'SELECT COUNT(DISTINCT body) FROM vq60_mails WHERE userid=1' | sql)
  if [ "$mails" != "$N" ] || [ "$distinct" != "$N" ]; then
    echo "FAILED: $mails messages delivered ($distinct distinct), expected $N" >&2
    exit 1
  fi
  echo "$end - $start" | bc -l
}

per_message=$(run_mode 0)
keep_alive=$(run_mode 1)
printf 'per-message  %d messages delivered in %.2f s (%.0f msg/s)\n' "$N" "$per_message" "$(echo "$N / $per_message" | bc -l)"
printf 'keep-alive   %d messages delivered in %.2f s (%.0f msg/s)\n' "$N" "$keep_alive" "$(echo "$N / $keep_alive" | bc -l)"
printf 'ratio        keep-alive / per-message rate = %.2f\n' "$(echo "$per_message / $keep_alive" | bc -l)"
echo "every message delivered exactly once in both modes"
