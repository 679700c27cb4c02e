#!/usr/bin/env python3
"""Predict the stub's PCR 11, 12 and 13 events from a unified kernel image file
and the files beside it on the EFI system partition.

Written from the image format and the measurement rules alone, not from the
stub's code, so that a guest's PCRs check the stub rather than restate it.

PCR 11: for each section the stub locates, in the fixed order of its name
table (never .pcrsig), one event for the name with its NUL and one for the
contents as loaded (VirtualSize bytes: file bytes, zero-filled past
SizeOfRawData).
Profile 0xFFFFFFFF boots the base part of the section table alone.
PCR 12, in the order the stub reaches them: the profile tag (UTF-16 decimal
text with NUL) when the profile is not 0; a custom command line, the add-ons'
joined command line and the SMBIOS extra command line, each as UTF-16LE with
its NUL; a tag per devicetree add-on; the credentials, global credentials and
configuration-extension archives; a tag per microcode add-on, the last one
found first; a tag per initrd add-on, the first one found first.
PCR 13: the system-extension archive.

Add-ons are read from \\loader\\addons, then from the image's IMAGE.extra.d
directory, each in sorted name order, and are taken as loading (Secure Boot off,
or signed). The image path is the one it was started from, without a boot counter.

Usage: predict_pcr.py IMAGE [--profile N] [--cmdline TEXT] [--smbios-extra TEXT]
                      [--esp DIR --image-path \\EFI\\Linux\\x.efi] [--json]
"""

import argparse
import hashlib
import json
import os
import struct
import sys

