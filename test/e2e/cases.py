#!/usr/bin/env python3
"""The real-firmware cases: each boots one image under OVMF + swtpm and asserts
on what the guest saw (its /proc/cmdline, /.extra, efivarfs, PCRs, event log)
or on what the firmware and the launcher printed when no kernel ran.

Usage: cases.py CASE   (cases.py --list names them)
Artifacts (serial log, QEMU command, disk image, event log) stay under
<build>/e2e-artifacts/CASE.
"""

import hashlib
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness as h  # noqa: E402
import newc_cpio  # noqa: E402
import predict_pcr  # noqa: E402
import uki_image  # noqa: E402

STUB_INFO = "korvane-stub 257.8-1~vok9r2x"
STUB_FEATURES = (0x7FF).to_bytes(8, "little")
UKI_ESP_PATH = "\\EFI\\Linux\\korvane.efi"
SMBIOS_KEY = "io.korvane.stub.kernel-cmdline-extra"
EFI_NOT_FOUND = 0x800000000000000E
EFI_ALREADY_STARTED = 0x8000000000000014
EFI_ACCESS_DENIED = 0x800000000000000F
EFI_SECURITY_VIOLATION = 0x800000000000001A
PROFILE_TAG = 0x13AED6DB
EV_IPL = 13
EV_EVENT_TAG = 6
CASES = {}


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def case(fn):
    CASES[fn.__name__.replace("_", "-")] = fn
    return fn


