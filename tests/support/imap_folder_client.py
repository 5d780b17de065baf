#!/usr/bin/env python3
"""Python's imaplib through the folder commands, for the folder tests.

    imap_folder_client.py PORT USER PASSWORD

Runs a fixed round trip (non-ASCII names created, listed, renamed,
subscribed, opened and deleted) and prints one line per call: the call,
its result type and its data."""
import imaplib
import sys

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def flatten(data):
    for d in data:
        if isinstance(d, list):
            yield from flatten(d)
        elif isinstance(d, tuple):
            yield b"".join(d).decode("latin-1")
        elif d is not None:
            yield d.decode("latin-1")


def show(call, result):
    typ, data = result
    print(call, typ, " | ".join(flatten(data)))


def with_imaplib():
    box = imaplib.IMAP4("127.0.0.1", port, timeout=20)
    box.login(user, password)
    # "Entwürfe" in modified UTF-7, a folder below it, then renamed.
    show("create", box.create("Entw&APw-rfe"))
    show("create", box.create("Entw&APw-rfe/Q&AOQ-"))
    show("list", box.list('""', "Entw*"))
    show("rename", box.rename("Entw&APw-rfe", "Pl&AOQ-ne"))
    show("list", box.list('""', "*"))
    show("lsub", box.lsub('""', "*"))
    show("subscribe", box.subscribe("Pl&AOQ-ne/Q&AOQ-"))
    show("lsub", box.lsub('""', "Pl*"))
    show("status", box.status("Pl&AOQ-ne/Q&AOQ-", "(MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)"))
    show("select", box.select("Pl&AOQ-ne/Q&AOQ-"))
    show("examine", box.select("INBOX", readonly=True))
    show("getquotaroot", box.getquotaroot("INBOX"))
    show("getquota", box.getquota(user))
    show("delete", box.delete("Pl&AOQ-ne"))
    show("list", box.list('""', "%"))
    show("logout", box.logout())


with_imaplib()
