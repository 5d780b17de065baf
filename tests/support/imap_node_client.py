#!/usr/bin/env python3
"""Python's imaplib through a mailbox's life, for comparing a user in the
database with a user on a storage node.

    imap_node_client.py PORT USER PASSWORD login
        prints the result of LOGIN (or the error) and logs out.
    imap_node_client.py PORT USER PASSWORD session
        lists, fetches, flags, copies, appends, searches and expunges, printing
        every outcome without the UIDs themselves (they differ by store),
        only whether they ascend."""
import hashlib
import imaplib
import re
import sys

port, user, password, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
box = imaplib.IMAP4("127.0.0.1", port, timeout=20)
try:
    typ, data = box.login(user, password)
    print("login", typ, data[0].decode("latin-1"))
except imaplib.IMAP4.error as e:
    print("login error", e)
    sys.exit(0)
if mode == "login":
    box.logout()
    sys.exit(0)


def literals(items):
    typ, data = box.fetch("1:*", items)
    return [item[1] for item in data if isinstance(item, tuple)]


def show(folder):
    typ, data = box.select(folder)
    print("select", folder, typ, data[0].decode())
    typ, data = box.fetch("1:*", "(UID FLAGS RFC822.SIZE)")
    if typ != "OK" or data == [None]:
        print("fetch", typ)
        return
    bodies = literals("(BODY.PEEK[])")
    subjects = literals("(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    uids = []
    for item, body, subject in zip(data, bodies, subjects):
        head = item.decode("latin-1")
        uids.append(int(re.search(r"UID (\d+)", head).group(1)))
        flags = re.search(r"FLAGS \(([^)]*)\)", head).group(1)
        size = re.search(r"RFC822.SIZE (\d+)", head).group(1)
        print("  msg flags=[%s] size=%s md5=%s subject=%r" % (flags, size, hashlib.md5(body).hexdigest(), subject))
    print("  counts", len(data), len(bodies), len(subjects))
    print("  uids ascend:", uids == sorted(uids) and len(set(uids)) == len(uids))


show("INBOX")
print("store", box.store("1", "+FLAGS", "(\\Flagged \\Answered)")[0])
print("store", box.store("2", "+FLAGS", "(\\Seen)")[0])
print("store", box.store("2", "-FLAGS", "(\\Seen)")[0])
print("create", box.create("Kept")[0])
print("copy", box.copy("1:2", "Kept")[0])
print("append", box.append("INBOX", "(\\Seen)", None,
                           b"Subject: appended\r\nFrom: a@b.test\r\n\r\nbody \xe4 \x00 end\r\n")[0])
print("search", box.search(None, "FLAGGED"), box.uid("SEARCH", "UNSEEN")[0], box.search(None, "BODY", "end"))
print("store", box.store("3", "+FLAGS", "(\\Deleted)")[0])
print("expunge", box.expunge())
print("status", box.status("Kept", "(MESSAGES UNSEEN)")[1][0].decode())
show("INBOX")
show("Kept")
print("delete", box.delete("Kept")[0])
box.logout()
