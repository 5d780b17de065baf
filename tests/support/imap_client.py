#!/usr/bin/env python3
"""Python's imaplib against the IMAP server, for the client tests.

    imap_client.py MODE PORT USER PASSWORD AUTH

MODE is plain, starttls or ssl (implicit TLS; certificates are not
verified).  AUTH is login (LOGIN with quoted strings), literal (LOGIN with
the password as a synchronizing literal), plain or xlogin (AUTHENTICATE
PLAIN or LOGIN).  Prints the capabilities before login, the result of the
login (or the error), the capabilities after it, and the result of
LOGOUT."""
import imaplib
import ssl
import sys

mode, port, user, password, auth = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
if mode == "ssl":
    box = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx, timeout=20)
else:
    box = imaplib.IMAP4("127.0.0.1", port, timeout=20)
    if mode == "starttls":
        box.starttls(ssl_context=ctx)
print(" ".join(box.capabilities))
try:
    if auth == "login":
        typ, data = box.login(user, password)
    elif auth == "literal":
        box.literal = password.encode("latin-1")
        typ, data = box._simple_command("LOGIN", box._quote(user))
        box.state = "AUTH"
    elif auth == "plain":
        typ, data = box.authenticate("PLAIN", lambda _: ("\0%s\0%s" % (user, password)).encode("latin-1"))
    else:
        answers = iter([user, password])
        typ, data = box.authenticate("LOGIN", lambda _: next(answers).encode("latin-1"))
    print(typ, data[0].decode("latin-1"))
except imaplib.IMAP4.error as e:
    print("error", e)
typ, data = box.capability()
print(data[0].decode("latin-1"))
print(box.logout()[0])
