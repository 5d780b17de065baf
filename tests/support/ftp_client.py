#!/usr/bin/env python3
"""Logs in to an FTP server with Python's ftplib and prints the greeting and
the server's answer to the login (the 230 line, or the refusal).

    ftp_client.py HOST PORT USER PASSWORD [SOURCE_ADDRESS]

Nothing is sent after the login: the connection is closed.
"""
import ftplib
import sys


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    source = (sys.argv[5], 0) if len(sys.argv) > 5 else None
    ftp = ftplib.FTP(timeout=30, source_address=source)
    try:
        print(ftp.connect(host, port))
        try:
            print(ftp.login(user, password))
        except ftplib.Error as e:
            print(e)
    finally:
        ftp.close()


if __name__ == "__main__":
    main()
