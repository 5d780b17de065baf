# shellcheck shell=bash
# Shared by the bench/ scripts (sourced, not run): the build, a private
# MariaDB, Korvane's base directory, Korvane behind the inetd-style launcher
# or its own --listen launcher, the private peers (Postfix, Dovecot), the
# client, and the statistics.  Everything lives below build-bench/<name>;
# whatever a script starts is stopped on exit.  The servers that
# korvane_inetd and dovecot_imap_peer start, and the client, use the
# loopback address BENCH_ADDR (KRV_BENCH_ADDR, default 127.0.0.1).
#
#   bench_init NAME DEFAULT_DB_PORT   sets W (the bench's directory) and the
#                                     private database's directory and port
#                                     (KRV_BENCH_DB_PORT overrides it)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# KRV_BENCH_KORVANE: measure another korvane binary than the one built here.
KORVANE=${KRV_BENCH_KORVANE:-$ROOT/build-bench/korvane}
MAILCLIENT=$ROOT/build-bench/mailclient
FORK_FLOOR=$ROOT/build-bench/fork_floor
BENCH_ADDR=${KRV_BENCH_ADDR:-127.0.0.1}

# Commands run on exit, last registered first.
_bench_exit_cmds=()
bench_on_exit() { _bench_exit_cmds=("$*" "${_bench_exit_cmds[@]}"); }
_bench_cleanup() {
  local c
  for c in "${_bench_exit_cmds[@]}"; do eval "$c" >/dev/null 2>&1 || true; done
  wait 2>/dev/null || true
}
trap _bench_cleanup EXIT
trap 'exit 130' INT TERM

bench_init() {  # name default-db-port
  W=$ROOT/build-bench/$1
  export KRV_TESTDB_DIR=$W/db
  export KRV_TESTDB_PORT=${KRV_BENCH_DB_PORT:-$2}
  bash scripts/install-deps.sh
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench -j"$(nproc)" --target korvane >/dev/null
  if [ ! -x "$MAILCLIENT" ] || [ "$ROOT/bench/mailclient.c" -nt "$MAILCLIENT" ]; then
    gcc -O2 -Wall -o "$MAILCLIENT" "$ROOT/bench/mailclient.c" -lssl -lcrypto
  fi
  if [ ! -x "$FORK_FLOOR" ] || [ "$ROOT/bench/fork_floor.c" -nt "$FORK_FLOOR" ]; then
    # The client library linked as Korvane links it: statically.
    local lib=/usr/lib/x86_64-linux-gnu
    gcc -O2 -Wall -o "$FORK_FLOOR" "$ROOT/bench/fork_floor.c" $(pkg-config --cflags libmariadb) \
      "$lib/libmariadb.a" "$lib/libssl.a" "$lib/libcrypto.a" "$lib/libz.a" -ldl -lpthread
  fi
  mkdir -p "$W"
}

# Starts the private database and (re)creates database NAME from the schema
# and seed: user@example.test / secret is user 1.  No delays on errors.
bench_db() {  # name
  scripts/testdb.sh start >/dev/null
  bench_on_exit scripts/testdb.sh stop
  scripts/testdb.sh createdb "$1" >/dev/null
  echo "UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, loglevel=5" |
    scripts/testdb.sh sql "$1"
}

