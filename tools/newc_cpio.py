#!/usr/bin/env python3
"""Write newc cpio archives (magic 070701) without needing root.

Owners are 0, times are 0, so the archive depends only on its contents.
Device nodes are written as headers, so /dev/console can be in an archive
built by an unprivileged user.

Usage:
  newc_cpio.py --root DIR [--zstd] OUT
"""

import argparse
import os
import stat
import subprocess
import sys


class Archive:
    def __init__(self):
        self.buf = bytearray()
        self.ino = 1
        self.seen = set()

    def _member(self, name, mode, data=b"", nlink=1, rdev=(0, 0)):
        name_b = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_b), 0]
        self.ino += 1
        self.buf += b"070701" + b"".join(b"%08x" % f for f in fields) + name_b
        self.buf += b"\0" * (-len(self.buf) % 4)
        self.buf += data
        self.buf += b"\0" * (-len(self.buf) % 4)

    def _parents(self, name):
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            self.dir("/".join(parts[:i]))

    def dir(self, name, mode=0o755):
        name = name.strip("/")
        if not name or name in self.seen:
            return
        self._parents(name)
        self.seen.add(name)
        self._member(name, stat.S_IFDIR | mode, nlink=2)

    def file(self, name, data, mode=0o644):
        name = name.strip("/")
        self._parents(name)
        self.seen.add(name)
        self._member(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        name = name.strip("/")
        self._parents(name)
        self.seen.add(name)
        self._member(name, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, name, major, minor, mode=0o600):
        name = name.strip("/")
        self._parents(name)
        self.seen.add(name)
        self._member(name, stat.S_IFCHR | mode, rdev=(major, minor))

    def tree(self, root, prefix=""):
        """Add a host directory tree (regular files, directories, symlinks)."""
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            rel = os.path.relpath(dirpath, root)
            base = prefix.strip("/") if rel == "." else os.path.join(prefix.strip("/"), rel).strip("/")
            if base:
                self.dir(base, os.stat(dirpath).st_mode & 0o7777)
            for fn in sorted(filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]):
                path = os.path.join(dirpath, fn)
                name = os.path.join(base, fn)
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    self.symlink(name, os.readlink(path))
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        self.file(name, f.read(), st.st_mode & 0o7777)

    def finish(self):
        self._member("TRAILER!!!", 0)
        return bytes(self.buf)


def zstd_compress(data):
    """One zstd frame, with a window the kernel's initramfs decompressor takes."""
    return subprocess.run(["zstd", "-q", "-19", "-c", "-"], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True)
    p.add_argument("--zstd", action="store_true")
    p.add_argument("out")
    args = p.parse_args(argv)
    a = Archive()
    a.tree(args.root)
    data = a.finish()
    if args.zstd:
        data = zstd_compress(data)
    with open(args.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
