#!/usr/bin/env python3
"""The IMAP bench's mailbox, the same messages for both servers.

    imap_mailbox.py MAILDIR SQLFILE LARGE SMALL WORD

INBOX gets LARGE short text messages; the folder "Small" gets SMALL
messages of three kinds in turn: plain text, multipart/alternative (text
and HTML) and multipart/mixed with a base64 attachment, with display
names, Cc and In-Reply-To on some.  Every tenth message of Small has WORD
in its text (never in a header or an attachment).  Every seventh message
is unread, every eleventh flagged.

MAILDIR is written as a Maildir++ tree (INBOX in cur/, Small in .Small/)
with LF line ends, as a delivery agent of the peer would store them.
SQLFILE gets the SQL that stores the same messages, with CRLF line ends as
they arrive by SMTP, as user 1's mail in the Korvane database: INBOX rows
with ids 1..LARGE, folder 100 "Small" with the ids after them, sources in
the rows, UIDs equal to the ids.  Prints how many messages hold WORD."""
import os
import base64
import random
import sys

maildir, sqlfile, large, small, word = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rnd = random.Random(1)
T0 = 1735732800  # 2025-01-01 12:00 UTC

NAMES = ["Ann Lee", "Bob Stone", "Carla Diaz", "Dev Patel", "Eva Berg", "Finn O'Neil"]
WORDS = ("meeting budget travel report draft figures review schedule office lunch "
         "project update notes agenda client release server backup invoice").split()


def text_lines(n, with_word):
    lines = [" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(8, 12))).capitalize() + "."
             for _ in range(n)]
    if with_word:
        lines[len(lines) // 2] += " See the %s summary attached." % word
    return lines


def header(i, kind):
    name = NAMES[i % len(NAMES)]
    h = ['From: "%s" <%s@example.test>' % (name, name.split()[0].lower()),
         "To: user@example.test"]
    if i % 3 == 0:
        h.append("Cc: Team <team@example.test>")
    h += ["Subject: %s %d" % (rnd.choice(WORDS).capitalize() + " " + rnd.choice(WORDS), i),
          "Date: Wed, 1 Jan 2025 %02d:%02d:%02d +0000" % (i // 3600 % 24, i // 60 % 60, i % 60),
          "Message-ID: <bench.%d@example.test>" % i]
    if i % 4 == 1:
        h.append("In-Reply-To: <bench.%d@example.test>" % (i - 1))
    h.append("MIME-Version: 1.0")
    return h


def message(i, kind, with_word):
    """Lines of message i (no line ends)."""
    h = header(i, kind)
    if kind == "short":
        return h + ["Content-Type: text/plain; charset=us-ascii", ""] + text_lines(4, False)
    body = text_lines(rnd.randint(20, 40), with_word)
    if kind == "plain":
        return h + ["Content-Type: text/plain; charset=us-ascii", ""] + body
    b = "b%d" % i
    if kind == "alternative":
        html = ["<html><body>"] + ["<p>%s</p>" % line for line in body] + ["</body></html>"]
        return (h + ['Content-Type: multipart/alternative; boundary="%s"' % b, "",
                     "--" + b, "Content-Type: text/plain; charset=us-ascii", ""] + body +
                ["--" + b, "Content-Type: text/html; charset=us-ascii", ""] + html + ["--%s--" % b])
    data = bytes(rnd.randrange(256) for _ in range(1500))
    enc = base64.encodebytes(data).decode().split()
    return (h + ['Content-Type: multipart/mixed; boundary="%s"' % b, "",
                 "--" + b, "Content-Type: text/plain; charset=us-ascii", ""] + body +
            ["--" + b, 'Content-Type: application/octet-stream; name="data%d.bin"' % i,
             "Content-Transfer-Encoding: base64",
             'Content-Disposition: attachment; filename="data%d.bin"' % i, ""] + enc + ["--%s--" % b])


def sql_bytes(data):
    out = data.replace(b"\\", b"\\\\").replace(b"'", b"\\'").replace(b"\0", b"\\0")
    return b"'" + out.replace(b"\r", b"\\r").replace(b"\n", b"\\n") + b"'"


def store(sql, rows):
    sql.write(b"INSERT INTO vq60_mails (id, userid, folder, betreff, von, an, body, size, fetched, flags, datum)"
              b" VALUES\n" + b",\n".join(rows) + b";\n")


for sub in ("cur", "new", "tmp", ".Small/cur", ".Small/new", ".Small/tmp"):
    os.makedirs(os.path.join(maildir, sub), exist_ok=True)
hits = 0
with open(sqlfile, "wb") as sql:
    sql.write(b"DROP TABLE IF EXISTS vq60_blobstate;\n"
              b"DELETE FROM vq60_mails WHERE userid = 1;\nDELETE FROM vq60_folders WHERE userid = 1;\n"
              b"DELETE FROM vq60_krv_imapuid;\n"
              b"INSERT INTO vq60_folders (id, userid, titel, parent, subscribed) VALUES (100, 1, 'Small', -1, 1);\n")
    rows = []
    mid = 0
    for folder, count in (("", large), (".Small", small)):
        for n in range(1, count + 1):
            mid += 1
            kind = "short" if folder == "" else ("plain", "alternative", "mixed")[n % 3]
            with_word = folder != "" and n % 10 == 0
            hits += with_word
            lines = message(mid, kind, with_word)
            lf = ("\n".join(lines) + "\n").encode()
            crlf = ("\r\n".join(lines) + "\r\n").encode()
            unread, flagged = n % 7 == 0, n % 11 == 0
            flags = ("F" if flagged else "") + ("" if unread else "S")
            name = "%d.M%dP1.bench,S=%d:2,%s" % (T0 + mid, mid, len(lf), flags)
            with open(os.path.join(maildir, folder, "cur", name), "wb") as f:
                f.write(lf)
            os.utime(os.path.join(maildir, folder, "cur", name), (T0 + mid, T0 + mid))
            subject = next(line[9:] for line in lines if line.startswith("Subject: "))
            sender = next(line[6:] for line in lines if line.startswith("From: "))
            rows.append(b"(%d, 1, %d, %s, %s, 'user@example.test', %s, %d, %d, %d, %d)" % (
                mid, 100 if folder else 0, sql_bytes(subject.encode()), sql_bytes(sender.encode()),
                sql_bytes(crlf), len(crlf), T0 + mid, 32 | (1 if unread else 0) | (16 if flagged else 0), T0 + mid))
            if len(rows) == 500:
                store(sql, rows)
                rows = []
    if rows:
        store(sql, rows)
    sql.write(b"INSERT INTO vq60_krv_imapuid (imapuid, mailid) SELECT id, id FROM vq60_mails WHERE userid = 1;\n"
              b"UPDATE vq60_users u SET mailspace_used = "
              b"(SELECT COALESCE(SUM(size), 0) FROM vq60_mails m WHERE m.userid = u.id);\n")
print(hits)
