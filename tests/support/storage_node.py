#!/usr/bin/env python3
"""Storage node stand-in: keeps each user's message index ([mailindex]) and
sources ([maildata]) in a SQLite database of its own and speaks the node's
line protocol with the binary parameter and result encoding.

    storage_node.py --listen ADDR --port N --dir DIR --token-file FILE

Not part of the server; the tests and the local run use it.  It listens on
the address given (keep it on loopback or a trusted network: the token is
sent in the clear).  The token is read from a file so that it never shows
in a process listing.

Faults for the tests: when DIR/fault holds one of the words below, the node
misbehaves until the file is removed:
    refuse-open   DB_OPEN is answered "500 ..."
    bad-length    a query's result announces a negative value length
    drop          the connection is closed when a query arrives

Values: the SQL runs on SQLite, which takes the bracket quoting of
identifiers and "?" placeholders as they come.  A text or blob parameter
without NUL bytes is bound as latin-1 text (so that "5" compares equal to 5
in an integer column, as in the webmail's database); one with NUL bytes as
a blob.  Text results go back as latin-1 bytes, so sources travel byte for
byte either way.
"""
import argparse
import hmac
import os
import socketserver
import sqlite3
import struct
import sys
import threading

SCHEMA = [
    "CREATE TABLE IF NOT EXISTS [mailindex] ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, betreff TEXT NOT NULL DEFAULT '',"
    " von TEXT NOT NULL DEFAULT '', an TEXT NOT NULL DEFAULT '', cc TEXT NOT NULL DEFAULT '',"
    " folder INTEGER NOT NULL DEFAULT 0, datum INTEGER NOT NULL DEFAULT 0,"
    " trashstamp INTEGER NOT NULL DEFAULT 0, priority TEXT NOT NULL DEFAULT 'normal',"
    " fetched INTEGER NOT NULL DEFAULT 0, msg_id TEXT NOT NULL DEFAULT '',"
    " virnam TEXT NOT NULL DEFAULT '', trained INTEGER NOT NULL DEFAULT 0,"
    " refs TEXT NOT NULL DEFAULT '', flags INTEGER NOT NULL DEFAULT 0,"
    " size INTEGER NOT NULL DEFAULT 0, color INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS [maildata] (mailid INTEGER PRIMARY KEY, data BLOB)",
]
STRUCT_VERSION = 1
INT, DOUBLE, TEXT, BLOB = 10, 11, 12, 13
NULL, END_ROW, END_RESULT = 0, 1, 2
MAX_QUERY = 512 * 1024 * 1024


class Node:
    def __init__(self, directory, token):
        self.directory = directory
        self.token = token
        self.create_lock = threading.Lock()

    def path(self, user):
        return os.path.join(self.directory, "user-%d.sqlite" % user)

    def fault(self):
        try:
            with open(os.path.join(self.directory, "fault")) as f:
                return f.read().strip()
        except OSError:
            return ""