# A self-signed RSA 2048 certificate, shared by Korvane and the peers.
bench_cert() {  # dir -> dir/server.key, dir/server.cert
  mkdir -p "$1"
  [ -s "$1/server.cert" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=localhost \
    -keyout "$1/server.key" -out "$1/server.cert" >/dev/null 2>&1
  chmod 600 "$1/server.key"
}

# Korvane's base directory: korvane.cfg for database NAME, an empty queue,
# and, given its directory, the certificate of bench_cert.
korvane_base() {  # base db-name [cert-dir]
  local base=$1
  rm -rf "$base"
  mkdir -p "$base"
  for d in 0 1 2 3 4 5 6 7 8 9 A B C D E F; do mkdir -p "$base/queue/$d"; done
  if [ -n "${3:-}" ]; then
    mkdir -p "$base/tls"
    cp "$3/server.key" "$3/server.cert" "$base/tls/"
  fi
  cat > "$base/korvane.cfg" <<CFG
mysql_host=localhost
mysql_sock=$KRV_TESTDB_DIR/mysqld.sock
mysql_user=korvane
mysql_pass=korvane-test
mysql_db=$2
queue_dir=$base/queue
CFG
  if korvane_has_launcher; then
    # All the load comes from 127.0.0.1.
    cat >> "$base/korvane.cfg" <<CFG
listen_max_per_address=1000
listen_max_children=1000
CFG
  fi
}

# A port someone else listens on would be measured in our place.
free_port() {  # port
  if ss -Hltn "sport = :$1" | grep -q LISTEN; then
    echo "port $1 is in use; move the bench's ports with KRV_BENCH_PORT_BASE" >&2
    exit 1
  fi
}

wait_port() {  # port
  for _ in $(seq 200); do
    ss -Hltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# Korvane inetd-style: one process per connection, the socket on stdin/stdout.
korvane_inetd() {  # base port args...
  local base=$1 port=$2
  shift 2
  free_port "$port"
  systemd-socket-activate --inetd -a -l "$BENCH_ADDR:$port" -E "KORVANE_BASEDIR=$base" \
    "$KORVANE" "$@" >/dev/null 2>&1 &
  bench_on_exit "kill $!"
  wait_port "$port"
}

# The least one process per connection costs here (bench/fork_floor.c):
# "smtp PORT DIR", "pop3 PORT MESSAGE" or "pop3s PORT MESSAGE KEY CERT".
# With FLOOR_DB set (FORK_FLOOR_DB's "SOCKET USER PASSWORD DATABASE N"),
# each session first does that much database work.
fork_floor_peer() {  # mode port args...
  free_port "$2"
  FORK_FLOOR_DB=${FLOOR_DB:-} FORK_FLOOR_HOST=$BENCH_ADDR "$FORK_FLOOR" "$@" >/dev/null 2>&1 &
  bench_on_exit "kill $!"
  wait_port "$2"
}

# The same started inetd-style, a new program per connection, as
# korvane_inetd starts Korvane.
fork_floor_inetd() {  # mode port args...
  local mode=$1 port=$2
  shift 2
  free_port "$port"
  systemd-socket-activate --inetd -a -l "$BENCH_ADDR:$port" ${FLOOR_DB:+-E "FORK_FLOOR_DB=$FLOOR_DB"} \
    "$FORK_FLOOR" "$mode" - "$@" >/dev/null 2>&1 &
  bench_on_exit "kill $!"
  wait_port "$port"
}

# FLOOR_DB for the private database NAME: as many statements as a Korvane
# SMTP session started by the launcher runs.
floor_db() { echo "$KRV_TESTDB_DIR/mysqld.sock korvane korvane-test $1 12"; }  # name

# The usage text names the launcher (printing it needs a configuration).
korvane_has_launcher() { grep -aq -- '--listen \[SERVICES\]' "$KORVANE"; }

# Korvane's own launcher; services as in "smtp=127.0.0.1:2525,pop3s=...".
# Stopped with SIGTERM, which lets running sessions finish.  Its process id
# is left in KORVANE_LAUNCHER_PID.
korvane_launcher() {  # base services
  local services port s
  IFS=, read -ra services <<<"$2"
  for s in "${services[@]}"; do free_port "${s##*:}"; done
  KORVANE_BASEDIR=$1 "$KORVANE" --listen "$2" >"$1/launcher.out" 2>&1 &
  local pid=$!
  KORVANE_LAUNCHER_PID=$pid
  bench_on_exit "kill -TERM $pid; for _ in \$(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done"
  for s in "${services[@]}"; do
    port=${s##*:}
    wait_port "$port"
  done
}

# A private Postfix: its own configuration, queue and data directories
# below DIR, smtpd on 127.0.0.1:PORT, mail for example.test accepted and
# thrown away by the discard transport.  Started in the background by
# `postfix start`, stopped on exit.  The queue files are written and
# fsynced as in any Postfix installation.  Further arguments are main.cf
# settings ("name = value") applied before the start.
postfix_peer() {  # dir port [setting...]
  local P=$1 port=$2
  shift 2
  postfix -c "$P/etc" stop >/dev/null 2>&1 || true
  free_port "$port"
  rm -rf "$P"
  mkdir -p "$P/etc" "$P/queue" "$P/data"
  chown postfix "$P/data"
  # The usual services, none chrooted (the queue is not set up as a chroot).
  cat > "$P/etc/master.cf" <<EOF
127.0.0.1:$port inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
EOF
  cat > "$P/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $P/queue
data_directory = $P/data
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = peer.example.test
mydestination = example.test
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
local_recipient_maps =
default_transport = discard:
local_transport = discard:
alias_maps =
alias_database =
maillog_file_prefixes = $P
maillog_file = $P/postfix.log
smtpd_client_connection_count_limit = 0
smtpd_client_connection_rate_limit = 0
EOF
  [ $# -eq 0 ] || postconf -c "$P/etc" -e "$@"
  postfix -c "$P/etc" check
  postfix -c "$P/etc" start >/dev/null 2>&1
  bench_on_exit "postfix -c '$P/etc' stop"
  wait_port "$port"
}

# The parts of a private Dovecot's configuration that every protocol
# shares: its own base_dir, state and log below DIR, user and password in
# a passwd-file, the mail of user U in the maildir DIR/mail/U (owned by the
# dovecot user, whose uid/gid the static userdb names), and, given its
# directory, the certificate of bench_cert.  The caller appends the
# protocol's services to DIR/dovecot.conf.
dovecot_conf() {  # dir protocol user password [cert-dir]
  local D=$1 proto=$2 user=$3 pass=$4 cert=${5:-}
  echo "$user:{PLAIN}$pass" > "$D/passwd"
  local ssl="ssl = no"
  if [ -n "$cert" ]; then
    cp "$cert/server.cert" "$cert/server.key" "$D/"
    ssl="ssl = yes
ssl_cert = <$D/server.cert
ssl_key = <$D/server.key"
  fi
  mkdir -p "$D/run" "$D/state"
  cat > "$D/dovecot.conf" <<EOF
base_dir = $D/run
state_dir = $D/state
instance_name = dovecot-bench-$proto
protocols = $proto
listen = $BENCH_ADDR
log_path = $D/dovecot.log
$ssl
disable_plaintext_auth = no
auth_mechanisms = plain login
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = 100
mail_location = maildir:$D/mail/%u
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $D/passwd
}
userdb {
  driver = static
  args = uid=dovecot gid=dovecot home=$D/mail/%u
}
service auth {
  client_limit = 2000
}
EOF
}

# Starts the Dovecot configured in DIR, stopped on exit; waits for its
# ports.
dovecot_start() {  # dir port...
  local D=$1 port
  shift
  chown -R dovecot:dovecot "$D/mail"
  dovecot -c "$D/dovecot.conf"
  bench_on_exit "dovecot -c '$D/dovecot.conf' stop"
  for port in "$@"; do wait_port "$port"; done
}

# A private Dovecot for POP3 (dovecot_conf): a maildir holding
# MESSAGE-FILE, listeners on 127.0.0.1 for plain POP3 and implicit TLS
# with the certificate of bench_cert.  Process reuse as Dovecot is run for
# speed: login processes serve many connections ("high-performance mode",
# service_count = 0) and a pop3 process serves 100 sessions, a few of each
# kept started in advance.
dovecot_peer() {  # dir pop3-port pop3s-port user password message-file cert-dir
  local D=$1 port=$2 sport=$3 user=$4 pass=$5 msg=$6 cert=$7
  free_port "$port"
  free_port "$sport"
  rm -rf "$D"
  mkdir -p "$D/mail/$user/cur" "$D/mail/$user/new" "$D/mail/$user/tmp"
  cp "$msg" "$D/mail/$user/cur/1000000000.M1P1.bench,S=$(stat -c %s "$msg"):2,S"
  dovecot_conf "$D" pop3 "$user" "$pass" "$cert"
  cat >> "$D/dovecot.conf" <<EOF
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $sport
    ssl = yes
  }
  service_count = 0
  process_min_avail = 2
}
service pop3 {
  service_count = 100
  process_min_avail = 2
}
EOF
  dovecot_start "$D" "$port" "$sport"
}

# A private plain IMAP Dovecot (dovecot_conf) on BENCH_ADDR:PORT serving
# MAILDIR (moved into place) to USER.  Process reuse as for POP3: login
# processes serve many connections, an imap process 100 sessions, a few of
# each started in advance.
dovecot_imap_peer() {  # dir port user password maildir
  local D=$1 port=$2 user=$3 pass=$4 maildir=$5
  free_port "$port"
  rm -rf "$D"
  mkdir -p "$D/mail"
  mv "$maildir" "$D/mail/$user"
  dovecot_conf "$D" imap "$user" "$pass"
  cat >> "$D/dovecot.conf" <<EOF
service imap-login {
  inet_listener imap {
    address = $BENCH_ADDR
    port = $port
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
}
EOF
  dovecot_start "$D" "$port"
}

# "median min" of the numbers on stdin.
median_min() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "0 0"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f %.1f\n", m, v[1] }'
}

# A field of mailclient's output line ("rate", "median_ms", ...).
field() {  # name line
  awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }' <<<"$2"
}

