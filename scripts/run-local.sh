#!/usr/bin/env bash
# Builds Korvane (optimised, RelWithDebInfo, in build-local/) and runs the
# mail system locally, entirely below run/: a private MariaDB server with the
# webmail schema and demo accounts, a base directory (KORVANE_BASEDIR=run/base)
# with korvane.cfg and a generated TLS certificate, the servers that this
# build provides behind the built-in launcher (`korvane --listen`), and the
# queue daemon (started again whenever it ends, as after RESTART_MSGQUEUE),
# and the "internet" its outbound mail goes to: a sink SMTP
# server (Postfix's smtp-sink on 127.0.0.1) that the daemon relays every
# message for a non-local domain to, and that stores each one as a file
# below run/outbound/<YYYYMMDDHH>/.  Stays in the
# foreground; Ctrl-C, SIGTERM, or `scripts/run-local.sh stop` from another
# shell stops everything it started and ends it at once, leaving no process
# and no listening port behind.  Nothing outside the checkout is touched.
#
# A storage node stand-in (tests/support/storage_node.py) listens on
# 127.0.0.1 and keeps the mailbox of one demo account in SQLite below
# run/node/.
#
# Demo accounts: user@example.test / secret, demo@example.test / demo, and
# node@example.test / node on the storage node.  Their group has the FTP
# permission, so they can use the FTP login too.  demo@example.test
# publishes a small web site (the folder "www" of its web disk), served by
# the web disk HTTP server under the host name demo.example.test.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

RUN=$ROOT/run
BASE=$RUN/base
POP3_PORT=${KRV_LOCAL_POP3_PORT:-2110}
POP3S_PORT=${KRV_LOCAL_POP3S_PORT:-2995}
IMAP_PORT=${KRV_LOCAL_IMAP_PORT:-2143}
IMAPS_PORT=${KRV_LOCAL_IMAPS_PORT:-2993}
SMTP_PORT=${KRV_LOCAL_SMTP_PORT:-2525}
SUBMISSION_PORT=${KRV_LOCAL_SUBMISSION_PORT:-2587}
OUTBOUND_PORT=${KRV_LOCAL_OUTBOUND_PORT:-2526}
NODE_PORT=${KRV_LOCAL_NODE_PORT:-2528}
FTP_PORT=${KRV_LOCAL_FTP_PORT:-2021}
HTTP_PORT=${KRV_LOCAL_HTTP_PORT:-2080}
export KRV_TESTDB_DIR=$RUN/db
export KRV_TESTDB_PORT=${KRV_LOCAL_DB_PORT:-33406}
DBNAME=korvane

