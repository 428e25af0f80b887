#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots SmmRtcPeerApp.efi under QEMU and OVMF with Debian's Linux kernel on the same disk,
and judges SmmRtc and Linux's own clock driver by each other, and by QEMU's own clock.

Checks (--check):

  linux-reads   The application puts register B in each of the four formats, SmmRtc sets the
                time and arms the alarm, and the application boots Linux, whose clock driver
                reports the date, the time and the alarm (/sys/class/rtc/rtc0, /proc/driver/rtc).
                The BCD 24-hour case is judged against what was set and against QEMU's
                rtc-time; what Linux makes of the other three is reported (NOTE lines).
  smmrtc-reads  Linux sets the clock and the wake alarm with date, hwclock and wakealarm and
                reboots into the application (QEMU keeps the clock across the reset), where
                SmmRtc's GetTime and GetWakeupTime must return them, century included, on a
                leap day and in the last minutes of 2099. Linux keeps its century byte in a
                spare CMOS byte, which the application puts back before SmmRtc reads: the
                firmware rewrites a century whose year byte is 99 at boot.
  wake          SmmRtc arms the alarm WAKE_AHEAD seconds ahead, Linux sets RTC_EN and suspends to
                RAM, and QEMU must wake the guest at the alarm: QMP's SUSPEND event before it,
                its WAKEUP event within a second after, RTC_STS set in PM1_STS after the
                resume. --no-rtc-en leaves RTC_EN clear: the negative control, which must
                fail with "no WAKEUP".

The application asks for each boot's command with an ASK line; its MARK and CHECK lines are
checkpoints as in run-qemu-test.py. Linux's init (init beside this script) reports on lines
"SMMRTC LINUX name key=value ...". The clock runs on the host's time (-rtc clock=rt, which
an alarm in S3 needs), so QEMU's clock samples are taken without pausing it.

