"""Real-firmware harness: OVMF under QEMU (TCG), swtpm, the Debian kernel and
a busybox reporter initrd. Everything a case needs: the kernel from the
package cache, the reporter initrd, a GPT disk with an EFI system partition,
a TPM per run, one QEMU run with a timeout, and the parsed report.

Environment:
  KORVANE_BUILD_DIR   CMake build dir (korvane-stub.efi, the launcher); default <repo>/build
  KORVANE_E2E_CACHE   kernel package and built inputs; default <build>/e2e-cache
  KORVANE_E2E_KVM=1   use KVM instead of TCG (opt-in; OVMF fails under KVM on some hosts)
  KORVANE_E2E_TIMEOUT seconds per QEMU run; default 240
"""

import base64
import contextlib
import ctypes
import fcntl
import glob
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))

import newc_cpio  # noqa: E402
import uki_image  # noqa: E402

LOADER_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
ESP_START_SECTOR = 2048
OVMF_DIR = "/usr/share/OVMF"
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSWORD = "snakeoil"
# The launcher's own lines on the console.
LAUNCHER_PREFIX = "KV-LAUNCHER "


def build_dir():
    return os.environ.get("KORVANE_BUILD_DIR") or os.path.join(REPO, "build")


def cache_dir():
    d = os.environ.get("KORVANE_E2E_CACHE") or os.path.join(build_dir(), "e2e-cache")
    os.makedirs(d, exist_ok=True)
    return d


def artifact_dir(case):
    d = os.path.join(build_dir(), "e2e-artifacts", case)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


