#!/usr/bin/env python3
"""Assemble the demo image and boot it under QEMU with the console on this terminal.

OVMF (no Secure Boot) with a fresh swtpm starts the demo image from the EFI
system partition of a GPT disk, as \\EFI\\BOOT\\BOOTX64.EFI; the run ends when
the guest powers off (or after --timeout seconds). The base64 lines of the
event log and of boot_params are left out of the view; the full console log is
kept in <build>/e2e-artifacts/demo-run/serial.log.
"""

import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness as h  # noqa: E402

# The reporter's lines that carry base64 chunks, of no use to a reader.
HIDDEN = (b"KV-REPORT eventlog ", b"KV-REPORT boot-params ")


def shown(line):
    """Whether a console line goes to the terminal."""
    return not any(marker in line for marker in HIDDEN)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--timeout", type=int, default=300)
    p.add_argument("--out", help="also write the demo image here")
    args = p.parse_args()

    work = h.artifact_dir("demo-run")
    print("demo: kernel package and reporter initrd (cached in %s)" % h.cache_dir(), flush=True)
    image = h.build_uki(h.demo_payloads())
    out = args.out or os.path.join(h.build_dir(), "korvane-demo.efi")
    with open(out, "wb") as f:
        f.write(image)
    print("demo: image %s (%d bytes)" % (out, len(image)), flush=True)
    disk = os.path.join(work, "disk.img")
    # The firmware's boot manager starts the image itself, from the removable-media path.
    guid = h.esp_disk(disk, {"\\EFI\\BOOT\\BOOTX64.EFI": image})
    print("demo: ESP partition %s; booting under QEMU (TCG), about 15-30 s" % guid, flush=True)

    log = os.path.join(work, "serial.log")
    with h.swtpm() as sock:
        cmd = h.qemu_command(work, sock, disk, serial="stdio")
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                preexec_fn=h.die_with_parent)
        timer = threading.Timer(args.timeout, proc.kill)
        timer.start()
        with open(log, "wb") as keep:
            for line in proc.stdout:
                keep.write(line)
                if shown(line):
                    sys.stdout.buffer.write(line)
                    sys.stdout.buffer.flush()
        proc.wait()
        timer.cancel()
    print("\ndemo: QEMU exited (%d); console log %s" % (proc.returncode, log))
    return 0 if proc.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
