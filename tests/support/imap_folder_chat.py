#!/usr/bin/env python3
"""IMAP clients for the folder tests.

    imap_folder_chat.py PORT raw USER PASSWORD STEP ...
    imap_folder_chat.py PORT imaplib USER PASSWORD

raw: logs in with LOGIN, then sends each STEP as "tN STEP" (N counting from
1) and prints every line the server sends up to and including the tagged
reply, with CR LF shown as "\\n" line ends.  A literal in a reply is
printed inline as received.  A step may hold "{n}\\n" followed by the
literal's bytes: the part after it is sent once the server asked for it.

imaplib: runs a fixed round trip with Python's imaplib and prints one line
per call: the call, its result type and its data."""
import imaplib
import re
import socket
import sys

port, mode, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def raw(steps):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    stream = sock.makefile("rb")

    def line():
        text = stream.readline()
        if not text:
            raise SystemExit("connection closed")
        # A literal in the reply: its bytes, then the rest of the line.
        match = re.search(rb"\{(\d+)\}\r\n$", text)
        if match:
            text += stream.read(int(match.group(1)))
            text += line()
        return text

    def command(tag, text):
        pieces = re.split(r"(\{\d+\}\n)", text)
        out = b""
        sent = tag.encode() + b" "
        for i, piece in enumerate(pieces):
            data = piece.replace("\n", "\r\n").encode("latin-1")
            sock.sendall(sent + data if i == 0 else data)
            if piece.startswith("{") and piece.endswith("}\n"):
                reply = line()
                out += reply
                if not reply.startswith(b"+"):
                    break
        sock.sendall(b"\r\n")
        while True:
            reply = line()
            out += reply
            if reply.startswith(tag.encode() + b" "):
                return out

    sys.stdout.buffer.write(line().replace(b"\r\n", b"\n"))
    quoted = '"' + password.replace("\\", "\\\\").replace('"', '\\"') + '"'
    sys.stdout.buffer.write(command("t0", "LOGIN " + user + " " + quoted).replace(b"\r\n", b"\n"))
    for n, step in enumerate(steps, 1):
        sys.stdout.buffer.write(command("t%d" % n, step).replace(b"\r\n", b"\n"))
    sys.stdout.flush()


def show(call, result):
    typ, data = result
    items = []
    for d in data:
        if isinstance(d, tuple):
            items.append(b"".join(d).decode("latin-1"))
        elif d is not None:
            items.append(d.decode("latin-1"))
    print(call, typ, " | ".join(items))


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


if mode == "raw":
    raw(sys.argv[5:])
else:
    with_imaplib()
