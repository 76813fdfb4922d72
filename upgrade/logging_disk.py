"""A disk that remembers: a FUSE file system holding one file, `disk`, an image that a loop
device turns into a block device, and a `control` file. Every write to the disk (its offset
and bytes) and every flush of it is appended, in the order they arrive, to a log; so is each
line written to `control`:

    mark LABEL        a mark in the log, e.g. when the program under test starts
    fail write N      the Nth write from now fails with EIO, and is not carried out
    fail flush N      likewise the Nth flush

A loop device has a volatile write cache and no FUA, so the block layer turns a write that
must reach the medium into a write followed by a flush, and the loop driver turns each flush
into an fsync of the image: the log holds what a disk with a volatile cache was told, in order.
It serves one request at a time, so the log's order is the order of completion.

Run as: /usr/bin/python3 logging_disk.py IMAGE LOG MOUNTPOINT (it stays in the foreground
until unmounted). It needs Debian's python3-fuse, which is built for Debian's python3. The
tests read the log with read_log(), which needs nothing but Python.
"""

import errno
import os
import stat
import struct
import sys

# One entry: its kind, offset and length, then length bytes (the data written, or a mark's
# label).
HEADER = struct.Struct("<cQI")
WRITE, FLUSH, MARK, FAILED_WRITE, FAILED_FLUSH = b"W", b"F", b"M", b"w", b"f"


def read_log(path):
    """The log's entries in order, as (kind, offset, data)."""
    entries = []
    with open(path, "rb") as log:
        content = log.read()
    at = 0
    while at + HEADER.size <= len(content):
        kind, offset, length = HEADER.unpack_from(content, at)
        at += HEADER.size
        entries.append((kind, offset, content[at : at + length]))
        at += length
    return entries


def serve(image_path, log_path, mountpoint):
    import fuse  # Debian's python3-fuse

    fuse.fuse_python_api = (0, 2)
    image = os.open(image_path, os.O_RDWR)
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    faults = {}  # kind of entry -> how many more of them until the one that fails

    def append(kind, offset=0, data=b""):
        os.write(log, HEADER.pack(kind, offset, len(data)) + data)

    def fails(kind):
        left = faults.get(kind)
        if left is None:
            return False
        faults[kind] = left - 1
        if left > 1:
            return False
        del faults[kind]
        return True

    class Disk(fuse.Fuse):
        def getattr(self, path):
            attributes = fuse.Stat()
            attributes.st_nlink = 1
            if path == "/":
                attributes.st_mode = stat.S_IFDIR | 0o755
                attributes.st_nlink = 2
            elif path == "/disk":
                attributes.st_mode = stat.S_IFREG | 0o600
                attributes.st_size = os.fstat(image).st_size
            elif path == "/control":
                attributes.st_mode = stat.S_IFREG | 0o200
            else:
                return -errno.ENOENT
            return attributes

        def readdir(self, path, offset):
            for name in (".", "..", "disk", "control"):
                yield fuse.Direntry(name)

        def open(self, path, flags):
            return 0 if path in ("/disk", "/control") else -errno.ENOENT

        def truncate(self, path, size):
            return 0 if path == "/control" else -errno.EPERM

        def read(self, path, size, offset):
            return os.pread(image, size, offset) if path == "/disk" else b""

        def write(self, path, data, offset):
            if path == "/control":
                for line in data.decode().splitlines():
                    words = line.split()
                    if words[0] == "mark":
                        append(MARK, 0, " ".join(words[1:]).encode())
                    elif words[0] == "fail":
                        faults[WRITE if words[1] == "write" else FLUSH] = int(words[2])
                return len(data)
            if fails(WRITE):
                append(FAILED_WRITE, offset, b"")
                return -errno.EIO
            append(WRITE, offset, data)
            os.pwrite(image, data, offset)
            return len(data)

        def fsync(self, path, datasync):
            if path != "/disk":
                return 0
            if fails(FLUSH):
                append(FAILED_FLUSH)
                return -errno.EIO
            append(FLUSH)
            return 0

        def flush(self, path):
            return 0  # a close, not a disk flush

        def release(self, path, flags):
            return 0

    disk = Disk(usage="logging_disk.py IMAGE LOG MOUNTPOINT")
    disk.multithreaded = False
    disk.parse(["-f", "-o", "big_writes,max_write=131072,default_permissions", mountpoint])
    disk.main()


if __name__ == "__main__":
    serve(*sys.argv[1:4])