class Session(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        self.node = self.server.node
        self.authenticated = False
        self.db = None
        self.rowcount = 0
        self.lastrowid = 0

    def say(self, line):
        self.wfile.write(line.encode("latin-1") + b"\n")
        self.wfile.flush()

    def read_exactly(self, n):
        data = self.rfile.read(n)
        if data is None or len(data) != n:
            raise EOFError
        return data

    def handle(self):
        self.say("200 storage node stand-in ready")
        try:
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    return
                words = line.decode("latin-1").strip().split(" ")
                if not self.command(words[0].upper(), words[1:]):
                    return
        except (EOFError, ConnectionError):
            return
        finally:
            if self.db is not None:
                self.db.close()

    def command(self, name, args):
        if name == "QUIT":
            self.say("200 bye")
            return False
        if name == "AUTH":
            given = " ".join(args).encode("latin-1")
            self.authenticated = hmac.compare_digest(given, self.node.token)
            self.say("200 authenticated" if self.authenticated else "401 authentication failed")
            return True
        if not self.authenticated:
            self.say("403 not authenticated")
            return True
        try:
            user = int(args[0]) if name in ("USER_EXISTS", "USER_CREATE", "DB_OPEN") else 0
        except (IndexError, ValueError):
            self.say("501 user id expected")
            return True
        if name == "USER_EXISTS":
            self.say("200 exists" if os.path.exists(self.node.path(user)) else "404 no such user")
        elif name == "USER_CREATE":
            with self.node.create_lock:
                db = sqlite3.connect(self.node.path(user), timeout=15, isolation_level=None)
                for statement in SCHEMA:
                    db.execute(statement)
                db.close()
            self.say("200 created")
        elif name == "DB_OPEN":
            if self.node.fault() == "refuse-open":
                self.say("500 database temporarily unavailable")
            elif not os.path.exists(self.node.path(user)):
                self.say("404 no such user")
            else:
                if self.db is not None:
                    self.db.close()
                self.db = sqlite3.connect(self.node.path(user), timeout=15, isolation_level=None)
                self.say("200 open")
        elif name == "DB_CLOSE":
            if self.db is not None:
                self.db.close()
                self.db = None
            self.say("200 closed")
        elif name == "DB_QUERY":
            return self.query(args)
        elif name == "DB_AFFECTEDROWS":
            self.say("200 %d" % self.rowcount)
        elif name == "DB_INSERTID":
            self.say("200 %d" % self.lastrowid)
        elif name == "DB_STRUCTVER":
            self.say("200 %d" % STRUCT_VERSION)
        else:
            self.say("500 unknown command")
        return True

    def query(self, args):
        try:
            total = int(args[0])
        except (IndexError, ValueError):
            self.say("501 length expected")
            return True
        if self.db is None or total < 4 or total > MAX_QUERY:
            self.say("500 no database open" if self.db is None else "501 bad length")
            return True
        if self.node.fault() == "drop":
            return False
        self.say("200 send query")
        data = self.read_exactly(total)
        try:
            statement, params = decode_query(data)
        except ValueError as e:
            self.say("501 %s" % e)
            return True
        try:
            cursor = self.db.execute(statement, params)
            rows = cursor.fetchall()
        except sqlite3.Error as e:
            self.say("500 %s" % str(e).replace("\n", " "))
            return True
        self.rowcount = max(cursor.rowcount, 0)
        if cursor.lastrowid:
            self.lastrowid = cursor.lastrowid
        self.say("200 ok")
        self.wfile.write(encode_result(cursor.description, rows, self.node.fault() == "bad-length"))
        self.wfile.flush()
        return True


def decode_query(data):
    (length,) = struct.unpack_from("<i", data, 0)
    if length < 0 or 4 + length > len(data):
        raise ValueError("bad statement length")
    statement = data[4:4 + length].decode("latin-1")
    params, pos = [], 4 + length
    while pos < len(data):
        kind = data[pos]
        pos += 1
        if kind == INT:
            params.append(struct.unpack_from("<i", data, pos)[0])
            pos += 4
        elif kind == DOUBLE:
            params.append(struct.unpack_from("<d", data, pos)[0])
            pos += 8
        elif kind in (TEXT, BLOB):
            (n,) = struct.unpack_from("<i", data, pos)
            pos += 4
            if n < 0 or pos + n > len(data):
                raise ValueError("bad value length")
            value = data[pos:pos + n]
            pos += n
            params.append(bytes(value) if b"\0" in value else value.decode("latin-1"))
        else:
            raise ValueError("unknown value type %d" % kind)
    return statement, params


def encode_value(value):
    if value is None:
        return bytes([NULL])
    if isinstance(value, int) and -2**31 <= value < 2**31:
        return bytes([INT]) + struct.pack("<i", value)
    if isinstance(value, float):
        return bytes([DOUBLE]) + struct.pack("<d", value)
    if isinstance(value, bytes):
        return bytes([BLOB]) + struct.pack("<i", len(value)) + value
    raw = str(value).encode("latin-1", "replace")
    return bytes([TEXT]) + struct.pack("<i", len(raw)) + raw


def encode_result(description, rows, bad_length):
    out = bytearray()
    if description:
        for column in description:
            out += encode_value(column[0])
        out.append(END_ROW)
        for row in rows:
            for value in row:
                out += encode_value(value)
            out.append(END_ROW)
        if bad_length:
            out += bytes([TEXT]) + struct.pack("<i", -5)
    out.append(END_RESULT)
    return bytes(out)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--token-file", required=True)
    a = parser.parse_args()
    with open(a.token_file, "rb") as f:
        token = f.read().strip()
    os.makedirs(a.dir, exist_ok=True)
    server = Server((a.listen, a.port), Session)
    server.node = Node(a.dir, token)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
