#!/usr/bin/env python3
"""Assemble a unified kernel image: append payload sections to korvane-stub.efi.

Each payload becomes one PE section placed after the stub's last section: its
virtual address on the next page boundary, its file data at the next
file-alignment offset. The headers are updated so the firmware's image loader
maps every payload (NumberOfSections, SizeOfImage, SizeOfInitializedData).
The demo image also gets a line for the image format in the stub's .sbat.

Usage:
  uki_image.py sections STUB OUT NAME=FILE [NAME=FILE ...] [--kernel-major-version N]
                        [--sbat-line LINE]
  uki_image.py demo --stub STUB --kernel VMLINUZ --initrd INITRD.cpio.zst --out OUT
                    [--osrel FILE] [--cmdline TEXT] [--uname TEXT]
  uki_image.py show IMAGE

A NAME may repeat; `.profile` sections split the table into profiles, so
`.linux=k .profile=p0 .cmdline=c0 .profile=p1 .cmdline=c1` is a two-profile
image. NAME=@TEXT takes the section contents from TEXT itself instead of a file.
Python 3 standard library only.
"""

import argparse
import struct
import sys

PAGE = 4096
SECTION_HEADER_SIZE = 40
# Initialized data, readable: payloads are data to the stub, never code.
PAYLOAD_CHARACTERISTICS = 0x00000040 | 0x40000000

DEMO_CMDLINE = "ro console=ttyS0,115200n8 korvane.volatile=overlay korvane.firstboot=no"

# The image format's own SBAT generation, next to the stub's lines.
DEMO_SBAT_LINE = "korvane-appliance.uki,1,Korvane,korvane-appliance,1,https://korvane.invalid/\n"

DEMO_OSREL = """NAME="Korvane Appliance"
ID=korvane
VERSION_ID=1
PRETTY_NAME="Korvane Appliance 1 (demo)"
"""


class ImageError(Exception):
    pass


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


