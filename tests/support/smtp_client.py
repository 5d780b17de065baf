#!/usr/bin/env python3
"""Python's smtplib against the SMTP server, for the client tests.

    smtp_client.py PORT FROM TO[,TO...] SUBJECT

Sends one message and prints "OK" with the refused recipients, or the
error the server gave."""
import smtplib
import sys
from email.message import EmailMessage

port, sender, recipients, subject = int(sys.argv[1]), sys.argv[2], sys.argv[3].split(","), sys.argv[4]
msg = EmailMessage()
msg["From"] = sender
msg["To"] = ", ".join(recipients)
msg["Subject"] = subject
msg.set_content("Hello from smtplib.\n.a line with a leading dot\n")
try:
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.example.test", timeout=20) as s:
        refused = s.send_message(msg, from_addr=sender, to_addrs=recipients)
    print("OK", sorted(refused))
except smtplib.SMTPRecipientsRefused as e:
    print("REFUSED", sorted((r, c) for r, (c, _) in e.recipients.items()))
except smtplib.SMTPResponseException as e:
    print("ERROR", e.smtp_code, e.smtp_error.decode())
