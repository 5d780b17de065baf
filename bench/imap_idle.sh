#!/usr/bin/env bash
# Idle IMAP sessions against a private Dovecot, one after the other in one
# run: N sessions (default 1000), one per user idle1..idle<N>@example.test,
# each LOGIN, SELECT INBOX, IDLE (bench/imap_idle_client.py), and then:
#   - new mail: ROUNDS rounds (default 3) of 10 deliveries, one at a time,
#     to users spread over the N; the time from the start of the delivery
#     to the "* n EXISTS" on that user's idling session.  Korvane gets the
#     message by SMTP (its launcher) and delivers it from its queue through
#     the webmail's delivery script (kept alive); Dovecot through
#     dovecot-lda.  Median of the rounds' medians, and the minimum.
#   - database queries per second caused by the idle sessions: the growth
#     of the server's 'Questions' over a quiet window of WINDOW seconds
#     (default twice `imap_idle_poll`) with the sessions idling, less the
#     same window before they started (the queue daemon's own).  Dovecot
#     has no database.
#   - memory per idle session: the PSS (/proc/<pid>/smaps_rollup) of the
#     session processes summed and divided by N: every child of Korvane's
#     launcher (its few spare children included), Dovecot's imap and
#     imap-login processes.
# Korvane runs behind its own launcher (the bench needs one) with
# `listen_max_children` and `listen_max_per_address` raised to N + 50;
# Dovecot with process reuse and its process and client limits raised.
# Dovecot's imap processes each take an inotify instance, and the kernel
# allows 128 a user by default (fs.inotify.max_user_instances): past that,
# Dovecot learns of new mail by its 30 s check, and the bench says so.
#
#   bench/imap_idle.sh [sessions] [rounds]
# Private database and directories below build-bench/imap_idle; ports from
# KRV_BENCH_PORT_BASE (default 2710) on 127.0.0.1; WINDOW in seconds.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${1:-1000}
ROUNDS=${2:-3}
DELIVERIES=10
P0=${KRV_BENCH_PORT_BASE:-2710}
IMAP=$P0 SMTP=$((P0 + 1)) DOVECOT=$((P0 + 2))
PASS=secret

bench_init imap_idle 33422
korvane_has_launcher || { echo "this bench needs Korvane's launcher (--listen)" >&2; exit 1; }
bench_db bench
sql() { scripts/testdb.sh sql bench -N; }
POLL=$(echo 'SELECT imap_idle_poll FROM vq60_krv_prefs' | sql)
WINDOW=${WINDOW:-$((2 * POLL))}

# The users, with the seed's group and password scheme.
{
  echo "INSERT INTO vq60_users(email,passwort_salt,passwort,gruppe,locked,gesperrt) VALUES"
  for k in $(seq "$N"); do
    printf "('idle%d@example.test','s',MD5(CONCAT(MD5('%s'),'s')),1,'no','no')%s\n" "$k" "$PASS" \
      "$([ "$k" = "$N" ] && echo ';' || echo ',')"
  done
} | sql
sql <<SQL
DROP TABLE IF EXISTS vq60_blobstate;
UPDATE vq60_prefs SET selffolder='$ROOT/webmail-standin/', datafolder='$W/base/data/';
UPDATE vq60_krv_prefs SET php_path='/usr/bin/php', inbound_reuse_process=1, queue_interval=600,
  queue_threads=2, queue_maxthreads=4;
SQL

korvane_base "$W/base" bench
mkdir -p "$W/base/data"
sed -i "s/^listen_max_per_address=.*/listen_max_per_address=$((N + 50))/;
        s/^listen_max_children=.*/listen_max_children=$((N + 50))/" "$W/base/korvane.cfg"
cat > "$W/base/pipe.ini" <<INI
db_host = localhost
db_socket = "$KRV_TESTDB_DIR/mysqld.sock"
db_user = korvane
db_password = "korvane-test"
db_name = bench
INI
KORVANE_BASEDIR=$W/base KRV_PIPE_CONFIG=$W/base/pipe.ini "$KORVANE" --msgqueue >"$W/msgqueue.out" 2>&1 &
bench_on_exit "kill -TERM $!"
korvane_launcher "$W/base" "imap=127.0.0.1:$IMAP,smtp=127.0.0.1:$SMTP"
LAUNCHER=$KORVANE_LAUNCHER_PID

# Dovecot: the same users in its passwd-file, limits for N sessions.
D=$W/dovecot
free_port "$DOVECOT"
rm -rf "$D"
mkdir -p "$D/mail"
dovecot_conf "$D" imap idle1@example.test "$PASS"
for k in $(seq "$N"); do echo "idle$k@example.test:{PLAIN}$PASS"; done > "$D/passwd"
sed -i "s/client_limit = 2000/client_limit = $((2 * N + 2000))/" "$D/dovecot.conf"
cat >> "$D/dovecot.conf" <<EOF
default_process_limit = $((N + 100))
default_client_limit = $((4 * N + 1000))
mail_max_userip_connections = 100
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $DOVECOT
  }
  inet_listener imaps {
    port = 0
  }
  service_count = 0
  process_min_avail = 2
}
service imap {
  service_count = 100
  process_min_avail = 2
  process_limit = $((N + 100))
}
EOF
dovecot_start "$D" "$DOVECOT"
DOVECOT_MASTER=$(cat "$D/run/master.pid")

