#!/usr/bin/env python3
"""Host checks of the image assembler and the PCR predictor, on a small PE32+
built here (no firmware involved)."""

import hashlib
import os
import re
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))

import demo  # noqa: E402
import predict_pcr  # noqa: E402
import uki_image  # noqa: E402


def tiny_pe(sections=((".text", b"\xc3" * 20), (".sbat", b"sbat,1\n\0")), size_of_headers=0x400,
            security_dir=(0, 0)):
    """A PE32+ with the given sections, laid out the way lld-link does."""
    pe = 0x80
    opt_size = 240
    table = pe + 24 + opt_size
    d = bytearray(size_of_headers)
    d[0:2] = b"MZ"
    struct.pack_into("<I", d, 0x3C, pe)
    d[pe:pe + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", d, pe + 4, 0x8664, len(sections), 0, 0, 0, opt_size, 0x22)
    opt = pe + 24
    struct.pack_into("<H", d, opt, 0x20B)
    struct.pack_into("<I", d, opt + 32, 0x1000)
    struct.pack_into("<I", d, opt + 36, 0x200)
    struct.pack_into("<I", d, opt + 60, size_of_headers)
    struct.pack_into("<H", d, opt + 68, 10)
    struct.pack_into("<I", d, opt + 108, 16)
    struct.pack_into("<II", d, opt + 112 + 8 * 4, *security_dir)
    va = 0x1000
    for i, (name, data) in enumerate(sections):
        raw = (len(data) + 0x1FF) // 0x200 * 0x200
        ptr = len(d)
        d += data + b"\0" * (raw - len(data))
        struct.pack_into("<8sIIII", d, table + 40 * i, name.encode(), len(data), va, raw, ptr)
        va += 0x1000
    struct.pack_into("<I", d, opt + 56, va)
    return bytes(d)


class AssembleTest(unittest.TestCase):
    def test_payloads_are_page_aligned_file_aligned_and_mapped(self):
        payloads = [(".osrel", b"ID=x\n"), (".linux", b"K" * 5000), (".profile", b""), (".cmdline", b"a"),
                    (".profile", b"ID=p1"), (".cmdline", b"b")]
        out = uki_image.assemble(tiny_pe(), payloads)
        image = uki_image.PeImage(out)
        secs = image.sections()
        self.assertEqual([s["name"] for s in secs], [".text", ".sbat"] + [n for n, _ in payloads])
        end = 0
        for s, (name, blob) in zip(secs[2:], payloads):
            self.assertEqual(s["virtual_address"] % 0x1000, 0)
            self.assertGreaterEqual(s["virtual_address"], end)
            self.assertEqual(s["virtual_size"], len(blob))
            if blob:
                self.assertEqual(s["raw_pointer"] % 0x200, 0)
                self.assertEqual(out[s["raw_pointer"]:s["raw_pointer"] + len(blob)], blob)
            end = s["virtual_address"] + max(s["virtual_size"], 1)
        self.assertGreaterEqual(image._u32(56), end)
        self.assertEqual(image._u32(56) % 0x1000, 0)

    def test_no_header_room_is_refused(self):
        stub = tiny_pe(size_of_headers=0x200)
        room = uki_image.PeImage(stub).header_room()
        uki_image.assemble(stub, [(".a", b"x")] * room)
        with self.assertRaisesRegex(uki_image.ImageError, "no room in the PE header"):
            uki_image.assemble(stub, [(".a", b"x")] * (room + 1))

    def test_signed_stub_is_refused(self):
        with self.assertRaisesRegex(uki_image.ImageError, "already signed"):
            uki_image.assemble(tiny_pe(security_dir=(0x800, 0x100)), [(".osrel", b"x")])

    def test_long_section_name_is_refused(self):
        with self.assertRaisesRegex(uki_image.ImageError, "1 to 8"):
            uki_image.assemble(tiny_pe(), [(".toolong9", b"x")])

    def test_sbat_line_is_added_in_place(self):
        out = uki_image.assemble(tiny_pe(), [], sbat_line="img,1,K,img,1,u")
        sbat = [s for s in uki_image.PeImage(out).sections() if s["name"] == ".sbat"][0]
        self.assertEqual(out[sbat["raw_pointer"]:sbat["raw_pointer"] + sbat["virtual_size"]],
                         b"sbat,1\nimg,1,K,img,1,u\n\0")

    def test_kernel_major_version_patch(self):
        kernel = tiny_pe()
        self.assertEqual(uki_image.PeImage(uki_image.patch_major_image_version(kernel, 0)).major_image_version, 0)
        self.assertEqual(uki_image.PeImage(uki_image.patch_major_image_version(kernel, 3)).major_image_version, 3)


def sha(b):
    return hashlib.sha256(b).hexdigest()


class PredictTest(unittest.TestCase):
    def test_order_names_and_contents(self):
        out = uki_image.assemble(tiny_pe(), [(".uname", b"6.1"), (".pcrsig", b"{}"), (".osrel", b"ID=x"),
                                             (".linux", b"KERNEL"), (".other", b"zz")])
        events = predict_pcr.pcr11_events(out)
        self.assertEqual([e["description"] for e in events],
                         [".linux"] * 2 + [".osrel"] * 2 + [".uname"] * 2 + [".sbat"] * 2)
        self.assertEqual(events[0]["sha256"], sha(b".linux\0"))
        self.assertEqual(events[1]["sha256"], sha(b"KERNEL"))
        self.assertEqual(events[7]["sha256"], sha(b"sbat,1\n\0"))

    def test_contents_are_zero_filled_to_virtual_size(self):
        out = bytearray(uki_image.assemble(tiny_pe(), [(".linux", b"ABC")]))
        image = uki_image.PeImage(out)
        off = image.table + 2 * 40
        struct.pack_into("<I", out, off + 8, 0x300)  # VirtualSize beyond SizeOfRawData (0x200)
        events = predict_pcr.pcr11_events(bytes(out))
        self.assertEqual(events[1]["sha256"], sha(b"ABC" + b"\0" * (0x300 - 3)))

    def test_profiles(self):
        out = uki_image.assemble(tiny_pe(), [(".linux", b"K"), (".cmdline", b"base"), (".profile", b"P0"),
                                             (".profile", b"P1"), (".cmdline", b"one")])
        by_name = lambda p: {e["description"]: e["sha256"] for e in predict_pcr.pcr11_events(out, p)[1::2]}
        self.assertEqual(by_name(0)[".cmdline"], sha(b"base"))
        self.assertEqual(by_name(0)[".profile"], sha(b"P0"))
        self.assertEqual(by_name(1)[".cmdline"], sha(b"one"))
        self.assertEqual(by_name(1)[".profile"], sha(b"P1"))
        with self.assertRaises(ValueError):
            predict_pcr.pcr11_events(out, 2)
        # The base part alone, still tagged with its number.
        base = predict_pcr.predict(out, 0xFFFFFFFF)
        self.assertEqual([e["description"] for e in base["events11"]],
                         [".linux"] * 2 + [".cmdline"] * 2 + [".sbat"] * 2)
        self.assertEqual(base["events11"][3]["sha256"], sha(b"base"))
        self.assertEqual([(e["type"], e["tag"], e["description"]) for e in base["events12"]],
                         [(predict_pcr.EV_EVENT_TAG, predict_pcr.PROFILE_TAG, "4294967295")])
        self.assertEqual(base["events12"][0]["sha256"], sha("4294967295\0".encode("utf-16-le")))

    def test_sidecar_archive_layout(self):
        a = predict_pcr.cpio_archive(".extra", 0o555, 0o444, [("os-release", b"x" * 354)])
        self.assertEqual(len(a), 728)
        self.assertEqual(a[14:22], b"0000416d")
        self.assertEqual(a[120 + 14:120 + 22], b"00008124")
        self.assertTrue(a.endswith(b"0000000B00000000TRAILER!!!\0\0\0\0"))
        b = predict_pcr.cpio_archive(".extra/credentials", 0o500, 0o400, [("b", b""), ("Z", b"")])
        names = [n for n in (b".extra\0", b".extra/credentials\0", b".extra/credentials/Z\0",
                             b".extra/credentials/b\0")]
        positions = [b.find(n) for n in names]
        self.assertEqual(positions, sorted(positions))
        self.assertNotIn(-1, positions)

    def test_pcr12_events(self):
        events = predict_pcr.pcr12_events(profile=3, cmdline=" a\tb ", smbios_extra="")
        self.assertEqual(events[0]["sha256"], sha("3\0".encode("utf-16-le")))
        self.assertEqual(events[1]["description"], "a b")
        self.assertEqual(events[1]["sha256"], sha("a b\0".encode("utf-16-le")))
        self.assertEqual(len(events), 2)
        self.assertEqual(predict_pcr.extend([]), "0" * 64)


class AddonPredictTest(unittest.TestCase):
    """Add-ons and side-car files on an ESP: which are taken, and the order of their events."""

    IMAGE = "\\EFI\\Linux\\x.efi"

    def predict(self, esp, image_payloads=((".linux", b"K"), (".uname", b"6.1.0"))):
        return predict_pcr.predict(uki_image.assemble(tiny_pe(), list(image_payloads)), esp=esp,
                                   image_path=self.IMAGE)

    def addon(self, *payloads):
        return uki_image.assemble(tiny_pe(), list(payloads))

    def test_taken_names(self):
        entries = {"b.addon.efi": b"", "A.ADDON.EFI": b"", ".hidden.addon.efi": b"", "sub.addon.efi": None,
                   "\u00e9.addon.efi": b"", "x" * 246 + ".addon.efi": b"", "readme.txt": b""}
        self.assertEqual(predict_pcr.taken_names(entries, ".addon.efi"), ["A.ADDON.EFI", "b.addon.efi"])
        self.assertEqual(predict_pcr.taken_names({"a.raw": b"", "b.Confext.Raw": b""}, ".raw", ".confext.raw"),
                         ["a.raw"])

    def test_skipped_addons(self):
        d = self.IMAGE + ".extra.d\\"
        esp = {d + "a.addon.efi": self.addon((".linux", b"K"), (".initrd", b"uki")),
               d + "b.addon.efi": self.addon((".initrd", b"other"), (".uname", b"6.2")),
               d + "c.addon.efi": self.addon((".osrel", b"nothing to take")),
               d + "d.addon.efi": b"not a PE",
               d + "e.addon.efi": self.addon((".initrd", b"taken"), (".uname", b"6.1"))}
        self.assertEqual([(e["description"], e["sha256"]) for e in self.predict(esp)["events12"]],
                         [("e.addon.efi", sha(b"taken"))])

    def test_event_order(self):
        g, d = "\\loader\\addons\\", self.IMAGE + ".extra.d\\"
        esp = {g + "1.addon.efi": self.addon((".cmdline", b" a\n"), (".ucode", b"M1"), (".initrd", b"R1")),
               d + "2.addon.efi": self.addon((".dtb", b"DT"), (".ucode", b"M2")),
               d + "3.addon.efi": self.addon((".cmdline", b"b"), (".initrd", b"R2")),
               d + "z.cred": b"cred", d + "s.raw": b"sysext", d + "c.confext.raw": b"confext",
               "\\loader\\credentials\\g.cred": b"global"}
        p = self.predict(esp)
        self.assertEqual([(e["type"], e.get("tag"), e["description"]) for e in p["events12"]], [
            (predict_pcr.EV_IPL, None, "a b"),
            (predict_pcr.EV_EVENT_TAG, predict_pcr.DTB_ADDON_TAG, "2.addon.efi"),
            (predict_pcr.EV_IPL, None, "Credentials initrd"),
            (predict_pcr.EV_IPL, None, "Global credentials initrd"),
            (predict_pcr.EV_IPL, None, "Configuration extension initrd"),
            (predict_pcr.EV_EVENT_TAG, predict_pcr.UCODE_ADDON_TAG, "2.addon.efi"),
            (predict_pcr.EV_EVENT_TAG, predict_pcr.UCODE_ADDON_TAG, "1.addon.efi"),
            (predict_pcr.EV_EVENT_TAG, predict_pcr.INITRD_ADDON_TAG, "1.addon.efi"),
            (predict_pcr.EV_EVENT_TAG, predict_pcr.INITRD_ADDON_TAG, "3.addon.efi")])
        self.assertEqual([e["sha256"] for e in p["events12"][5:]], [sha(b) for b in (b"M2", b"M1", b"R1", b"R2")])
        self.assertEqual(p["events12"][0]["sha256"], sha("a b\0".encode("utf-16-le")))
        self.assertEqual(p["events12"][2]["sha256"],
                         sha(predict_pcr.cpio_archive(".extra/credentials", 0o500, 0o400, [("z.cred", b"cred")])))
        self.assertEqual([(e["pcr"], e["description"]) for e in p["events13"]], [(13, "System extension initrd")])


class DemoViewTest(unittest.TestCase):
    def test_base64_lines_are_left_out(self):
        with open(os.path.join(HERE, "reporter", "init")) as f:
            init = f.read()
        # Every kind the reporter sends as a stream of base64 chunks.
        chunked = re.findall(r'base64 -w \d+[^|\n]*\| while read -r chunk; do say (\S+) "\$chunk"', init)
        self.assertEqual(sorted(chunked), ["boot-params", "eventlog"])
        for kind in chunked:
            self.assertFalse(demo.shown(b"\x1b[0mKV-REPORT %s AAAA\r\n" % kind.encode()), kind)
        for line in (b"KV-REPORT pcr 12 00\n", b"==== korvane reporter summary ====\n", b"powering off\n"):
            self.assertTrue(demo.shown(line), line)


if __name__ == "__main__":
    unittest.main()