Exit status: 0 when every result passed, 1 when one failed, 77 when QEMU, OVMF, Debian's
kernel or busybox-static is not installed (CTest's SKIP_RETURN_CODE).
"""

import argparse
import datetime
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "smmrtc-bootcheck"))
import initramfs  # noqa: E402
import qemu_boot  # noqa: E402
from qemu_boot import EFI_SUCCESS, number, status_name  # noqa: E402

SKIP_RETURN_CODE = 77
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
BUSYBOX = "/bin/busybox"
RTC_BASE = "2071-05-10T14:30:45"
TIME_LIMIT = 240.0
ACKNOWLEDGE_KEY = b"k"
S3_OPTIONS = ("-global", "ICH9-LPC.disable_s3=0")
LOG_TAIL_LINES = 60
QEMU_END_GRACE = 5.0  # seconds QEMU may take to end after a line when QMP has gone

REG_B_AIE = 0x20
RTC_STS = 0x400
SPARE_CMOS_BYTE = 0x40
# From a clock line's reading in the guest to its sample here: the line's way out through
# the serial console, and the second that the reading may have been about to end.
LINE_SLACK = datetime.timedelta(seconds=2)

# (case, register B, judged): Linux's driver refuses 12-hour clocks, and in binary mode QEMU
# takes the century byte that SmmRtc writes in BCD in every format as binary; those three
# are reported as what Linux does with them, not judged.
FORMATS = (("bcd-24", 0x02, True), ("binary-24", 0x06, False), ("bcd-12", 0x00, False),
           ("binary-12", 0x04, False))
SET_TIME = datetime.datetime(2042, 7, 19, 21, 5, 10)
# The alarm, armed this far after the time that GetTime returns once the time is set: in
# binary mode QEMU takes the century byte 0x20 as 32 and its clock runs far off, so a fixed
# date would be refused as outside the alarm's window.
SET_ALARM_AHEAD = 2543
# (case, the time Linux sets, its wake alarm): the alarm of the first falls after the leap
# day's midnight, the second's before the century's end.
LINUX_SETS = (
    ("leap-day", datetime.datetime(2024, 2, 29, 23, 59, 20),
     datetime.datetime(2024, 3, 1, 0, 0, 40)),
    ("end-of-2099", datetime.datetime(2099, 12, 31, 23, 58, 30),
     datetime.datetime(2099, 12, 31, 23, 59, 50)),
)
WAKE_AHEAD = 25  # seconds from arming to the alarm: Linux boots and suspends within them
WAKE_MARGIN = 10.0  # seconds past the alarm that a wake may still come in
WAKE_LATE = 1.0  # the wake must come within this of the start of the alarm's second
SECOND_EDGE_POLL = 0.01
# From the wake to Linux's line after its resume.
RESUME_LIMIT = 20.0
# The variable store beside an OVMF image with a Standalone MM core.
OVMF_MM_VARS = "OVMF_VARS.fd"


def show(moment):
    return "invalid" if moment is None else moment.strftime("%Y-%m-%dT%H:%M:%S")


def clock_time(text):
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S")
    except (TypeError, ValueError):
        return None


def next_alarm(alarm, now):
    """When an alarm of alarm's time of day next goes off after the clock reads now: the
    date GetWakeupTime reports with it."""
    today = now.replace(hour=alarm.hour, minute=alarm.minute, second=alarm.second)
    return today if today.time() > now.time() else today + datetime.timedelta(days=1)


class Results:
    """The judged results and the notes, printed as the run goes and counted at its end."""

    def __init__(self):
        self.failed = 0
        self.passed = 0
        self.started = time.monotonic()

    def judge(self, name, failures, seen):
        state = "FAIL" if failures else "PASS"
        self.failed += bool(failures)
        self.passed += not failures
        print(f"[{time.monotonic() - self.started:6.1f} s] {state} {name}: "
              + "; ".join(failures or seen), flush=True)

    def expect(self, name, condition, failure, seen):
        self.judge(name, [] if condition else [failure], [seen])

    def note(self, text):
        print("NOTE " + text, flush=True)

    def figure(self, text):
        print("FIGURE " + text, flush=True)


class Line:
    """One line of the application or of Linux, with the moment it arrived and QEMU's clock
    just after."""

    def __init__(self, arrival, kind, name, fields, rtc):
        self.arrival = arrival
        self.kind = kind
        self.name = name
        self.fields = fields
        self.rtc = rtc


class PeerGuest(qemu_boot.Qemu):
    """QEMU with the application, SmmRtc.efi (for a boot without the SMI front), the kernel
    and the initramfs on its disk; the clock on host time; a reset boots the firmware again."""

    def __init__(self, arguments, work):
        esp = os.path.join(work, "esp")
        os.makedirs(os.path.join(esp, "EFI", "BOOT"))
        shutil.copyfile(arguments.app, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
        if arguments.driver:
            shutil.copyfile(arguments.driver, os.path.join(esp, "SmmRtc.efi"))
        shutil.copyfile(arguments.kernel, os.path.join(esp, "vmlinuz"))
        initramfs.build(os.path.join(esp, "initrd.img"), BUSYBOX, arguments.port_tool,
                        os.path.join(HERE, "init"))
        variables = os.path.join(work, "OVMF_VARS.fd")
        shutil.copyfile(arguments.vars, variables)
        qmp_path = os.path.join(work, "qmp.sock")
        # Firmware with a Standalone MM core: the TSEG it needs, and its debug log.
        standalone_mm = arguments.standalone_mm is not None
        self.debug_log = os.path.join(work, "debug.log") if standalone_mm else None
        command = qemu_boot.command_line(
            arguments.qemu, arguments.firmware, variables, esp, arguments.smm, RTC_BASE, qmp_path,
            self.debug_log, rtc_clock="rt", reboot=True,
            tseg_mbytes=qemu_boot.STANDALONE_MM_TSEG_MBYTES if standalone_mm else None)
        super().__init__(command + list(S3_OPTIONS), qmp_path, stdin=subprocess.PIPE)
        self.verbose = arguments.verbose
        self.boots = 0

    def type(self, text):
        self.process.stdin.write(text)
        self.process.stdin.flush()

    def line(self, deadline):
        """The next line, QEMU's clock sampled as it arrives, a checkpoint acknowledged; None
        when QEMU has ended."""
        arrival, text = self.next_line(deadline)
        if text is None:
            return None
        if self.verbose:
            print("  guest:", text, flush=True)
        kind, name, fields = qemu_boot.parse_line(text)
        rtc = None
        if kind != "END":
            rtc = self.clock_at_line()
        if kind in ("MARK", "CHECK"):
            self.type(ACKNOWLEDGE_KEY)
        return Line(arrival, kind, name, fields, rtc)

    def clock_at_line(self):
        """QEMU's clock as a line arrives; None when QEMU ended with that line (the guest's
        last words before it powers off reach the console before QMP goes away)."""
        try:
            return qemu_boot.rtc_datetime(self.qmp.rtc_time())
        except qemu_boot.BootError as error:
            try:
                self.process.wait(timeout=QEMU_END_GRACE)
            except subprocess.TimeoutExpired:
                raise error from None
            return None

    def until(self, deadline, kind, name):
        """The lines up to and including the first of that kind and name, by name (the last of
        each), with every line of that name under name + "*" as a list."""
        lines = {}
        while True:
            line = self.line(deadline)
            if line is None:
                raise qemu_boot.BootError(f"QEMU ended before {kind} {name}")
            lines[line.name] = line
            lines.setdefault(line.name + "*", []).append(line)
            if line.kind == kind and line.name == name:
                return lines

    def boot(self, deadline, command, ends_in_linux=True):
        """Answers the application's next ASK with command; the application's lines up to
        Linux's last (done), or up to the application's END."""
        lines = self.until(deadline, "ASK", "command")
        self.boots += 1
        self.type(command.encode() + b"\r")
        if ends_in_linux:
            lines.update(self.until(deadline, "LINUX", "done"))
        else:
            lines.update(self.until(deadline, "END", "done"))
        return lines


def status_of(lines, name, key="status"):
    line = lines.get(name)
    return None if line is None else number(line.fields[key])


def expect_status(results, what, lines, name, key="status"):
    status = status_of(lines, name, key)
    results.expect(what, status == EFI_SUCCESS,
                   f"{status_name(status) if status is not None else 'no ' + name + ' line'}",
                   "EFI_SUCCESS")


# ---- linux-reads ----

def judge_linux_reads(results, case, judged, lines):
    expect_status(results, f"{case}: SmmRtc's SetTime", lines, "peer-settime")
    expect_status(results, f"{case}: SmmRtc's SetWakeupTime", lines, "peer-setalarm")
    rtc, proc = lines.get("rtc"), lines.get("proc")
    present = rtc is not None and proc is not None
    armed = clock_time(lines["peer-setalarm"].fields.get("alarm"))
    if not judged:
        if not present:
            said = "; ".join(line.fields["text"].replace("_", " ")
                             for line in lines.get("dmesg*", []))
            results.note(f"{case} (register B {lines['peer-format'].fields['b']}): Linux has no "
                         f"rtc0; its kernel log says: {said or 'nothing about rtc'}")
            return
        results.note(f"{case} (register B {lines['peer-format'].fields['b']}): SmmRtc set "
                     f"{show(SET_TIME)} and armed the alarm at {show(armed)} (GetTime's date "
                     f"then); Linux reads {rtc.fields['date']}T{rtc.fields['time']}, alarm "
                     f"{proc.fields.get('alrm_date')}T{proc.fields.get('alrm_time')}, from "
                     f"registers {rtc.fields.get('registers')} (seconds, alarm, minutes, alarm, "
                     f"hours, alarm, day, month, year, century); QEMU's rtc-time {show(rtc.rtc)}")
        return
    results.expect(f"{case}: Linux's rtc0", present, "Linux has no rtc0",
                   f"driver {rtc.fields.get('name') if rtc else '-'}")
    if not present:
        return
    read = clock_time(f"{rtc.fields['date']}T{rtc.fields['time']}")
    results.expect(f"{case}: Linux's date and time (/sys/class/rtc/rtc0)",
                   read is not None and rtc.rtc is not None
                   and SET_TIME <= read <= rtc.rtc <= read + LINE_SLACK,
                   f"Linux read {show(read)}; SmmRtc set {show(SET_TIME)}, QEMU then "
                   f"{show(rtc.rtc)}",
                   f"Linux {show(read)}, SmmRtc set {show(SET_TIME)}, QEMU {show(rtc.rtc)}")
    proc_time = clock_time(f"{proc.fields.get('rtc_date')}T{proc.fields.get('rtc_time')}")
    results.expect(f"{case}: Linux's date and time (/proc/driver/rtc)",
                   proc_time is not None and read <= proc_time <= proc.rtc,
                   f"rtc_date rtc_time {show(proc_time)}, QEMU then {show(proc.rtc)}",
                   f"{show(proc_time)}, QEMU {show(proc.rtc)}")
    alarm = clock_time(f"{proc.fields.get('alrm_date')}T{proc.fields.get('alrm_time')}")
    results.expect(f"{case}: Linux's alarm (/proc/driver/rtc)",
                   armed is not None and alarm == armed,
                   f"alrm_date alrm_time {show(alarm)}, SmmRtc armed {show(armed)}",
                   f"alrm_date alrm_time {show(alarm)} as armed")
    results.expect(f"{case}: Linux's view of the format",
                   proc.fields.get("24hr") == "yes" and proc.fields.get("BCD") == "yes",
                   f"24hr {proc.fields.get('24hr')}, BCD {proc.fields.get('BCD')}",
                   "24hr yes, BCD yes")
    results.note(f"{case}: SmmRtc left register B {lines['peer-setalarm'].fields['b']} (alarm "
                 f"armed); once Linux's driver has started: register B "
                 f"{rtc.fields.get('register_b')}, alarm_IRQ {proc.fields.get('alarm_IRQ')}, "
                 f"wakealarm '{rtc.fields.get('wakealarm')}'")


def check_linux_reads(guest, results, deadline):
    for case, register_b, judged in FORMATS:
        lines = guest.boot(deadline, f"format=0x{register_b:02x} time={show(SET_TIME)} "
                                     f"alarm-ahead={SET_ALARM_AHEAD} linux smmrtc.peer=report")
        judge_linux_reads(results, case, judged, lines)
    guest.boot(deadline, "off", ends_in_linux=False)


# ---- smmrtc-reads ----

def judge_linux_set(results, case, wanted, lines):
    set_line = lines.get("set")
    if set_line is None:
        results.judge(f"{case}: Linux set the clock", ["no set line from Linux"], [])
        return None
    done = clock_time(set_line.fields["time"])
    results.expect(f"{case}: Linux set the clock",
                   done is not None and set_line.rtc is not None
                   and wanted <= done <= set_line.rtc <= done + LINE_SLACK,
                   f"Linux's clock {show(done)} after setting {show(wanted)}, QEMU then "
                   f"{show(set_line.rtc)}",
                   f"date and hwclock: {show(done)}, QEMU {show(set_line.rtc)}, century byte "
                   f"{set_line.fields['century']} kept as {set_line.fields['kept']}, wakealarm "
                   f"{set_line.fields['wakealarm']}")
    return set_line


def judge_smmrtc_read(results, case, wanted, alarm, set_line, lines):
    century = lines.get("peer-century")
    results.note(f"{case}: the firmware's boot left century byte {century.fields['found']}; "
                 f"the application put back Linux's {century.fields['kept']}")
    before, read = lines.get("peer-read-before"), lines.get("peer-read")
    expect_status(results, f"{case}: SmmRtc's GetTime", lines, "peer-read")
    moment = clock_time(read.fields["time"])
    latest = wanted + datetime.timedelta(seconds=read.arrival - set_line.arrival) + LINE_SLACK
    results.expect(f"{case}: SmmRtc reads the time Linux set",
                   moment is not None and before.rtc is not None and read.rtc is not None
                   and wanted <= moment <= latest and before.rtc <= moment <= read.rtc,
                   f"GetTime {show(moment)}: Linux set {show(wanted)}, at most {show(latest)} "
                   f"by now; QEMU {show(before.rtc)}..{show(read.rtc)}",
                   f"GetTime {show(moment)} (Linux set {show(wanted)}), QEMU "
                   f"{show(before.rtc)}..{show(read.rtc)}")
    expect_status(results, f"{case}: SmmRtc's GetWakeupTime", lines, "peer-read", "alarm_status")
    reported = clock_time(read.fields["alarm"])
    expected = None if moment is None else next_alarm(alarm, moment)
    results.expect(f"{case}: SmmRtc reads the wake alarm Linux set", reported == expected,
                   f"GetWakeupTime {show(reported)}, wanted {show(expected)} (Linux's alarm "
                   f"{show(alarm)})", f"GetWakeupTime {show(reported)} (Linux's alarm {show(alarm)})")
    register_b = number(read.fields["b"])
    enabled = number(read.fields["enabled"])
    results.expect(f"{case}: Enabled against register B", enabled == bool(register_b & REG_B_AIE),
                   f"Enabled {enabled} with register B 0x{register_b:02x}",
                   f"Enabled {enabled}, register B 0x{register_b:02x}, Pending "
                   f"{read.fields['pending']}")


def check_smmrtc_reads(guest, results, deadline):
    previous = None
    for case, wanted, alarm in LINUX_SETS + ((None, None, None),):
        command = "" if previous is None else f"century-from=0x{SPARE_CMOS_BYTE:02x} read "
        if case is None:
            lines = guest.boot(deadline, command + "off", ends_in_linux=False)
        else:
            lines = guest.boot(deadline, command + f"linux smmrtc.peer=set "
                                                   f"smmrtc.time={show(wanted)} "
                                                   f"smmrtc.alarm={show(alarm)} "
                                                   f"smmrtc.spare=0x{SPARE_CMOS_BYTE:02x}")
        if previous is not None:
            judge_smmrtc_read(results, *previous, lines)
        if case is not None:
            set_line = judge_linux_set(results, case, wanted, lines)
            previous = None if set_line is None else (case, wanted, alarm, set_line)


# ---- wake ----

def second_edge(qmp, deadline):
    """(earliest, latest, rtc-time): the host times between which QEMU's clock turned to the
    second rtc-time, polled every SECOND_EDGE_POLL. It maps the clock's times onto the
    host's, where QMP's events are stamped; the two bounds are the asks around the turn."""
    asked = time.time()
    first = qmp.rtc_time()
    while time.monotonic() < deadline:
        time.sleep(SECOND_EDGE_POLL)
        before = time.time()
        now = qmp.rtc_time()
        if now != first:
            return asked, time.time(), qemu_boot.rtc_datetime(now)
        asked = before
    raise qemu_boot.BootError("QEMU's clock stood still")


def event_time(event):
    return event["timestamp"]["seconds"] + event["timestamp"]["microseconds"] / 1e6


def wait_event(qmp, name, deadline):
    while True:
        event = qmp.next_event(deadline)
        if event is None or event["event"] == name:
            return event


def firmware_stop(guest):
    """The last ASSERT line of the firmware's debug log, or None."""
    with open(guest.debug_log, encoding="latin-1") as log:
        stops = [line.strip() for line in log if line.startswith("ASSERT")]
    return stops[-1] if stops else None