# Results per case: the values of every round, and the table.
declare -A RESULTS=()
record() { RESULTS[$1]+="$2 "; }  # case value
# case peer-case: "case  median  min  ratio", the ratio of the medians
# (this case's over the peer's).  A case without values is a launcher row
# of a build that has no launcher.
print_row() {
  local mm peer ratio
  if [ -z "${RESULTS[$1]:-}" ]; then
    printf '%-28s %s\n' "$1" "launcher: not in this build"
    return 0
  fi
  mm=$(tr ' ' '\n' <<<"${RESULTS[$1]}" | grep . | median_min)
  peer=$(tr ' ' '\n' <<<"${RESULTS[$2]}" | grep . | median_min | cut -d' ' -f1)
  ratio=$(awk -v a="${mm% *}" -v b="$peer" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-28s %9s %9s %7s\n' "$1" "${mm% *}" "${mm#* }" "$ratio"
}
print_header() {  # title
  echo
  echo "$1"
  printf '%-28s %9s %9s %7s\n' case median min ratio
}

# smtp-source (HELO, a new connection per message) sending N messages of
# SIZE bytes over PAR connections from FROM to TO; echoes msg/s and fails
# the bench when smtp-source fails.
smtp_source_rate() {  # port
  local t0 t1
  t0=$(date +%s.%N)
  smtp-source -m "$N" -s "$PAR" -l "$SIZE" -f "$FROM" -t "$TO" -M client.example.test "127.0.0.1:$1" >&2 ||
    { echo "FAILED: smtp-source against port $1" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v n="$N" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", n / (b - a) }'
}

# Runs mailclient, echoes its line to stderr, fails the bench on any error.
client() {  # case args...
  local name=$1 out
  shift
  if ! out=$(MAILCLIENT_HOST=$BENCH_ADDR "$MAILCLIENT" "$@"); then
    echo "FAILED: $name: $out" >&2
    exit 1
  fi
  echo "  $name: $out" >&2
  echo "$out"
}

# The POP3 benches' message, about 4 KB with CRLF line ends, written to
# FILE and stored as the only message of user 1 (user@example.test) in
# database NAME, with its source in the index row as the local run keeps it.
pop3_message() {  # file db-name
  {
    printf 'From: sender@example.test\r\nTo: user@example.test\r\n'
    printf 'Subject: benchmark message\r\nMessage-ID: <bench.1@example.test>\r\n'
    printf 'Date: Wed, 1 Jan 2025 12:00:00 +0000\r\n\r\n'
    for i in $(seq 60); do printf 'Line %02d of the message body, long enough to fill about four KB.\r\n' "$i"; done
    printf '.A line that starts with a dot.\r\n'
  } > "$1"
  scripts/testdb.sh sql "$2" <<SQL
DROP TABLE IF EXISTS vq60_blobstate;
DELETE FROM vq60_mails WHERE userid = 1;
INSERT INTO vq60_mails (userid, folder, betreff, von, an, body, size, fetched, flags, datum)
VALUES (1, 0, 'benchmark message', 'sender@example.test', 'user@example.test',
        UNHEX('$(od -An -v -tx1 "$1" | tr -d ' \n')'), $(stat -c %s "$1"), UNIX_TIMESTAMP(), 1, UNIX_TIMESTAMP());
UPDATE vq60_users u SET mailspace_used = (SELECT COALESCE(SUM(size), 0) FROM vq60_mails m WHERE m.userid = u.id);
SQL
}
