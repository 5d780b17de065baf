#!/usr/bin/env python3
"""A scripted client of one session of any line protocol.

    session_chat.py PORT PROTOCOL MODE FROM STEP ...

PROTOCOL (smtp, pop3, imap, ftp, http) says how a reply ends; MODE is
`plain` or `tls` (implicit TLS from the start); FROM is the loopback
address the connection comes from.  After the greeting (none for http),
each STEP is sent with CR LF (a "\\n" in it stands for CR LF) and its reply
is read: one line (pop3), the lines through the one with a space after the
code (smtp, ftp), the lines through the one starting with the step's tag
(imap), everything until the server closes (http).  A step `+tls` starts
TLS on the connection (after a STARTTLS-style reply) and writes "[TLS]".
After the last step the connection is simply closed, as a client that goes
away would.  Everything received is written to standard output."""
import socket
import ssl
import sys

port, protocol, mode, source, steps = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conn = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
if mode == "tls":
    conn = ctx.wrap_socket(conn, server_hostname="mail.example.test")
pending = b""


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


def read_reply(tag=None):
    text = b""
    while True:
        line = read_line()
        text += line
        if not line:
            return text
        if protocol == "pop3" or (protocol == "imap" and (tag is None or line.startswith(tag + b" "))):
            return text
        if protocol in ("smtp", "ftp") and (len(line) < 4 or line[3:4] == b" "):
            return text


out = sys.stdout
if protocol != "http":
    out.write(read_reply().decode("latin-1"))
for step in steps:
    if step == "+tls":
        conn = ctx.wrap_socket(conn, server_hostname="mail.example.test")
        out.write("[TLS]\n")
        continue
    conn.sendall(step.replace("\\n", "\r\n").encode() + b"\r\n")
    if protocol == "http":
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            out.write(chunk.decode("latin-1"))
    else:
        out.write(read_reply(step.split(" ")[0].encode()).decode("latin-1"))
conn.close()