SECTION_NAMES = [".linux", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb",
                 ".uname", ".sbat", ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids"]
NOT_MEASURED = {".pcrsig"}
EV_IPL = 13
EV_EVENT_TAG = 6
PROFILE_TAG = 0x13AED6DB
DTB_ADDON_TAG = 0x6C46F751
UCODE_ADDON_TAG = 0xDAC08E1A
INITRD_ADDON_TAG = 0x49DFFE0F
# The profile number that boots the base part of the section table alone.
BASE_PROFILE = 0xFFFFFFFF
GLOBAL_ADDON_DIR = "\\loader\\addons"
GLOBAL_CREDENTIAL_DIR = "\\loader\\credentials"
# Side-car archives in the order they are built: directory (None: the image's own), suffix,
# excluded suffix, target directory, directory mode, file mode, PCR, description.
SIDECARS = [
    (None, ".cred", None, ".extra/credentials", 0o500, 0o400, 12, "Credentials initrd"),
    (GLOBAL_CREDENTIAL_DIR, ".cred", None, ".extra/global_credentials", 0o500, 0o400, 12,
     "Global credentials initrd"),
    (None, ".raw", ".confext.raw", ".extra/sysext", 0o555, 0o444, 13, "System extension initrd"),
    (None, ".confext.raw", None, ".extra/confext", 0o555, 0o444, 12, "Configuration extension initrd"),
]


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
    if profile == BASE_PROFILE:
        pass
    elif profile < len(starts):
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


def pcr12_events(profile=0, cmdline=None, smbios_extra=None, addon_cmdline=None):
    """The profile tag and the command lines. cmdline: the custom command line as the stub uses
    it (None: not used); addon_cmdline: the add-ons' joined command line (None: none)."""
    events = []
    if profile:
        text = "%u" % profile
        events.append({"pcr": 12, "type": EV_EVENT_TAG, "tag": PROFILE_TAG, "description": text,
                       "sha256": hashlib.sha256(utf16z(text)).hexdigest()})
    for part in (cmdline, addon_cmdline, smbios_extra):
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


def esp_entries(esp, directory):
    """One directory of an ESP given as {"\\DIR\\FILE": bytes}: {name: bytes, or None for a
    subdirectory}. FAT compares names ignoring case."""
    want = [p.lower() for p in directory.split("\\") if p]
    entries = {}
    for path, data in esp.items():
        parts = [p for p in path.split("\\") if p]
        if len(parts) > len(want) and [p.lower() for p in parts[:len(want)]] == want:
            entries[parts[len(want)]] = data if len(parts) == len(want) + 1 else None
    return entries


def _utf16_order(name):
    return name.encode("utf-16-be")


def taken_names(entries, suffix, exclude=None):
    """The plain files of a directory that are picked up: not hidden, ASCII, at most 255
    characters, with the suffix (ignoring case) and without the excluded one; in code-unit order."""
    names = [n for n, data in entries.items()
             if data is not None and not n.startswith(".") and all(ord(c) <= 0x7F for c in n) and len(n) <= 255
             and n.lower().endswith(suffix) and not (exclude and n.lower().endswith(exclude))]
    return sorted(names, key=_utf16_order)


def _str8(blob):
    return blob.split(b"\0", 1)[0]


def _uname_matches(uname, addon_uname):
    """The image's release text against an add-on's .uname bytes: equal over the add-on's
    length, or up to a NUL both hold at the same place."""
    a = uname + b"\0"
    for i, b in enumerate(addon_uname):
        c = a[i] if i < len(a) else 0
        if c != b:
            return False
        if c == 0:
            return True
    return True


class Addons:
    """What the add-ons on an ESP give, in load order: the joined command line (None: none)
    and lists of (file name, bytes) for devicetrees, initrds and microcode."""

    def __init__(self):
        self.cmdline = None
        self.dt, self.initrd, self.ucode = [], [], []


def load_addons(esp, image_path, uname):
    found = Addons()
    dirs = [GLOBAL_ADDON_DIR] + ([image_path + ".extra.d"] if image_path else [])
    for directory in dirs:
        entries = esp_entries(esp, directory)
        for name in taken_names(entries, ".addon.efi"):
            data = entries[name]
            try:
                headers = section_headers(data)
            except (ValueError, struct.error):
                continue
            sections = {}
            _locate(headers, sections)
            sections = {n: loaded_contents(data, h) for n, h in sections.items() if h.vsize}
            if not any(n in sections for n in (".cmdline", ".dtb", ".initrd", ".ucode")):
                continue
            if ".linux" in sections:
                continue
            if uname is not None and ".uname" in sections and not _uname_matches(uname, sections[".uname"]):
                continue
            if ".cmdline" in sections:
                text = normalize_cmdline(_str8(sections[".cmdline"]).decode("utf-8", "replace"))
                if found.cmdline is None:
                    found.cmdline = text
                else:
                    found.cmdline += (" " if found.cmdline else "") + text
            for section, into in ((".dtb", found.dt), (".initrd", found.initrd), (".ucode", found.ucode)):
                if section in sections:
                    into.append((name, sections[section]))
    return found


def sidecar_events(esp, image_path):
    """The side-car archives' EV_IPL events (PCR 12 and 13) in the order they are built."""
    events = []
    for directory, suffix, exclude, target, dir_mode, file_mode, pcr, description in SIDECARS:
        directory = directory or (image_path + ".extra.d" if image_path else None)
        if directory is None:
            continue
        entries = esp_entries(esp, directory)
        names = taken_names(entries, suffix, exclude)
        if names:
            archive = cpio_archive(target, dir_mode, file_mode, [(n, entries[n]) for n in names])
            events.append(ipl_event(pcr, archive, description))
    return events


def extend(events, initial=b"\0" * 32):
    value = initial
    for e in events:
        value = hashlib.sha256(value + bytes.fromhex(e["sha256"])).digest()
    return value.hex()


def predict(data, profile=0, cmdline=None, smbios_extra=None, esp=None, image_path=None):
    """esp: the ESP's files {"\\DIR\\FILE": bytes}; image_path: the image's path on it."""
    esp = esp or {}
    e11 = pcr11_events(data, profile)
    sections = locate_sections(data, profile)
    uname = _str8(loaded_contents(data, sections[".uname"])) if ".uname" in sections else None
    addons = load_addons(esp, image_path, uname)
    addon_cmdline = addons.cmdline if addons.cmdline else None
    e12 = pcr12_events(profile, cmdline, smbios_extra, addon_cmdline)
    e12 += [tagged_event(DTB_ADDON_TAG, blob, name) for name, blob in addons.dt]
    sidecars = sidecar_events(esp, image_path)
    e12 += [e for e in sidecars if e["pcr"] == 12]
    e12 += [tagged_event(UCODE_ADDON_TAG, blob, name) for name, blob in reversed(addons.ucode)]
    e12 += [tagged_event(INITRD_ADDON_TAG, blob, name) for name, blob in addons.initrd]
    e13 = [e for e in sidecars if e["pcr"] == 13]
    return {"pcr11": extend(e11), "pcr12": extend(e12), "pcr13": extend(e13),
            "events11": e11, "events12": e12, "events13": e13}


def esp_from_dir(root):
    """A host directory laid out like an ESP, as {"\\DIR\\FILE": bytes}."""
    esp = {}
    for top, _, files in os.walk(root):
        for name in files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            with open(path, "rb") as f:
                esp["\\" + rel.replace(os.sep, "\\")] = f.read()
    return esp


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("image")
    p.add_argument("--profile", type=int, default=0)
    p.add_argument("--cmdline")
    p.add_argument("--smbios-extra")
    p.add_argument("--esp", help="a directory laid out like the ESP, for add-ons and side-car files")
    p.add_argument("--image-path", help="the image's path on the ESP, such as \\EFI\\Linux\\x.efi")
    p.add_argument("--json", action="store_true")
    args = p.parse_args(argv)
    with open(args.image, "rb") as f:
        data = f.read()
    esp = esp_from_dir(args.esp) if args.esp else None
    result = predict(data, args.profile, args.cmdline, args.smbios_extra, esp, args.image_path)
    if args.json:
        print(json.dumps(result, indent=1))
    else:
        print("pcr11 %s" % result["pcr11"])
        print("pcr12 %s" % result["pcr12"])
        print("pcr13 %s" % result["pcr13"])
        for e in result["events11"] + result["events12"] + result["events13"]:
            print("  pcr %d type %d %s %s" % (e["pcr"], e["type"], e["sha256"], e["description"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
