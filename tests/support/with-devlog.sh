#!/usr/bin/env bash
# Runs a command with a private /dev/log whose datagrams are appended to
# OUTFILE, one line each.  Uses a private mount namespace, so the machine's
# own /dev is untouched.  Needs root.
#   with-devlog.sh OUTFILE command [args...]
set -euo pipefail
out=$1; shift
exec unshare --mount --propagation private bash -s "$out" "$@" <<'INNER'
set -euo pipefail
out=$1; shift
d=$(mktemp -d)
mkdir "$d/realdev"
mount --rbind /dev "$d/realdev"
mount -t tmpfs tmpfs /dev
for f in null zero full random urandom; do
  touch "/dev/$f"; mount --bind "$d/realdev/$f" "/dev/$f"
done
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin; ln -s /proc/self/fd/1 /dev/stdout; ln -s /proc/self/fd/2 /dev/stderr
: > "$out"
python3 - "$out" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
with open(sys.argv[1], "ab", buffering=0) as f:
    while True:
        f.write(s.recv(65536).rstrip(b"\0\n") + b"\n")
PY
rcv=$!
for _ in $(seq 100); do [ -S /dev/log ] && break; sleep 0.02; done
set +e
"$@"
rc=$?
sleep 0.2
kill $rcv 2>/dev/null
exit $rc
INNER
