#!/usr/bin/env python3
"""A receiving SMTP server with scripted faults, for the queue daemon's
outbound tests.

    fault_mx.py ADDRESS[:PORT] DIR

Listens on ADDRESS (port 25 unless given), serves any number of
connections at once and writes DIR/ready once it listens.  What it does
at each step comes from DIR/rules.json, read afresh at every step, so a
test changes the behaviour of a running peer by replacing that file
(write another file and rename it over).  Without the file every step
succeeds.

rules.json maps a step to an action:
  greeting, ehlo, mail, rcpt, data, eod (the reply to the end-of-data
  mark), rset
An action is a reply ("\\n" inside becomes a line break; every line is
sent with CRLF), "drop" (close the connection without a reply), "stall"
(never answer; the connection stays open until the client goes) or
"late:SECONDS:reply" (the reply, after that many seconds).
For rcpt, data and eod the action may instead be an object mapping
recipient addresses to actions, plus "*" for the others: at rcpt the
address of that command counts, at data and eod any recipient the
transaction has accepted so far (first match in the order accepted).

DIR/events.log gets one line per event, flushed at once:
  <conn> open <client address>        a connection was accepted
  <conn> mail <sender>
  <conn> rcpt <recipient> <reply code>
  <conn> message <sender> <recipients joined by ","> <file>
                                      a message was accepted (after the
                                      250 was sent); DIR/<file> holds it as
                                      received, dot-stuffing undone
  <conn> eod <action>                 any other end of a transaction
  <conn> rset | quit | closed
<conn> counts connections from 1."""
import json
import os
import socket
import sys
import threading
import time

DEFAULTS = {
    "greeting": "220 fault-mx.test ESMTP",
    "ehlo": "250-fault-mx.test\n250-SIZE 20000000\n250 8BITMIME",
    "helo": "250 fault-mx.test",
    "mail": "250 2.1.0 Sender ok",
    "rcpt": "250 2.1.5 Recipient ok",
    "data": "354 End data with <CR><LF>.<CR><LF>",
    "eod": "250 2.0.0 Message accepted",
    "rset": "250 2.0.0 Reset",
    "noop": "250 2.0.0 Ok",
    "quit": "221 2.0.0 Bye",
}

spec = sys.argv[1]
address, _, port = spec.partition(":")
port = int(port or 25)
directory = sys.argv[2]
log_lock = threading.Lock()
counter_lock = threading.Lock()
counters = {"conn": 0, "message": 0}


def log(conn, text):
    with log_lock:
        with open(os.path.join(directory, "events.log"), "a") as f:
            f.write("%d %s\n" % (conn, text))


def rules():
    try:
        with open(os.path.join(directory, "rules.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def action(step, recipients=()):
    """The action for `step`: a reply, "drop" or "stall"."""
    rule = rules().get(step)
    if isinstance(rule, dict):
        for r in recipients:
            if r in rule:
                return rule[r]
        rule = rule.get("*")
    return DEFAULTS[step] if rule is None else rule


class Dropped(Exception):
    pass


class Session:
    def __init__(self, sock, number):
        self.sock = sock
        self.n = number
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise Dropped()
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r")

    def answer(self, what):
        """Carries out an action; returns the reply code sent."""
        if what == "drop":
            raise Dropped()
        if what == "stall":
            log(self.n, "stall")
            while self.sock.recv(65536):
                pass
            raise Dropped()
        if what.startswith("late:"):
            _, delay, what = what.split(":", 2)
            log(self.n, "late " + delay)
            time.sleep(float(delay))
        self.sock.sendall("".join(l + "\r\n" for l in what.split("\n")).encode())
        return what[:3]

    def run(self):
        sender, recipients = None, []
        self.answer(action("greeting"))
        while True:
            line = self.line()
            verb = line[:4].upper()
            text = line.decode("latin-1")
            if verb == b"EHLO":
                self.answer(action("ehlo"))
            elif verb == b"HELO":
                self.answer(action("helo"))
            elif verb == b"MAIL":
                sender, recipients = text[text.index("<") + 1:text.rindex(">")], []
                log(self.n, "mail " + sender)
                self.answer(action("mail"))
            elif verb == b"RCPT":
                to = text[text.index("<") + 1:text.rindex(">")]
                code = self.answer(action("rcpt", [to]))
                log(self.n, "rcpt %s %s" % (to, code))
                if code.startswith("2"):
                    recipients.append(to)
            elif verb == b"DATA":
                if not recipients:
                    self.answer("554 5.5.1 No valid recipients")
                    continue
                if not self.answer(action("data", recipients)).startswith("3"):
                    continue
                body = []
                while True:
                    l = self.line()
                    if l == b".":
                        break
                    body.append(l[1:] if l.startswith(b".") else l)
                what = action("eod", recipients)
                if what in ("drop", "stall") or not what.split(":")[-1].startswith("2"):
                    log(self.n, "eod " + (what if what in ("drop", "stall") else what[:3]))
                    self.answer(what)
                else:
                    with counter_lock:
                        counters["message"] += 1
                        name = "message-%d.eml" % counters["message"]
                    with open(os.path.join(directory, name), "wb") as f:
                        f.write(b"".join(l + b"\r\n" for l in body))
                    self.answer(what)
                    log(self.n, "message %s %s %s" % (sender, ",".join(recipients), name))
                sender, recipients = None, []
            elif verb == b"RSET":
                log(self.n, "rset")
                sender, recipients = None, []
                self.answer(action("rset"))
            elif verb == b"NOOP":
                self.answer(action("noop"))
            elif verb == b"QUIT":
                log(self.n, "quit")
                self.answer(DEFAULTS["quit"])
                return
            else:
                self.answer("502 5.5.2 Command not implemented")


def serve(sock, peer):
    with counter_lock:
        counters["conn"] += 1
        number = counters["conn"]
    log(number, "open " + peer[0])
    try:
        Session(sock, number).run()
    except (Dropped, OSError):
        pass
    finally:
        sock.close()
        log(number, "closed")


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(64)
with open(os.path.join(directory, "ready"), "w") as f:
    f.write("%d\n" % os.getpid())
while True:
    client, peer = listener.accept()
    threading.Thread(target=serve, args=(client, peer), daemon=True).start()