class Run:
    """One case's inputs and the boot's outcome."""

    def __init__(self, name):
        self.name = name
        self.dir = h.artifact_dir(name)
        self.initrd, self.initrd_id, _ = h.reporter_initrd()

    def boot(self, image, options=None, secure_boot=False, variables=None, extra=(), sign_image=False,
             esp_files=None, probe_security=False, initrd_provider=False, memory="768", launcher_base=None):
        launcher = open(h.launcher_path(), "rb").read()
        if launcher_base is not None:
            launcher = h.rebase_pe(launcher, launcher_base)
        if secure_boot:
            launcher = h.sign(launcher, self.dir, "launcher")
        if sign_image:
            image = h.sign(image, self.dir, "uki")
        self.image = image
        self.esp_files = esp_files or {}
        with open(os.path.join(self.dir, "uki.efi"), "wb") as f:
            f.write(image)
        files = {
            "\\EFI\\BOOT\\BOOTX64.EFI": launcher,
            UKI_ESP_PATH: image,
            h.LAUNCHER_CONFIG_PATH: h.launcher_config(UKI_ESP_PATH, options, variables, probe_security,
                                                      initrd_provider),
        }
        files.update(esp_files or {})
        disk = os.path.join(self.dir, "disk.img")
        self.part_guid = h.esp_disk(disk, files)
        self.result = h.boot(self.dir, disk=disk, secure_boot=secure_boot, extra=extra, memory=memory)
        print("%s: QEMU exited %s after %.1f s%s" % (self.name, self.result.returncode, self.result.elapsed,
                                                     " (timeout)" if self.result.timed_out else ""))
        return self.result

    # ----- assertions on a guest that ran the reporter

    def guest(self):
        r = self.result.report
        check(not self.result.timed_out, "QEMU run timed out; see %s/serial.log" % self.dir)
        check(r.begun and r.ended, "the reporter did not run to its end; see %s/serial.log" % self.dir)
        check(not r.errors, "reporter errors: %s" % r.errors)
        check(r.initrd_id == self.initrd_id, "/init is not the reporter of the embedded .initrd")
        return r

    def cmdline_is(self, expected):
        got = self.result.report.cmdline
        # The kernel ends /proc/cmdline with a newline and adds nothing else.
        check(got == expected + "\n", "/proc/cmdline is %r, expected %r" % (got, expected))

    def measurements(self, profile=0, cmdline=None, smbios_extra=None, events12=None, events13=None):
        """Guest PCRs 11-13 and the event log's replay against the predictor, which reads the image
        and the ESP files of the boot.

        events12 and events13, when a case spells them out, are held against the prediction too.
        """
        r = self.result.report
        p = predict_pcr.predict(self.image, profile, cmdline, smbios_extra, self.esp_files, UKI_ESP_PATH)
        for pcr, spelled in ((12, events12), (13, events13)):
            if spelled is not None:
                check(list(spelled) == p["events%d" % pcr],
                      "the predictor gives the PCR %d events %s, the case %s" % (pcr, p["events%d" % pcr], spelled))
        check(r.eventlog, "no TPM event log")
        replayed, _ = h.eventlog_replay(self.dir, r.eventlog)
        events = h.eventlog_events(r.eventlog)
        for pcr in (11, 12, 13):
            guest = r.pcrs.get(pcr)
            predicted = p["pcr%d" % pcr]
            check(guest == predicted, "PCR %d %s, predicted %s" % (pcr, guest, predicted))
            log = replayed.get(pcr, "0" * 64)
            check(log == guest, "tpm2_eventlog replays PCR %d as %s, the guest read %s" % (pcr, log, guest))
            got = [(e["type"], e["sha256"], e["data"]) for e in events if e["pcr"] == pcr]
            want = [(e["type"], e["sha256"], event_data(e)) for e in p["events%d" % pcr]]
            check(got == want, "PCR %d events %s, predicted %s" % (pcr, got, want))
        return p

    def kernel_entry(self, handover, cmdline=None):
        """Which entry the kernel was started through, told by its own PCR 9 events.

        Started through its EFI entry, the kernel's stub fetches the initrd over LoadFile2 and
        logs it as the tagged event "Linux initrd"; through the handover it is given the initrd
        in boot_params and logs nothing.
        """
        events = h.eventlog_events(self.result.report.eventlog)
        fetched = any(e["pcr"] == 9 and e["type"] == EV_EVENT_TAG and e["data"][8:] == b"Linux initrd\0"
                      for e in events)
        if handover:
            check(not fetched, "the kernel fetched its initrd over LoadFile2: not started through the handover")
        else:
            check(fetched, "the kernel did not fetch its initrd over LoadFile2")
        if cmdline is not None:
            # The kernel measures the LoadOptions it was given, LoadOptionsSize bytes of them.
            got = [e["sha256"] for e in events if e["pcr"] == 9 and e["type"] == EV_EVENT_TAG
                   and e["data"][8:] == b"LOADED_IMAGE::LoadOptions\0"]
            want = hashlib.sha256(h_utf16z(cmdline)).hexdigest()
            check(got == [want], "the kernel's LoadOptions measured as %s, expected %s" % (got, want))

    def stub_variables(self, profile=0):
        r = self.result.report
        check(r.efivar_str("StubInfo") == STUB_INFO, "StubInfo %r" % r.efivar_str("StubInfo"))
        check(r.efivars.get("StubFeatures") == STUB_FEATURES, "StubFeatures %r" % r.efivars.get("StubFeatures"))
        check(r.efivar_str("StubProfile") == str(profile), "StubProfile %r" % r.efivar_str("StubProfile"))
        check(r.efivar_str("StubPcrKernelImage") == "11", "StubPcrKernelImage %r" % r.efivar_str("StubPcrKernelImage"))

    def extra_is(self, name, contents):
        got = self.result.report.extra.get(".extra/" + name)
        want = hashlib.sha256(contents).hexdigest()
        check(got == want, "/.extra/%s has SHA-256 %s, expected %s" % (name, got, want))

    # ----- assertions on a boot that came back to the launcher

    def console_has(self, text):
        lines = h.clean_lines(self.result.serial)
        check(any(text in l for l in lines), "console lacks %r; see %s/serial.log" % (text, self.dir))

    def stub_logged(self, function, message):
        """A log line of src/boot/linux, with its prefix, whatever line number it carries."""
        pattern = re.compile(r"src/boot/linux:\d+@%s: %s$" % (function, re.escape(message)))
        lines = h.clean_lines(self.result.serial)
        check(any(pattern.search(l) for l in lines),
              "console lacks %r from %s; see %s/serial.log" % (message, function, self.dir))

    def kernel_said(self):
        """The returning kernel's "KV-KERNEL what value" lines as {what: value}."""
        said = {}
        for line in h.clean_lines(self.result.serial):
            i = line.find("KV-KERNEL ")
            if i >= 0:
                words = line[i + len("KV-KERNEL "):].split()
                said[words[0]] = int(words[1], 16) if len(words) > 1 else None
        return said

    def initrd_provider_after(self, status, whose):
        """Who answers on the initrd media path once the image has returned, and that it left
        no LoadFile2 handle behind."""
        got = [l.split() for l in self.result.launcher_lines() if l.startswith("initrd-provider-after ")]
        check(got, "the launcher did not look for an initrd provider after the image returned")
        check(int(got[0][1], 16) == status and got[0][2] == whose,
              "after the image returned the initrd media path has %r, expected 0x%x %s" % (got[0][1:], status, whose))
        counts = {}
        for words in (l.split() for l in self.result.launcher_lines() if l.startswith("load-file2-handles-")):
            counts[words[0]] = int(words[1], 16)
        before, after = counts.get("load-file2-handles-before"), counts.get("load-file2-handles-after")
        check(before is not None and after == before,
              "LoadFile2 handles: %r before the image, %r after it returned" % (before, after))

    def start_returned(self, status):
        got = [l for l in self.result.launcher_lines() if l.startswith("start-image-returned ")]
        check(got, "the launcher did not get control back from the image")
        check(int(got[0].split()[1], 16) == status, "StartImage returned %s, expected 0x%x" % (got[0], status))
        check(not self.result.report.begun, "a kernel ran although the image should have stopped")