def check_wake(guest, results, deadline, rtc_en, resumes=True):
    guest.until(deadline, "ASK", "command")
    guest.type(f"alarm-ahead={WAKE_AHEAD} linux smmrtc.peer=suspend smmrtc.rtc_en={int(rtc_en)} "
               f"initcall_blacklist=cmos_init\r".encode())
    lines = guest.until(deadline, "LINUX", "suspend")
    expect_status(results, "SmmRtc arms the alarm", lines, "peer-setalarm")
    alarm = clock_time(lines["peer-setalarm"].fields["alarm"])
    suspended = lines["suspend"]
    results.note(f"before the suspend: PM1_STS {suspended.fields['pm1_sts']}, PM1_EN "
                 f"{suspended.fields['pm1_en']} (RTC_EN {'set' if rtc_en else 'left clear'})")
    earliest, latest, edge_rtc = second_edge(guest.qmp, deadline)
    alarm_host = latest + (alarm - edge_rtc).total_seconds()
    uncertainty = latest - earliest
    suspend = wait_event(guest.qmp, "SUSPEND", min(deadline, time.monotonic() + WAKE_AHEAD))
    results.expect("suspended before the alarm",
                   suspend is not None and event_time(suspend) < alarm_host,
                   "no SUSPEND before the alarm" if suspend is None else
                   f"SUSPEND {event_time(suspend) - alarm_host:+.2f} s from the alarm",
                   "" if suspend is None else
                   f"SUSPEND {alarm_host - event_time(suspend):.2f} s before the alarm "
                   f"{show(alarm)}")
    wait = alarm_host - time.time() + WAKE_MARGIN
    wakeup = wait_event(guest.qmp, "WAKEUP", min(deadline, time.monotonic() + wait))
    # The alarm's second began between alarm_host - uncertainty and alarm_host.
    late = None if wakeup is None else event_time(wakeup) - alarm_host
    results.expect("wake", wakeup is not None and -uncertainty <= late <= WAKE_LATE,
                   f"no WAKEUP within {WAKE_MARGIN:.0f} s of the alarm {show(alarm)}"
                   if wakeup is None else f"WAKEUP {late:+.3f} s from the alarm",
                   f"WAKEUP {late:+.3f} to {late + uncertainty:+.3f} s from the start of the "
                   "alarm's second" if wakeup else "")
    if wakeup is None:
        return
    results.figure(f"wake: WAKEUP {late:+.3f} to {late + uncertainty:+.3f} s from the start of "
                   f"the alarm's second; SUSPEND {alarm_host - event_time(suspend):.1f} s before "
                   "it")
    try:
        resumed = guest.until(min(deadline, time.monotonic() + RESUME_LIMIT), "LINUX",
                              "done").get("resumed")
    except TimeoutError:
        resumed = None
    if resumed is None and not resumes:
        results.note(f"after the wake the firmware's S3 resume stops, its debug log's last "
                     f"ASSERT: {firmware_stop(guest)}; Linux does not resume, so PM1_STS is not "
                     "read")
        return
    sts = None if resumed is None else number(resumed.fields["pm1_sts"])
    results.expect("RTC_STS after the resume", sts is not None and sts & RTC_STS,
                   f"Linux did not resume within {RESUME_LIMIT:.0f} s of the wake" if sts is None
                   else f"PM1_STS {hex(sts)}, RTC_STS clear",
                   f"PM1_STS {hex(sts) if sts is not None else '-'}: RTC_STS set")