@contextlib.contextmanager
def cache_lock(name):
    """Serialise building one cached input across parallel cases."""
    with open(os.path.join(cache_dir(), name + ".lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """preexec_fn: a QEMU or swtpm must not outlive the harness that started it."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, stdout=kw.pop("stdout", subprocess.PIPE),
                          stderr=kw.pop("stderr", subprocess.PIPE), **kw)


# ---------------------------------------------------------------- kernel

def kernel_root():
    """The unpacked kernel package (never installed into /boot)."""
    root = os.path.join(cache_dir(), "kernel")
    with cache_lock("kernel"):
        if not glob.glob(os.path.join(root, "boot", "vmlinuz-*")):
            deps = run(["apt-cache", "depends", "linux-image-amd64"], text=True).stdout
            m = re.search(r"Depends:\s*(linux-image-[0-9][^\s]*-amd64)", deps)
            if not m:
                raise RuntimeError("cannot tell which kernel linux-image-amd64 depends on")
            dl = os.path.join(cache_dir(), "dl")
            os.makedirs(dl, exist_ok=True)
            run(["apt-get", "download", m.group(1)], cwd=dl)
            debs = sorted(glob.glob(os.path.join(dl, m.group(1) + "_*.deb")))
            tmp = root + ".tmp"
            shutil.rmtree(tmp, ignore_errors=True)
            run(["dpkg-deb", "-x", debs[-1], tmp])
            shutil.rmtree(root, ignore_errors=True)
            os.rename(tmp, root)
    return root


def kernel_path():
    return sorted(glob.glob(os.path.join(kernel_root(), "boot", "vmlinuz-*")))[-1]


def kernel_bytes():
    with open(kernel_path(), "rb") as f:
        return f.read()


def _module_bytes(name):
    """A kernel module, decompressed on the host if the package compresses it."""
    mods = glob.glob(os.path.join(kernel_root(), "lib", "modules", "*", "kernel", "**", name + ".ko*"),
                     recursive=True)
    if not mods:
        return None
    path = mods[0]
    if path.endswith(".ko"):
        with open(path, "rb") as f:
            return f.read()
    tool = {"xz": ["xz", "-dc"], "zst": ["zstd", "-dc"], "gz": ["gzip", "-dc"]}[path.rsplit(".", 1)[1]]
    return run(tool + [path]).stdout


# ---------------------------------------------------------------- initrd

def reporter_archive(initrd_id):
    a = newc_cpio.Archive()
    for d in ("bin", "dev", "proc", "sys", "tmp", "etc", "lib/modules"):
        a.dir(d)
    # The kernel opens /dev/console for init before anything is mounted.
    a.chardev("dev/console", 5, 1)
    with open("/bin/busybox", "rb") as f:
        a.file("bin/busybox", f.read(), 0o755)
    with open(os.path.join(HERE, "reporter", "init"), "rb") as f:
        a.file("init", f.read(), 0o755)
    mod = _module_bytes("efivarfs")
    if mod:
        a.file("lib/modules/efivarfs.ko", mod)
    a.file("etc/korvane-initrd-id", (initrd_id + "\n").encode())
    return a.finish()


def reporter_initrd():
    """(zstd-compressed newc cpio, its id, the uncompressed cpio); built once per cache."""
    path = os.path.join(cache_dir(), "reporter.cpio.zst")
    idpath = path + ".id"
    rawpath = os.path.join(cache_dir(), "reporter.cpio")
    src = os.path.join(HERE, "reporter", "init")
    with cache_lock("reporter"):
        stale = (not os.path.exists(idpath)
                 or os.path.getmtime(idpath) < os.path.getmtime(src))
        if stale:
            initrd_id = uuid.uuid4().hex
            raw = reporter_archive(initrd_id)
            with open(rawpath, "wb") as f:
                f.write(raw)
            with open(path, "wb") as f:
                f.write(newc_cpio.zstd_compress(raw))
            with open(idpath, "w") as f:
                f.write(initrd_id)
    with open(path, "rb") as f, open(idpath) as g, open(rawpath, "rb") as h:
        return f.read(), g.read().strip(), h.read()


# ---------------------------------------------------------------- images

def stub_path():
    for p in (os.path.join(build_dir(), "korvane-stub.efi"),
              *glob.glob(os.path.join(build_dir(), "**", "korvane-stub.efi"), recursive=True)):
        if os.path.exists(p):
            return p
    raise FileNotFoundError("korvane-stub.efi not built in %s" % build_dir())


def launcher_path():
    for p in glob.glob(os.path.join(build_dir(), "**", "korvane-e2e-launcher.efi"), recursive=True):
        return p
    raise FileNotFoundError("korvane-e2e-launcher.efi not built in %s" % build_dir())


def returning_kernel_bytes():
    """The kernel stand-in that fetches its initrd and returns; the linker leaves its
    MajorImageVersion 0, which would send it to the legacy handover, so it is made 1."""
    for p in glob.glob(os.path.join(build_dir(), "**", "korvane-e2e-returning-kernel.efi"), recursive=True):
        with open(p, "rb") as f:
            return uki_image.patch_major_image_version(f.read(), 1)
    raise FileNotFoundError("korvane-e2e-returning-kernel.efi not built in %s" % build_dir())


IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_DIR64 = 10


def rebase_pe(data, new_base):
    """A PE32+ image linked for another preferred base: ImageBase and every 64-bit fixup moved.

    OVMF loads an image at its preferred base when that memory is free, so this decides where
    the firmware puts it, or frees the base for another image that prefers the same one.
    """
    image = uki_image.PeImage(data)
    d = image.data
    old_base = struct.unpack_from("<Q", d, image.opt + 24)[0]
    delta = new_base - old_base
    struct.pack_into("<Q", d, image.opt + 24, new_base)
    sections = image.sections()

    def file_offset(rva):
        for sec in sections:
            if sec["virtual_address"] <= rva < sec["virtual_address"] + sec["raw_size"]:
                return sec["raw_pointer"] + rva - sec["virtual_address"]
        raise ValueError("RVA 0x%x lies in no section's file bytes" % rva)

    rva, size = image.data_directory(5)
    end = rva + size
    while rva + 8 <= end:
        page, block = struct.unpack_from("<II", d, file_offset(rva))
        if block < 8:
            raise ValueError("relocation block of %d bytes" % block)
        for i in range(8, block, 2):
            entry = struct.unpack_from("<H", d, file_offset(rva + i))[0]
            kind, off = entry >> 12, entry & 0xFFF
            if kind == IMAGE_REL_BASED_DIR64:
                at = file_offset(page + off)
                value = struct.unpack_from("<Q", d, at)[0]
                struct.pack_into("<Q", d, at, (value + delta) & 0xFFFFFFFFFFFFFFFF)
            elif kind != IMAGE_REL_BASED_ABSOLUTE:
                raise ValueError("relocation type %d" % kind)
        rva += block
    return bytes(d)


def stub_bytes():
    with open(stub_path(), "rb") as f:
        return f.read()


def demo_payloads(**kw):
    initrd, _, _ = reporter_initrd()
    return uki_image.demo_payloads(kernel_bytes(), initrd, **kw)


def build_uki(payloads, sbat_line=uki_image.DEMO_SBAT_LINE):
    return uki_image.assemble(stub_bytes(), payloads, sbat_line)


def sign(data, workdir, name):
    """Sign a PE with the firmware package's test key (test harness only)."""
    src = os.path.join(workdir, name + ".unsigned")
    dst = os.path.join(workdir, name + ".signed")
    with open(src, "wb") as f:
        f.write(data)
    key = os.path.join(workdir, "snakeoil.key")
    if not os.path.exists(key):
        # sbsign cannot take a passphrase; decrypt the test key into the work dir.
        run(["openssl", "rsa", "-in", SNAKEOIL_KEY, "-passin", "pass:" + SNAKEOIL_PASSWORD, "-out", key])
    run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", dst, src])
    with open(dst, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- disk

def esp_disk(path, files, size_mib=96):
    """GPT disk with one EFI system partition holding files {"\\EFI\\X": bytes}.

    Built as plain files (no loop devices, no mounts). Returns the partition's
    unique GUID in upper case.
    """
    part_guid = str(uuid.uuid4()).upper()
    start = ESP_START_SECTOR
    part_sectors = size_mib * 2048
    total = start + part_sectors + 2048
    with open(path, "wb") as f:
        f.truncate(total * 512)
    run(["sgdisk", "-n", "1:%d:%d" % (start, start + part_sectors - 1), "-t", "1:EF00",
         "-u", "1:" + part_guid, "-c", "1:ESP", path])
    fat = path + ".fat"
    if os.path.exists(fat):
        os.unlink(fat)
    run(["mkfs.vfat", "-F", "32", "-n", "ESP", "-C", fat, str(part_sectors // 2)])
    tmp = tempfile.mkdtemp(prefix="kv-esp-")
    try:
        made = set()
        for esp_name, data in files.items():
            parts = [p for p in esp_name.replace("\\", "/").split("/") if p]
            for i in range(1, len(parts)):
                d = "::/" + "/".join(parts[:i])
                if d not in made:
                    run(["mmd", "-i", fat, d], check=False)
                    made.add(d)
            local = os.path.join(tmp, "f")
            with open(local, "wb") as f:
                f.write(data)
            run(["mcopy", "-o", "-i", fat, local, "::/" + "/".join(parts)])
    finally:
        shutil.rmtree(tmp)
    # Copied sparsely: the disk images of all cases stay small on the build disk.
    with open(fat, "rb") as src, open(path, "r+b") as dst:
        offset = start * 512
        zero = bytes(1 << 16)
        while True:
            chunk = src.read(1 << 16)
            if not chunk:
                break
            if chunk != zero[:len(chunk)]:
                dst.seek(offset)
                dst.write(chunk)
            offset += len(chunk)
    os.unlink(fat)
    return part_guid


def esp_read(disk, esp_name):
    """A file's bytes from the ESP of a disk made by esp_disk (after a run, say)."""
    path = "::/" + "/".join(p for p in esp_name.replace("\\", "/").split("/") if p)
    return run(["mcopy", "-n", "-i", "%s@@%d" % (disk, ESP_START_SECTOR * 512), path, "-"]).stdout


def launcher_config(image, options=None, variables=None, probe_security=False, initrd_provider=False):
    """The launcher's config file: one "key value" per line, UTF-8.

    image    ESP path of the image to start
    options  load options handed to it (UTF-16 with NUL)
    var      NAME VALUE: preset a Loader variable (UTF-16 string with NUL, volatile)
    probe-security: report what the firmware hands its authentication hooks instead of booting
    install-initrd-provider: serve an initrd of the launcher's own on the initrd media path first
    """
    lines = ["image " + image]
    if probe_security:
        lines.append("probe-security")
    if initrd_provider:
        lines.append("install-initrd-provider")
    if options is not None:
        lines.append("options " + options)
    for name, value in (variables or {}).items():
        lines.append("var %s %s" % (name, value))
    return ("\n".join(lines) + "\n").encode()


LAUNCHER_CONFIG_PATH = "\\EFI\\korvane-e2e\\launch.conf"


# ---------------------------------------------------------------- TPM

@contextlib.contextmanager
def swtpm():
    """A fresh software TPM 2.0 for one run; stopped by its PID afterwards."""
    state = tempfile.mkdtemp(prefix="kv-tpm-")
    sock = os.path.join(state, "sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state,
                             "--ctrl", "type=unixio,path=" + sock, "--log", "file=" + os.path.join(state, "log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
    try:
        for _ in range(200):
            if os.path.exists(sock):
                break
            if proc.poll() is not None:
                raise RuntimeError("swtpm exited with %d" % proc.returncode)
            time.sleep(0.05)
        else:
            raise RuntimeError("swtpm did not create its socket")
        yield sock
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(state, ignore_errors=True)


# ---------------------------------------------------------------- QEMU

def firmware(secure_boot):
    if secure_boot:
        return (os.path.join(OVMF_DIR, "OVMF_CODE_4M.snakeoil.fd"),
                os.path.join(OVMF_DIR, "OVMF_VARS_4M.snakeoil.fd"))
    return (os.path.join(OVMF_DIR, "OVMF_CODE_4M.fd"), os.path.join(OVMF_DIR, "OVMF_VARS_4M.fd"))


def qemu_command(workdir, tpm_sock=None, disk=None, secure_boot=False, extra=(), serial=None, memory="768"):
    code, vars_template = firmware(secure_boot)
    vars_copy = os.path.join(workdir, "OVMF_VARS.fd")
    shutil.copyfile(vars_template, vars_copy)
    kvm = os.environ.get("KORVANE_E2E_KVM") == "1"
    machine = "q35,smm=on" if secure_boot else "q35"
    cmd = ["qemu-system-x86_64", "-machine", machine, "-accel", "kvm" if kvm else "tcg",
           "-m", memory, "-smp", "1", "-display", "none", "-nodefaults", "-no-reboot",
           "-nic", "none", "-monitor", "none",
           "-serial", serial or ("file:" + os.path.join(workdir, "serial.log"))]
    if secure_boot:
        cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    cmd += ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]
    if tpm_sock:
        cmd += ["-chardev", "socket,id=chrtpm,path=" + tpm_sock,
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"]
    if disk:
        cmd += ["-drive", "if=none,id=esp,format=raw,file=" + disk,
                "-device", "virtio-blk-pci,drive=esp,bootindex=1"]
    return cmd + list(extra)


def kvm_failed(workdir):
    """KVM stops a guest it cannot run (OVMF on some hosts) without ending QEMU."""
    if os.environ.get("KORVANE_E2E_KVM") != "1":
        return False
    with open(os.path.join(workdir, "qemu.stderr"), "rb") as f:
        return b"KVM internal error" in f.read()


class Boot:
    """The outcome of one QEMU run."""

    def __init__(self, workdir, serial, returncode, elapsed, timed_out):
        self.workdir = workdir
        self.serial = serial
        self.returncode = returncode
        self.elapsed = elapsed
        self.timed_out = timed_out
        self.report = parse_report(serial)

    def launcher_lines(self):
        return [l[len(LAUNCHER_PREFIX):] for l in clean_lines(self.serial) if l.startswith(LAUNCHER_PREFIX)]


def boot(workdir, disk=None, secure_boot=False, extra=(), timeout=None, tpm=True, stop_at=None, memory="768"):
    """Run QEMU once to power-off (or timeout); the serial log stays in workdir.

    stop_at: a text; when it first shows on the console the time is kept in
    Boot.marker_time (seconds since QEMU started) and QEMU is stopped.
    """
    timeout = timeout or int(os.environ.get("KORVANE_E2E_TIMEOUT", "240"))
    log = os.path.join(workdir, "serial.log")
    marker_time = None
    with contextlib.ExitStack() as stack:
        sock = stack.enter_context(swtpm()) if tpm else None
        cmd = qemu_command(workdir, sock, disk, secure_boot, extra, memory=memory)
        with open(os.path.join(workdir, "qemu.cmd"), "w") as f:
            f.write(" ".join(cmd) + "\n")
        open(log, "wb").close()
        start = time.monotonic()
        with open(os.path.join(workdir, "qemu.stderr"), "wb") as err:
            proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err, preexec_fn=die_with_parent)
            timed_out = False
            marker = stop_at.encode() if stop_at else None
            with open(log, "rb") as watch:
                seen = b""
                while proc.poll() is None:
                    if time.monotonic() - start > timeout:
                        timed_out = True
                        break
                    time.sleep(0.02)
                    if kvm_failed(workdir):
                        break
                    if marker:
                        seen = seen[-len(marker):] + watch.read()
                        if marker in seen:
                            marker_time = time.monotonic() - start
                            break
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        elapsed = time.monotonic() - start
    with open(log, "rb") as f:
        serial = f.read().decode("utf-8", "replace")
    b = Boot(workdir, serial, proc.returncode, elapsed, timed_out)
    b.marker_time = marker_time
    return b


# ---------------------------------------------------------------- report

_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>]")


def clean_lines(serial):
    text = _ANSI.sub("", serial)
    return [l.strip("\r\x00 ") for l in re.split(r"\r?\n|\r", text)]


class Report:
    def __init__(self):
        self.begun = False
        self.ended = False
        self.cmdline = None
        self.uname = None
        self.initrd_id = None
        self.secureboot = None
        self.extra = {}
        self.efivars = {}
        self.pcrs = {}
        self.eventlog = None
        self.eventlog_sha256 = None
        self.boot_params = None
        self.errors = []

    def efivar_str(self, name):
        """A Loader/Stub variable as text (UTF-16LE, trailing NUL dropped)."""
        raw = self.efivars.get(name)
        if raw is None:
            return None
        return raw.decode("utf-16-le").rstrip("\0")


def parse_report(serial):
    r = Report()
    chunks = []
    boot_params = []
    for line in clean_lines(serial):
        i = line.find("KV-REPORT ")
        if i < 0:
            continue
        parts = line[i + len("KV-REPORT "):].split(" ")
        kind, args = parts[0], parts[1:]
        if kind == "begin":
            r.begun = True
        elif kind == "end":
            r.ended = True
        elif kind == "cmdline":
            r.cmdline = base64.b64decode(args[0] if args else "").decode("utf-8", "replace")
        elif kind == "uname":
            r.uname = args[0] if args else ""
        elif kind == "initrd-id":
            r.initrd_id = args[0]
        elif kind == "secureboot":
            # The value after efivarfs' 4-byte attribute word.
            r.secureboot = args[0][8:] if args else ""
        elif kind == "extra":
            r.extra[args[0]] = args[1]
        elif kind == "efivar":
            raw = bytes.fromhex(args[1] if len(args) > 1 else "")
            r.efivars[args[0]] = raw[4:]
        elif kind == "pcr":
            r.pcrs[int(args[0])] = args[1].lower()
        elif kind == "eventlog-sha256":
            r.eventlog_sha256 = args[0]
        elif kind == "eventlog":
            chunks.append(args[0])
        elif kind == "boot-params":
            boot_params.append(args[0])
        elif kind == "error":
            r.errors.append(" ".join(args))
    if chunks:
        r.eventlog = base64.b64decode("".join(chunks))
        if r.eventlog_sha256 and hashlib.sha256(r.eventlog).hexdigest() != r.eventlog_sha256:
            r.errors.append("event log damaged on the console")
    if boot_params:
        r.boot_params = base64.b64decode("".join(boot_params))
    return r


# ---------------------------------------------------------------- event log

def eventlog_replay(workdir, eventlog):
    """tpm2_eventlog's parse of the log: (sha256 PCR replay {pcr: hex}, yaml text)."""
    path = os.path.join(workdir, "eventlog.bin")
    with open(path, "wb") as f:
        f.write(eventlog)
    out = run(["tpm2_eventlog", path], text=True).stdout
    with open(os.path.join(workdir, "eventlog.yaml"), "w") as f:
        f.write(out)
    pcrs = {}
    m = re.search(r"^pcrs:\s*$(.*)", out, re.M | re.S)
    if m:
        bank = re.search(r"^\s+sha256:\s*$(.*?)(?=^\s+sha\d+:|^\S|\Z)", m.group(1), re.M | re.S)
        if bank:
            for pcr, value in re.findall(r"^\s+(\d+)\s*:\s*0x([0-9A-Fa-f]+)", bank.group(1), re.M):
                pcrs[int(pcr)] = value.lower()
    return pcrs, out


def eventlog_events(eventlog):
    """Parse a crypto-agile TCG2 event log: list of dicts (pcr, type, digests, data)."""
    events = []
    off = 0
    # First record: the TCG 1.2-format Spec ID event.
    pcr, etype = struct.unpack_from("<II", eventlog, off)
    size = struct.unpack_from("<I", eventlog, off + 28)[0]
    spec = eventlog[off + 32:off + 32 + size]
    off += 32 + size
    nalg = struct.unpack_from("<I", spec, 24)[0]
    sizes = {}
    for i in range(nalg):
        alg, dsize = struct.unpack_from("<HH", spec, 28 + 4 * i)
        sizes[alg] = dsize
    while off + 12 <= len(eventlog):
        pcr, etype, count = struct.unpack_from("<III", eventlog, off)
        off += 12
        digests = {}
        for _ in range(count):
            alg = struct.unpack_from("<H", eventlog, off)[0]
            off += 2
            digests[alg] = eventlog[off:off + sizes[alg]].hex()
            off += sizes[alg]
        dsize = struct.unpack_from("<I", eventlog, off)[0]
        off += 4
        events.append({"pcr": pcr, "type": etype, "sha256": digests.get(0x000B),
                       "data": eventlog[off:off + dsize]})
        off += dsize
    return events


def replay(events, pcr):
    value = b"\0" * 32
    for e in events:
        if e["pcr"] == pcr and e["type"] != 3 and e["sha256"]:
            value = hashlib.sha256(value + bytes.fromhex(e["sha256"])).digest()
    return value.hex()
