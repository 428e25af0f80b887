#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The consumer guide's SMM driver, built and booted as the guide says, from a real install.

Installs BUILD into a fresh prefix and, from the prefix (the install's root), runs the
commands of one of the guide's blocks in "An SMM driver that uses SmmRtc" as written: the PI
SMM one (compile and link the installed example with its PI SMM entry against the installed
headers, wrap it with the installed smmrtc-ffs, insert it beside the installed SmmRtcPiSmm.ffs
into Debian's SMM-enabled OVMF with the installed smmrtc-fwimage, boot that image), or the
Standalone MM one (the same with its Standalone MM entry, beside SmmRtcStandaloneMm.ffs, in
OVMF built with a Standalone MM core, named to the block by OVMF_MM_CODE and OVMF_MM_VARS).
The QEMU line runs in the background, followed over its QMP socket. Then checks:
- the guide quotes the installed example whole, as it reads;
- the image those lines link is the build's (the image rules' build from include/ alone) but
  for the link's hashes (time stamps and the CodeView GUID);
- the driver's report on the debug console: the record found in TSEG; the first GetTime within
  the host's clock over the boot; the set time read back; the alarm armed an hour after the
  set time and read back enabled, then disarmed and read back disabled at the same time of day;
  the four refusals EFI_INVALID_PARAMETER; the end line;
- QEMU's own clock (rtc-time, sampled as the report ends) lies at or after the last reading and
  no further from it than the time since the boot began.

Usage: consumer_driver_test.py --build BUILD --guide GUIDE --work WORK --kind pi-smm |
standalone-mm [--mm-firmware OVMF_CODE.fd]. Exit status 0 when all holds, 1 otherwise, 77
(skipped) without QEMU or the firmware."""

import argparse
import collections
import datetime
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "smmrtc-bootcheck"))
import qemu_boot  # noqa: E402

SECTION = "## An SMM driver that uses SmmRtc"
EXAMPLE = "RtcConsumer.c"
# Each kind of boot: the index of its block in the section, the image it links, how the
# entry looks the record up, its debug log and QMP socket, and the firmware it boots.
KIND = collections.namedtuple("KIND", "block image lookup log qmp firmware")
KINDS = {
    "pi-smm": KIND(0, "RtcConsumerPiSmm.efi", "SmmLocateProtocol", "out/debug.log",
                   "out/qmp.sock", pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd")),
    "standalone-mm": KIND(1, "RtcConsumerStandaloneMm.efi", "MmLocateProtocol",
                          "out/mm-debug.log", "out/mm-qmp.sock", None),
}
SET_TIME = datetime.datetime(2040, 2, 29, 23, 59, 50)
TIME = r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"
# The report, line by line: (pattern, what the line is). Groups are judged below.
REPORT = [
    (r"(?:Smm|Mm)LocateProtocol EFI_SUCCESS record (0x[0-9a-f]+) Size 40", "record"),
    (rf"GetTime EFI_SUCCESS {TIME} Resolution 1 Accuracy 50000000", "first reading"),
    (rf"SetTime EFI_SUCCESS {TIME}", "set"),
    (rf"GetTime EFI_SUCCESS {TIME} Resolution 1 Accuracy 50000000", "reading after the set"),
    (rf"SetWakeupTime EFI_SUCCESS arm {TIME}", "arm"),
    (rf"GetWakeupTime EFI_SUCCESS Enabled 1 Pending [01] {TIME}", "armed"),
    (r"SetWakeupTime EFI_SUCCESS disarm", "disarm"),
    (rf"GetWakeupTime EFI_SUCCESS Enabled 0 Pending [01] {TIME}", "disarmed"),
    (r"GetTime EFI_INVALID_PARAMETER refused: no Time", "no Time"),
    (r"SetTime EFI_INVALID_PARAMETER refused: month 13", "month 13"),
    (rf"GetTime EFI_SUCCESS {TIME} Resolution 1 Accuracy 50000000", "last reading"),
    (r"SetWakeupTime EFI_INVALID_PARAMETER refused: not 2 s ahead", "too soon"),
    (r"SetWakeupTime EFI_INVALID_PARAMETER refused: no Time", "no wake-up Time"),
    (r"done", "end"),
]
BOOT_LIMIT = 120


def guide_commands(guide, index):
    """The commands of the section's sh block index, continuations joined."""
    text = guide.read_text().split(SECTION, 1)[1].split("\n## ", 1)[0]
    block = re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M)[index]
    return [line for line in block.replace("\\\n", " ").splitlines() if line.strip()]


