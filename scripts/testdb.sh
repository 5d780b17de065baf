#!/usr/bin/env bash
# Runs one private MariaDB server for the test suites and the local run,
# entirely inside $KRV_TESTDB_DIR (default <repo>/build/testdb): its own
# datadir, a Unix socket in that directory and 127.0.0.1:$KRV_TESTDB_PORT
# (default 33306).  The system's server and /etc/mysql are never touched.
#
#   testdb.sh start            start the server (no-op when it is running)
#   testdb.sh stop             stop it (no-op when it is not running)
#   testdb.sh status           exit 0 when it answers, 1 otherwise
#   testdb.sh env              print KRV_TESTDB_* settings (for eval)
#   testdb.sh createdb NAME    (re)create NAME from sql/schema.sql and
#                              sql/seed.sql, grant it to korvane/korvane-test
#   testdb.sh dropdb NAME      drop NAME
#   testdb.sh sql NAME [ARGS]  mariadb client as root on NAME, SQL on stdin
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIR=${KRV_TESTDB_DIR:-$ROOT/build/testdb}
PORT=${KRV_TESTDB_PORT:-33306}
DB_USER=korvane
DB_PASS=korvane-test
START_TIMEOUT=30   # seconds
STOP_TIMEOUT=30

die() { echo "testdb: $*" >&2; exit 1; }

# The directory ends up unquoted in my.cnf and in `env` output.
case $DIR in
  /*) ;;
  *) DIR=$PWD/$DIR ;;
esac
[[ $DIR =~ ^[A-Za-z0-9_./+@:,=-]+$ ]] || die "unsupported characters in directory: $DIR"
[[ $PORT =~ ^[0-9]+$ ]] || die "bad port: $PORT"
DIR=${DIR%/}
case $DIR in
  /var/lib/mysql | /var/lib/mysql/* | /var/run/mysqld* | /run/mysqld*)
    die "refusing to use the system's MariaDB directory $DIR" ;;
esac

CNF=$DIR/my.cnf
SOCK=$DIR/mysqld.sock
PIDFILE=$DIR/mysqld.pid
ERRLOG=$DIR/error.log
# sun_path holds 107 bytes.
[ ${#SOCK} -le 107 ] || die "socket path too long (${#SOCK} > 107): $SOCK"

client() { mariadb --defaults-file="$CNF" -uroot "$@"; }

answering() {
  [ -f "$CNF" ] && mariadb-admin --defaults-file="$CNF" -uroot \
    --connect-timeout=2 ping >/dev/null 2>&1
}

# The pid of our server, if it is alive and really ours.
server_pid() {
  local pid
  [ -s "$PIDFILE" ] || return 1
  pid=$(<"$PIDFILE")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--defaults-file=$CNF" || return 1
  echo "$pid"
}

# Port the running (or last configured) server listens on.
configured_port() {
  if [ -f "$CNF" ]; then
    sed -n 's/^port=//p' "$CNF" | head -n1
  else
    echo "$PORT"
  fi
}

lock() {
  mkdir -p "$DIR"
  exec 9>"$DIR/.lock"
  flock 9
}

write_cnf() {
  local userline=""
  [ "$(id -u)" -eq 0 ] && userline="user=root"
  cat >"$CNF" <<EOF
# Written by scripts/testdb.sh; rewritten at every start.
[mysqld]
datadir=$DIR/data
socket=$SOCK
port=$PORT
bind-address=127.0.0.1
pid-file=$PIDFILE
log-error=$ERRLOG
$userline
skip-name-resolve
character-set-server=latin1
collation-server=latin1_swedish_ci
innodb_buffer_pool_size=64M
innodb_log_file_size=16M
innodb_flush_log_at_trx_commit=2
max_connections=500
[client]
socket=$SOCK
port=$PORT
default-character-set=latin1
EOF
}

show_errlog() {
  echo "---- $ERRLOG (last 40 lines) ----" >&2
  tail -n 40 "$ERRLOG" >&2 2>/dev/null || echo "(no error log)" >&2
  if [ -s "$DIR/out.log" ]; then
    echo "---- $DIR/out.log ----" >&2
    tail -n 20 "$DIR/out.log" >&2
  fi
}

# Runs in a background subshell.  The server gets its own session and no
# inherited descriptors: it outlives this script and must not hold the
# caller's pipes, sockets or our lock.
launch() {
  local f fd
  for f in "/proc/$BASHPID/fd"/*; do
    fd=${f##*/}
    if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
  done
  exec setsid mariadbd --defaults-file="$CNF" </dev/null >"$DIR/out.log" 2>&1
}

