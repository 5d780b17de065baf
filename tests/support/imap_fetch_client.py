#!/usr/bin/env python3
"""Python's imaplib reading messages with FETCH, for the FETCH tests.

    imap_fetch_client.py PORT USER PASSWORD DATADIR

Selects INBOX; prints UID, size and the peeked Subject field of messages 1
and 2, whether RFC822 of each is identical to DATADIR/<n>.msg, the flags
of message 2 after that, and whether BODY[] of message 2 is identical."""
import imaplib
import re
import sys

port, user, password, data = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
box = imaplib.IMAP4("127.0.0.1", port, timeout=20)
box.login(user, password)
box.select("INBOX")


def source(n):
    with open("%s/%d.msg" % (data, n), "rb") as f:
        return f.read()


typ, items = box.fetch("1:2", "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
for item in items:
    if isinstance(item, tuple):
        m = re.match(rb"(\d+) \(UID (\d+) RFC822.SIZE (\d+) ", item[0])
        print(m.group(1).decode(), "UID", m.group(2).decode(), "RFC822.SIZE", m.group(3).decode(),
              "SUBJECT", item[1])
for n in (1, 2):
    typ, items = box.fetch(str(n), "(RFC822)")
    print("RFC822", n, "identical" if items[0][1] == source(n) else "differs: %r" % items[0][1])
typ, items = box.fetch("2", "(FLAGS)")
print(items[0].decode())
typ, items = box.fetch("2", "(BODY[])")
print("BODY[] 2", "identical" if items[0][1] == source(2) else "differs: %r" % items[0][1])
typ, items = box.fetch("2", "(FLAGS)")
print(items[-1].decode())
box.logout()
