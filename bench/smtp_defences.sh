#!/usr/bin/env bash
# What the SMTP defences cost: smtp-source sends N messages (default 1000)
# of 4 KB over 10 parallel connections to two Korvane launchers side by
# side, round after round (default 3).  One runs bare; the other with peer
# classification (two DNS blocklists that do not list the source),
# greylisting (the source whitelisted, as the queue daemon leaves a server
# it delivered to), SPF (the sender's domain passes, the Received-SPF
# header added) and one content filter (a private opendkim signing every
# message).  Both resolve through the private unbound of the tests, in a
# mount namespace of their own.  Prints the median and minimum msg/s and
# the ratio to the bare server; then checks that every message is queued
# exactly once, and that the defended copies carry the SPF header and the
# DKIM signature.
#
#   bench/smtp_defences.sh [messages] [rounds]
# Private database and directories below build-bench/defences.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
N=${1:-1000}
ROUNDS=${2:-3}
PAR=10
SIZE=4096
FROM=bench@pass.spftest.test TO=user@example.test
P0=${KRV_BENCH_PORT_BASE:-2680}
BARE=$P0 DEFENDED=$((P0 + 1))
RESOLVER=${KRV_BENCH_RESOLVER:-127.0.10.53}

bench_init defences 33419
korvane_has_launcher || { echo "this build has no launcher" >&2; exit 1; }
bench_db bare
bench_db defended
korvane_base "$W/bare" bare
korvane_base "$W/defended" defended

# The resolver, and a namespace view of /etc/resolv.conf that names it.
tests/support/dns_server.sh start "$W/dns" "$RESOLVER" >"$W/dns.log" 2>&1 ||
  { cat "$W/dns.log" >&2; exit 1; }
bench_on_exit "tests/support/dns_server.sh stop '$W/dns'"

# opendkim, signing for the sender's domain on a Unix socket.
rm -rf "$W/dkim" && mkdir -p "$W/dkim"
opendkim-genkey -D "$W/dkim" -d pass.spftest.test -s bench -b 1024
cat > "$W/dkim/opendkim.conf" <<CONF
Mode s
Domain pass.spftest.test
Selector bench
KeyFile $W/dkim/bench.private
Socket local:$W/dkim/sign.sock
PidFile $W/dkim/opendkim.pid
Canonicalization relaxed/relaxed
Syslog no
RequireSafeKeys no
UMask 000
CONF
/usr/sbin/opendkim -f -x "$W/dkim/opendkim.conf" >"$W/dkim/opendkim.out" 2>&1 &
bench_on_exit "kill $!"
for _ in $(seq 100); do [ -S "$W/dkim/sign.sock" ] && break; sleep 0.05; done
[ -S "$W/dkim/sign.sock" ] || { cat "$W/dkim/opendkim.out" >&2; exit 1; }

source_form=$(printf '%d' $((127 | 1 << 24)))  # 127.0.0.1 as the greylist stores it
scripts/testdb.sh sql defended <<SQL
UPDATE vq60_krv_prefs SET grey_enabled=1, spf_enable=1, spf_reject_mails=1, spf_inject_header=1;
INSERT INTO vq60_krv_dnsbl(host,classification,type,pos) VALUES
  ('list1.dnsbl.test',4,'ipv4',1), ('list2.dnsbl.test',3,'both',2);
INSERT INTO vq60_krv_greylist(ip,ip6,time,confirmed) VALUES ($source_form,'',UNIX_TIMESTAMP(),1);
INSERT INTO vq60_krv_milters(title,hostname,port,flags,default_action,pos)
  VALUES ('opendkim','$W/dkim/sign.sock',0,3,116,1);
SQL

# The launchers; the defended one sees the private resolver.
free_port "$BARE"
free_port "$DEFENDED"
KORVANE_BASEDIR=$W/bare "$KORVANE" --listen "smtp=127.0.0.1:$BARE" >"$W/bare/launcher.out" 2>&1 &
bench_on_exit "kill -TERM $!"
unshare --mount sh -c "mount --bind '$W/dns/resolv.conf' /etc/resolv.conf &&
  KORVANE_BASEDIR='$W/defended' exec '$KORVANE' --listen 'smtp=127.0.0.1:$DEFENDED'" \
  >"$W/defended/launcher.out" 2>&1 &
bench_on_exit "kill -TERM $!"
wait_port "$BARE"
wait_port "$DEFENDED"
targets=("bare:$BARE" "defended:$DEFENDED")

# Not timed: set-up faults show first, and both have their processes.
for t in "${targets[@]}"; do
  IFS=: read -r name port <<<"$t"
  client "$name (warm-up)" smtp "$port" 50 "$PAR" ehlo "$SIZE" "$FROM" "$TO" >/dev/null
done
sent=50
for r in $(seq "$ROUNDS"); do
  echo "round $r" >&2
  for t in "${targets[@]}"; do
    IFS=: read -r name port <<<"$t"
    rate=$(smtp_source_rate "$port")
    echo "  $name: $rate msg/s" >&2
    record "$name" "$rate"
  done
  sent=$((sent + N))
done

print_header "SMTP acceptance with and without defences, $N messages of $SIZE bytes over $PAR connections, $ROUNDS rounds: msg/s (ratio: against the bare server)"
print_row bare bare
print_row defended bare

failed=0
for db in bare defended; do
  rows=$(echo "SELECT COUNT(*) FROM vq60_krv_queue" | scripts/testdb.sh sql "$db" -N)
  files=$(find "$W/$db/queue" -type f ! -name state | wc -l)
  echo "$db queue: rows $rows, files $files; $sent messages sent"
  [ "$rows" = "$sent" ] && [ "$files" = "$sent" ] || { echo "FAILED: expected $sent queued messages" >&2; failed=1; }
done
signed=$(grep -l '^DKIM-Signature: ' -r "$W/defended/queue" | wc -l)
spf=$(grep -l '^Received-SPF: Pass' -r "$W/defended/queue" | wc -l)
echo "defended copies: $signed with a DKIM signature, $spf with Received-SPF: Pass"
[ "$signed" = "$sent" ] && [ "$spf" = "$sent" ] || { echo "FAILED: not every defended copy was checked" >&2; failed=1; }
exit $failed
