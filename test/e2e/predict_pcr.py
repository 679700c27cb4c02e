#!/usr/bin/env python3
"""Predict the stub's PCR 11 and PCR 12 events from a unified kernel image file.

Written from the image format and the measurement rules alone, not from the
stub's code, so that a guest's PCRs check the stub rather than restate it.

PCR 11: for each section the stub locates, in the fixed order of its name
table (never .pcrsig), one event for the name with its NUL and one for the
contents as loaded (VirtualSize bytes: file bytes, zero-filled past
SizeOfRawData).
PCR 12: the profile tag (UTF-16 decimal text with NUL) when the profile is not
0, then a custom command line, then the SMBIOS extra command line, each as
UTF-16LE with its NUL.

Usage: predict_pcr.py IMAGE [--profile N] [--cmdline TEXT] [--smbios-extra TEXT] [--json]
"""

import argparse
import hashlib
import json
import struct
import sys

SECTION_NAMES = [".linux", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb",
                 ".uname", ".sbat", ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids"]
NOT_MEASURED = {".pcrsig"}
EV_IPL = 13
EV_EVENT_TAG = 6
PROFILE_TAG = 0x13AED6DB


class Header:
    def __init__(self, data, off):
        self.raw_name, self.vsize, self.vaddr, self.rsize, self.rptr = struct.unpack_from("<8sIIII", data, off)

    def is_named(self, name):
        want = name.encode().ljust(8, b"\0")[:8]
        for a, b in zip(self.raw_name, want):
            if a != b:
                return False
            if a == 0:
                return True
        return True


def section_headers(data):
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe < 0x40 or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    nsec = struct.unpack_from("<H", data, pe + 6)[0]
    optsize = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optsize
    return [Header(data, table + 40 * i) for i in range(nsec)]


def _locate(headers, found):
    for name in SECTION_NAMES:
        for h in headers:
            if h.is_named(name):
                if name == ".dtbauto":
                    raise ValueError(".dtbauto selection depends on the machine; not predicted")
                found[name] = h
                break


def locate_sections(data, profile=0):
    """The headers the stub boots with for a profile, by name (absent names left out)."""
    headers = section_headers(data)
    starts = [i for i, h in enumerate(headers) if h.is_named(".profile")]
    base = headers[:starts[0]] if starts else headers
    found = {}
    _locate(base, found)
    if profile < len(starts):
        begin = starts[profile]
        end = next((s for s in starts if s > begin), len(headers))
        _locate(headers[begin:end], found)
    elif profile != 0:
        raise ValueError("image has no profile %d" % profile)
    return {n: h for n, h in found.items() if h.vsize}


def loaded_contents(data, h):
    n = min(h.vsize, h.rsize)
    return data[h.rptr:h.rptr + n] + b"\0" * (h.vsize - n)


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def normalize_cmdline(text):
    """What the stub does to a command line before using and measuring it."""
    out = "".join(" " if (ord(c) <= 0x20 or ord(c) == 0x7F) else c for c in text)
    return out.strip(" ")


def pcr11_events(data, profile=0):
    sections = locate_sections(data, profile)
    events = []
    for name in SECTION_NAMES:
        if name in NOT_MEASURED or name not in sections:
            continue
        events.append({"pcr": 11, "type": EV_IPL, "description": name,
                       "sha256": hashlib.sha256(name.encode() + b"\0").hexdigest()})
        events.append({"pcr": 11, "type": EV_IPL, "description": name,
                       "sha256": hashlib.sha256(loaded_contents(data, sections[name])).hexdigest()})
    return events


def pcr12_events(profile=0, cmdline=None, smbios_extra=None):
    """cmdline: the custom command line as the stub uses it (None: not used)."""
    events = []
    if profile:
        text = "%u" % profile
        events.append({"pcr": 12, "type": EV_EVENT_TAG, "tag": PROFILE_TAG, "description": text,
                       "sha256": hashlib.sha256(utf16z(text)).hexdigest()})
    for part in (cmdline, smbios_extra):
        if part is None:
            continue
        part = normalize_cmdline(part)
        if part:
            events.append({"pcr": 12, "type": EV_IPL, "description": part,
                           "sha256": hashlib.sha256(utf16z(part)).hexdigest()})
    return events


def ipl_event(pcr, data, description):
    """An EV_IPL measurement of data, described by a UTF-16 text."""
    return {"pcr": pcr, "type": EV_IPL, "description": description, "sha256": hashlib.sha256(data).hexdigest()}


def tagged_event(tag, data, description):
    return {"pcr": 12, "type": EV_EVENT_TAG, "tag": tag, "description": description,
            "sha256": hashlib.sha256(data).hexdigest()}


def cpio_archive(target_dir, dir_mode, file_mode, files):
    """A side-car archive as the stub packs it: the target directory's components (0555, the
    last one dir_mode), then the files in code-unit order, then the fixed trailer."""
    out = bytearray()
    ino = [1]

    def member(name, mode, data=b""):
        fields = [ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        ino[0] += 1
        out.extend(b"070701" + b"".join(b"%08x" % f for f in fields) + name + b"\0")
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    target = target_dir.encode()
    for i, c in enumerate(target):
        if c == ord("/") and i > 0 and target[i - 1] != ord("/"):
            member(target[:i], 0o040000 | 0o555)
    member(target, 0o040000 | dir_mode)
    for name, data in sorted(files, key=lambda f: f[0].encode("utf-16-be")):
        member(target + b"/" + name.encode("ascii"), 0o100000 | file_mode, data)
    out.extend(b"070701" + b"00000000" * 4 + b"00000001" + b"00000000" * 6 + b"0000000B" + b"00000000"
               + b"TRAILER!!!\0\0\0\0")
    return bytes(out)


def extend(events, initial=b"\0" * 32):
    value = initial
    for e in events:
        value = hashlib.sha256(value + bytes.fromhex(e["sha256"])).digest()
    return value.hex()


def predict(data, profile=0, cmdline=None, smbios_extra=None):
    e11 = pcr11_events(data, profile)
    e12 = pcr12_events(profile, cmdline, smbios_extra)
    return {"pcr11": extend(e11), "pcr12": extend(e12), "events11": e11, "events12": e12}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("image")
    p.add_argument("--profile", type=int, default=0)
    p.add_argument("--cmdline")
    p.add_argument("--smbios-extra")
    p.add_argument("--json", action="store_true")
    args = p.parse_args(argv)
    with open(args.image, "rb") as f:
        data = f.read()
    result = predict(data, args.profile, args.cmdline, args.smbios_extra)
    if args.json:
        print(json.dumps(result, indent=1))
    else:
        print("pcr11 %s" % result["pcr11"])
        print("pcr12 %s" % result["pcr12"])
        for e in result["events11"] + result["events12"]:
            print("  pcr %d type %d %s %s" % (e["pcr"], e["type"], e["sha256"], e["description"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