cmd_start() {
  lock
  if answering; then
    echo "testdb: already running (socket $SOCK, port $(configured_port))"
    return 0
  fi
  write_cnf
  if [ ! -d "$DIR/data/mysql" ]; then
    # A second try after a failed install: on a loaded machine the
    # bootstrap server has been seen to fail once without a lasting cause.
    local try
    for try in 1 2; do
      rm -rf "$DIR/data"   # left over from an interrupted or failed install
      mariadb-install-db --defaults-file="$CNF" \
        --auth-root-authentication-method=normal --skip-test-db \
        >"$DIR/install.log" 2>&1 && break
      cat "$DIR/install.log" "$DIR/error.log" >&2 2>/dev/null || true
      [ "$try" = 2 ] && die "mariadb-install-db failed"
    done
  fi
  rm -f "$SOCK"
  launch &
  local pid=$! i
  for ((i = 0; i < START_TIMEOUT * 20; i++)); do
    if answering; then
      echo "testdb: started (pid $pid, socket $SOCK, port $PORT)"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      show_errlog
      die "server exited during start-up"
    fi
    sleep 0.05
  done
  show_errlog
  kill -TERM "$pid" 2>/dev/null || true
  die "server not ready after ${START_TIMEOUT}s"
}

cmd_stop() {
  [ -d "$DIR" ] || { echo "testdb: not running"; return 0; }
  lock
  local pid i
  if ! pid=$(server_pid); then
    echo "testdb: not running"
    return 0
  fi
  kill -TERM "$pid"
  for ((i = 0; i < STOP_TIMEOUT * 20; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "testdb: stopped (pid $pid)"
      return 0
    fi
    sleep 0.05
  done
  echo "testdb: pid $pid still alive after ${STOP_TIMEOUT}s, sending KILL" >&2
  kill -KILL "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  echo "testdb: killed (pid $pid)"
}

cmd_status() {
  if answering; then
    echo "testdb: running (pid $(server_pid || echo '?'), socket $SOCK, port $(configured_port))"
  else
    echo "testdb: not running"
    return 1
  fi
}

cmd_env() {
  echo "KRV_TESTDB_DIR=$DIR"
  echo "KRV_TESTDB_SOCKET=$SOCK"
  echo "KRV_TESTDB_PORT=$(configured_port)"
  echo "KRV_TESTDB_USER=$DB_USER"
  echo "KRV_TESTDB_PASSWORD=$DB_PASS"
}

check_name() {
  [ $# -ge 1 ] || die "database name missing"
  [[ $1 =~ ^[A-Za-z0-9_]{1,64}$ ]] || die "bad database name: $1"
}

# Cheap check; the client itself reports a server that does not answer.
need_server() { [ -f "$CNF" ] || die "no server set up in $DIR (run: $0 start)"; }

cmd_createdb() {
  check_name "$@"
  local name=$1
  answering || cmd_start >/dev/null
  client <<EOF
DROP DATABASE IF EXISTS \`$name\`;
CREATE DATABASE \`$name\` DEFAULT CHARACTER SET latin1;
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASS';
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
ALTER USER '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASS';
ALTER USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
GRANT ALL ON \`$name\`.* TO '$DB_USER'@'localhost', '$DB_USER'@'127.0.0.1';
EOF
  cat "$ROOT/sql/schema.sql" "$ROOT/sql/seed.sql" | client "$name"
}

cmd_dropdb() {
  check_name "$@"
  need_server
  client -e "DROP DATABASE IF EXISTS \`$1\`"
}

cmd_sql() {
  check_name "$@"
  need_server
  local name=$1
  shift
  exec mariadb --defaults-file="$CNF" -uroot "$@" "$name"
}

usage() {
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}" >&2
  exit "${1:-2}"
}

[ $# -ge 1 ] || usage
cmd=$1
shift
case $cmd in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  env) cmd_env ;;
  createdb) cmd_createdb "$@" ;;
  dropdb) cmd_dropdb "$@" ;;
  sql) cmd_sql "$@" ;;
  -h | --help | help) usage 0 ;;
  *) echo "testdb: unknown command: $cmd" >&2; usage ;;
esac
