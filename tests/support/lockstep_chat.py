#!/usr/bin/env python3
"""A client that waits for every reply before it sends on.

    lockstep_chat.py PORT MODE STEP ...

MODE is `plain` or `tls` (implicit TLS from the start).  After the greeting,
each STEP is sent and its replies are read before the next one:

    N|TEXT   TEXT (a "\\n" in it stands for CR LF, one is added at the end)
             is sent in one go and N replies are read
    M|TEXT   as 1|TEXT, the reply being a POP3 multi-line one (through
             ".\\r\\n" when it starts with "+OK")
    +tls     the TLS handshake (after a STARTTLS or STLS reply)

SMTP replies end with the line whose fourth character is a space, POP3
replies are one line.  Prints one line per step (the greeting being the
first): the size in bytes of all its replies, or `tls` where the handshake
happened; then `end`."""
import socket
import ssl
import sys

port, mode, steps = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

sock = socket.create_connection(("127.0.0.1", port), timeout=10)
if mode == "tls":
    sock = ctx.wrap_socket(sock, server_hostname="mail.example.test")
stream = sock.makefile("rb")
smtp = False


def reply(multi=False):
    """Reads one reply; returns its size."""
    lines = [stream.readline()]
    if smtp:
        while len(lines[-1]) >= 4 and lines[-1][3:4] == b"-":
            lines.append(stream.readline())
    elif multi and lines[0].startswith(b"+OK"):
        while lines[-1] not in (b".\r\n", b""):
            lines.append(stream.readline())
    return sum(len(line) for line in lines)


greeting = stream.readline()
smtp = greeting[:1].isdigit()
print(len(greeting), flush=True)
for step in steps:
    if step == "+tls":
        stream.close()
        sock = ctx.wrap_socket(sock, server_hostname="mail.example.test")
        stream = sock.makefile("rb")
        print("tls", flush=True)
        continue
    count, text = step.split("|", 1)
    sock.sendall(text.replace("\\n", "\r\n").encode() + b"\r\n")
    if count == "M":
        size = reply(multi=True)
    else:
        size = sum(reply() for _ in range(int(count)))
    print(size, flush=True)
print("end", flush=True)
