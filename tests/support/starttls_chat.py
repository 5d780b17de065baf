#!/usr/bin/env python3
"""A scripted client for the STARTTLS-style upgrade of a plain session.

    starttls_chat.py PORT smtp|pop3 STEP ...

Connects to 127.0.0.1:PORT, reads the greeting, then runs the steps:

    +tls        wraps the connection in TLS (test certificates are not
                verified) and writes "[TLS]" and a newline
    otherwise   the step's commands, separated by "|", go out in one write
                (pipelined), and one reply is read for each

A reply is one line (pop3) or the lines through the one with a space after
the code (smtp).  Everything received is written to standard output.  Bytes
that arrive before the upgrade but after the last expected reply are an
error: they would have been plain text taken into the TLS session."""
import socket
import ssl
import sys

port, protocol, steps = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
conn = socket.create_connection(("127.0.0.1", port), timeout=10)
pending = b""
out = sys.stdout


def read_line():
    global pending
    while b"\n" not in pending:
        chunk = conn.recv(4096)
        if not chunk:
            line, pending = pending, b""
            return line
        pending += chunk
    line, _, pending = pending.partition(b"\n")
    return line + b"\n"


def read_reply():
    text = b""
    while True:
        line = read_line()
        text += line
        if not line or protocol == "pop3" or len(line) < 4 or line[3:4] == b" ":
            return text


out.write(read_reply().decode("latin-1"))
for step in steps:
    if step == "+tls":
        if pending:
            sys.exit("plain text before the handshake: %r" % pending)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = ctx.wrap_socket(conn, server_hostname="mail.example.test")
        out.write("[TLS]\n")
        continue
    commands = step.split("|")
    conn.sendall(b"".join(c.encode() + b"\r\n" for c in commands))
    for _ in commands:
        out.write(read_reply().decode("latin-1"))
