#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmware names SmmRtc's images in its debug log, from their CodeView entries.

Boots OVMF built with a Standalone MM core (--firmware, its variable store OVMF_VARS.fd beside
it: a DEBUG build, whose DXE core logs "Loading driver at 0x... EntryPoint=0x... NAME.efi" and
whose MM core logs "Loading MM driver at 0x... EntryPoint=0x... NAME.efi" on the debug
console, port 0x402), with four files put into its DXE volume: SmmRtc.ffs and the test
platform's SmmBaseDxe.ffs, so that the DXE core loads the Framework image twice (its first run
from the volume and the copy that SmmBaseDxe's Register loads); SmmRtcPiSmm.efi in a DRIVER
file of its own (the firmware has no PI SMM core, so the DXE core loads it; its entry finds no
SMM base 2 and returns EFI_NOT_FOUND); and SmmRtcStandaloneMm.ffs, which the MM core loads.
The disk holds SmmRtcCheck.efi, which powers off. The log must name SmmRtc.efi twice and
SmmRtcPiSmm.efi and SmmRtcStandaloneMm.efi once each.

Usage: DebugLogNames.py --build BUILD --source SOURCE --work WORK --firmware OVMF_CODE.fd.
Exit status 0 when the log names them, 1 otherwise, 77 (skipped) without QEMU or the
firmware."""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "smmrtc-bootcheck"))
import qemu_boot  # noqa: E402

# The firmware needs a TSEG of at least 20 MiB (its README), and logs on port 0x402.
EXTRA = ["-global", "mch.extended-tseg-mbytes=32", "-global", "isa-debugcon.iobase=0x402"]
# The file that wraps SmmRtcPiSmm.efi for the DXE core, under a GUID of this test's own.
PI_AS_DRIVER_GUID = "5B1C3C1E-7A0D-4F0B-9A43-2D7E6C3B9F11"
LOADED = re.compile(r"^Loading (?:MM )?driver at 0x[0-9A-Fa-f]+ EntryPoint=0x[0-9A-Fa-f]+ (\S+)$",
                    re.M)
# Each image and how often the DXE core or the MM core loads it in this boot.
EXPECTED = {"SmmRtc.efi": 2, "SmmRtcPiSmm.efi": 1, "SmmRtcStandaloneMm.efi": 1}


def run(command, **options):
    print("$ " + " ".join(str(part) for part in command), flush=True)
    result = subprocess.run(command, capture_output=True, text=True, **options)
    sys.stdout.write(result.stdout[-2000:] + result.stderr[-2000:])
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--build", "--source", "--work"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    parser.add_argument("--firmware", default="", help="OVMF with a Standalone MM core")
    arguments = parser.parse_args()
    qemu = shutil.which("qemu-system-x86_64")
    firmware = pathlib.Path(arguments.firmware or "/nonexistent")
    if qemu is None or not firmware.is_file():
        print(f"SKIP: no qemu-system-x86_64 or no firmware {firmware}")
        return 77
    build, work = arguments.build, arguments.work.resolve()
    tools = arguments.source / "tools"
    shutil.rmtree(work, ignore_errors=True)
    (work / "esp" / "EFI" / "BOOT").mkdir(parents=True)
    shutil.copyfile(build / "SmmRtcCheck.efi", work / "esp" / "EFI" / "BOOT" / "BOOTX64.EFI")
    shutil.copyfile(firmware.parent / "OVMF_VARS.fd", work / "vars.fd")
    pi_driver, code, log = work / "SmmRtcPiSmmAsDriver.ffs", work / "code.fd", work / "debug.log"
    steps = [
        [sys.executable, "-B", tools / "smmrtc-ffs" / "smmrtc-ffs", "--output", pi_driver,
         "--guid", PI_AS_DRIVER_GUID, "--type", "DRIVER", "--pe32", build / "SmmRtcPiSmm.efi",
         "--dxe-depex", "TRUE END"],
        [sys.executable, "-B", tools / "smmrtc-fwimage" / "smmrtc-fwimage", "insert",
         firmware, build / "SmmRtc.ffs", build / "SmmBaseDxe.ffs", pi_driver,
         build / "SmmRtcStandaloneMm.ffs", "--output", code],
    ]
    for step in steps:
        if run(step, timeout=120).returncode != 0:
            print("FAILED: could not build the firmware image")
            return 1
    command = qemu_boot.command_line(qemu, code, work / "vars.fd", work / "esp", smm=True)
    command += [*EXTRA, "-debugcon", f"file:{log}"]
    try:
        run(command, timeout=150)
    except subprocess.TimeoutExpired:
        print("FAILED: the boot did not power off within 150 s")
        return 1
    text = log.read_text(errors="replace").replace("\r", "")
    loaded = LOADED.findall(text)
    counts = {name: loaded.count(name) for name in EXPECTED}
    for line in re.findall(r"^Loading (?:MM )?driver at .*SmmRtc.*$", text, re.M):
        print("LOG " + line)
    faults = [f"{name} loaded {counts[name]} times by name, not {times}"
              for name, times in EXPECTED.items() if counts[name] != times]
    if faults:
        print("FAILED: " + "; ".join(faults))
        return 1
    print("debug log names " + ", ".join(f"{name} ({times}x)" for name, times in counts.items()))
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
