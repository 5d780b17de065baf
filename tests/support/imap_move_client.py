#!/usr/bin/env python3
"""Python's imaplib against the IMAP server, for the message tests.

    imap_move_client.py PORT USER PASSWORD

Selects INBOX, appends a message with an 8-bit byte as read, then moves
message 1 to the folder "Lists" (COPY, STORE \\Deleted, EXPUNGE) and logs
out.  Prints one line per step: the command and its result (for APPEND
also the EXISTS count the server reported, for EXPUNGE the numbers)."""
import imaplib
import sys

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
box = imaplib.IMAP4("127.0.0.1", port, timeout=20)
box.login(user, password)
box.select("INBOX")
typ, _ = box.append("INBOX", r"(\Seen)", '"17-Jul-1996 09:00:00 +0000"', b"Subject: imaplib\r\n\r\n\xe4\r\n")
print("APPEND", typ)
print("EXISTS", box.response("EXISTS")[1][-1].decode())
typ, _ = box.copy("1", "Lists")
print("COPY", typ)
typ, _ = box.store("1", "+FLAGS", r"(\Deleted)")
print("STORE", typ)
typ, data = box.expunge()
print("EXPUNGE", " ".join(d.decode() for d in data))
typ, _ = box.logout()
print("LOGOUT", typ)