class PeImage:
    """A PE32+ file parsed far enough to append sections to it."""

    def __init__(self, data):
        self.data = bytearray(data)
        d = self.data
        if len(d) < 0x40 or d[0:2] != b"MZ":
            raise ImageError("not a PE image: no MZ header")
        self.pe = struct.unpack_from("<I", d, 0x3C)[0]
        if self.pe < 0x40 or self.pe + 24 > len(d) or d[self.pe:self.pe + 4] != b"PE\0\0":
            raise ImageError("not a PE image: no PE signature at e_lfanew")
        self.machine, self.nsections = struct.unpack_from("<HH", d, self.pe + 4)
        self.opt_size = struct.unpack_from("<H", d, self.pe + 20)[0]
        self.opt = self.pe + 24
        magic = struct.unpack_from("<H", d, self.opt)[0]
        if magic != 0x20B:
            raise ImageError("not a PE32+ image (optional header magic 0x%x)" % magic)
        if self.opt_size < 112:
            raise ImageError("optional header too short (%d bytes)" % self.opt_size)
        self.table = self.opt + self.opt_size
        if self.table + self.nsections * SECTION_HEADER_SIZE > len(d):
            raise ImageError("section table runs past the end of the file")

    # Optional header fields of PE32+ by offset.
    def _u16(self, off):
        return struct.unpack_from("<H", self.data, self.opt + off)[0]

    def _u32(self, off):
        return struct.unpack_from("<I", self.data, self.opt + off)[0]

    def _set_u32(self, off, value):
        struct.pack_into("<I", self.data, self.opt + off, value)

    @property
    def section_alignment(self):
        return self._u32(32)

    @property
    def file_alignment(self):
        return self._u32(36)

    @property
    def size_of_headers(self):
        return self._u32(60)

    @property
    def major_image_version(self):
        return self._u16(44)

    def set_major_image_version(self, value):
        struct.pack_into("<H", self.data, self.opt + 44, value)

    def data_directory(self, index):
        count = self._u32(108)
        if index >= count or 112 + 8 * (index + 1) > self.opt_size:
            return (0, 0)
        return struct.unpack_from("<II", self.data, self.opt + 112 + 8 * index)

    def sections(self):
        out = []
        for i in range(self.nsections):
            off = self.table + i * SECTION_HEADER_SIZE
            name, vsize, vaddr, rsize, rptr = struct.unpack_from("<8sIIII", self.data, off)
            out.append({
                "name": name.rstrip(b"\0").decode("ascii", "replace"),
                "raw_name": name,
                "virtual_size": vsize,
                "virtual_address": vaddr,
                "raw_size": rsize,
                "raw_pointer": rptr,
            })
        return out

    def header_room(self):
        """How many more section headers fit before the first section's data."""
        limit = self.size_of_headers
        for s in self.sections():
            if s["raw_pointer"] and s["raw_size"]:
                limit = min(limit, s["raw_pointer"])
        used = self.table + self.nsections * SECTION_HEADER_SIZE
        return max(0, (limit - used) // SECTION_HEADER_SIZE)

    def extend_sbat(self, line):
        """Add a line to the stub's own .sbat section, in the room its file alignment left."""
        for i, sec in enumerate(self.sections()):
            if sec["name"] != ".sbat":
                continue
            old = bytes(self.data[sec["raw_pointer"]:sec["raw_pointer"] + min(sec["virtual_size"], sec["raw_size"])])
            text = old.rstrip(b"\0")
            if text and not text.endswith(b"\n"):
                text += b"\n"
            if not line.endswith("\n"):
                line += "\n"
            new = text + line.encode() + (b"\0" if old.endswith(b"\0") else b"")
            if len(new) > sec["raw_size"]:
                raise ImageError(".sbat has room for %d bytes, the new contents need %d"
                                 % (sec["raw_size"], len(new)))
            self.data[sec["raw_pointer"]:sec["raw_pointer"] + len(new)] = new
            struct.pack_into("<I", self.data, self.table + i * SECTION_HEADER_SIZE + 8, len(new))
            return
        raise ImageError("the stub has no .sbat section")

    def append_sections(self, payloads):
        """payloads: list of (name, bytes). Returns the new file contents."""
        if self.data_directory(4)[1]:
            raise ImageError("the stub is already signed; append sections before signing")
        names = []
        for name, _ in payloads:
            raw = name.encode("ascii")
            if not raw or len(raw) > 8:
                raise ImageError("section name %r must be 1 to 8 ASCII bytes" % name)
            names.append(raw)
        room = self.header_room()
        if len(payloads) > room:
            raise ImageError(
                "no room in the PE header for %d more section headers (room for %d; "
                "SizeOfHeaders 0x%x, %d sections): link the stub with a larger header"
                % (len(payloads), room, self.size_of_headers, self.nsections))

        salign = max(self.section_alignment, PAGE)
        falign = self.file_alignment or 512
        existing = self.sections()
        vend = max([s["virtual_address"] + max(s["virtual_size"], s["raw_size"]) for s in existing]
                   + [self.size_of_headers])
        fend = max([s["raw_pointer"] + s["raw_size"] for s in existing if s["raw_pointer"]]
                   + [len(self.data)])
        out = bytearray(self.data)
        out.extend(b"\0" * (align_up(fend, falign) - len(out)))
        vaddr = align_up(vend, salign)
        init_data = self._u32(8)
        header_off = self.table + self.nsections * SECTION_HEADER_SIZE
        for raw, (_, blob) in zip(names, payloads):
            rsize = align_up(len(blob), falign)
            rptr = len(out) if rsize else 0
            out.extend(blob)
            out.extend(b"\0" * (rsize - len(blob)))
            struct.pack_into("<8sIIIIIIHHI", out, header_off, raw.ljust(8, b"\0"),
                             len(blob), vaddr, rsize, rptr, 0, 0, 0, 0, PAYLOAD_CHARACTERISTICS)
            header_off += SECTION_HEADER_SIZE
            init_data += rsize
            vaddr = align_up(vaddr + max(len(blob), 1), salign)
        struct.pack_into("<H", out, self.pe + 6, self.nsections + len(payloads))
        struct.pack_into("<I", out, self.opt + 8, init_data & 0xFFFFFFFF)
        last_end = vaddr
        struct.pack_into("<I", out, self.opt + 56, align_up(max(last_end, vend), self.section_alignment or PAGE))
        # A stale checksum would be wrong; firmware does not check it, so clear it.
        struct.pack_into("<I", out, self.opt + 64, 0)
        return bytes(out)


def patch_major_image_version(kernel, value):
    image = PeImage(kernel)
    image.set_major_image_version(value)
    return bytes(image.data)


def kernel_release(kernel):
    """The release string a bzImage names in its setup header (kernel_version)."""
    if len(kernel) < 0x210 or kernel[0x202:0x206] != b"HdrS":
        return None
    ptr = struct.unpack_from("<H", kernel, 0x20E)[0]
    if not ptr:
        return None
    start = ptr + 0x200
    end = kernel.find(b" ", start)
    if end < 0:
        return None
    return kernel[start:end].decode("ascii", "replace")


def assemble(stub, payloads, sbat_line=None):
    image = PeImage(stub)
    if sbat_line:
        image.extend_sbat(sbat_line)
    return image.append_sections(payloads)


def demo_payloads(kernel, initrd, osrel=DEMO_OSREL, cmdline=DEMO_CMDLINE, uname=None):
    """The shipped image shape, in the order the image carries them."""
    if uname is None:
        uname = kernel_release(kernel) or ""
    return [
        (".osrel", osrel.encode()),
        (".cmdline", cmdline.encode()),
        (".uname", uname.encode()),
        (".linux", kernel),
        (".initrd", initrd),
    ]


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def parse_section_arg(arg):
    name, sep, value = arg.partition("=")
    if not sep:
        raise ImageError("section argument %r is not NAME=FILE or NAME=@TEXT" % arg)
    if value.startswith("@"):
        return name, value[1:].encode()
    return name, _read(value)


def cmd_sections(args):
    payloads = [parse_section_arg(a) for a in args.section]
    if args.kernel_major_version is not None:
        payloads = [(n, patch_major_image_version(b, args.kernel_major_version) if n == ".linux" else b)
                    for n, b in payloads]
    _write(args.out, assemble(_read(args.stub), payloads, args.sbat_line))


def cmd_demo(args):
    kernel = _read(args.kernel)
    osrel = _read(args.osrel).decode() if args.osrel else DEMO_OSREL
    payloads = demo_payloads(kernel, _read(args.initrd), osrel, args.cmdline, args.uname)
    _write(args.out, assemble(_read(args.stub), payloads, DEMO_SBAT_LINE))


def cmd_show(args):
    image = PeImage(_read(args.image))
    print("SectionAlignment 0x%x FileAlignment 0x%x SizeOfHeaders 0x%x SizeOfImage 0x%x "
          "MajorImageVersion %d room %d" % (image.section_alignment, image.file_alignment,
                                            image.size_of_headers, image._u32(56),
                                            image.major_image_version, image.header_room()))
    for s in image.sections():
        print("%-8s vaddr 0x%08x vsize 0x%08x raw 0x%08x+0x%x" % (
            s["name"], s["virtual_address"], s["virtual_size"], s["raw_pointer"], s["raw_size"]))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("sections", help="append any list of sections")
    s.add_argument("stub")
    s.add_argument("out")
    s.add_argument("section", nargs="+", help="NAME=FILE or NAME=@TEXT, in table order")
    s.add_argument("--kernel-major-version", type=int,
                   help="patch the PE MajorImageVersion of the .linux payload")
    s.add_argument("--sbat-line", help="a line to add to the stub's .sbat section")
    s.set_defaults(func=cmd_sections)
    d = sub.add_parser("demo", help="build the shipped image shape")
    d.add_argument("--stub", required=True)
    d.add_argument("--kernel", required=True)
    d.add_argument("--initrd", required=True, help="one zstd frame of one newc cpio")
    d.add_argument("--out", required=True)
    d.add_argument("--osrel")
    d.add_argument("--cmdline", default=DEMO_CMDLINE)
    d.add_argument("--uname", help="default: the release named in the kernel's setup header")
    d.set_defaults(func=cmd_demo)
    w = sub.add_parser("show", help="print the section table")
    w.add_argument("image")
    w.set_defaults(func=cmd_show)
    args = p.parse_args(argv)
    try:
        args.func(args)
    except (ImageError, OSError) as e:
        print("uki_image: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