def masked(image):
    """The image's bytes with the link's hashes cleared: the COFF time stamp, each debug
    entry's time stamp and the CodeView record's GUID."""
    data = bytearray(image.read_bytes())
    coff = int.from_bytes(data[0x3C:0x40], "little") + 4
    data[coff + 4:coff + 8] = bytes(4)
    optional = coff + 20
    directory, size = (int.from_bytes(data[optional + 112 + 48 + i:optional + 116 + 48 + i],
                                      "little") for i in (0, 4))
    sections = coff + 20 + int.from_bytes(data[coff + 16:coff + 18], "little")
    for index in range(int.from_bytes(data[coff + 2:coff + 4], "little")):
        header = sections + 40 * index
        address, raw_size, raw = (int.from_bytes(data[header + i:header + i + 4], "little")
                                  for i in (12, 16, 20))
        if 0 <= directory - address < raw_size:
            for entry in range(raw + directory - address, raw + directory - address + size, 28):
                data[entry + 4:entry + 8] = bytes(4)
                record = int.from_bytes(data[entry + 24:entry + 28], "little")
                if data[record:record + 4] == b"RSDS":
                    data[record + 4:record + 20] = bytes(16)
    return bytes(data)


def run_commands(commands, prefix, environment, boot):
    """Runs each command in prefix; the QEMU line through boot(command). Returns a fault."""
    for command in commands:
        print(f"$ {command}", flush=True)
        if command.startswith("qemu-system-x86_64 "):
            fault = boot(command)
            if fault:
                return fault
            continue
        result = subprocess.run(command, shell=True, cwd=prefix, env=environment,
                                capture_output=True, text=True, timeout=240)
        sys.stdout.write(result.stdout[-3000:] + result.stderr[-3000:])
        if result.returncode != 0:
            return f"exit status {result.returncode}: {command}"
    return None


