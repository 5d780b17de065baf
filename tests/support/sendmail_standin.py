#!/usr/bin/env python3
# A sendmail-compatible program for tests: takes the message from standard
# input and records, for each call, its arguments (each followed by a NUL
# byte) in <n>.args and the bytes of its input in <n>.input, in the
# directory named by KRV_SENDMAIL_DIR.  Exits 75 (temporary failure, as
# sendmail does) for a recipient in the domain tempfail.test, otherwise 0.
import os
import sys

directory = os.environ["KRV_SENDMAIL_DIR"]
data = sys.stdin.buffer.read()
fd = None
for n in range(1, 10000):
    try:
        fd = os.open(os.path.join(directory, "%d.args" % n), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        break
    except FileExistsError:
        continue
with os.fdopen(fd, "wb") as args:
    for arg in sys.argv[1:]:
        args.write(os.fsencode(arg) + b"\0")
with open(os.path.join(directory, "%d.input" % n), "wb") as body:
    body.write(data)
sys.exit(75 if sys.argv[-1].endswith("@tempfail.test") else 0)
