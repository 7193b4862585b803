#!/usr/bin/env python3
"""Writes a zip again with nothing of where it was built: members in name order rather than the
folder's listing order, owned by no one, each dated SOURCE_DATE_EPOCH in UTC (the DOS time, and
the exact time in its extended-timestamp field) rather than in the builder's time zone, its mode
kept. CPack's own zip has none of that fixed.

    tools/repack_zip.py ZIP
"""

import os
import struct
import sys
import time
import zipfile

UNIX = 3
EXTENDED_TIMESTAMP = 0x5455


def repack(path, epoch):
    with zipfile.ZipFile(path) as original:
        members = [(info, original.read(info)) for info in original.infolist()]
    when = time.gmtime(epoch)[:6]
    stamp = struct.pack("<HHBI", EXTENDED_TIMESTAMP, 5, 1, epoch)  # flags: modification time
    with zipfile.ZipFile(path, "w") as repacked:
        for old, data in sorted(members, key=lambda member: member[0].filename):
            info = zipfile.ZipInfo(old.filename, date_time=when)
            info.create_system = UNIX
            info.external_attr = old.external_attr & 0xFFFF0000  # the Unix mode alone
            info.compress_type = zipfile.ZIP_DEFLATED
            info.extra = stamp
            repacked.writestr(info, data, compresslevel=9)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    repack(sys.argv[1], int(os.environ["SOURCE_DATE_EPOCH"]))