# ---- The run ----

def newest_kernel():
    """Debian's newest kernel in /boot, or None."""
    def version(path):
        return [int(part) if part.isdigit() else part
                for part in re.split(r"[.-]", os.path.basename(path)[len("vmlinuz-"):])]
    kernels = sorted(glob.glob("/boot/vmlinuz-*"), key=version)
    return kernels[-1] if kernels else None


def missing_prerequisites(arguments):
    missing = []
    if shutil.which(arguments.qemu) is None:
        missing.append(f"{arguments.qemu} (Debian package qemu-system-x86)")
    for path in (OVMF_CODE, OVMF_VARS):
        if not os.path.isfile(path):
            missing.append(f"{path} (Debian package ovmf)")
    if arguments.kernel is None or not os.access(arguments.kernel, os.R_OK):
        missing.append("a readable /boot/vmlinuz-* (Debian package linux-image-amd64)")
    if not os.path.isfile(BUSYBOX):
        missing.append(f"{BUSYBOX} (Debian package busybox-static)")
    if arguments.standalone_mm is not None and not (os.path.isfile(arguments.standalone_mm)
                                                    and os.path.isfile(arguments.vars)):
        missing.append("an OVMF image with a Standalone MM core and its OVMF_VARS.fd (the "
                       f"build's SMMRTC_STANDALONE_MM_CODE, now '{arguments.standalone_mm}')")
    return missing


