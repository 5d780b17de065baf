#!/usr/bin/env python3
"""A scripted IMAP client for the STARTTLS upgrade.

    imap_chat.py PORT STEP ...

Connects to 127.0.0.1:PORT, reads the greeting, then runs the steps:

    +tls        wraps the connection in TLS (test certificates are not
                verified) and writes "[TLS]" and a newline
    otherwise   the step's commands, separated by "|", go out in one write
                (pipelined); lines are read up to the tagged reply of the
                first of them

Everything received is written to standard output.  Bytes that arrive
before the upgrade but after the tagged reply are an error: they would have
been answers to plain text taken into the TLS session."""
import socket
import ssl
import sys

port, steps = int(sys.argv[1]), sys.argv[2:]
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


out.write(read_line().decode("latin-1"))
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
    tag = commands[0].split(" ")[0].encode()
    while True:
        line = read_line()
        out.write(line.decode("latin-1"))
        if not line or line.startswith(tag + b" "):
            break
out.flush()
