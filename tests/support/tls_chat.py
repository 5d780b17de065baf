#!/usr/bin/env python3
"""A real TLS client for the session tests.

    tls_chat.py PORT [LINE ...]

Connects to 127.0.0.1:PORT with implicit TLS (test certificates are not
verified), sends every LINE followed by CR LF, and writes everything the
server sent until it closed the connection to standard output.  The first
line of output is the negotiated protocol version."""
import socket
import ssl
import sys

port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
    with ctx.wrap_socket(raw, server_hostname="mail.example.test") as s:
        sys.stdout.write(s.version() + "\n")
        s.sendall(b"".join(line.encode() + b"\r\n" for line in sys.argv[2:]))
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        sys.stdout.write(data.decode("latin-1"))