# SIGTERM lets running sessions finish; a second one ends them.  The
# launcher exits once its last child is gone, so when it has ended nothing of
# it is left.  One that does not end is killed with its children.
stop_launcher() {
  if [ -s "$RUN/launcher.pid" ]; then
    local pid children
    pid=$(cat "$RUN/launcher.pid")
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -- '--listen'; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then
        children=$(ps -o pid= --ppid "$pid" || true)
        kill -KILL "$pid" $children 2>/dev/null || true
      fi
    fi
    rm -f "$RUN/launcher.pid"
  fi
}
stop_daemon() {
  # The keeper first, so that it does not start the daemon again.
  stop_helper "$RUN/msgqueue-keeper.pid" 'run-local\.sh'
  if [ -s "$RUN/msgqueue.pid" ]; then
    local pid
    pid=$(cat "$RUN/msgqueue.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$RUN/msgqueue.pid"
  fi
}
# A helper process of the local run (the outbound sink, the storage node
# stand-in), found by its pid file and a pattern of its command line.
stop_helper() {
  local pidfile=$1 pattern=$2 pid
  if [ -s "$pidfile" ]; then
    pid=$(cat "$pidfile")
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "$pattern"; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$pidfile"
  fi
}
stop_sink() { stop_helper "$RUN/outbound-sink.pid" 'smtp-sink'; }
stop_node() { stop_helper "$RUN/node.pid" 'storage_node\.py'; }
stop_all() {
  stop_daemon
  stop_launcher
  stop_sink
  stop_node
  scripts/testdb.sh stop >/dev/null 2>&1 || true
}
# The foreground run, when one is going: its trap stops the services.
stop_foreground() {
  local pid
  pid=$(cat "$RUN/run-local.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q 'run-local\.sh'; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$RUN/run-local.pid"
}

if [ "${1:-}" = stop ]; then
  stop_foreground
  stop_all
  echo "local run stopped"
  exit 0
fi

bash scripts/install-deps.sh
cmake -S . -B build-local -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-local -j"$(nproc)" --target korvane
KORVANE=$ROOT/build-local/korvane

mkdir -p "$BASE/tls" "$RUN/data" "$RUN/node"
# The node's token: made once, kept private, never on a command line.
if [ ! -s "$RUN/node.token" ]; then
  (umask 077; openssl rand -hex 24 > "$RUN/node.token")
fi
NODE_TOKEN=$(cat "$RUN/node.token")
for d in 0 1 2 3 4 5 6 7 8 9 A B C D E F; do mkdir -p "$BASE/queue/$d"; done
scripts/testdb.sh start
if ! echo "SELECT 1 FROM vq60_users LIMIT 1" | scripts/testdb.sh sql "$DBNAME" >/dev/null 2>&1; then
  scripts/testdb.sh createdb "$DBNAME"
  scripts/testdb.sh sql "$DBNAME" < sql/demo.sql
fi
# The webmail's delivery script is the stand-in below webmail-standin/;
# mail for other hosts goes to the outbound sink started below (never to
# the machine's own mail system).
scripts/testdb.sh sql "$DBNAME" <<SQL
UPDATE vq60_prefs SET datafolder='$RUN/data/', selffolder='$ROOT/webmail-standin/';
UPDATE vq60_krv_prefs SET php_path='/usr/bin/php';
-- node@example.test / node lives on the storage node stand-in.
REPLACE INTO vq60_storage_nodes (nodeid, hostname, port, auth_token)
  VALUES (1, '127.0.0.1', $NODE_PORT, '$NODE_TOKEN');
INSERT IGNORE INTO vq60_users (id, email, passwort_salt, passwort, gruppe, locked, gesperrt, storage_node)
  VALUES (3, 'node@example.test', 'nodesalt', MD5(CONCAT(MD5('node'), 'nodesalt')), 1, 'no', 'no', 1);
-- The demo accounts' group may log in by FTP.
INSERT INTO vq60_groupoptions (gruppe, module, \`key\`, value) VALUES (1, 'KorvaneAdmin', 'ftp', '1')
  ON DUPLICATE KEY UPDATE value='1';
-- Outbound mail goes to the local sink as the relay: no TLS, no AUTH.
UPDATE vq60_krv_prefs SET outbound_target=1, outbound_smtp_relay_host='127.0.0.1',
  outbound_smtp_relay_port=$OUTBOUND_PORT, outbound_smtp_relay_auth=0, outbound_smtp_usetls=0;
SQL
# demo's web site, stored as the webmail stores web disk files: a group
# that may share, the folder "www" with rows of vq60_diskfiles, and the
# bytes through the blob storage provider (see below).
scripts/testdb.sh sql "$DBNAME" <<SQL
INSERT IGNORE INTO vq60_gruppen (id, titel, storage, smtp, pop3, imap, share, webdisk, traffic, wd_open_kbs,
                                 anlagen, max_recps)
  SELECT 2, 'Web site', storage, smtp, pop3, imap, 'yes', 104857600, 1073741824, -1, anlagen, max_recps
  FROM vq60_gruppen WHERE id = 1;
INSERT IGNORE INTO vq60_groupoptions (gruppe, module, \`key\`, value)
  SELECT 2, module, \`key\`, value FROM vq60_groupoptions WHERE gruppe = 1;
UPDATE vq60_users SET gruppe = 2 WHERE id = 2;
REPLACE INTO vq60_diskfolders (id, user, parent, titel) VALUES (1, 2, 0, 'www');
SQL
SITE=$RUN/webdisk-demo
mkdir -p "$SITE"
cat > "$SITE/index.html" <<'HTML'
<!DOCTYPE html>
<html>
<head><title>demo's web site</title><link rel="stylesheet" href="style.css"></head>
<body>
<h1>Welcome to demo's web site</h1>
<p><img src="logo.png" alt="logo" width="64" height="64"> Served from the web disk of demo@example.test.</p>
</body>
</html>
HTML
cat > "$SITE/style.css" <<'CSS'
body { font-family: sans-serif; margin: 2em; }
h1 { color: #2a6f2a; }
img { image-rendering: pixelated; vertical-align: middle; }
CSS
base64 -d > "$SITE/logo.png" <<'PNG'
iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==
PNG
# Where the webmail keeps them: in the user's blob database when blob
# storage is on (the table vq60_blobstate exists), else one file each.
provider=0
if echo "SHOW TABLES LIKE 'vq60_blobstate'" | scripts/testdb.sh sql "$DBNAME" | grep -q blobstate; then
  provider=1
fi
python3 "$ROOT/tests/support/webdisk_blob.py" "$RUN/data/" "$provider:2:1:$SITE/index.html:z" \
  "$provider:2:2:$SITE/style.css" "$provider:2:3:$SITE/logo.png"
site_rows=""
id=1
for f in index.html:text/html style.css:text/css logo.png:image/png; do
  site_rows+="${site_rows:+,}($id, 2, 1, '${f%%:*}', $(stat -c %s "$SITE/${f%%:*}"), '${f#*:}', $provider)"
  id=$((id + 1))
done
echo "REPLACE INTO vq60_diskfiles (id, user, ordner, dateiname, size, contenttype, blobstorage) VALUES $site_rows;" |
  scripts/testdb.sh sql "$DBNAME"
cat > "$RUN/pipe.ini" <<INI
db_host = localhost
db_socket = "$KRV_TESTDB_DIR/mysqld.sock"
db_user = korvane
db_password = "korvane-test"
db_name = $DBNAME
INI
chmod 600 "$RUN/pipe.ini"

cat > "$BASE/korvane.cfg" <<CFG
# Local run: generated by scripts/run-local.sh
mysql_host=localhost
mysql_sock=$KRV_TESTDB_DIR/mysqld.sock
mysql_user=korvane
mysql_pass=korvane-test
mysql_db=$DBNAME
logfile=$RUN/korvane.log
queue_dir=$BASE/queue
# The services of \`korvane --listen\` (SIGHUP to it re-reads this file).
listen=pop3=127.0.0.1:$POP3_PORT,pop3s=127.0.0.1:$POP3S_PORT,imap=127.0.0.1:$IMAP_PORT,imaps=127.0.0.1:$IMAPS_PORT,smtp=127.0.0.1:$SMTP_PORT,submission=127.0.0.1:$SUBMISSION_PORT,ftp=127.0.0.1:$FTP_PORT,http=127.0.0.1:$HTTP_PORT
CFG
chmod 600 "$BASE/korvane.cfg"

if [ ! -s "$BASE/tls/server.cert" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=localhost \
    -keyout "$BASE/tls/server.key" -out "$BASE/tls/server.cert" >/dev/null 2>&1
  chmod 600 "$BASE/tls/server.key"
fi

export KORVANE_BASEDIR=$BASE
"$KORVANE" --version
"$KORVANE" --list-plugins

stop_launcher
stop_daemon
stop_sink
stop_node
# From here on every way out stops what was started.  `stop` from another
# shell finds this script by its pid file.
trap 'stop_all; echo; echo "local run stopped"; exit 0' INT TERM HUP
echo $$ > "$RUN/run-local.pid"
trap 'rm -f "$RUN/run-local.pid"' EXIT
# The outbound sink first, so that the daemon's first pass finds it.  It
# writes as an unprivileged user when started as root: shut into its
# directory (chroot), so that it needs no way through the directories above,
# which that user may not be allowed to enter (a checkout in root's home or
# in a `mktemp -d` directory).
mkdir -p "$RUN/outbound"
sink_args=(-d "$RUN/outbound/%Y%m%d%H/")
if [ "$(id -u)" = 0 ]; then
  sink_args=(-u nobody -R "$RUN/outbound" -d "/%Y%m%d%H/")
  chown nobody "$RUN/outbound"
fi
smtp-sink "${sink_args[@]}" -h outbound-sink.localhost \
  "127.0.0.1:$OUTBOUND_PORT" 100 >>"$RUN/outbound-sink.out" 2>&1 &
echo $! > "$RUN/outbound-sink.pid"
python3 "$ROOT/tests/support/storage_node.py" --listen 127.0.0.1 --port "$NODE_PORT" --dir "$RUN/node" \
  --token-file "$RUN/node.token" >>"$RUN/node.out" 2>&1 &
echo $! > "$RUN/node.pid"
# The queue daemon ends on the control port's RESTART_MSGQUEUE (and after a
# fatal error); its keeper starts it again, as the service manager does in
# production, until the local run stops.
keep_daemon() {
  trap - INT TERM HUP EXIT
  local pid
  while :; do
    KRV_PIPE_CONFIG=$RUN/pipe.ini "$KORVANE" --msgqueue >>"$RUN/msgqueue.out" 2>&1 &
    pid=$!
    echo $pid > "$RUN/msgqueue.pid"
    wait $pid || true
    echo "$(date '+%F %T') the queue daemon ended; starting it again" >>"$RUN/msgqueue.out"
    sleep 1
  done
}
keep_daemon &
echo $! > "$RUN/msgqueue-keeper.pid"
# The built-in launcher: one korvane process per connection, forked from
# a process that did the start-up once, a few of them ready in advance.
"$KORVANE" --listen >>"$RUN/launcher.out" 2>&1 &
launcher=$!
echo $launcher > "$RUN/launcher.pid"
listening=no
for _ in $(seq 200); do
  if ss -Hltn "sport = :$POP3_PORT" | grep -q LISTEN && ss -Hltn "sport = :$POP3S_PORT" | grep -q LISTEN &&
     ss -Hltn "sport = :$IMAP_PORT" | grep -q LISTEN && ss -Hltn "sport = :$IMAPS_PORT" | grep -q LISTEN &&
     ss -Hltn "sport = :$SMTP_PORT" | grep -q LISTEN && ss -Hltn "sport = :$SUBMISSION_PORT" | grep -q LISTEN &&
     ss -Hltn "sport = :$FTP_PORT" | grep -q LISTEN &&
     ss -Hltn "sport = :$HTTP_PORT" | grep -q LISTEN &&
     ss -Hltn "sport = :$OUTBOUND_PORT" | grep -q LISTEN && ss -Hltn "sport = :$NODE_PORT" | grep -q LISTEN; then
    listening=yes; break
  fi
  kill -0 $launcher 2>/dev/null || break
  sleep 0.05
done
if [ $listening != yes ]; then
  echo "the launcher, the outbound sink or the storage node did not start; see $RUN/launcher.out," \
    "$RUN/outbound-sink.out, $RUN/node.out and $RUN/korvane.log" >&2
  cat "$RUN/launcher.out" "$RUN/outbound-sink.out" "$RUN/node.out" >&2
  stop_all
  exit 1
fi

echo
echo "Korvane runs locally:"
echo "  base directory  $BASE (KORVANE_BASEDIR)"
echo "  database        $KRV_TESTDB_DIR/mysqld.sock, 127.0.0.1:$KRV_TESTDB_PORT, database $DBNAME"
echo "  log file        $RUN/korvane.log"
echo "  configuration   KORVANE_BASEDIR=$BASE $KORVANE --dump-config"
echo "  POP3            127.0.0.1:$POP3_PORT (STLS), 127.0.0.1:$POP3S_PORT (implicit TLS)"
echo "                  e.g. curl --user user@example.test:secret pop3://127.0.0.1:$POP3_PORT/1"
echo "  IMAP            127.0.0.1:$IMAP_PORT (STARTTLS), 127.0.0.1:$IMAPS_PORT (implicit TLS)"
echo "                  e.g. curl --user user@example.test:secret imap://127.0.0.1:$IMAP_PORT/ -X CAPABILITY"
echo "  SMTP            127.0.0.1:$SMTP_PORT (mail for local users is queued in $BASE/queue)"
echo "                  e.g. swaks --server 127.0.0.1:$SMTP_PORT --to demo@example.test"
echo "  submission      127.0.0.1:$SUBMISSION_PORT (STARTTLS, AUTH required before MAIL)"
echo "                  e.g. swaks --server 127.0.0.1:$SUBMISSION_PORT --auth-user user@example.test \\"
echo "                         --auth-password secret --from user@example.test --to demo@example.test"
echo "  FTP login       127.0.0.1:$FTP_PORT (no TLS; after the login only plugins answer)"
echo "                  e.g. python3 tests/support/ftp_client.py 127.0.0.1 $FTP_PORT demo@example.test demo"
echo "  web disk        http://demo.example.test:$HTTP_PORT/ (host name: the user's address with \"@\" as \".\")"
echo "                  e.g. curl --resolve demo.example.test:$HTTP_PORT:127.0.0.1 http://demo.example.test:$HTTP_PORT/"
echo "  launcher        $KORVANE --listen, pid $launcher (kill -HUP reloads korvane.cfg)"
echo "  queue daemon    delivers local mail through webmail-standin/interface/pipe.php"
echo "  outbound mail   relayed to the sink on 127.0.0.1:$OUTBOUND_PORT, one file per message in $RUN/outbound/"
echo "                  e.g. swaks --server 127.0.0.1:$SUBMISSION_PORT --auth-user user@example.test \\"
echo "                         --auth-password secret --from user@example.test --to someone@remote.test"
echo "  storage node    stand-in on 127.0.0.1:$NODE_PORT, mailboxes in $RUN/node/ (node@example.test / node)"
echo "                  e.g. swaks --server 127.0.0.1:$SMTP_PORT --to node@example.test"
echo "Press Ctrl-C to stop."

# KRV_LOCAL_ONESHOT=1: check that the servers answer, then stop.
if [ "${KRV_LOCAL_ONESHOT:-0}" = 1 ]; then
  rc=0
  # (outputs are captured first: with pipefail, grep -q ending a pipe early
  # would count as a failure of the client)
  out=$(curl -s --max-time 10 --user user@example.test:secret "pop3://127.0.0.1:$POP3_PORT/1" || true)
  grep -q 'Welcome to Korvane' <<<"$out" || { echo "POP3 check failed" >&2; rc=1; }
  out=$(curl -sk --max-time 10 --user demo@example.test:demo "pop3s://127.0.0.1:$POP3S_PORT/" || true)
  grep -q '^1 ' <<<"$out" || { echo "POP3S check failed" >&2; rc=1; }
  # IMAP: curl logs in (AUTHENTICATE) and asks for the capabilities, in
  # plain text and over TLS.
  out=$(curl -s --max-time 10 --user user@example.test:secret "imap://127.0.0.1:$IMAP_PORT/" -X CAPABILITY || true)
  grep -q 'CAPABILITY IMAP4rev1 STARTTLS' <<<"$out" || { echo "IMAP check failed" >&2; rc=1; }
  out=$(curl -sk --max-time 10 --user demo@example.test:demo "imaps://127.0.0.1:$IMAPS_PORT/" -X CAPABILITY || true)
  grep -q 'CAPABILITY IMAP4rev1 AUTH=PLAIN' <<<"$out" || { echo "IMAPS check failed" >&2; rc=1; }
  out=$(swaks --server "127.0.0.1:$SMTP_PORT" --to demo@example.test --from check@example.test \
    --header "Subject: local run check" --helo localhost --timeout 10 2>&1 || true)
  grep -q '250 2.0.0 Message enqueued' <<<"$out" || { echo "SMTP check failed" >&2; rc=1; }
  delivered=no
  for _ in $(seq 100); do
    out=$(curl -sk --max-time 10 --user demo@example.test:demo "pop3s://127.0.0.1:$POP3S_PORT/" || true)
    if grep -q 'local run check' <<<"$(curl -sk --max-time 10 --user demo@example.test:demo \
         "pop3s://127.0.0.1:$POP3S_PORT/$(grep -c . <<<"$out")" || true)"; then
      delivered=yes; break
    fi
    sleep 0.1
  done
  [ $delivered = yes ] || echo "delivery check failed" >&2
  [ $delivered = yes ] || rc=1
  # The storage node user: delivered on the node, read back by POP3.
  tag="node check $$ $(date +%s%N)"
  out=$(swaks --server "127.0.0.1:$SMTP_PORT" --to node@example.test --from check@example.test \
    --header "Subject: $tag" --helo localhost --timeout 10 2>&1 || true)
  grep -q '250 2.0.0 Message enqueued' <<<"$out" || { echo "SMTP check (node) failed" >&2; rc=1; }
  delivered=no
  for _ in $(seq 100); do
    out=$(curl -s --max-time 10 --user node@example.test:node "pop3://127.0.0.1:$POP3_PORT/" || true)
    if [ -n "$out" ] && grep -qF "$tag" <<<"$(curl -s --max-time 10 --user node@example.test:node \
         "pop3://127.0.0.1:$POP3_PORT/$(grep -c . <<<"$out")" || true)"; then
      delivered=yes; break
    fi
    sleep 0.1
  done
  [ $delivered = yes ] || { echo "storage node check failed" >&2; rc=1; }
  # Submission wants a login before MAIL.
  out=$(swaks --server "127.0.0.1:$SUBMISSION_PORT" --from user@example.test --to someone@remote.test \
    --helo localhost --timeout 10 --quit-after MAIL 2>&1 || true)
  grep -q '530 5.7.0 Authentication required' <<<"$out" || { echo "submission check failed" >&2; rc=1; }
  # Outbound: a message for a remote address, submitted with a login,
  # leaves through the sink.
  tag="outbound check $$ $(date +%s%N)"
  out=$(swaks --server "127.0.0.1:$SUBMISSION_PORT" --auth-user user@example.test --auth-password secret \
    --from user@example.test --to someone@remote.test --header "Subject: $tag" --helo localhost \
    --timeout 10 2>&1 || true)
  grep -q '250 2.0.0 Message enqueued' <<<"$out" || { echo "SMTP check (outbound) failed" >&2; rc=1; }
  sent=no
  for _ in $(seq 150); do
    if grep -rqF "Subject: $tag" "$RUN/outbound" 2>/dev/null; then sent=yes; break; fi
    sleep 0.1
  done
  if [ $sent != yes ]; then
    echo "outbound check failed: nothing arrived in $RUN/outbound; the sink's log:" >&2
    cat "$RUN/outbound-sink.out" >&2
    rc=1
  fi
  # FTP: the login itself is all the server offers.
  out=$(python3 "$ROOT/tests/support/ftp_client.py" 127.0.0.1 "$FTP_PORT" demo@example.test demo 2>&1 || true)
  grep -q '^230 Logged in' <<<"$out" || { echo "FTP check failed: $out" >&2; rc=1; }
  # The web disk: demo's page, its style sheet and its image by host name.
  web="curl -s --max-time 10 --resolve demo.example.test:$HTTP_PORT:127.0.0.1 http://demo.example.test:$HTTP_PORT"
  out=$($web/ || true)
  grep -q "Welcome to demo's web site" <<<"$out" || { echo "web disk check failed" >&2; rc=1; }
  out=$($web/style.css || true)
  grep -q 'font-family' <<<"$out" || { echo "web disk check (style sheet) failed" >&2; rc=1; }
  cmp -s <($web/logo.png || true) "$SITE/logo.png" || { echo "web disk check (image) failed" >&2; rc=1; }
  # The same page in a real browser, which fetches the style sheet and the
  # image on its own.
  if command -v chromium >/dev/null 2>&1; then
    mkdir -p "$RUN/chromium"
    fetched() { grep -c "demo.example.test - GET /$1 HTTP/1.1" "$RUN/korvane.log" || true; }
    css_before=$(fetched style.css) png_before=$(fetched logo.png)
    dom=$(HOME="$RUN/chromium" timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run \
      --user-data-dir="$RUN/chromium" --host-resolver-rules="MAP demo.example.test 127.0.0.1" \
      --dump-dom "http://demo.example.test:$HTTP_PORT/" 2>/dev/null || true)
    grep -q "Welcome to demo's web site" <<<"$dom" || { echo "browser check failed: $dom" >&2; rc=1; }
    [ "$(fetched style.css)" -gt "$css_before" ] && [ "$(fetched logo.png)" -gt "$png_before" ] ||
      { echo "browser check failed: the style sheet or the image was not fetched" >&2; rc=1; }
  fi
  # The queue daemon's control port answers the administrator's command.
  out=$(KORVANE_BASEDIR=$BASE "$KORVANE" --control GET_THREADCOUNT 2>&1 || true)
  grep -q '^+OK [0-9]' <<<"$out" || { echo "control port check failed: $out" >&2; rc=1; }
  # RESTART_MSGQUEUE ends the daemon; the keeper starts a new one, which
  # answers on its own control port.
  old_daemon=$(cat "$RUN/msgqueue.pid")
  out=$(KORVANE_BASEDIR=$BASE "$KORVANE" --control RESTART_MSGQUEUE 2>&1 || true)
  grep -q '^+OK' <<<"$out" || { echo "control port check (restart) failed: $out" >&2; rc=1; }
  restarted=no
  for _ in $(seq 150); do
    if [ "$(cat "$RUN/msgqueue.pid" 2>/dev/null)" != "$old_daemon" ] &&
       KORVANE_BASEDIR=$BASE "$KORVANE" --control GET_THREADCOUNT 2>&1 | grep -q '^+OK [0-9]'; then
      restarted=yes; break
    fi
    sleep 0.1
  done
  [ $restarted = yes ] || { echo "queue daemon restart check failed; see $RUN/msgqueue.out" >&2; rc=1; }
  stop_all
  [ $rc = 0 ] && echo "local run check passed" || echo "local run check FAILED" >&2
  exit $rc
fi
# Waits for the launcher, which runs until it is stopped; a signal ends the
# wait at once and runs the trap.  No child is left waiting on its own.
wait "$launcher" || true
echo "the launcher ended; see $RUN/launcher.out and $RUN/korvane.log" >&2
stop_all
exit 1
