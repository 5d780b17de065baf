#!/usr/bin/env python3
"""Python's imaplib running searches, for the SEARCH tests.

    imap_search_client.py PORT USER PASSWORD SEARCH...

Selects INBOX, then runs each SEARCH argument: "UID <keys>" as UID SEARCH,
anything else as SEARCH with those keys.  Prints one line per search:
the argument, " => " and the numbers of the answer (or the error)."""
import imaplib
import sys

port, user, password, searches = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
box = imaplib.IMAP4("127.0.0.1", port, timeout=20)
box.login(user, password)
box.select("INBOX")
for search in searches:
    try:
        if search.startswith("UID "):
            typ, data = box.uid("SEARCH", search[4:])
        else:
            typ, data = box.search(None, search)
        print(search, "=>", b" ".join(d for d in data if d).decode("latin-1") if typ == "OK" else typ)
    except imaplib.IMAP4.error as e:
        print(search, "=> error", e)
box.logout()
