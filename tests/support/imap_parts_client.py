#!/usr/bin/env python3
"""Python's imaplib and email package reading a multipart message.

    imap_parts_client.py PORT USER PASSWORD SOURCE

Fetches message 4 of INBOX: says whether BODY[] is identical to SOURCE,
prints the structure Python's email package parses from it, and decodes
the quoted-printable text (section 1.1) and the base64 attachment
(section 2) as fetched by their section numbers."""
import base64
import email
import email.policy
import imaplib
import quopri
import sys

port, user, password, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
box = imaplib.IMAP4("127.0.0.1", port, timeout=20)
box.login(user, password)
box.select("INBOX")
with open(path, "rb") as f:
    source = f.read()


def fetch(item):
    typ, items = box.fetch("4", "(%s)" % item)
    return items[0][1]


def structure(part):
    if part.is_multipart():
        return "%s [%s]" % (part.get_content_type(), " ".join(structure(p) for p in part.get_payload()))
    return part.get_content_type()


whole = fetch("BODY.PEEK[]")
print("BODY[]", "identical" if whole == source else "differs")
print("structure", structure(email.message_from_bytes(whole, policy=email.policy.compat32)))
print("1.1", ascii(quopri.decodestring(fetch("BODY.PEEK[1.1]")).decode("utf-8")))
mime = fetch("BODY.PEEK[2.MIME]").decode()
name = email.message_from_string(mime).get_filename()
print("2", name, base64.b64decode(fetch("BODY.PEEK[2]")))
box.logout()
