#!/usr/bin/env python3
"""A stand-in for the push service's binary provider interface, for the
push notification tests.

    push_service.py CERTDIR PORTFILE LOGFILE [REJECT_ID]

Listens on 127.0.0.1 (port written to PORTFILE) with TLS: server
certificate CERTDIR/server.pem and key CERTDIR/server.key, and it requires
a client certificate signed by CERTDIR/ca.pem.  Every notification frame
(command 1) is checked and logged as "<connection> <id> <expiry> <token
hex> <payload>"; anything else is logged as "<connection> bad frame".  The
first time it receives notification REJECT_ID it answers with the error
response (command 8, status 8, that id) and closes the connection."""
import socket
import ssl
import struct
import sys
import threading

certdir, portfile, logfile = sys.argv[1:4]
reject = int(sys.argv[4]) if len(sys.argv) > 4 else None
rejected = False
lock = threading.Lock()


def log(line):
    with lock, open(logfile, "a") as f:
        f.write(line + "\n")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, number):
    global rejected
    try:
        while True:
            head = read_exact(conn, 11)
            if head is None:
                return
            command, ident, expiry, token_length = struct.unpack(">BIIH", head)
            if command != 1:
                log("%d bad frame" % number)
                return
            token = read_exact(conn, token_length)
            payload_length = struct.unpack(">H", read_exact(conn, 2))[0]
            payload = read_exact(conn, payload_length)
            log("%d %d %d %s %s" % (number, ident, expiry, token.hex(), payload.decode()))
            if reject is not None and ident == reject and not rejected:
                rejected = True
                conn.sendall(struct.pack(">BBI", 8, 8, ident))
                return
    except (OSError, ssl.SSLError) as e:
        log("%d error %s" % (number, e))
    finally:
        conn.close()


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certdir + "/server.pem", certdir + "/server.key")
context.load_verify_locations(certdir + "/ca.pem")
context.verify_mode = ssl.CERT_REQUIRED
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(5)
with open(portfile + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
import os
os.rename(portfile + ".tmp", portfile)
number = 0
while True:
    raw, _ = listener.accept()
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as e:
        log("refused %s" % e)
        raw.close()
        continue
    number += 1
    threading.Thread(target=serve, args=(conn, number), daemon=True).start()
