#!/usr/bin/env python3
"""A scripted content filter (milter protocol, version 2) for the tests.

    milter_peer.py ADDRESS RECORD_DIR SCRIPT

ADDRESS is a loopback address (an ephemeral port is used) or "unix:PATH".
The filter prints the port (0 for a Unix socket) on a line of its own once
it listens, then serves connections one after the other until it is
killed.  Every packet received is appended to RECORD_DIR/conn-<n>.log (n
counting connections from 1) as one line "<command> <length> <data>", the
data with backslash escapes, before any answer goes out.

SCRIPT has one instruction a line; data uses Python escapes (\\0, \\x01):
  optneg VERSION ACTIONS FLAGS  the answer to "O" (default 2 63 0)
  optneg-raw DATA               the answer to "O" with exactly this data
  on CMD REPLY [DATA]           after packet CMD send packet REPLY with DATA;
                                several lines for one CMD are sent in order
  on CMD close                  close the connection on packet CMD
  on CMD hang                   stop answering on packet CMD
  raw CMD HEX                   after packet CMD send these bytes as they are
Every packet but "D" without an "on" line is answered "c".
"""
import codecs
import os
import socket
import struct
import sys


def unescape(text):
    return codecs.decode(text, "unicode_escape").encode("latin-1")


def parse(script):
    optneg = struct.pack("!III", 2, 0x3F, 0)
    actions = {}
    for line in script.splitlines():
        if not line.strip():
            continue
        words = line.split(" ", 3)
        if words[0] == "optneg":
            optneg = struct.pack("!III", *(int(w, 0) for w in words[1:4]))
        elif words[0] == "optneg-raw":
            optneg = unescape(line.split(" ", 1)[1])
        elif words[0] == "on":
            cmd, reply = words[1], words[2]
            data = unescape(words[3]) if len(words) > 3 else b""
            actions.setdefault(cmd, []).append((reply, data))
        elif words[0] == "raw":
            actions.setdefault(words[1], []).append(("raw", bytes.fromhex(words[2])))
    return optneg, actions


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def packet(cmd, data):
    return struct.pack("!I", len(data) + 1) + cmd.encode("latin-1") + data


def serve(conn, record, optneg, actions):
    while True:
        head = read_exactly(conn, 5)
        if head is None:
            return
        length = struct.unpack("!I", head[:4])[0]
        cmd = chr(head[4])
        data = read_exactly(conn, length - 1) if length > 1 else b""
        if data is None:
            return
        escaped = data.decode("latin-1").encode("unicode_escape").decode("ascii")
        with open(record, "a") as f:
            f.write("%s %d %s\n" % (cmd, len(data), escaped))
        if cmd == "O":
            conn.sendall(packet("O", optneg))
            continue
        replies = actions.get(cmd, [] if cmd == "D" else [("c", b"")])
        for reply, rdata in replies:
            if reply == "close":
                return
            if reply == "hang":
                while conn.recv(65536):
                    pass
                return
            if reply == "raw":
                conn.sendall(rdata)
            else:
                conn.sendall(packet(reply, rdata))


def main():
    address, record_dir, script = sys.argv[1], sys.argv[2], sys.argv[3]
    optneg, actions = parse(script)
    if address.startswith("unix:"):
        path = address[5:]
        if os.path.exists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        port = 0
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, 0))
        port = listener.getsockname()[1]
    listener.listen(8)
    print(port, flush=True)
    n = 0
    while True:
        conn, _ = listener.accept()
        n += 1
        record = os.path.join(record_dir, "conn-%d.log" % n)
        open(record, "a").close()
        try:
            serve(conn, record, optneg, actions)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
