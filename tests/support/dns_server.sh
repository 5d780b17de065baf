#!/usr/bin/env bash
# A private validating DNS resolver for tests: unbound on one loopback
# address, serving locally signed and unsigned zones and never querying
# anything outside 127.0.0.0/8.
#
#   dns_server.sh start DIR ADDRESS   writes the zones and keys into DIR,
#                                     starts unbound on ADDRESS:53 and waits
#                                     until it answers; DIR/resolv.conf points
#                                     at it (with trust-ad)
#   dns_server.sh stop DIR            stops it
#
# Zones: dnstest.test (signed; "bogus" carries a record changed after
# signing, in its MX and its TLSA record, so both fail validation, and so
# does the MX of "route-servfail", whose A record is sound), insecure.test
# (unsigned; the "route-*" domains and their exchangers on 127.0.4.10-16
# serve the outbound delivery tests), 0.0.127.in-addr.arpa (unsigned,
# PTR), and the sender policy zones spftest.test and 7.0.127.in-addr.arpa
# (unsigned), and the peer classification zones dnsbl.test, peers.test and
# 9.0.127.in-addr.arpa (unsigned).  Run lookups in a mount namespace whose /etc/resolv.conf is
# DIR/resolv.conf.
#
# outbound.test (signed) names the peers of outbound delivery tests, all on
# 127.0.5.x: the mail server mx.outbound.test (127.0.5.10) with a TLSA
# 3 1 1 record matching the certificate generated here into DIR/mx.key,
# DIR/mx.crt and DIR/mx-chain.pem (key and certificate, for the server to
# present); badmx.outbound.test, the same address with a TLSA record that
# matches nothing; plainmx.outbound.test, the same address without TLSA;
# dead.outbound.test (127.0.5.11), where nothing listens; and the relay
# names relay.outbound.test and relay-alias.outbound.test (127.0.5.20).
# Recipient domains: dane (MX mx), badtlsa (MX badmx), nodane (MX plainmx),
# fallback (MX 5 dead, 7 badmx, 10 mx).
set -euo pipefail

cmd=$1 D=$2

