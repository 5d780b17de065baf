#!/usr/bin/env python3
"""Idle IMAP sessions for bench/imap_idle.sh.

    imap_idle_client.py HOST PORT USERS PASSWORD DELIVER

Opens one session for each of the users idle1@example.test ..
idle<USERS>@example.test (LOGIN, SELECT INBOX, IDLE), at most 25 starting
at a time, and prints "ready" once all of them idle.  Then it reads
commands from standard input, one a line:

  deliver K   delivers one message to user K as DELIVER says and prints
              "latency_ms <ms>": from the start of the delivery to the
              "* <n> EXISTS" on that user's idling session
  quit        ends every IDLE with DONE, logs out and prints "done"

DELIVER is "smtp:HOST:PORT" (the message by SMTP to the server, whose queue
delivers it to the mailbox) or "lda:CONFIG" (dovecot-lda with that
configuration).  Any failure (a refused login, a lost session, no EXISTS
within 30 seconds) prints "error <what>" and exits 1."""
import asyncio
import os
import smtplib
import sys
import time

HOST, PORT, USERS, PASSWORD, DELIVER = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
TIMEOUT = 30


def fail(what):
    print("error " + what, flush=True)
    os._exit(1)


def address(k):
    return "idle%d@example.test" % k


class Session:
    def __init__(self, k):
        self.k = k
        self.exists = asyncio.Event()

    async def start(self):
        self.reader, self.writer = await asyncio.open_connection(HOST, PORT)
        await self.line()
        await self.command("a LOGIN %s %s" % (address(self.k), PASSWORD), "a")
        await self.command("s SELECT INBOX", "s")
        self.writer.write(b"i IDLE\r\n")
        if not (await self.line()).startswith(b"+"):
            fail("IDLE refused for %s" % address(self.k))

    async def line(self):
        data = await asyncio.wait_for(self.reader.readline(), TIMEOUT)
        if not data:
            fail("connection of %s closed" % address(self.k))
        return data

    async def command(self, text, tag):
        self.writer.write(text.encode() + b"\r\n")
        while True:
            data = await self.line()
            if data.startswith(tag.encode() + b" "):
                if not data.startswith(tag.encode() + b" OK"):
                    fail("%s: %s" % (text.split()[1], data.decode(errors="replace").strip()))
                return

    async def watch(self):
        # Untagged lines while idling; EXISTS is what the bench waits for.
        while True:
            data = await self.reader.readline()
            if not data:
                return
            if data.startswith(b"* ") and data.rstrip().endswith(b" EXISTS"):
                self.exists.set()
            if data.startswith(b"i "):
                return

    async def finish(self):
        self.writer.write(b"DONE\r\n")
        await asyncio.wait_for(self.watcher, TIMEOUT)
        await self.command("z LOGOUT", "z")
        self.writer.close()


def message(k):
    return ("From: bench@remote.test\r\nTo: %s\r\nSubject: idle bench\r\n"
            "Message-ID: <idle.%d.%f@remote.test>\r\n\r\nNew mail for an idling client.\r\n"
            % (address(k), k, time.time())).encode()


async def deliver(k):
    mode, _, rest = DELIVER.partition(":")
    if mode == "smtp":
        host, port = rest.rsplit(":", 1)

        def send():
            with smtplib.SMTP(host, int(port), local_hostname="client.example.test", timeout=TIMEOUT) as s:
                refused = s.sendmail("bench@remote.test", [address(k)], message(k))
                if refused:
                    raise RuntimeError("refused: %r" % refused)
        await asyncio.to_thread(send)
    else:
        lda = await asyncio.create_subprocess_exec(
            "/usr/lib/dovecot/dovecot-lda", "-c", rest, "-d", address(k), "-f", "bench@remote.test",
            stdin=asyncio.subprocess.PIPE)
        await lda.communicate(message(k))
        if lda.returncode != 0:
            raise RuntimeError("dovecot-lda exited with %d" % lda.returncode)


async def main():
    sessions = [Session(k) for k in range(1, USERS + 1)]
    gate = asyncio.Semaphore(25)

    async def start(s):
        async with gate:
            await s.start()
        s.watcher = asyncio.create_task(s.watch())
    try:
        await asyncio.gather(*(start(s) for s in sessions))
    except (OSError, asyncio.TimeoutError) as e:
        fail("starting the sessions: %r" % e)
    print("ready", flush=True)

    stdin = asyncio.StreamReader()
    await asyncio.get_running_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    while True:
        words = (await stdin.readline()).decode().split()
        if not words or words[0] == "quit":
            break
        s = sessions[int(words[1]) - 1]
        s.exists.clear()
        start = time.monotonic()
        try:
            await deliver(s.k)
            await asyncio.wait_for(s.exists.wait(), TIMEOUT)
        except Exception as e:  # noqa: BLE001 - any failure fails the bench
            fail("delivery to %s: %r" % (address(s.k), e))
        print("latency_ms %.1f" % ((time.monotonic() - start) * 1000), flush=True)
        for other in sessions:
            if other.watcher.done():
                fail("session of %s ended" % address(other.k))

    try:
        await asyncio.gather(*(s.finish() for s in sessions))
    except (OSError, asyncio.TimeoutError) as e:
        fail("logging out: %r" % e)
    print("done", flush=True)


asyncio.run(main())