def run(arguments, results):
    deadline = time.monotonic() + arguments.time_limit
    with tempfile.TemporaryDirectory(prefix="smmrtc-linux-peer-") as work:
        guest = PeerGuest(arguments, work)
        try:
            guest.connect(deadline)
            way = guest.until(deadline, "RESULT", "peer-driver")["peer-driver"]
            wanted = "smi" if arguments.smm else "volume"
            how = "the SMI front" if arguments.smm else "SmmRtc.efi loaded from the disk"
            results.expect("SmmRtc's record", way.fields["way"] == wanted
                           and number(way.fields["status"]) == EFI_SUCCESS,
                           f"reached through {way.fields['way']} with "
                           f"{status_name(number(way.fields['status']))}, wanted {wanted}",
                           f"through {how}")
            if arguments.check == "linux-reads":
                check_linux_reads(guest, results, deadline)
            elif arguments.check == "smmrtc-reads":
                check_smmrtc_reads(guest, results, deadline)
            else:
                check_wake(guest, results, deadline, not arguments.no_rtc_en,
                           resumes=arguments.standalone_mm is None)
        except TimeoutError:
            results.judge("run", [f"time limit of {arguments.time_limit:.0f} s reached"], [])
        except (RuntimeError, OSError, KeyError) as error:
            results.judge("run", [f"{type(error).__name__}: {error}"], [])
        finally:
            guest.stop()
    if results.failed and not arguments.verbose:
        print(f"\nLast {LOG_TAIL_LINES} lines of the serial console:")
        for line in guest.log[-LOG_TAIL_LINES:]:
            print("  | " + line)
        for line in guest.errors[-10:]:
            print("  QEMU: " + line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", required=True, choices=("linux-reads", "smmrtc-reads", "wake"))
    parser.add_argument("--app", required=True, help="SmmRtcPeerApp.efi")
    parser.add_argument("--driver", help="SmmRtc.efi, for a firmware without the SMI front")
    parser.add_argument("--port-tool", required=True, help="smmrtc-port, the guest's port tool")
    parser.add_argument("--firmware", default=OVMF_CODE,
                        help="the firmware image (default: Debian's OVMF)")
    parser.add_argument("--smm", action="store_true",
                        help="boot with SMM (an image with SmmRtc and the SMI front)")
    parser.add_argument("--standalone-mm", metavar="BASE",
                        help="with --smm: the image was made from BASE, OVMF with a Standalone "
                             f"MM core: booted with its {OVMF_MM_VARS} and the TSEG it needs. Its "
                             "S3 resume stops at an ASSERT, which the wake check reports")
    parser.add_argument("--no-rtc-en", action="store_true",
                        help="with --check wake: leave RTC_EN clear (the negative control)")
    parser.add_argument("--kernel", default=newest_kernel(),
                        help="the kernel (default: the newest /boot/vmlinuz-*)")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--time-limit", type=float, default=TIME_LIMIT)
    parser.add_argument("--verbose", action="store_true",
                        help="echo the guest's lines as they arrive")
    arguments = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    # A CTest time-out's SIGTERM unwinds the run, so that QEMU stops and the disk's folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    arguments.vars = OVMF_VARS
    if arguments.standalone_mm is not None:
        arguments.vars = os.path.join(os.path.dirname(arguments.standalone_mm), OVMF_MM_VARS)
    missing = missing_prerequisites(arguments)
    if missing:
        print("SKIP: Linux peer test needs " + " and ".join(missing))
        return SKIP_RETURN_CODE
    for path in (arguments.app, arguments.port_tool, arguments.firmware,
                 arguments.driver or arguments.app):
        if not os.path.isfile(path):
            print(f"error: {path} not found; build first (cmake --build build)")
            return 2
    print(f"Linux {os.path.basename(arguments.kernel)} beside SmmRtc, check {arguments.check}, "
          f"firmware {os.path.basename(arguments.firmware)}")
    results = Results()
    run(arguments, results)
    print(f"\n{results.passed} of {results.passed + results.failed} results passed")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