if [ "$cmd" = stop ]; then
  if [ -f "$D/unbound.pid" ]; then
    pid=$(cat "$D/unbound.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  fi
  exit 0
fi

ADDR=$3
mkdir -p "$D"
cd "$D"

# A TLSA 3 1 1 value; no certificate stands behind it in these tests.
TLSA_DATA=$(printf 'dnstest' | sha256sum | cut -d' ' -f1)

{
  cat <<ZONE
\$ORIGIN dnstest.test.
\$TTL 3600
@        IN SOA ns.dnstest.test. hostmaster.dnstest.test. 1 3600 600 86400 300
@        IN NS  ns.dnstest.test.
ns       IN A   127.0.0.1
multi    IN MX  10 a.mx.dnstest.test.
multi    IN MX  10 b.mx.dnstest.test.
multi    IN MX  5 first.mx.dnstest.test.
plain    IN A   127.0.0.10
plain    IN A   127.0.0.11
plain    IN AAAA ::1
alias    IN CNAME target.dnstest.test.
target   IN A   127.0.0.12
mxalias  IN CNAME mxtarget.dnstest.test.
mxtarget IN MX  20 mx1.dnstest.test.
txt      IN TXT "first" "second"
mx1      IN A   127.0.0.13
_25._tcp.mx1 IN TLSA 3 1 1 $TLSA_DATA
bogus    IN MX  10 mx1.dnstest.test.
_25._tcp.bogus IN TLSA 3 1 1 $TLSA_DATA
route-servfail IN MX 10 unused.insecure.test.
route-servfail IN A 127.0.4.16
; An SMTP server with a TLSA record, for the outbound client tests.
danepeer IN A   127.0.3.250
_25._tcp.danepeer IN TLSA 3 1 1 $TLSA_DATA
; The same server under a name whose TLSA record fails validation.
danebogus IN A  127.0.3.250
_25._tcp.danebogus IN TLSA 3 1 1 $TLSA_DATA
ZONE
  # A set far larger than 512 bytes (and than 1024): needs EDNS0 or TCP.
  for i in $(seq 1 60); do
    printf 'big      IN MX  %d host-number-%02d.with-a-long-label.dnstest.test.\n' "$i" "$i"
  done
} > dnstest.test.zone

cat > insecure.test.zone <<ZONE
\$ORIGIN insecure.test.
\$TTL 3600
@        IN SOA ns.insecure.test. hostmaster.insecure.test. 1 3600 600 86400 300
@        IN NS  ns.insecure.test.
ns       IN A   127.0.0.1
@        IN MX  10 mx.insecure.test.
mx       IN A   127.0.0.14
_25._tcp.mx IN TLSA 3 1 1 $TLSA_DATA
route-two    IN MX  10 refuse.insecure.test.
route-two    IN MX  20 accept.insecure.test.
route-temp   IN MX  10 temp1.insecure.test.
route-temp   IN MX  20 temp2.insecure.test.
route-perm   IN MX  10 perm1.insecure.test.
route-perm   IN MX  20 unused.insecure.test.
route-null   IN MX  0 .
refuse       IN A   127.0.4.10
accept       IN A   127.0.4.11
temp1        IN A   127.0.4.12
temp2        IN A   127.0.4.13
perm1        IN A   127.0.4.14
unused       IN A   127.0.4.15
ZONE

# The receiving server's key and certificate, and the TLSA data of its key.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
  -subj /CN=mx.outbound.test -addext subjectAltName=DNS:mx.outbound.test \
  -keyout mx.key -out mx.crt 2>/dev/null
cat mx.key mx.crt > mx-chain.pem
MX_TLSA=$(openssl x509 -in mx.crt -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | cut -d' ' -f1)
OTHER_TLSA=$(printf 'not the key of any server' | sha256sum | cut -d' ' -f1)

cat > outbound.test.zone <<ZONE
\$ORIGIN outbound.test.
\$TTL 3600
@        IN SOA ns.outbound.test. hostmaster.outbound.test. 1 3600 600 86400 300
@        IN NS  ns.outbound.test.
ns       IN A   127.0.0.1
mx       IN A   127.0.5.10
_25._tcp.mx IN TLSA 3 1 1 $MX_TLSA
badmx    IN A   127.0.5.10
_25._tcp.badmx IN TLSA 3 1 1 $OTHER_TLSA
plainmx  IN A   127.0.5.10
dead     IN A   127.0.5.11
relay    IN A   127.0.5.20
relay-alias IN A 127.0.5.20
dane     IN MX  10 mx.outbound.test.
badtlsa  IN MX  10 badmx.outbound.test.
nodane   IN MX  10 plainmx.outbound.test.
fallback IN MX  5 dead.outbound.test.
fallback IN MX  7 badmx.outbound.test.
fallback IN MX  10 mx.outbound.test.
ZONE

cat > 0.0.127.in-addr.arpa.zone <<ZONE
\$ORIGIN 0.0.127.in-addr.arpa.
\$TTL 3600
@        IN SOA ns.dnstest.test. hostmaster.dnstest.test. 1 3600 600 86400 300
@        IN NS  ns.dnstest.test.
10       IN PTR plain.dnstest.test.
10       IN PTR other-name.dnstest.test.
ZONE

rm -f K*.key K*.private K*.ds trust-anchors.ds
KSK=$(ldns-keygen -a ECDSAP256SHA256 -k dnstest.test)
ZSK=$(ldns-keygen -a ECDSAP256SHA256 dnstest.test)
ldns-signzone -n dnstest.test.zone "$KSK" "$ZSK"
cat "$KSK.ds" > trust-anchors.ds
OKSK=$(ldns-keygen -a ECDSAP256SHA256 -k outbound.test)
OZSK=$(ldns-keygen -a ECDSAP256SHA256 outbound.test)
ldns-signzone -n outbound.test.zone "$OKSK" "$OZSK"
cat "$OKSK.ds" >> trust-anchors.ds
# The tampered record: its signature no longer matches.
sed -i -E 's/^(bogus\.dnstest\.test\.[[:space:]].*MX[[:space:]]+)10 /\199 /' dnstest.test.zone.signed
sed -i -E 's/^(_25\._tcp\.bogus\.dnstest\.test\.[[:space:]].*TLSA[[:space:]]+)3 1 1 /\13 0 1 /' dnstest.test.zone.signed
sed -i -E 's/^(route-servfail\.dnstest\.test\.[[:space:]].*MX[[:space:]]+)10 /\199 /' dnstest.test.zone.signed
grep -qE '^bogus\.dnstest\.test\.[[:space:]].*MX[[:space:]]+99 ' dnstest.test.zone.signed
grep -qE '^route-servfail\.dnstest\.test\.[[:space:]].*MX[[:space:]]+99 ' dnstest.test.zone.signed
grep -qE '^_25\._tcp\.bogus\.dnstest\.test\.[[:space:]].*TLSA[[:space:]]+3 0 1 ' dnstest.test.zone.signed
sed -i -E 's/^(_25\._tcp\.danebogus\.dnstest\.test\.[[:space:]].*TLSA[[:space:]]+)3 1 1 /\13 0 1 /' dnstest.test.zone.signed
grep -qE '^_25\._tcp\.danebogus\.dnstest\.test\.[[:space:]].*TLSA[[:space:]]+3 0 1 ' dnstest.test.zone.signed

cat > unbound.conf <<CONF
server:
  interface: $ADDR
  port: 53
  do-ip6: no
  username: ""
  chroot: ""
  directory: "$D"
  pidfile: "$D/unbound.pid"
  use-syslog: no
  logfile: "$D/unbound.log"
  verbosity: 1
  num-threads: 1
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  local-zone: "test." nodefault
  local-zone: "127.in-addr.arpa." nodefault
  trust-anchor-file: "$D/trust-anchors.ds"
  trust-anchor-signaling: no
  root-key-sentinel: no
  module-config: "validator iterator"
  # never query anything outside 127.0.0.0/8
  do-not-query-address: 0.0.0.0/2
  do-not-query-address: 64.0.0.0/3
  do-not-query-address: 96.0.0.0/4
  do-not-query-address: 112.0.0.0/5
  do-not-query-address: 120.0.0.0/6
  do-not-query-address: 124.0.0.0/7
  do-not-query-address: 126.0.0.0/8
  do-not-query-address: 128.0.0.0/1
  do-not-query-address: ::/0
remote-control:
  control-enable: no
auth-zone:
  name: "dnstest.test."
  zonefile: "$D/dnstest.test.zone.signed"
  for-upstream: yes
  for-downstream: no
auth-zone:
  name: "outbound.test."
  zonefile: "$D/outbound.test.zone.signed"
  for-upstream: yes
  for-downstream: no
auth-zone:
  name: "insecure.test."
  zonefile: "$D/insecure.test.zone"
  for-upstream: yes
  for-downstream: no
auth-zone:
  name: "0.0.127.in-addr.arpa."
  zonefile: "$D/0.0.127.in-addr.arpa.zone"
  for-upstream: yes
  for-downstream: no
CONF

# faults.test (unsigned): recipient domains for the queue daemon's fault
# tests, each with its own scripted mail server: dN.faults.test has the
# single MX mxN.faults.test at 127.0.6.N (N = 1..60).
{
  cat <<ZONE
\$ORIGIN faults.test.
\$TTL 3600
@        IN SOA ns.faults.test. hostmaster.faults.test. 1 3600 600 86400 300
@        IN NS  ns.faults.test.
ns       IN A   127.0.0.1
ZONE
  for i in $(seq 1 60); do
    printf 'd%d  IN MX 10 mx%d.faults.test.\nmx%d IN A  127.0.6.%d\n' "$i" "$i" "$i" "$i"
  done
} > faults.test.zone
cat >> unbound.conf <<CONF
auth-zone:
  name: "faults.test."
  zonefile: "$D/faults.test.zone"
  for-upstream: yes
  for-downstream: no
CONF

# --- Sender policy records (spftest.test, unsigned, and the reverse zone
# 7.0.127.in-addr.arpa).  Peers are 127.0.7.x.  "down" is delegated to a
# name server the resolver may not ask: every lookup below it ends in
# SERVFAIL.
{
  cat <<ZONE
\$ORIGIN spftest.test.
\$TTL 3600
@          IN SOA ns.spftest.test. hostmaster.spftest.test. 1 3600 600 86400 300
@          IN NS  ns.spftest.test.
ns         IN A   127.0.0.1
pass       IN TXT "v=spf1 +all"
*.wild     IN TXT "v=spf1 +all"
neutral    IN TXT "v=spf1 ?all"
softfail   IN TXT "v=spf1 ~all"
fail       IN TXT "v=spf1 -all"
nomatch    IN TXT "v=spf1 ip4:192.0.2.1 a:nosuch.spftest.test unknown:x"
bare       IN TXT "v=spf1"
other      IN TXT "some other text"
other      IN TXT "v=spf1 ip4:127.0.7.0/24 -all"
ip4        IN TXT "v=spf1 ip4:127.0.7.0/24 -all exp=explain.spftest.test"
ip6        IN TXT "v=spf1 ip6:2001:db8::/32 -all"
a          IN TXT "v=spf1 a -all"
a          IN A   127.0.7.10
a          IN AAAA 2001:db8::10
aslash     IN TXT "v=spf1 a:a.spftest.test/24 a/24 -all"
aslash     IN A   127.0.7.11
anamed     IN TXT "v=spf1 a:a.spftest.test -all"
mx         IN TXT "v=spf1 mx -all"
mx         IN MX  10 mail1.spftest.test.
mx         IN MX  20 mail2.spftest.test.
mail1      IN A   127.0.7.20
mail2      IN A   127.0.7.21
mxnamed    IN TXT "v=spf1 mx:mx.spftest.test -all"
mxdown     IN TXT "v=spf1 mx:down.spftest.test -all"
ptr        IN TXT "v=spf1 ptr -all"
host.ptr   IN A   127.0.7.30
evilptr    IN A   127.0.7.31
ptrnamed   IN TXT "v=spf1 ptr:%{d2}. -all"
exists     IN TXT "v=spf1 exists:%{ir}.%{v}.%{l}.ex.%{o} -all"
40.7.0.127.in-addr.user.ex.exists IN A 127.0.0.2
include    IN TXT "v=spf1 include:ip4.spftest.test -all"
incnone    IN TXT "v=spf1 include:norecord.spftest.test -all"
incfail    IN TXT "v=spf1 include:fail.spftest.test ?all"
incdown    IN TXT "v=spf1 include:down.spftest.test -all"
loop1      IN TXT "v=spf1 include:loop2.spftest.test -all"
loop2      IN TXT "v=spf1 include:loop1.spftest.test -all"
redirect   IN TXT "v=spf1 redirect=ip4.spftest.test"
redirmatch IN TXT "v=spf1 ?all redirect=ip4.spftest.test"
limit19    IN TXT "v=spf1 a a a a a a a a a a a a a a a a a a a +all"
limit20    IN TXT "v=spf1 a a a a a a a a a a a a a a a a a a a a +all"
badredir   IN TXT "v=spf1 redirect=%{z}.spftest.test"
badexp     IN TXT "v=spf1 -all exp=%{c}.spftest.test"
badinc     IN TXT "v=spf1 include:%{ -all"
badtext    IN TXT "v=spf1 -all exp=badtext.ex.spftest.test"
badtext.ex IN TXT "broken %{q}"
explained  IN TXT "v=spf1 -all exp=explain.spftest.test"
explain    IN TXT "%{i} may not send for %{s} (%{d2}, %{ir}); " "helo=%{h} host=%{p} l=%{l-} o=%{o} " "c=%{c} r=%{r} v=%{v} esc=%%%_%-%x41"
smtpfail   IN TXT "v=spf1 ip4:127.0.7.60 -all exp=ctl.spftest.test"
ctl        IN TXT "Not\\007allowed:\\013\\010550 forged line"
smtppass   IN TXT "v=spf1 ip4:127.0.7.50 -all"
down       IN NS  ns.down.spftest.test.
ns.down    IN A   127.0.7.254
ZONE
} > spftest.test.zone
cat > 7.0.127.in-addr.arpa.zone <<ZONE
\$ORIGIN 7.0.127.in-addr.arpa.
\$TTL 3600
@        IN SOA ns.spftest.test. hostmaster.spftest.test. 1 3600 600 86400 300
@        IN NS  ns.spftest.test.
30       IN PTR host.ptr.spftest.test.
31       IN PTR evilptr.spftest.test.
32       IN PTR host.ptr.spftest.test.
ZONE
cat >> unbound.conf <<CONF
server:
  # the only address of the name server of "down": SERVFAIL at once
  do-not-query-address: 127.0.7.254
auth-zone:
  name: "spftest.test."
  zonefile: "$D/spftest.test.zone"
  for-upstream: yes
  for-downstream: no
auth-zone:
  name: "7.0.127.in-addr.arpa."
  zonefile: "$D/7.0.127.in-addr.arpa.zone"
  for-upstream: yes
  for-downstream: no
CONF
# --- end of the sender policy records

# --- Peer classification records (unsigned).  Peers are 127.0.9.x.
# Blocklists: list1.dnsbl.test lists 127.0.9.50 and .52, list2.dnsbl.test
# lists .51, .52 and .53 (answers in the 127.0.0.x style), v6.dnsbl.test
# lists ::1 by its IPv6 nibbles.
# Reverse names: 127.0.9.60 is good.peers.test, .61 is mail.sub.peers.test;
# .62 has no PTR record.
cat > dnsbl.test.zone <<ZONE
\$ORIGIN dnsbl.test.
\$TTL 3600
@                  IN SOA ns.dnsbl.test. hostmaster.dnsbl.test. 1 3600 600 86400 300
@                  IN NS  ns.dnsbl.test.
ns                 IN A   127.0.0.1
50.9.0.127.list1   IN A   127.0.0.2
52.9.0.127.list1   IN A   127.0.0.2
51.9.0.127.list2   IN A   127.0.0.4
52.9.0.127.list2   IN A   127.0.0.4
53.9.0.127.list2   IN A   127.0.0.4
1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.v6 IN A 127.0.0.2
ZONE
cat > peers.test.zone <<ZONE
\$ORIGIN peers.test.
\$TTL 3600
@          IN SOA ns.peers.test. hostmaster.peers.test. 1 3600 600 86400 300
@          IN NS  ns.peers.test.
ns         IN A   127.0.0.1
good       IN A   127.0.9.60
mail.sub   IN A   127.0.9.61
ZONE
cat > 9.0.127.in-addr.arpa.zone <<ZONE
\$ORIGIN 9.0.127.in-addr.arpa.
\$TTL 3600
@        IN SOA ns.peers.test. hostmaster.peers.test. 1 3600 600 86400 300
@        IN NS  ns.peers.test.
60       IN PTR good.peers.test.
61       IN PTR mail.sub.peers.test.
ZONE
for zone in dnsbl.test peers.test 9.0.127.in-addr.arpa; do
  printf 'auth-zone:\n  name: "%s."\n  zonefile: "%s/%s.zone"\n  for-upstream: yes\n  for-downstream: no\n' \
    "$zone" "$D" "$zone" >> unbound.conf
done
# --- end of the peer classification records

printf 'nameserver %s\noptions trust-ad\n' "$ADDR" > resolv.conf

unbound-checkconf unbound.conf >/dev/null
unbound -d -c unbound.conf > unbound.out 2>&1 &
for _ in $(seq 100); do
  dig +short +time=1 +tries=1 @"$ADDR" plain.dnstest.test A 2>/dev/null | grep -q 127.0.0.10 && exit 0
  sleep 0.05
done
echo "unbound did not answer on $ADDR" >&2
cat unbound.out unbound.log >&2 2>/dev/null || true
exit 1
