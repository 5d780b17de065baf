#!/usr/bin/env python3
"""A scripted SMTP server for the outbound client tests.

    smtp_peer.py ADDRESS RECORD_DIR SCRIPT_JSON [CERT KEY]

Listens on ADDRESS (an ephemeral port; "ADDRESS:PORT" for a fixed one), prints the port on a line of its
own and serves connections one after the other until it is killed.  Every
byte a client sends (after STARTTLS: the decrypted bytes) is appended to
RECORD_DIR/conn-<n>.raw, n counting connections from 1, before the reply
goes out, so a test can read it as soon as the client has its answer.

SCRIPT_JSON holds the replies by command ("\\n" in a reply becomes CRLF;
a missing one gets a plain success reply):
  greeting, ehlo, ehlo_tls (EHLO after STARTTLS), helo, starttls, auth,
  user, pass, mail, rcpt, data, eod (after the end-of-data mark), rset,
  quit, and "silent": commands never answered (the client times out).
With "mode": "tls-echo" there is no SMTP: the connection starts with a TLS
handshake and every line received is sent back.
"""
import json
import os
import socket
import ssl
import sys
import time

DEFAULTS = {
    "greeting": "220 peer.client.test ESMTP",
    "ehlo": "250-peer.client.test\n250-SIZE 10000000\n250 STARTTLS",
    "ehlo_tls": "250-peer.client.test\n250 SIZE 10000000",
    "helo": "250 peer.client.test",
    "starttls": "220 go ahead",
    "auth": "334 VXNlcm5hbWU6",
    "user": "334 UGFzc3dvcmQ6",
    "pass": "235 authenticated",
    "mail": "250 sender ok",
    "rcpt": "250 recipient ok",
    "data": "354 go ahead",
    "eod": "250 queued",
    "rset": "250 reset",
    "quit": "221 bye",
    "noop": "250 ok",
}


class Conn:
    def __init__(self, sock, record):
        self.sock = sock
        self.record = record
        self.buf = b""

    def readline(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                line, self.buf = self.buf, b""
                return line
            self.record.write(data)
            self.record.flush()
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def reply(self, text):
        self.sock.sendall(text.replace("\n", "\r\n").encode("latin-1") + b"\r\n")


def serve_smtp(conn, script, tls_context):
    def reply_for(name):
        return script.get(name, DEFAULTS[name])

    def answer(name):
        if name in script.get("silent", []):
            time.sleep(3600)
        conn.reply(reply_for(name))

    answer("greeting")
    if not reply_for("greeting").startswith("220"):
        # Like a real server that refuses service: wait for QUIT, then go.
        conn.readline()
        conn.reply(reply_for("quit"))
        return
    tls = False
    while True:
        line = conn.readline()
        if not line:
            return
        verb = line.split(b" ", 1)[0].strip().upper().decode("latin-1")
        if verb == "EHLO":
            answer("ehlo_tls" if tls else "ehlo")
        elif verb == "HELO":
            answer("helo")
        elif verb == "STARTTLS":
            answer("starttls")
            if reply_for("starttls").startswith("220") and tls_context:
                conn.sock = tls_context.wrap_socket(conn.sock, server_side=True)
                tls = True
        elif verb == "AUTH":
            answer("auth")
            if reply_for("auth").startswith("334"):
                conn.readline()
                answer("user")
                if reply_for("user").startswith("334"):
                    conn.readline()
                    answer("pass")
        elif verb == "MAIL":
            answer("mail")
        elif verb == "RCPT":
            answer("rcpt")
        elif verb == "DATA":
            answer("data")
            if reply_for("data").startswith("354"):
                while True:
                    body = conn.readline()
                    if not body or body == b".\r\n":
                        break
                answer("eod")
        elif verb == "RSET":
            answer("rset")
        elif verb == "QUIT":
            answer("quit")
            return
        else:
            conn.reply("500 unknown command")


def serve_tls_echo(conn, tls_context):
    conn.sock = tls_context.wrap_socket(conn.sock, server_side=True)
    while True:
        line = conn.readline()
        if not line:
            return
        conn.sock.sendall(line)


def main():
    address, record_dir, script_json = sys.argv[1:4]
    script = json.loads(script_json)
    tls_context = None
    if len(sys.argv) > 5:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(sys.argv[4], sys.argv[5])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    host, _, port = address.partition(":")
    listener.bind((host, int(port or 0)))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)

    count = 0
    while True:
        sock, _ = listener.accept()
        count += 1
        path = os.path.join(record_dir, "conn-%d.raw" % count)
        with open(path, "wb") as record:
            conn = Conn(sock, record)
            try:
                if script.get("mode") == "tls-echo":
                    serve_tls_echo(conn, tls_context)
                else:
                    serve_smtp(conn, script, tls_context)
            except (OSError, ssl.SSLError):
                pass
            finally:
                try:
                    conn.sock.close()
                except OSError:
                    pass


if __name__ == "__main__":
    main()