def h_utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def event_data(e):
    """A predicted event's data as the event log holds it: the description, after the tag and
    its size for a tagged event."""
    text = h_utf16z(e["description"])
    if e["type"] == EV_EVENT_TAG:
        return e["tag"].to_bytes(4, "little") + len(text).to_bytes(4, "little") + text
    return text


def demo_image(**kw):
    return h.build_uki(h.demo_payloads(**kw))


def without(payloads, *names):
    return [(n, b) for n, b in payloads if n not in names]


# (.profile contents, .cmdline of that profile)
TWO_PROFILES = [
    (b"ID=rescue\nTITLE=Rescue shell\n", "ro console=ttyS0,115200n8 korvane.profile=zero"),
    (b"ID=factory\nTITLE=Factory reset\n", "ro console=ttyS0,115200n8 korvane.profile=one"),
]


def two_profile_image():
    # The base part keeps the demo's .cmdline, which each profile replaces.
    payloads = h.demo_payloads()
    for desc, cmdline in TWO_PROFILES:
        payloads += [(".profile", desc), (".cmdline", cmdline.encode())]
    return h.build_uki(payloads)


def fnv1a(data):
    value = 0xCBF29CE484222325
    for b in data:
        value = ((value ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


# An odd length: a single initrd piece is served as it is, unpadded.
RETURNING_INITRD = bytes(range(256)) * 17 + b"end"


def returning_kernel_image():
    """A UKI whose .linux is the kernel stand-in that fetches its initrd and returns EFI_SUCCESS."""
    return h.build_uki([(".linux", h.returning_kernel_bytes()), (".initrd", RETURNING_INITRD)])


# ---------------------------------------------------------------- cases

@case
def demo(run):
    """The shipped image shape, started without load options."""
    image = demo_image()
    run.boot(image)
    r = run.guest()
    run.cmdline_is(uki_image.DEMO_CMDLINE)
    run.extra_is("os-release", uki_image.DEMO_OSREL.encode())
    run.measurements()
    run.kernel_entry(handover=False, cmdline=uki_image.DEMO_CMDLINE)
    run.stub_variables()
    check(r.efivar_str("LoaderDevicePartUUID") == run.part_guid,
          "LoaderDevicePartUUID %r, the ESP is %s" % (r.efivar_str("LoaderDevicePartUUID"), run.part_guid))
    check(r.efivar_str("LoaderImageIdentifier") == UKI_ESP_PATH,
          "LoaderImageIdentifier %r" % r.efivar_str("LoaderImageIdentifier"))
    info = r.efivar_str("LoaderFirmwareInfo") or ""
    check(info.startswith("EDK II "), "LoaderFirmwareInfo %r" % info)
    ftype = r.efivar_str("LoaderFirmwareType") or ""
    check(ftype.startswith("UEFI 2."), "LoaderFirmwareType %r" % ftype)


@case
def options_cmdline(run):
    """Secure Boot off: load options replace the image's .cmdline and are measured."""
    custom = "console=ttyS0,115200n8 ro korvane.test=custom"
    # A boot manager before the stub may have set Loader variables; they stay as it set them.
    preset = {"LoaderImageIdentifier": "\\EFI\\korvane\\preset.efi"}
    run.boot(demo_image(), options="  " + custom + "\t", variables=preset)
    r = run.guest()
    run.cmdline_is(custom)
    run.measurements(cmdline=custom)
    check(r.efivar_str("LoaderImageIdentifier") == preset["LoaderImageIdentifier"],
          "LoaderImageIdentifier %r overwrote the preset" % r.efivar_str("LoaderImageIdentifier"))
    check(r.efivar_str("StubImageIdentifier") == UKI_ESP_PATH,
          "StubImageIdentifier %r" % r.efivar_str("StubImageIdentifier"))


@case
def options_no_cmdline_section(run):
    """Secure Boot on, image without .cmdline: the custom line is used and measured."""
    custom = "console=ttyS0,115200n8 ro korvane.test=nosection"
    image = h.build_uki(without(h.demo_payloads(), ".cmdline"))
    run.boot(image, options=custom, secure_boot=True, sign_image=True)
    r = run.guest()
    check(r.secureboot == "01", "the guest did not boot with Secure Boot on (%r)" % r.secureboot)
    run.cmdline_is(custom)
    run.measurements(cmdline=custom)


@case
def profile_select(run):
    """"@1" boots profile 1 of a two-profile image, tags the profile in PCR 12."""
    run.boot(two_profile_image(), options="@1")
    r = run.guest()
    run.cmdline_is(TWO_PROFILES[1][1])
    run.extra_is("profile", TWO_PROFILES[1][0])
    run.measurements(profile=1)
    run.stub_variables(profile=1)


@case
def profile_base_only(run):
    """"@4294967295" boots the base part alone, without any profile's sections, and tags it."""
    profile = predict_pcr.BASE_PROFILE
    run.boot(two_profile_image(), options="@%d" % profile)
    r = run.guest()
    run.cmdline_is(uki_image.DEMO_CMDLINE)
    check(".extra/profile" not in r.extra, "a profile's .profile was passed on")
    p = run.measurements(profile=profile)
    check(".profile" not in [e["description"] for e in p["events11"]], "the prediction measures a .profile")
    check(p["events12"][0]["description"] == "4294967295", "the prediction does not tag the profile")
    run.stub_variables(profile=profile)


@case
def profile_missing(run):
    """A profile the image lacks stops the boot and returns to the launcher."""
    run.boot(two_profile_image(), options="@2 quiet")
    run.console_has("Unable to locate embedded per-profile PE sections: Not found")
    run.start_returned(EFI_NOT_FOUND)


@case
def legacy_handover(run):
    """A kernel whose PE MajorImageVersion is 0 starts through the handover entry."""
    payloads = [(n, uki_image.patch_major_image_version(b, 0) if n == ".linux" else b)
                for n, b in h.demo_payloads()]
    run.boot(h.build_uki(payloads))
    run.guest()
    run.cmdline_is(uki_image.DEMO_CMDLINE)
    run.extra_is("os-release", uki_image.DEMO_OSREL.encode())
    run.measurements()
    run.kernel_entry(handover=True)


def image_base(run):
    """Where the firmware loaded the image: (base, size) from the launcher's line."""
    got = [l.split() for l in run.result.launcher_lines() if l.startswith("image-base ")]
    check(got and len(got[0]) == 4, "the launcher did not say where the image was loaded: %r" % got)
    return int(got[0][1], 16), int(got[0][3], 16)


# boot_params and setup-header offsets of the x86 boot protocol.
BP_EXT_RAMDISK_IMAGE, BP_EXT_RAMDISK_SIZE, BP_EXT_CMD_LINE_PTR = 0x0C0, 0x0C4, 0x0C8
BP_SETUP_SECTS, BP_VERSION, BP_TYPE_OF_LOADER, BP_CODE32_START = 0x1F1, 0x206, 0x210, 0x214
BP_RAMDISK_IMAGE, BP_RAMDISK_SIZE, BP_CMD_LINE_PTR, BP_XLOADFLAGS = 0x218, 0x21C, 0x228, 0x236
XLF_CAN_BE_LOADED_ABOVE_4G = 1 << 1
FOUR_GIB = 1 << 32
# Anywhere below 4 GiB but off the stub's link base, which the launcher shares by default.
LOW_LAUNCHER_BASE = 0x10000000


@case
def legacy_handover_high_memory(run):
    """The handover with the image above 4 GiB: the kernel is copied below it, the initrd is not."""
    payloads = [(n, uki_image.patch_major_image_version(b, 0) if n == ".linux" else b)
                # Without .osrel the .initrd section is the only initrd piece and is handed over
                # in place instead of in a combined copy.
                for n, b in without(h.demo_payloads(), ".osrel")]
    kernel = dict(payloads)[".linux"]
    check(struct.unpack_from("<H", kernel, BP_VERSION)[0] >= 0x20C and
          struct.unpack_from("<H", kernel, BP_XLOADFLAGS)[0] & XLF_CAN_BE_LOADED_ABOVE_4G,
          "the kernel's setup header does not take buffers above 4 GiB")
    image = h.build_uki(payloads)
    pe = uki_image.PeImage(image)
    # OVMF loads an image at its link base when that memory is free.
    link_base = struct.unpack_from("<Q", image, pe.opt + 24)[0]
    # With 6 GiB, q35 keeps 2 GiB below 4 GiB and puts the rest at 4-8 GiB.
    check(FOUR_GIB <= link_base and link_base + len(image) < 2 * FOUR_GIB,
          "the stub's link base 0x%x lies outside the guest's RAM above 4 GiB" % link_base)
    # The launcher moves off the link base it shares with the stub.
    run.boot(image, memory="6G", launcher_base=LOW_LAUNCHER_BASE)
    base, size = image_base(run)
    print("%s: OVMF loaded the image at 0x%x-0x%x" % (run.name, base, base + size - 1))
    check(base == link_base, "OVMF loaded the image at 0x%x, not at its link base 0x%x" % (base, link_base))
    r = run.guest()
    run.cmdline_is(uki_image.DEMO_CMDLINE)
    run.measurements()
    run.kernel_entry(handover=True)

    bp = r.boot_params
    check(bp and len(bp) >= 0x240, "the kernel exposes no boot_params")
    u32 = lambda off: struct.unpack_from("<I", bp, off)[0]
    sections = {sec["name"]: sec for sec in pe.sections()}
    initrd_at = u32(BP_EXT_RAMDISK_IMAGE) << 32 | u32(BP_RAMDISK_IMAGE)
    initrd_size = u32(BP_EXT_RAMDISK_SIZE) << 32 | u32(BP_RAMDISK_SIZE)
    cmdline_at = u32(BP_EXT_CMD_LINE_PTR) << 32 | u32(BP_CMD_LINE_PTR)
    # The stub's kernel copy starts with the setup sectors; the kernel leaves code32_start as the
    # stub set it.
    kernel_at = u32(BP_CODE32_START) - (bp[BP_SETUP_SECTS] + 1) * 512
    print("%s: initrd at 0x%x+0x%x, kernel copy at 0x%x, command line at 0x%x" %
          (run.name, initrd_at, initrd_size, kernel_at, cmdline_at))
    check(bp[BP_TYPE_OF_LOADER] == 0xFF, "type_of_loader 0x%x" % bp[BP_TYPE_OF_LOADER])
    want = (base + sections[".initrd"]["virtual_address"], sections[".initrd"]["virtual_size"])
    check((initrd_at, initrd_size) == want,
          "the kernel got its initrd at 0x%x+0x%x, not in place in the image at 0x%x+0x%x" %
          ((initrd_at, initrd_size) + want))
    check(initrd_at >= FOUR_GIB, "the initrd lies below 4 GiB")
    check(kernel_at % 4096 == 0 and 0x100000 <= kernel_at and kernel_at < FOUR_GIB,
          "the kernel did not start from a page-aligned copy below 4 GiB (0x%x)" % kernel_at)


@case
def secure_boot_signed(run):
    """Secure Boot on: the signed image boots its differently signed kernel; options are dropped."""
    run.boot(demo_image(), options="console=ttyS0,115200n8 korvane.test=dropped", secure_boot=True, sign_image=True)
    r = run.guest()
    check(r.secureboot == "01", "the guest did not boot with Secure Boot on (%r)" % r.secureboot)
    run.cmdline_is(uki_image.DEMO_CMDLINE)
    run.measurements()
    run.stub_variables()


@case
def secure_boot_unsigned(run):
    """Secure Boot on: the firmware refuses an unsigned image."""
    run.boot(demo_image(), secure_boot=True)
    got = [l for l in run.result.launcher_lines() if l.startswith("load-image ")]
    check(got, "the launcher did not report LoadImage")
    status = int(got[0].split()[1], 16)
    check(status in (EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION), "LoadImage returned 0x%x" % status)
    check(not run.result.report.begun, "a kernel ran from an unsigned image")


@case
def secure_boot_kernel_alone(run):
    """Secure Boot on: the embedded kernel by itself is refused, so only the stub admits it."""
    run.boot(h.kernel_bytes(), secure_boot=True)
    got = [l for l in run.result.launcher_lines() if l.startswith("load-image ")]
    check(got, "the launcher did not report LoadImage")
    status = int(got[0].split()[1], 16)
    check(status in (EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION), "LoadImage returned 0x%x" % status)


@case
def firmware_security_hooks(run):
    """What OVMF hands the file-authentication hooks that the stub replaces, under Secure Boot.

    The stub admits its kernel by pointer identity of the device path and buffer it passed to
    LoadImage, and its shim validator reads the file itself when given no buffer.
    """
    run.boot(demo_image(), secure_boot=True, sign_image=True, probe_security=True)
    probes = {}
    for line in run.result.launcher_lines():
        words = line.split()
        if words[:1] == ["probe"] and len(words) > 2 and words[1] in ("by-path", "from-buffer", "protocols"):
            probes[words[1]] = dict(zip(words[2::2], words[3::2]))
    check(probes.get("protocols") == {"security": "yes", "security2": "yes"}, "protocols %r" % probes.get("protocols"))
    for kind in ("by-path", "from-buffer"):
        check(kind in probes and int(probes[kind]["status"], 16) == 0, "%s load: %r" % (kind, probes.get(kind)))
        p = probes[kind]
        check(int(p["security2-calls"], 16) == 1 and int(p["security-calls"], 16) == 0,
              "%s: the firmware did not consult Security2 alone: %r" % (kind, p))
        check(p["security2-path"] == "same", "%s: Security2 got another device path: %r" % (kind, p))
    check(probes["by-path"]["security2-buffer"] == "other", "by path: %r" % probes["by-path"])
    check(probes["from-buffer"]["security2-buffer"] == "same" and
          probes["from-buffer"]["security2-size-matches"] == "yes", "from a buffer: %r" % probes["from-buffer"])


@case
def smbios_extra(run):
    """The SMBIOS OEM string is appended to the command line and measured."""
    extra = "korvane.test=smbios"
    run.boot(demo_image(), extra=["-smbios", "type=11,value=%s=%s" % (SMBIOS_KEY, extra)])
    run.guest()
    run.cmdline_is(uki_image.DEMO_CMDLINE + " " + extra)
    run.measurements(smbios_extra=extra)


@case
def no_linux(run):
    """An image without .linux says so and returns to the launcher."""
    run.boot(h.build_uki(without(h.demo_payloads(), ".linux")))
    run.console_has("Image lacks .linux section.")
    run.start_returned(EFI_NOT_FOUND)


@case
def kernel_returns(run):
    """A kernel started through the image loader gets the initrd over LoadFile2 and returns:
    the stub reports its status, hands it back and leaves no initrd provider behind."""
    run.boot(returning_kernel_image())
    said = run.kernel_said()
    check("begin" in said, "the kernel did not run; see %s/serial.log" % run.dir)
    check(said.get("initrd-locate") == 0 and said.get("initrd-load") == 0, "the kernel's initrd fetch: %r" % said)
    check(said.get("initrd-size") == len(RETURNING_INITRD) and said.get("initrd-fnv1a") == fnv1a(RETURNING_INITRD),
          "the kernel got %r, not the image's .initrd of %d bytes" % (said, len(RETURNING_INITRD)))
    check(said.get("return") == 0, "the kernel did not return: %r" % said)
    run.stub_logged("linux_exec", "Error starting kernel image: Success")
    run.start_returned(0)
    run.initrd_provider_after(EFI_NOT_FOUND, "none")


@case
def initrd_provider_present(run):
    """Another LoadFile2 provider on the initrd media path: the kernel is not started."""
    run.boot(returning_kernel_image(), initrd_provider=True)
    got = [l for l in run.result.launcher_lines() if l.startswith("install-initrd-provider ")]
    check(got and int(got[0].split()[1], 16) == 0, "the launcher did not install its initrd provider: %r" % got)
    run.stub_logged("linux_exec", "Error registering initrd: Already started")
    check(not run.kernel_said(), "the kernel ran: %r" % run.kernel_said())
    run.start_returned(EFI_ALREADY_STARTED)
    # The launcher's provider is left as it was.
    run.initrd_provider_after(0, "own")


@case
def sidecar_addons(run):
    """Add-ons and side-car files on the ESP: command lines appended, archives under /.extra, all measured."""
    extra_dir = UKI_ESP_PATH + ".extra.d"
    stub = h.stub_bytes()
    addon_initrd = newc_cpio.Archive()
    addon_initrd.file(".extra/addon-marker", b"from an initrd add-on\n")
    addon_initrd = addon_initrd.finish()
    global_addon = uki_image.assemble(stub, [(".cmdline", b"korvane.addon=global")])
    own_addon = uki_image.assemble(stub, [(".cmdline", b" korvane.addon=own\n"), (".initrd", addon_initrd)])
    creds = [("hello.cred", b"secret one\n"), ("Zeta.cred", b"secret two\n")]
    global_creds = [("global.cred", b"global secret\n")]
    sysext = [("tools.raw", b"\0sysext image\0")]
    confext = [("site.confext.raw", b"\0confext image\0")]
    files = {"\\loader\\addons\\10-global.addon.efi": global_addon,
             extra_dir + "\\20-own.addon.efi": own_addon,
             extra_dir + "\\readme.txt": b"not picked up\n"}
    for name, data in creds + sysext + confext:
        files[extra_dir + "\\" + name] = data
    for name, data in global_creds:
        files["\\loader\\credentials\\" + name] = data
    run.boot(demo_image(), esp_files=files)
    r = run.guest()
    addon_line = "korvane.addon=global korvane.addon=own"
    run.cmdline_is(uki_image.DEMO_CMDLINE + " " + addon_line)
    for target, entries in ((".extra/credentials", creds), (".extra/global_credentials", global_creds),
                            (".extra/sysext", sysext), (".extra/confext", confext)):
        for name, data in entries:
            run.extra_is(target[len(".extra/"):] + "/" + name, data)
    run.extra_is("addon-marker", b"from an initrd add-on\n")
    check(".extra/credentials/readme.txt" not in r.extra, "readme.txt was packed")
    P = predict_pcr
    events12 = [
        P.ipl_event(12, h_utf16z(addon_line), addon_line),
        P.ipl_event(12, P.cpio_archive(".extra/credentials", 0o500, 0o400, creds), "Credentials initrd"),
        P.ipl_event(12, P.cpio_archive(".extra/global_credentials", 0o500, 0o400, global_creds),
                    "Global credentials initrd"),
        P.ipl_event(12, P.cpio_archive(".extra/confext", 0o555, 0o444, confext), "Configuration extension initrd"),
        P.tagged_event(0x49DFFE0F, addon_initrd, "20-own.addon.efi"),
    ]
    events13 = [P.ipl_event(13, P.cpio_archive(".extra/sysext", 0o555, 0o444, sysext), "System extension initrd")]
    run.measurements(events12=events12, events13=events13)
    for name, value in (("StubPcrKernelParameters", "12"), ("StubPcrInitRDSysExts", "13"),
                        ("StubPcrInitRDConfExts", "12")):
        check(r.efivar_str(name) == value, "%s %r" % (name, r.efivar_str(name)))


def devicetree_blob(compatible):
    """A flattened devicetree whose root node holds only "compatible"."""
    value = compatible.encode() + b"\0"
    body = (struct.pack(">II", 1, 0) + struct.pack(">III", 3, len(value), 0) + value + b"\0" * (-len(value) % 4)
            + struct.pack(">II", 2, 9))
    strings = b"compatible\0"
    header_size, reserve_map_size = 40, 16
    off_struct = header_size + reserve_map_size
    off_strings = off_struct + len(body)
    header = struct.pack(">10I", 0xD00DFEED, off_strings + len(strings), off_struct, off_strings, header_size,
                         17, 16, 0, len(strings), len(body))
    return header + bytes(reserve_map_size) + body + strings


def cpio_of(*files):
    a = newc_cpio.Archive()
    for name, data in files:
        a.file(name, data)
    return a.finish()


@case
def addons_all_kinds(run):
    """Devicetree, microcode and initrd add-ons with side-car files: each kind is measured at its
    step of the boot, whatever the order the add-ons were loaded in, and the initrd pieces follow
    the same order."""
    extra_dir = UKI_ESP_PATH + ".extra.d"
    stub = h.stub_bytes()
    # Every add-on piece writes its own file and overwrites "last"; microcode pieces also "ucode-last".
    def ucode(tag):
        return cpio_of((".extra/pieces/" + tag, tag.encode()), (".extra/pieces/ucode-last", tag.encode()),
                       (".extra/pieces/last", tag.encode()))

    def initrd(tag):
        return cpio_of((".extra/pieces/" + tag, tag.encode()), (".extra/pieces/last", tag.encode()))

    # Loaded in the order R1, M1 (global directory), then DT, R2, M2 (the image's directory).
    addons = {"\\loader\\addons\\50-initrd.addon.efi": (".initrd", initrd("R1")),
              "\\loader\\addons\\60-ucode.addon.efi": (".ucode", ucode("M1")),
              extra_dir + "\\10-dtb.addon.efi": (".dtb", devicetree_blob("korvane,e2e-addon")),
              extra_dir + "\\20-initrd.addon.efi": (".initrd", initrd("R2")),
              extra_dir + "\\30-ucode.addon.efi": (".ucode", ucode("M2"))}
    files = {path: uki_image.assemble(stub, [piece]) for path, piece in addons.items()}
    sidecars = {extra_dir + "\\hello.cred": b"secret\n", "\\loader\\credentials\\global.cred": b"global\n",
                extra_dir + "\\tools.raw": b"\0sysext\0", extra_dir + "\\site.confext.raw": b"\0confext\0"}
    files.update(sidecars)
    run.boot(demo_image(), esp_files=files)
    r = run.guest()
    run.cmdline_is(uki_image.DEMO_CMDLINE)
    for tag in ("M1", "M2", "R1", "R2"):
        run.extra_is("pieces/" + tag, tag.encode())
    # Microcode add-ons go first, the last one found first; initrd add-ons go last, in load order.
    run.extra_is("pieces/ucode-last", b"M1")
    run.extra_is("pieces/last", b"R2")
    run.extra_is("credentials/hello.cred", b"secret\n")
    run.extra_is("sysext/tools.raw", b"\0sysext\0")

    p = run.measurements()
    P, T, I = predict_pcr, EV_EVENT_TAG, EV_IPL
    order12 = [(T, P.DTB_ADDON_TAG, "10-dtb.addon.efi"),
               (I, None, "Credentials initrd"), (I, None, "Global credentials initrd"),
               (I, None, "Configuration extension initrd"),
               (T, P.UCODE_ADDON_TAG, "30-ucode.addon.efi"), (T, P.UCODE_ADDON_TAG, "60-ucode.addon.efi"),
               (T, P.INITRD_ADDON_TAG, "50-initrd.addon.efi"), (T, P.INITRD_ADDON_TAG, "20-initrd.addon.efi")]
    for pcr, order in ((12, order12), (13, [(I, None, "System extension initrd")])):
        got = [(e["type"], e.get("tag"), e["description"]) for e in p["events%d" % pcr]]
        check(got == order, "PCR %d events in the order %s, expected %s" % (pcr, got, order))
    for name, value in (("StubPcrKernelParameters", "12"), ("StubPcrInitRDSysExts", "13"),
                        ("StubPcrInitRDConfExts", "12")):
        check(r.efivar_str(name) == value, "%s %r" % (name, r.efivar_str(name)))


@case
def random_seed(run):
    """A seed file on the ESP is rewritten and the kernel gets a seed table (firmware RNG present)."""
    seed_path = "\\loader\\random-seed"
    old_seed = os.urandom(64)
    run.boot(demo_image(), esp_files={seed_path: old_seed}, extra=["-device", "virtio-rng-pci"])
    run.guest()
    efi_lines = [l for l in h.clean_lines(run.result.serial) if "] efi: " in l and "ACPI=" in l]
    check(efi_lines and " RNG=" in efi_lines[0], "the kernel lists no random-seed table: %r" % efi_lines)
    new_seed = h.esp_read(os.path.join(run.dir, "disk.img"), seed_path)
    check(len(new_seed) == len(old_seed), "the seed file changed its size to %d" % len(new_seed))
    check(new_seed[:32] != old_seed[:32] and new_seed[:32] != bytes(32), "the seed was not refreshed")
    check(new_seed[32:] == bytes(len(old_seed) - 32), "the bytes behind the new seed are not zero")


def main(argv):
    if len(argv) != 2 or argv[1] not in CASES and argv[1] != "--list":
        print("usage: cases.py CASE | --list\ncases: " + " ".join(CASES), file=sys.stderr)
        return 2
    if argv[1] == "--list":
        print("\n".join(CASES))
        return 0
    run = Run(argv[1])
    try:
        CASES[argv[1]](run)
    except Failure as e:
        print("FAIL %s: %s" % (argv[1], e))
        return 1
    print("PASS %s" % argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
