#!/usr/bin/env python3
"""Peak memory of one inetd-style Korvane IMAP session that APPENDs a large
message and of one that FETCHes it whole.

    imap_memory.py KORVANE BASEDIR USER PASSWORD MEGABYTES

Each session is a korvane --imap process started here on an accepted TCP
connection, as inetd starts it; its VmHWM (/proc/<pid>/status) is read
before LOGOUT.  The message is multipart/mixed: a short text and a base64
attachment, CRLF line ends.  Checks that FETCH BODY[] returns the APPENDed
bytes.  Prints "size <bytes>", "append_peak <bytes>", "fetch_peak <bytes>".
"""
import base64
import os
import random
import re
import socket
import subprocess
import sys

korvane, base, user, password, megabytes = sys.argv[1:6]
size = int(float(megabytes) * 1024 * 1024)


def message():
    head = ("From: Ann Lee <ann@example.test>\r\nTo: %s\r\nSubject: large attachment\r\n"
            "Date: Wed, 01 Jan 2025 12:00:00 +0000\r\nMessage-ID: <large@example.test>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: text/plain\r\n\r\nThe figures are attached.\r\n"
            "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" % user).encode()
    raw = random.Random(1).randbytes(size * 3 // 4)
    b64 = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    return head + b64 + b"--b1--\r\n"


class Session:
    def __init__(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.sock = socket.create_connection(listener.getsockname())
        conn, _ = listener.accept()
        listener.close()
        env = dict(os.environ, KORVANE_BASEDIR=base)
        self.proc = subprocess.Popen([korvane, "--imap"], stdin=conn, stdout=conn,
                                     stderr=subprocess.DEVNULL, env=env)
        conn.close()
        self.file = self.sock.makefile("rb")
        self.line()  # greeting
        self.command(b'LOGIN "%s" "%s"' % (user.encode(), password.encode()))

    def line(self):
        text = self.file.readline()
        if not text:
            sys.exit("korvane closed the connection")
        return text

    def command(self, text, literal=None):
        """Sends a command (with a synchronising literal) and returns the
        untagged responses, literals included, as bytes."""
        if literal is not None:
            self.sock.sendall(b"t " + text + b" {%d}\r\n" % len(literal))
            if not self.line().startswith(b"+"):
                sys.exit("no continuation for " + text.decode())
            self.sock.sendall(literal + b"\r\n")
        else:
            self.sock.sendall(b"t " + text + b"\r\n")
        data = b""
        while True:
            text_line = self.line()
            if text_line.startswith(b"t "):
                if not text_line.startswith(b"t OK"):
                    sys.exit("korvane: " + text_line.decode(errors="replace").strip())
                return data
            data += text_line
            m = re.search(rb"\{(\d+)\}\r\n$", text_line)
            if m:
                data += self.file.read(int(m.group(1)))

    def peak(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for field in status:
                if field.startswith("VmHWM:"):
                    return int(field.split()[1]) * 1024
        return -1

    def close(self):
        self.sock.sendall(b"t LOGOUT\r\n")
        self.file.read()
        self.proc.wait()


msg = message()
s = Session()
s.command(b"CREATE Large")
s.command(b"SELECT Large")
s.command(b"APPEND Large", msg)
append_peak = s.peak()
s.close()

s = Session()
reply = s.command(b"SELECT Large")
count = int(re.search(rb"\* (\d+) EXISTS", reply).group(1))
data = s.command(b"FETCH %d BODY.PEEK[]" % count)
fetch_peak = s.peak()
s.close()
if msg not in data:
    sys.exit("FETCH BODY[] did not return the APPENDed message")
print("size", len(msg))
print("append_peak", append_peak)
print("fetch_peak", fetch_peak)
