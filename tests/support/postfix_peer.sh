#!/usr/bin/env bash
# A private Postfix instance as a receiving mail server for tests: its own
# configuration, queue and data directories under DIR, nothing system-wide.
#
#   postfix_peer.sh start DIR ADDRESS:PORT [--tls CHAINFILE] [--hostname NAME]
#       starts Postfix listening on ADDRESS:PORT and waits until it accepts
#       connections.  Every recipient of every domain is accepted and
#       delivered into the maildir DIR/mail (files in DIR/mail/new, line ends
#       LF).  With --tls, STARTTLS is offered with the key and certificate
#       chain of CHAINFILE (one PEM file, key first) and the use of TLS is
#       noted in the Received header.  NAME (default mx.outbound.test) is
#       the name in the greeting and the EHLO reply.  The log is DIR/postfix.log.
#   postfix_peer.sh stop DIR
#       stops it and waits until its master process is gone.
set -euo pipefail

cmd=$1 D=$2

master_pid() {
  local file="$D/queue/pid/master.pid"
  [ -f "$file" ] && tr -d ' \n' < "$file"
}

if [ "$cmd" = stop ]; then
  [ -f "$D/etc/main.cf" ] || exit 0
  pid=$(master_pid || true)
  postfix -c "$D/etc" stop >/dev/null 2>&1 || true
  if [ -n "${pid:-}" ]; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  exit 0
fi

LISTEN=$3
shift 3
CHAIN="" NAME=mx.outbound.test
while [ $# -gt 0 ]; do
  case $1 in
    --tls) CHAIN=$2; shift 2 ;;
    --hostname) NAME=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

mkdir -p "$D/etc" "$D/queue" "$D/data" "$D/mail"
chown postfix "$D/data"
chown nobody:nogroup "$D/mail"

# Only the services a receiving server needs, none of them chrooted.
cat > "$D/etc/master.cf" <<EOF
$LISTEN inet n - n - - smtpd
pickup     unix  n - n 60 1 pickup
cleanup    unix  n - n -  0 cleanup
qmgr       unix  n - n 300 1 qmgr
tlsmgr     unix  - - n 1000? 1 tlsmgr
rewrite    unix  - - n -  - trivial-rewrite
bounce     unix  - - n -  0 bounce
defer      unix  - - n -  0 bounce
trace      unix  - - n -  0 bounce
verify     unix  - - n -  1 verify
flush      unix  n - n 1000? 0 flush
proxymap   unix  - - n -  - proxymap
proxywrite unix  - - n -  1 proxymap
smtp       unix  - - n -  - smtp
relay      unix  - - n -  - smtp
showq      unix  n - n -  - showq
error      unix  - - n -  - error
retry      unix  - - n -  - error
discard    unix  - - n -  - discard
virtual    unix  - n n -  - virtual
anvil      unix  - - n -  1 anvil
scache     unix  - - n -  1 scache
postlog    unix-dgram n - n - 1 postlogd
EOF

cat > "$D/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $D/queue
data_directory = $D/data
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = $NAME
mydomain = outbound.test
mydestination =
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_peername_lookup = no
# store what arrives as it arrived: no header rewriting, no headers added
local_header_rewrite_clients =
smtpd_relay_restrictions = permit_mynetworks, reject
# every recipient of every domain into one maildir, owned by nobody
virtual_mailbox_domains = static:all
virtual_mailbox_base = $D
virtual_mailbox_maps = static:mail/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
local_recipient_maps =
alias_maps =
alias_database =
maillog_file_prefixes = $D
maillog_file = $D/postfix.log
smtpd_client_connection_count_limit = 0
smtpd_client_connection_rate_limit = 0
EOF

if [ -n "$CHAIN" ]; then
  cat >> "$D/etc/main.cf" <<EOF
smtpd_tls_chain_files = $CHAIN
smtpd_tls_security_level = may
smtpd_tls_received_header = yes
smtpd_tls_loglevel = 1
EOF
fi


postfix -c "$D/etc" start >"$D/start.log" 2>&1 </dev/null || { cat "$D/start.log" "$D/postfix.log" >&2; exit 1; }

host=${LISTEN%:*} port=${LISTEN##*:}
for _ in $(seq 200); do
  if ss -Hltn "src $host:$port" 2>/dev/null | grep -q LISTEN; then exit 0; fi
  sleep 0.05
done
echo "postfix did not listen on $LISTEN" >&2
cat "$D/start.log" "$D/postfix.log" >&2 || true
exit 1
