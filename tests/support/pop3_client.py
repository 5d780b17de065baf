#!/usr/bin/env python3
"""Python's poplib against the POP3 server, for the client tests.

    pop3_client.py MODE PORT USER PASSWORD [dele]

MODE is plain, stls or ssl (implicit TLS; certificates are not verified).
Prints the number of messages, then for every message one line:
"<number> <size> <md5 of the message as retrieved>".  With "dele" the
messages are deleted before QUIT."""
import hashlib
import poplib
import ssl
import sys

# Messages may carry lines longer than the module's default limit.
poplib._MAXLINE = 1 << 20
mode, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
if mode == "ssl":
    box = poplib.POP3_SSL("127.0.0.1", port, context=ctx, timeout=20)
else:
    box = poplib.POP3("127.0.0.1", port, timeout=20)
    if mode == "stls":
        box.stls(context=ctx)
box.user(user)
box.pass_(password)
count, _ = box.stat()
print(count)
for entry in box.list()[1]:
    number, size = entry.split()
    lines = box.retr(int(number))[1]
    body = b"".join(line + b"\r\n" for line in lines)
    print(int(number), int(size), hashlib.md5(body).hexdigest())
    if len(sys.argv) > 5 and sys.argv[5] == "dele":
        box.dele(int(number))
box.quit()
