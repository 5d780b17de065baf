#!/usr/bin/env python3
"""Stores web disk files' bytes as the webmail does, for rows of
vq60_diskfiles that the caller inserts itself.

  webdisk_blob.py DATAFOLDER PROVIDER:USERID:FILEID:SOURCE[:z] ...

Provider 0: the flat file <DATAFOLDER><FILEID>.dsk.  Provider 1: the row
(type 1, FILEID) of the user's blob database <DATAFOLDER><USERID>.blobdb,
zlib-compressed (level 8) with ":z" (provider 0 ignores it).  DATAFOLDER ends with "/".
"""
import os
import sqlite3
import sys
import zlib

BLOB_WEBDISK = 1


def store(folder, provider, user, file_id, source, compress):
    with open(source, "rb") as f:
        data = f.read()
    if provider == "0":
        path = f"{folder}{int(file_id)}.dsk"
        with open(path, "wb") as out:
            out.write(data)
        os.chmod(path, 0o666)
        return
    if provider != "1":
        sys.exit(f"unknown provider {provider}")
    stored, flags = data, 0
    if compress:
        packer = zlib.compressobj(8, zlib.DEFLATED, 15, 8)
        stored, flags = packer.compress(data) + packer.flush(), 1
    db = sqlite3.connect(f"{folder}{int(user)}.blobdb")
    db.execute("CREATE TABLE IF NOT EXISTS [blobs] (\t[type] INTEGER,\t[id] INTEGER,\t[flags] INTEGER,"
               "\t[size] INTEGER,\t[data] BLOB,\tPRIMARY KEY([type],[id]))")
    db.execute("REPLACE INTO [blobs]([type],[id],[data],[flags],[size]) VALUES(?,?,?,?,?)",
               (BLOB_WEBDISK, int(file_id), stored, flags, len(data)))
    db.commit()
    db.close()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    folder = sys.argv[1]
    for job in sys.argv[2:]:
        fields = job.split(":")
        if len(fields) not in (4, 5) or (len(fields) == 5 and fields[4] != "z"):
            sys.exit(f"bad job {job!r}\n{__doc__}")
        store(folder, *fields[:4], compress=len(fields) == 5)


if __name__ == "__main__":
    main()