class Boot:
    """The guide's QEMU line, run in the background and followed: when the driver's report ends
    on the debug console, QEMU's clock and TSEG are read over QMP."""

    def __init__(self, prefix, kind, environment):
        self.prefix = prefix
        self.kind = kind
        self.environment = environment
        self.started = None
        self.clock = None
        self.tseg = None

    def __call__(self, command):
        log = self.prefix / self.kind.log
        self.started = datetime.datetime.utcnow().replace(microsecond=0)
        process = subprocess.Popen(command, shell=True, cwd=self.prefix, env=self.environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + BOOT_LIMIT
        try:
            qmp = qemu_boot.Qmp(str(self.prefix / self.kind.qmp), deadline, process)
            while "RtcConsumer done" not in (log.read_text(errors="replace")
                                             if log.exists() else ""):
                if process.poll() is not None or time.monotonic() > deadline:
                    return "the boot ended or ran out of time before the driver's report ended"
                time.sleep(0.1)
            qmp.execute("stop")
            self.clock = qemu_boot.rtc_datetime(qmp.rtc_time())
            self.tseg = qmp.tseg()
            qmp.execute("cont")
            qmp.close()
        except qemu_boot.BootError as error:
            return f"QEMU: {error}"
        finally:
            try:
                process.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return None


def judge(report, boot, finished):
    """The faults of the driver's report: its lookup the boot's kind's, then its lines."""
    lookup = boot.kind.lookup
    if not any(line.startswith(f"RtcConsumer {lookup} ") for line in report.splitlines()):
        return [f"the report does not look the record up with {lookup}"]
    return judge_lines(report, boot, finished)


def judge_lines(report, boot, finished):
    """The faults of the driver's report, as (line, fault) texts."""
    lines = [line.split("RtcConsumer ", 1)[1] for line in report.splitlines()
             if line.startswith("RtcConsumer ")]
    if len(lines) != len(REPORT):
        return [f"the report has {len(lines)} lines, not {len(REPORT)}:\n" + "\n".join(lines)]
    values = {}
    for line, (pattern, name) in zip(lines, REPORT):
        match = re.fullmatch(pattern, line)
        if match is None:
            return [f"{name}: '{line}' is not '{pattern}'"]
        if match.groups():
            group = match.group(1)
            values[name] = int(group, 16) if group.startswith("0x") else (
                datetime.datetime.fromisoformat(group))
    hour = datetime.timedelta(hours=1)
    checks = [
        (boot.tseg is not None and boot.tseg[0] <= values["record"] <= boot.tseg[1],
         f"the record at {values['record']:#x} lies outside TSEG {boot.tseg}"),
        (boot.started - datetime.timedelta(seconds=1) <= values["first reading"] <= finished,
         f"the first reading {values['first reading']} lies outside the boot, "
         f"{boot.started}..{finished} by the host's clock"),
        (values["set"] == SET_TIME, f"the driver set {values['set']}, not {SET_TIME}"),
        (SET_TIME <= values["reading after the set"] <= SET_TIME + datetime.timedelta(seconds=5),
         f"after setting {SET_TIME} the clock read {values['reading after the set']}"),
        (values["arm"] == SET_TIME + hour, f"armed for {values['arm']}, not an hour after "
                                            f"{SET_TIME}"),
        (values["armed"] == values["arm"], f"the armed alarm reads {values['armed']}"),
        (values["disarmed"].time() == values["arm"].time(),
         f"the disarmed alarm reads {values['disarmed']}, another time of day"),
        (boot.clock is not None and values["last reading"] <= boot.clock
         <= values["last reading"] + (finished - boot.started) + datetime.timedelta(seconds=2),
         f"QEMU's clock {boot.clock} does not follow the last reading {values['last reading']}"),
    ]
    return [fault for holds, fault in checks if not holds]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--build", "--guide", "--work"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    parser.add_argument("--kind", required=True, choices=KINDS)
    parser.add_argument("--mm-firmware", default="", help="OVMF with a Standalone MM core")
    arguments = parser.parse_args()
    kind = KINDS[arguments.kind]
    firmware = kind.firmware or pathlib.Path(arguments.mm_firmware or "/nonexistent")
    if shutil.which("qemu-system-x86_64") is None or not firmware.is_file():
        print(f"SKIP: no qemu-system-x86_64 or no firmware {firmware}")
        return 77
    environment = dict(os.environ, OVMF_MM_CODE=str(firmware),
                       OVMF_MM_VARS=str(firmware.parent / "OVMF_VARS.fd"))
    work = arguments.work.resolve()
    prefix = work / "prefix"
    shutil.rmtree(work, ignore_errors=True)
    result = subprocess.run(["cmake", "--install", str(arguments.build), "--prefix", str(prefix)],
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        print(f"FAILED: cmake --install\n{result.stderr}")
        return 1
    boot = Boot(prefix, kind, environment)
    fault = run_commands(guide_commands(arguments.guide, kind.block), prefix, environment, boot)
    finished = datetime.datetime.utcnow()
    faults = [fault] if fault else []
    example = prefix / "share" / "doc" / "SmmRtc" / "docs" / "examples" / EXAMPLE
    if f"```c\n{example.read_text()}```" not in arguments.guide.read_text():
        faults.append(f"the guide does not quote {example.name} as it now reads")
    if not faults:
        if masked(prefix / "out" / kind.image) != masked(arguments.build / kind.image):
            faults.append(f"the guide's lines link another {kind.image} than the image rules")
        report = (prefix / kind.log).read_text(errors="replace").replace("\r", "")
        print("".join(line + "\n" for line in report.splitlines()
                      if line.startswith("RtcConsumer ")), end="")
        print(f"QEMU's clock as the report ended: {boot.clock}")
        faults += judge(report, boot, finished)
    for fault in faults:
        print("FAILED: " + fault)
    if faults:
        return 1
    print(f"consumer_driver_test: the guide's {kind.image} built, booted and judged")
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