questions() { echo "SHOW GLOBAL STATUS LIKE 'Questions'" | sql | cut -f2; }
# Statements a second over WINDOW seconds, less the one that asks.
query_rate() {
  local q0 q1
  q0=$(questions)
  sleep "$WINDOW"
  q1=$(questions)
  awk -v a="$q0" -v b="$q1" -v w="$WINDOW" 'BEGIN { printf "%.1f\n", (b - a - 1) / w }'
}
pss_kb() {  # pids... -> the sum of their PSS in KB
  local p sum=0 kb
  for p in "$@"; do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    sum=$((sum + ${kb:-0}))
  done
  echo "$sum"
}

declare -A LATENCY=() QPS=() PSS=()
# server label, port, how to deliver (see imap_idle_client.py), pids-command
run_server() {
  local name=$1 port=$2 deliver=$3 pids_cmd=$4 line k r baseline=0
  if [ "$name" = korvane ]; then
    echo "$name: $WINDOW s without sessions" >&2
    baseline=$(query_rate)
  fi
  echo "$name: starting $N idle sessions" >&2
  coproc CLIENT { python3 bench/imap_idle_client.py 127.0.0.1 "$port" "$N" "$PASS" "$deliver"; }
  read -r line <&"${CLIENT[0]}"
  [ "$line" = ready ] || { echo "FAILED: $name: $line" >&2; exit 1; }
  # shellcheck disable=SC2046
  PSS[$name]=$(awk -v s="$(pss_kb $($pids_cmd))" -v n="$N" 'BEGIN { printf "%.0f\n", s / n }')
  if [ "$name" = korvane ]; then
    echo "$name: $WINDOW s with the sessions idling" >&2
    QPS[$name]=$(awk -v a="$(query_rate)" -v b="$baseline" 'BEGIN { printf "%.1f\n", a - b }')
  fi
  for r in $(seq "$ROUNDS"); do
    local round=()
    for i in $(seq "$DELIVERIES"); do
      k=$(( (i - 1) * N / DELIVERIES + 1 + (r - 1) ))
      [ "$k" -le "$N" ] || k=$N
      echo "deliver $k" >&"${CLIENT[1]}"
      read -r line <&"${CLIENT[0]}"
      case $line in latency_ms*) round+=("${line#latency_ms }") ;; *) echo "FAILED: $name: $line" >&2; exit 1 ;; esac
    done
    echo "  $name round $r: ${round[*]} ms" >&2
    LATENCY[$name]+="$(printf '%s\n' "${round[@]}" | median_min | cut -d' ' -f1) "
  done
  echo quit >&"${CLIENT[1]}"
  read -r line <&"${CLIENT[0]}"
  [ "$line" = "done" ] || { echo "FAILED: $name: $line" >&2; exit 1; }
  wait "$CLIENT_PID" 2>/dev/null || true
}

korvane_pids() { pgrep -P "$LAUNCHER"; }
dovecot_pids() { ps -o pid=,comm= --ppid "$DOVECOT_MASTER" | awk '$2 == "imap" || $2 == "imap-login" { print $1 }'; }
start=$(date +%s)
run_server korvane "$IMAP" "smtp:127.0.0.1:$SMTP" korvane_pids
run_server dovecot "$DOVECOT" "lda:$D/dovecot.conf" dovecot_pids

echo
echo "IMAP IDLE, $N idle sessions, Korvane (launcher) against Dovecot, $ROUNDS rounds of $DELIVERIES deliveries"
printf '%-44s %10s %10s %7s\n' case korvane dovecot ratio
lat() { tr ' ' '\n' <<<"${LATENCY[$1]}" | grep . | median_min; }
k=$(lat korvane) d=$(lat dovecot)
printf '%-44s %10s %10s %7s\n' "delivery to EXISTS, median ms" "${k% *}" "${d% *}" \
  "$(awk -v a="${k% *}" -v b="${d% *}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
printf '%-44s %10s %10s\n' "delivery to EXISTS, minimum ms" "${k#* }" "${d#* }"
printf '%-44s %10s %10s\n' "database queries/s from idle sessions" "${QPS[korvane]}" "n/a"
printf '%-44s %10s %10s %7s\n' "PSS per idle session, KB" "${PSS[korvane]}" "${PSS[dovecot]}" \
  "$(awk -v a="${PSS[korvane]}" -v b="${PSS[dovecot]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
echo "imap_idle_poll $POLL s; quiet windows of $WINDOW s"
if grep -qi 'inotify' "$D/dovecot.log" 2>/dev/null; then
  echo "note: Dovecot ran out of inotify instances (fs.inotify.max_user_instances): $(grep -ci inotify "$D/dovecot.log") log lines"
fi
echo "$(($(date +%s) - start)) s"
