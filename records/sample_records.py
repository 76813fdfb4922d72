"""Sample data files, written field by field from the record tables (never by the programs):
a legacy record, and the version 2.4 record the upgrade must make of it. The tests, the demo,
the bare-machine check and the benchmarks build their data with it.

Run as a program, it writes a sample legacy DURADUD.DAT into a directory, to try the upgrade on:
    python3 records/sample_records.py DIRECTORY
It makes the directory if there is none, and never replaces a DURADUD.DAT that is there.
"""

import os
import sys

LEGACY_SIZE = 6260
DATA_SIZE = 6247


def counted(text, capacity, filler=b"\0"):
    """A counted string field: the length byte, the text, then filler up to the capacity."""
    return bytes([len(text)]) + text + (filler * capacity)[: capacity - len(text)]


def legacy_file(seed=1):
    """A legacy record with every field in use, and stale filler behind each text."""
    leading = bytes(b"Leading text %d that runs past thirty-six characters" % seed)[:60]
    record = counted(leading, 73, b"#")
    record += bytes([0x11 * seed % 256, 0x22, 0x33, 0x44, 0xE7, 0xE8, 0x55, 0x66])  # 74..81
    record += counted(b"SHORT TEXT", 12, b"~")
    for k in range(1, 25):
        record += counted(((b"entry %d " % k) * 40)[: k * 10 if k < 24 else 255], 255, b"@")
    record += counted(b"CLOSING TEXT", 20, b"!")
    assert len(record) == LEGACY_SIZE
    return record


def upgraded(legacy):
    """The version 2.4 record the upgrade must make of legacy, field by field from the table."""

    def text(offset, capacity):
        length = min(legacy[offset], capacity)
        return bytes([length]) + legacy[offset + 1 : offset + 1 + length] + bytes(capacity - length)

    record = text(0, 36)
    record += bytes([0x41, legacy[74], 0x43, 0, legacy[75], legacy[76], legacy[77], 0, 0, 1])
    record += bytes([legacy[80], legacy[81]])
    record += text(82, 12)
    for k in range(1, 25):
        record += text(95 + 256 * (k - 1), 255)
    record += text(6239, 20)
    record += b"\x05DOZIZ\x00" + b"\x0bNEWUSER.ASW\x00"
    assert len(record) == DATA_SIZE
    return record


def write_sample(directory):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "DURADUD.DAT")
    # O_EXCL: a DURADUD.DAT that is there may be someone's data, and is never replaced.
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o644)
    with os.fdopen(descriptor, "wb") as f:
        f.write(legacy_file())
    print(f"{path}: a sample legacy record of {LEGACY_SIZE} bytes")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("Usage: python3 records/sample_records.py DIRECTORY")
    try:
        write_sample(sys.argv[1])
    except OSError as error:
        sys.exit(f"sample_records.py: {error.filename}: {error.strerror}")
