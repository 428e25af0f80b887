#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots SmmRtcHost.efi with SmmRtc.efi under QEMU and OVMF and judges every scenario
against QEMU's own view of its clock.

The host application prints one line per result on the serial console:

    SMMRTC <KIND> <name> key=value ...

MARK and CHECK lines are checkpoints: the application waits for a key stroke after them.
The runner pauses the guest (QMP "stop"), reads QEMU's clock (qom-get /machine rtc-time),
resumes the guest ("cont") and types a key on the serial console. With -rtc clock=vm the
clock stands still while the guest is paused, so a reading the driver made between two
checkpoints must lie between the two clock samples. RESULT lines are judged on their own
values, NOTE lines are observations of the platform, END is the last line.

As it goes the runner prints a progress line at each stage of the boot and as each scenario
group ends, with the seconds since QEMU started. Each run has a time limit (--time-limit) and
each QMP reply one of its own; a run that fails, stops early or runs out of time says which
checkpoint it reached last.

Exit status: 0 when every result passed, 1 when one failed, 77 when qemu-system-x86_64 or
the OVMF firmware is not installed (CTest's SKIP_RETURN_CODE).
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import time

from typing import NamedTuple

# The project's tools: the firmware format module and the boot checker's QEMU module.
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools")
sys.path.insert(0, os.path.join(TOOLS, "smmrtc-bootcheck"))
sys.path.insert(0, TOOLS)
from firmware import layout, reader  # noqa: E402
import qemu_boot  # noqa: E402
from qemu_boot import EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_SUCCESS, number  # noqa: E402
from qemu_boot import status_name  # noqa: E402
import smm_checks  # noqa: E402

SKIP_RETURN_CODE = 77
DEFAULT_RTC_BASE = "2071-05-10T14:30:45"
DEFAULT_TIME_LIMIT = 240.0
OVMF_DIRECTORY = "/usr/share/OVMF"
OVMF_CODE = "OVMF_CODE_4M.fd"
OVMF_VARS = "OVMF_VARS_4M.fd"
# The variable store beside an OVMF image with a Standalone MM core.
OVMF_MM_VARS = "OVMF_VARS.fd"
ACKNOWLEDGE_KEY = b"k"
# Latency between the runner's clock and QEMU's own start and stop of the guest.
TIMING_SLACK = 0.1
LOG_TAIL_LINES = 60

# Register B bits and register numbers, as the clock defines them.
REG_B_SET = 0x80
REG_B_AIE = 0x20
REG_B_DM = 0x04
REG_B_24_HOUR = 0x02
HOURS_PM = 0x80
REG_B = 0x0B
REG_C_AF = 0x20

CAPABILITIES = {"res": 1, "acc": 50_000_000, "stz": 0}
UNSPECIFIED_TIMEZONE = 0x07FF
PAD_PATTERN = (0xA5, 0x5A)
ALARM_REFUSED = (1, 86401)

SCENARIOS = [
    ("volume", "the DXE dispatcher starts SmmRtc from the firmware volume after the SMM base",
     ("volume-dispatch",)),
    ("start-up", "run 1, the SMRAM copy and the published record",
     ("smm-base-installed", "startup", "startup-slots", "power-off")),
    ("gettime", "GetTime against QEMU's clock, capabilities, index-port bracket",
     ("gettime", "index-bracket")),
    ("formats", "SetTime and GetTime in BCD/binary x 24/12-hour",
     ("format-read", "format-set", "format-advanced")),
    ("wake-up", "alarm armed over a latched AF, reached, cleared, disarmed; the 2..86,400 s "
     "window",
     ("alarm-latched", "alarm-arm", "alarm-armed", "alarm-reached", "alarm-cleared",
      "alarm-disarm", "alarm-disarmed", "alarm-window")),
    ("invalid", "invalid times and NULL pointers", ("invalid-time", "invalid-pointer")),
    ("soak", "10,000 GetTime calls in a row", ("soak",)),
    ("smm", "the copy in SMRAM: its place in TSEG, reads from outside SMM, hostile requests",
     ("smm-dispatch", "smram-map", "smi-client", "smm-record", "smi-unavailable", "smm-outside-read",
      "smm-outside-read-code", "smi-hostile", "smi-after-hostile")),
    ("cost", "wall time of GetTime through an SMI beside a direct call",
     ("timing-start", "timing")),
]
# The scenario group that each MARK line opens or continues: the guest's time before a
# group's first result belongs to that group, and a failure names the right one.
MARK_GROUPS = {
    "gettime-before": "gettime",
    "format-before-read": "formats",
    "format-before-set": "formats",
    "format-before-advance": "formats",
    "alarm-before-arm": "wake-up",
    "alarm-before-reading": "wake-up",
    "soak-before": "soak",
}


# ---- Values on the application's lines ----

parse_line = qemu_boot.parse_line


def clock_time(text):
    """A time as the application prints it, or None if it is no valid date."""
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S")
    except ValueError:
        return None


def byte_list(text):
    return [int(item, 16) for item in text.split(",") if item]


def pair_list(text):
    return [tuple(int(part, 16) for part in item.split(":")) for item in text.split(",") if item]


def show_raw(raw):
    """QEMU's rtc-time answer as a date, whether or not it is a valid one."""
    return (f"{raw['tm_year'] + 1900}-{raw['tm_mon'] + 1:02}-{raw['tm_mday']:02} "
            f"{raw['tm_hour']:02}:{raw['tm_min']:02}:{raw['tm_sec']:02}")


def show_time(moment):
    return "invalid" if moment is None else moment.strftime("%Y-%m-%d %H:%M:%S")


# ---- The clock's register formats, for judging the bytes the driver writes ----

def encode(value, binary):
    return value if binary else (value // 10) << 4 | value % 10


def encode_hours(hour, register_b):
    binary = bool(register_b & REG_B_DM)
    if register_b & REG_B_24_HOUR:
        return encode(hour, binary)
    return encode(hour % 12 or 12, binary) | (HOURS_PM if hour >= 12 else 0)


def expected_time_writes(register_b, moment):
    """Register B with SET, the seven time registers, then register B as it was."""
    binary = bool(register_b & REG_B_DM)
    return [
        (REG_B, register_b | REG_B_SET),
        (0x00, encode(moment.second, binary)),
        (0x02, encode(moment.minute, binary)),
        (0x04, encode_hours(moment.hour, register_b)),
        (0x07, encode(moment.day, binary)),
        (0x08, encode(moment.month, binary)),
        (0x09, encode(moment.year % 100, binary)),
        (0x32, encode(moment.year // 100, False)),
        (REG_B, register_b & ~REG_B_SET & 0xFF),
    ]


def expected_alarm_registers(register_b, moment):
    binary = bool(register_b & REG_B_DM)
    return [encode(moment.second, binary), encode(moment.minute, binary),
            encode_hours(moment.hour, register_b)]


def next_alarm(alarm, now):
    """The moment an alarm of alarm's time of day next fires after the clock reads now."""
    today = now.replace(hour=alarm.hour, minute=alarm.minute, second=alarm.second)
    return today if today.time() > now.time() else today + datetime.timedelta(days=1)


# ---- QEMU ----

class Sample:
    """QEMU's clock at a checkpoint, and how long at most the guest had run before it."""

    def __init__(self, name, rtc, raw, running, reaction):
        self.name = name
        self.rtc = rtc
        self.raw = raw
        self.running = running
        self.reaction = reaction  # from the checkpoint line's arrival to the pause


def longest_run(earlier, later):
    """The most guest time that can have run between two checkpoints."""
    return later.running - earlier.running + TIMING_SLACK


class Guest(qemu_boot.Qemu):
    """QEMU running OVMF, the host application and the driver from a FAT folder, with or
    without SMM, on the boot checker's command line followed by the extra arguments; the
    runner answers the application's checkpoints on its standard input."""

    def __init__(self, qemu, code, vars_template, arguments, work, smm=False, extra=(),
                 standalone_mm=False):
        esp = os.path.join(work, "esp")
        os.makedirs(os.path.join(esp, "EFI", "BOOT"))
        shutil.copyfile(arguments.app, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
        if getattr(arguments, "driver", None):
            shutil.copyfile(arguments.driver, os.path.join(esp, "SmmRtc.efi"))
        variables = os.path.join(work, "OVMF_VARS.fd")
        shutil.copyfile(vars_template, variables)
        qmp_path = os.path.join(work, "qmp.sock")
        self.verbose = arguments.verbose
        # Standalone MM firmware: the TSEG it needs, and its MM core's debug log, which alone
        # shows what that core loaded.
        self.debug_log = os.path.join(work, "debug.log") if standalone_mm else None
        tseg = qemu_boot.STANDALONE_MM_TSEG_MBYTES if standalone_mm else None
        command = qemu_boot.command_line(qemu, code, variables, esp, smm, arguments.rtc_base,
                                         qmp_path, self.debug_log, tseg_mbytes=tseg)
        super().__init__(command + list(extra), qmp_path, stdin=subprocess.PIPE)
        self.resumed = time.monotonic()
        self.running = 0.0

    def checkpoint(self, name, arrival):
        """Pauses the guest, samples QEMU's clock, resumes it and acknowledges."""
        self.qmp.execute("stop")
        stopped = time.monotonic()
        self.running += stopped - self.resumed
        raw = self.qmp.rtc_time()
        sample = Sample(name, qemu_boot.rtc_datetime(raw), raw, self.running, stopped - arrival)
        self.resumed = time.monotonic()
        self.qmp.execute("cont")
        self.process.stdin.write(ACKNOWLEDGE_KEY)
        self.process.stdin.flush()
        return sample


# ---- Progress ----

class Progress:
    """Tells the person watching how far the run has got, and keeps the last checkpoint.

    stage() marks a step of the run itself (QEMU started, the application's first line);
    line() takes each line of the application as it arrives and prints a verdict whenever a
    scenario group ends. groups is a list of (group, description, result line names), marks
    maps MARK line names to their groups; other lines stay in the group that is running.
    """

    def __init__(self, groups, marks, time_limit):
        self.started = time.monotonic()
        self.time_limit = time_limit
        self.group_of = {name: group for group, _, names in groups for name in names}
        self.group_of.update(marks)
        self.group = None
        self.group_started = self.started
        self.passed = self.failed = 0
        self.last = "none (QEMU not started)"

    def elapsed(self):
        return time.monotonic() - self.started

    def say(self, text):
        print(f"[{self.elapsed():6.1f} s] {text}", flush=True)

    def stage(self, name):
        self.last = name
        self.group_started = time.monotonic()
        self.say(name)

    def line(self, kind, name, fields, verdict=None):
        """A line of the application; verdict is the judgement of a CHECK or RESULT line."""
        group = self.group_of.get(name)
        if group is not None and group != self.group:
            self.end_group()
            self.group = group
        self.last = f"{kind} {result_label(name, fields)}"
        if self.group is not None:
            self.last += f" (scenario group {self.group})"
        if verdict is not None:
            if verdict.failures:
                self.failed += 1
            else:
                self.passed += 1

    def end_group(self):
        """Prints the verdict of the group that is running, if any."""
        if self.group is None:
            return
        state = "FAIL" if self.failed else "PASS"
        self.say(f"{state} {self.group}: {self.passed} of {self.passed + self.failed} results "
                 f"passed in {time.monotonic() - self.group_started:.1f} s")
        self.group = None
        self.group_started = time.monotonic()
        self.passed = self.failed = 0

    def give_up(self, reason):
        """Ends the run early: prints why and returns the failed verdict."""
        self.say("FAIL " + reason)
        self.group = None
        return failed(reason)

    def out_of_time(self):
        return f"time limit of {self.time_limit:.0f} s reached; {self.where()}"

    def where(self):
        return f"last checkpoint reached: {self.last}"


# ---- Judging ----

class Verdict:
    """The findings on one result line: every failed expectation, and what was seen."""

    def __init__(self):
        self.failures = []
        self.details = []

    def expect(self, condition, failure):
        if not condition:
            self.failures.append(failure)

    def status(self, actual, wanted, what="status"):
        self.expect(actual == wanted,
                    f"{what} {status_name(actual)}, wanted {status_name(wanted)}")

    def see(self, detail):
        self.details.append(detail)


class Judge(smm_checks.SmmJudges):
    """Judges the application's result lines with the clock samples taken around them."""

    def __init__(self):
        self.smm_start()
        self.samples = {}
        self.previous = None
        self.current = None
        self.notes = []
        self.records = []  # the fields of each RECORD line, in order
        self.volume = None  # for a boot from the volume: VolumeFiles

    def take(self, sample):
        self.previous, self.current = self.current, sample
        self.samples[sample.name] = sample

    def judge(self, name, fields):
        verdict = Verdict()
        method = getattr(self, "judge_" + name.replace("-", "_"), None)
        if method is None:
            verdict.expect(False, "no judge for this line")
            return verdict
        try:
            method(verdict, fields)
        except (KeyError, ValueError, TypeError, AttributeError) as error:
            verdict.expect(False, f"malformed line ({error!r})")
        return verdict

    # -- helpers --

    def reading(self, verdict, fields):
        """A time as GetTime or GetWakeupTime returned it; None if the call failed."""
        verdict.status(number(fields["status"]), EFI_SUCCESS)
        moment = clock_time(fields["time"])
        if number(fields["status"]) != EFI_SUCCESS:
            return None
        verdict.expect(moment is not None, f"time {fields['time']} is no valid date")
        verdict.expect(number(fields["ns"]) == 0, f"Nanosecond {fields['ns']}, wanted 0")
        verdict.expect(number(fields["tz"]) == UNSPECIFIED_TIMEZONE,
                       f"TimeZone {fields['tz']}, wanted 0x7ff")
        verdict.expect(number(fields["dl"]) == 0, f"Daylight {fields['dl']}, wanted 0")
        verdict.expect(tuple(pair_list(fields["pads"])[0]) == PAD_PATTERN,
                       f"pad bytes changed to {fields['pads']}")
        return moment

    def bracketed(self, verdict, moment, what):
        """moment must lie between the clock samples before and after it was read."""
        earlier, later = self.previous.rtc, self.current.rtc
        verdict.see(f"{what} {show_time(moment)}, QEMU {show_time(earlier)}.."
                    f"{show_time(later)}")
        if moment is None:
            return
        verdict.expect(earlier is not None and later is not None, "QEMU's clock unreadable")
        if earlier is not None and later is not None:
            verdict.expect(earlier <= moment <= later,
                           f"{what} {show_time(moment)} outside QEMU's "
                           f"{show_time(earlier)}..{show_time(later)}")

    def alarm_reading(self, verdict, fields, enabled, pending):
        verdict.expect(number(fields["enabled"]) == enabled,
                       f"Enabled {fields['enabled']}, wanted {enabled}")
        verdict.expect(number(fields["pending"]) == pending,
                       f"Pending {fields['pending']}, wanted {pending}")
        moment = self.reading(verdict, fields)
        wake = clock_time(fields["wake"])
        verdict.see(f"Enabled {fields['enabled']} Pending {fields['pending']} "
                    f"time {show_time(moment)}")
        if moment is None or wake is None:
            return
        candidates = {next_alarm(wake, sample.rtc) for sample in (self.previous, self.current)
                      if sample.rtc is not None}
        verdict.expect(moment in candidates,
                       f"alarm reported {show_time(moment)}, wanted "
                       f"{' or '.join(show_time(c) for c in sorted(candidates))}")

    # -- start-up --

    def judge_smm_base_installed(self, verdict, fields):
        verdict.status(number(fields["status"]), EFI_SUCCESS, "InstallProtocolInterface")
        verdict.see("host SMM base protocol installed")

    def judge_startup(self, verdict, fields):
        verdict.status(number(fields["load"]), EFI_SUCCESS, "LoadImage of run 1")
        verdict.status(number(fields["start"]), EFI_SUCCESS, "run 1")
        verdict.status(number(fields["copy_load"]), EFI_SUCCESS, "Register's LoadImage")
        verdict.status(number(fields["copy_start"]), EFI_SUCCESS, "run 2")
        verdict.status(number(fields["locate"]), EFI_SUCCESS, "LocateProtocol of the record")
        verdict.expect(number(fields["size"]) == 40, f"Size {fields['size']}, wanted 40")
        verdict.see(f"run 1 {status_name(number(fields['start']))}, run 2 "
                    f"{status_name(number(fields['copy_start']))}, Size {fields['size']}")

    def judge_startup_slots(self, verdict, fields):
        copy, copy_size = number(fields["copy"]), number(fields["copy_size"])
        run1, run1_size = number(fields["run1"]), number(fields["run1_size"])
        verdict.expect(copy != 0 and copy != run1, "no second copy was loaded")
        for slot in ("get", "set", "getw", "setw"):
            address = number(fields[slot])
            verdict.expect(copy <= address < copy + copy_size,
                           f"slot {slot} at {address:#x} outside the copy "
                           f"{copy:#x}+{copy_size:#x}")
            verdict.expect(not run1 <= address < run1 + run1_size,
                           f"slot {slot} at {address:#x} inside run 1's image")
        verdict.see(f"slots in the copy at {copy:#x}+{copy_size:#x} (run 1 at {run1:#x})")

    # -- the boot from the firmware volume --

    def judge_volume_dispatch(self, verdict, fields):
        """Who started SmmRtc, from where, and in which order, from the loaded images the
        application listed: run 1 by the dispatcher from the DXE volume, after the SMM base,
        and the copy by the SMM base from the same file."""
        volume = self.volume
        verdict.expect(volume is not None, "a volume boot line in a boot from the disk")
        if volume is None:
            return
        images = [record for record in self.records if "handle" in record]
        verdict.expect(len(images) == number(fields["images"]) > 0,
                       f"{len(images)} loaded images listed of {fields['images']}")
        drivers = [image for image in images if image.get("file", "").upper() == volume.driver]
        if volume.smm_base is None:
            self.judge_never_started(verdict, fields, drivers)
            return
        bases = [image for image in images if image.get("file", "").upper() == volume.smm_base]
        verdict.status(number(fields["smm_base"]), EFI_SUCCESS, "LocateProtocol of the SMM base")
        verdict.status(number(fields["locate"]), EFI_SUCCESS, "LocateProtocol of the record")
        verdict.expect(number(fields["size"]) == 40, f"Size {fields['size']}, wanted 40")
        verdict.expect(len(bases) == 1, f"the SMM base driver loaded {len(bases)} times")
        copies = [image for image in drivers if image["handle"] == fields.get("copy")]
        runs = [image for image in drivers if image["handle"] != fields.get("copy")]
        verdict.expect(len(copies) == 1 and len(runs) == 1,
                       f"SmmRtc's file loaded {len(drivers)} times, wanted twice (run 1 and the "
                       "copy that Register loaded)")
        if len(bases) != 1 or len(copies) != 1 or len(runs) != 1:
            return
        base, run1, copy = bases[0], runs[0], copies[0]
        for what, image in (("SMM base", base), ("run 1", run1), ("copy", copy)):
            verdict.expect(image.get("nodes") == "2" and image.get("fv") == base.get("fv"),
                           f"{what}'s device path is not the DXE volume's node and its file's")
        verdict.expect(run1["parent"] == base["parent"] != fields["app"],
                       f"run 1's parent {run1['parent']} is not the dispatcher "
                       f"{base['parent']} that started the SMM base")
        # The dispatcher's image is the DXE core's: the one loaded image without a parent.
        core = [image for image in images if image["handle"] == base["parent"]]
        verdict.expect(len(core) == 1 and number(core[0].get("parent", "1")) == 0,
                       f"the SMM base's parent {base['parent']} is not the DXE core's image")
        verdict.expect(copy["parent"] == base["handle"],
                       f"the copy's parent {copy['parent']} is not the SMM base {base['handle']}")
        order = [number(image["index"]) for image in (base, run1, copy)]
        verdict.expect(order == sorted(order),
                       f"loaded in the order SMM base, run 1, copy: indices {order}")
        verdict.expect(number(fields["register_calls"]) == 1,
                       f"Register called {fields['register_calls']} times")
        verdict.status(number(fields["source"]), EFI_SUCCESS, "reading the PE32 section")
        verdict.expect(number(fields["source_size"]) == volume.pe32_size,
                       f"read {fields['source_size']} bytes of PE32, the file holds "
                       f"{volume.pe32_size}")
        verdict.status(number(fields["copy_start"]), EFI_SUCCESS, "run 2")
        verdict.see(f"the DXE core's dispatcher ({base['parent']}) started the SMM base "
                    f"FvFile({volume.smm_base}) as image {order[0]}, then run 1 of SmmRtc "
                    f"FvFile({volume.driver}) as image {order[1]}, both from the DXE volume "
                    f"Fv({base['fv'].upper()}); run 1's Register read the file's "
                    f"{volume.pe32_size}-byte PE32 section and the SMM base started the copy "
                    f"as image {order[2]}")

    def judge_never_started(self, verdict, fields, drivers):
        verdict.status(number(fields["smm_base"]), EFI_NOT_FOUND, "LocateProtocol of the SMM base")
        verdict.status(number(fields["locate"]), EFI_NOT_FOUND, "LocateProtocol of the record")
        verdict.expect(not drivers, f"SmmRtc's file was loaded {len(drivers)} times without the "
                                    "SMM base")
        verdict.see(f"no SMM base: none of the {fields['images']} loaded images is "
                    f"FvFile({self.volume.driver}), no record published, and the firmware booted "
                    "on to the application on the disk")

    # -- GetTime --

    def judge_gettime(self, verdict, fields):
        moment = self.reading(verdict, fields)
        for key, wanted in CAPABILITIES.items():
            verdict.expect(number(fields[key]) == wanted,
                           f"capability {key} {fields[key]}, wanted {wanted}")
        self.bracketed(verdict, moment, "GetTime")

    def judge_index_bracket(self, verdict, fields):
        verdict.expect(fields["saved"] != "none", "the index port was never read")
        if fields["saved"] != "none":
            verdict.expect(fields["restored"] == fields["saved"],
                           f"index port restored to {fields['restored']}, "
                           f"found as {fields['saved']}")
            verdict.see(f"port 0x70 read {fields['saved']}, first selection "
                        f"{fields['selected']}, restored {fields['restored']}")

    # -- the four register formats --

    def judge_format_read(self, verdict, fields):
        moment = self.reading(verdict, fields)
        self.bracketed(verdict, moment, f"{fields['fmt']} GetTime")

    def judge_format_set(self, verdict, fields):
        verdict.status(number(fields["status"]), EFI_SUCCESS)
        wanted = clock_time(fields["time"])
        register_b = number(fields["b"])
        writes = pair_list(fields["writes"])
        expected = expected_time_writes(register_b, wanted)
        verdict.expect(writes == expected,
                       "writes " + fmt_writes(writes) + ", wanted " + fmt_writes(expected))
        binary = bool(register_b & REG_B_DM)
        rtc = self.current.rtc
        if binary:
            # QEMU decodes the BCD century byte as binary: its own view is no judge here.
            verdict.see(f"{fields['fmt']} SetTime {show_time(wanted)}: bytes {fmt_writes(writes)}")
            if writes == expected:
                self.notes.append(f"after the {fields['fmt']} SetTime of {show_time(wanted)} "
                                  f"(century byte {writes[-2][1]:#04x}), QEMU's rtc-time read "
                                  f"{show_raw(self.current.raw)}")
            return
        longest = longest_run(self.previous, self.current)
        verdict.see(f"{fields['fmt']} SetTime {show_time(wanted)}, QEMU shows "
                    f"{show_time(rtc)}")
        verdict.expect(rtc is not None and
                       0 <= (rtc - wanted).total_seconds() <= 1 + int(longest),
                       f"QEMU shows {show_time(rtc)} after SetTime {show_time(wanted)}")

    def judge_format_advanced(self, verdict, fields):
        moment = self.reading(verdict, fields)
        wanted = clock_time(fields["set"])
        longest = longest_run(self.samples["format-before-set"], self.current)
        if moment is None:
            return
        # The application stalls 1.5 s between the two calls: the clock must have ticked.
        advance = (moment - wanted).total_seconds()
        lowest, highest = 1, 1 + int(longest)
        verdict.see(f"{fields['fmt']} GetTime {show_time(moment)}, {advance:.0f} s after "
                    f"SetTime (allowed {lowest}..{highest})")
        verdict.expect(lowest <= advance <= highest,
                       f"{show_time(moment)} is {advance:.0f} s after SetTime "
                       f"{show_time(wanted)}, wanted {lowest}..{highest}")
        self.bracketed(verdict, moment, "GetTime")

    # -- the wake-up alarm --

    def judge_alarm_latched(self, verdict, fields):
        register_c = number(fields["register_c"])
        verdict.expect(register_c & REG_C_AF, f"AF clear in register C {register_c:#04x}")
        verdict.see(f"midnight, alarm disarmed and its registers at 0: register C "
                    f"{register_c:#04x}, AF latched; the next midnight leaves it for arming")

    def judge_alarm_arm(self, verdict, fields):
        verdict.status(number(fields["now_status"]), EFI_SUCCESS, "GetTime")
        verdict.status(number(fields["status"]), EFI_SUCCESS)
        wake = clock_time(fields["wake"])
        register_b, *alarm = byte_list(fields["state"])
        verdict.expect(register_b & REG_B_AIE, f"AIE clear in register B {register_b:#04x}")
        verdict.expect(not register_b & REG_B_SET, f"SET left in register B {register_b:#04x}")
        if wake is not None:
            verdict.expect(alarm == expected_alarm_registers(register_b, wake),
                           f"alarm registers {fmt_bytes(alarm)} for {show_time(wake)}")
        verdict.see(f"armed for {show_time(wake)}: register B {register_b:#04x}, "
                    f"alarm registers {fmt_bytes(alarm)}")

    def judge_alarm_armed(self, verdict, fields):
        self.alarm_reading(verdict, fields, enabled=1, pending=0)

    def judge_alarm_reached(self, verdict, fields):
        self.alarm_reading(verdict, fields, enabled=1, pending=1)

    def judge_alarm_cleared(self, verdict, fields):
        self.alarm_reading(verdict, fields, enabled=1, pending=0)

    def judge_alarm_disarmed(self, verdict, fields):
        self.alarm_reading(verdict, fields, enabled=0, pending=0)

    def judge_alarm_disarm(self, verdict, fields):
        verdict.status(number(fields["status"]), EFI_SUCCESS)
        before, after = byte_list(fields["before"]), byte_list(fields["after"])
        verdict.expect(not after[0] & REG_B_AIE, f"AIE still set: register B {after[0]:#04x}")
        verdict.expect(after[0] == before[0] & ~REG_B_AIE,
                       f"register B {before[0]:#04x} became {after[0]:#04x}")
        verdict.expect(after[1:] == before[1:], "alarm registers changed")
        verdict.see(f"register B {before[0]:#04x} -> {after[0]:#04x}, alarm registers kept")

    def judge_alarm_window(self, verdict, fields):
        ahead = number(fields["ahead"])
        status = number(fields["status"])
        before, after = byte_list(fields["before"]), byte_list(fields["after"])
        wake = clock_time(fields["wake"])
        verdict.expect(number(fields["ticked"]) == 0, "no attempt fell between two ticks")
        if ahead in ALARM_REFUSED:
            verdict.status(status, EFI_INVALID_PARAMETER, f"arming {ahead} s ahead")
            verdict.expect(after == before,
                           f"clock changed: {fmt_bytes(before)} -> {fmt_bytes(after)}")
            verdict.see(f"{ahead} s ahead: {status_name(status)}, registers unchanged")
            return
        verdict.status(status, EFI_SUCCESS, f"arming {ahead} s ahead")
        verdict.expect(after[0] & REG_B_AIE, f"AIE clear in register B {after[0]:#04x}")
        if wake is not None:
            verdict.expect(after[1:] == expected_alarm_registers(after[0], wake),
                           f"alarm registers {fmt_bytes(after[1:])} for {show_time(wake)}")
        verdict.status(number(fields["read"]), EFI_SUCCESS, "GetWakeupTime")
        reported = clock_time(fields["reported"])
        verdict.expect(reported == wake,
                       f"GetWakeupTime {show_time(reported)}, wanted {show_time(wake)}")
        verdict.see(f"{ahead} s ahead: {status_name(status)}, reported {show_time(reported)}")

    # -- invalid parameters --

    def judge_invalid_time(self, verdict, fields):
        for call in ("settime", "arm"):
            verdict.status(number(fields[call]), EFI_INVALID_PARAMETER, call)
            verdict.expect(number(fields[call + "_io"]) == 0,
                           f"{call} made {fields[call + '_io']} port accesses")
        verdict.see(f"{fields['case']}: SetTime and arming refused, no port access")

    def judge_invalid_pointer(self, verdict, fields):
        verdict.status(number(fields["status"]), EFI_INVALID_PARAMETER)
        verdict.expect(number(fields["io"]) == 0, f"{fields['io']} port accesses")
        verdict.expect(number(fields["untouched"]) == 1, "an output was written")
        verdict.see(f"{fields['case']}: {status_name(number(fields['status']))}")

    # -- soak --

    def judge_soak(self, verdict, fields):
        # A GetTime whose own trace shows its update wait spending the whole budget with UIP
        # set returned EFI_TIMEOUT as it must: QEMU holds UIP until its update timer runs,
        # which a starved QEMU main loop can put off beyond the budget's port reads. Every
        # other failure is the driver's.
        failures, spent = number(fields["failures"]), number(fields["timeouts_spent"])
        causes = (f"{fields['timeouts']} EFI_TIMEOUT ({spent} after the whole budget with "
                  f"UIP set), {fields['device_errors']} EFI_DEVICE_ERROR, {fields['other']} "
                  f"other; the first at call {fields['failed_call']}: "
                  f"{status_name(number(fields['failed_status']))} after "
                  f"{fields['failed_io']} SmmIo calls")
        verdict.expect(failures == spent, f"{failures} calls failed: {causes}")
        verdict.expect(number(fields["backwards"]) == 0,
                       f"time went backwards {fields['backwards']} times")
        first, last = clock_time(fields["first"]), clock_time(fields["last"])
        earlier, later = self.previous.rtc, self.current.rtc
        verdict.expect(None not in (first, last, earlier, later), "no valid readings")
        if None not in (first, last, earlier, later):
            verdict.expect(earlier <= first, f"first {show_time(first)} before QEMU's "
                                             f"{show_time(earlier)}")
            latest = 1 + int(self.current.reaction + TIMING_SLACK)
            verdict.expect(0 <= (later - last).total_seconds() <= latest,
                           f"last {show_time(last)}, QEMU {show_time(later)}")
        failed = f"{failures} failed" + (f" ({causes})" if failures else "")
        verdict.see(f"{fields['calls']} calls, {failed}, "
                    f"{show_time(first)}..{show_time(last)}, QEMU then {show_time(later)}")


def fmt_bytes(values):
    return ",".join(f"{value:02x}" for value in values)


def fmt_writes(writes):
    return ",".join(f"{register:02x}={value:02x}" for register, value in writes)


# ---- Facts about QEMU's clock, from the application's NOTE lines ----

def describe_note(name, fields):
    if name == "clock-at-boot":
        return (f"at boot: port 0x70 reads {fields['port70']}, register A {fields['a']}, "
                f"B {fields['b']}, D {fields['d']}, century {fields['century']}")
    if name == "refresh-toggle":
        return (f"port 0x61 bit 4 changed {fields['changes']} times in "
                f"{fields['reads']} back-to-back reads")
    if name == "io-per-gettime":
        mean = number(fields["mean_x100"]) / 100
        return (f"SmmIo calls per GetTime: fewest {fields['fewest']}, most "
                f"{fields['most']}, mean {mean:.2f}")
    if name == "smm-base":
        return (f"SMM base: Register called {fields['register_calls']} time(s), InSmm "
                f"{fields['insmm_calls']} (TRUE {fields['insmm_true']}), GetSmstLocation "
                f"{fields['smst_calls']}")
    return name + " " + " ".join(f"{key}={value}" for key, value in fields.items())


# ---- The run ----

class VolumeFiles(NamedTuple):
    """What a boot from the volume is judged against, read from the FFS files put into it."""

    driver: str  # SmmRtc's file GUID
    pe32_size: int  # the bytes of its PE32 section's image
    smm_base: str  # the SMM base's file GUID, None when the image does not hold it


def volume_files(driver_ffs, smm_base_ffs):
    with open(driver_ffs, "rb") as source:
        driver = reader.read_ffs_file(source.read())
    pe32 = [section for section in driver.sections
            if section.type == layout.SECTION_TYPES["PE32"]]
    return VolumeFiles(driver.name, len(pe32[0].body), file_guid(smm_base_ffs))


def file_guid(ffs):
    """The name GUID of an FFS file, or None without one."""
    if not ffs:
        return None
    with open(ffs, "rb") as source:
        return reader.read_ffs_file(source.read()).name


def find_tools(arguments):
    qemu = shutil.which(arguments.qemu)
    code = os.path.join(arguments.ovmf, OVMF_CODE)
    variables = os.path.join(arguments.ovmf, OVMF_VARS)
    missing = []
    if qemu is None:
        missing.append(f"{arguments.qemu} (Debian package qemu-system-x86)")
    for path in (code, variables):
        if not os.path.isfile(path):
            missing.append(f"{path} (Debian package ovmf)")
    return qemu, code, variables, missing


def follow(guest, judge, deadline, progress, results):
    """Serves the application's lines until END, adding each judged result to results as
    (line name, fields, verdict)."""
    first = True
    while True:
        try:
            arrival, text = guest.next_line(deadline)
        except TimeoutError:
            results.append(("power-off", {}, progress.give_up(progress.out_of_time())))
            return
        if text is None:
            results.append(("power-off", {}, progress.give_up(
                "the application stopped before END; " + progress.where())))
            return
        kind, name, fields = parse_line(text)
        if guest.verbose:
            print("  guest:", text, flush=True)
        if first:
            progress.stage("the application is running")
            first = False
        judge.observe(kind, name, fields, arrival, guest)
        verdict = None
        if kind in ("MARK", "CHECK"):
            judge.take(guest.checkpoint(name, arrival))
        if kind in ("CHECK", "RESULT"):
            verdict = judge.judge(name, fields)
            results.append((name, fields, verdict))
        elif kind == "NOTE":
            judge.notes.append(describe_note(name, fields))
        elif kind == "RECORD":
            judge.records.append(fields)
        elif kind == "END":
            progress.end_group()
            verdict = Verdict()
            verdict.expect(guest.wait_for_exit(max(deadline, time.monotonic() + 1.0)),
                           "QEMU still running after ResetSystem; " + progress.out_of_time())
            verdict.see("ResetSystem(EfiResetShutdown) ended QEMU")
            results.append(("power-off", {}, verdict))
            progress.stage("QEMU powered off")
            return
        progress.line(kind, name, fields, verdict)


def run(arguments, qemu, code, variables, judge=None):
    """Boots the guest once and serves it until it powers off or the time limit is reached.
    A judge given carries what an earlier boot measured."""
    judge = judge or Judge()
    judge.volume = arguments.volume
    judge.smm_without_driver = getattr(arguments, "smm_without_driver", False)
    judge.smm_boot = boot_kind(arguments)
    judge.front = file_guid(getattr(arguments, "front_ffs", None))
    judge.images = {"driver": smm_checks.image_layout(getattr(arguments, "driver_ffs", None)),
                    "front": smm_checks.image_layout(getattr(arguments, "front_ffs", None))}
    progress = Progress(SCENARIOS, MARK_GROUPS, arguments.time_limit)
    deadline = time.monotonic() + arguments.time_limit
    results = []
    with tempfile.TemporaryDirectory(prefix="smmrtc-qemu-") as work:
        guest = Guest(qemu, code, variables, arguments, work, smm=arguments.smm,
                      standalone_mm=judge.smm_boot == "standalone-mm")
        progress.stage(f"QEMU started, booting OVMF (time limit {arguments.time_limit:.0f} s)")
        try:
            guest.connect(deadline)
            progress.stage("QMP connected, waiting for the application")
            follow(guest, judge, deadline, progress, results)
        except (RuntimeError, OSError) as error:
            results.append(("power-off", {},
                            progress.give_up(f"QEMU: {error}; {progress.where()}")))
        finally:
            guest.stop()
    return results, judge.notes, guest


def boot_kind(arguments):
    """The SMM boot an argument set asks for, a key of smm_checks.SMM_BOOTS."""
    if getattr(arguments, "standalone_mm", None) is not None:
        return "standalone-mm"
    return "pi" if getattr(arguments, "pi_smm", False) else "framework"


def failed(reason):
    verdict = Verdict()
    verdict.expect(False, reason)
    return verdict


def result_label(name, fields):
    for key in ("fmt", "case", "ahead", "way"):
        if key in fields:
            return f"{name} {fields[key]}"
    return name


def report(arguments, results, notes, guest, figures=()):
    failures = [result for result in results if result[2].failures]
    if arguments.show:
        print(f"SmmRtc under QEMU with OVMF, clock started at {arguments.rtc_base}")
        for scenario, description, names in SCENARIOS:
            mine = [result for result in results if result[0] in names]
            bad = [result for result in mine if result[2].failures]
            # Each kind of boot (disk, volume, SMM) runs only some groups: one without
            # results says so; a boot cut short fails on its own power-off result.
            state = "FAIL" if bad else "PASS" if mine else " -- "
            print(f"\n[{state}] {scenario}: {description}"
                  + ("" if mine else " (not part of this boot)"))
            for name, fields, verdict in mine:
                mark = "  ok  " if not verdict.failures else "  FAIL"
                print(f"{mark} {result_label(name, fields)}: "
                      + "; ".join(verdict.failures or verdict.details))
        print("\nWhat QEMU's clock does:")
        for note in notes:
            print("  - " + note)
        if figures:
            print("\nFigures:")
        for figure in figures:
            print("  - " + figure)
    else:
        for name, fields, verdict in results:
            state = "FAIL" if verdict.failures else "PASS"
            print(f"{state} {result_label(name, fields)}: "
                  + "; ".join(verdict.failures or verdict.details))
        for note in notes:
            print("NOTE " + note)
        for figure in figures:
            print("FIGURE " + figure)
    if failures and not arguments.verbose:
        print(f"\nLast {LOG_TAIL_LINES} lines of the serial console:")
        for line in guest.log[-LOG_TAIL_LINES:]:
            print("  | " + line)
        if not guest.log:
            print("  (nothing: the console stayed silent)")
        for line in guest.errors[-10:]:
            print("  QEMU: " + line)
    print(f"\n{len(results) - len(failures)} of {len(results)} results passed")
    return 1 if failures else 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(here))), "build")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", default=os.path.join(build, "SmmRtcHost.efi"))
    parser.add_argument("--driver", default=os.path.join(build, "SmmRtc.efi"))
    parser.add_argument("--firmware",
                        help="boot this firmware image (made with smmrtc-fwimage) in place of "
                             f"{OVMF_CODE}; the disk then holds the application alone")
    parser.add_argument("--driver-ffs", help="with --firmware: SmmRtc's FFS file in the image")
    parser.add_argument("--smm-base-ffs",
                        help="with --firmware: the SMM base's FFS file in the image; without "
                             "it, SmmRtc must never start")
    parser.add_argument("--smm", action="store_true",
                        help="with --firmware: boot with SMM, the firmware's flash writable "
                             "only from SMM")
    parser.add_argument("--smm-without-driver", action="store_true",
                        help="with --smm: the image holds no SmmRtc; no record may reach SMRAM")
    parser.add_argument("--pi-smm", action="store_true",
                        help="with --smm: the image holds SmmRtc as a PI SMM driver (--driver-ffs) "
                             "for the firmware's own SMM core, and no SMM base of ours")
    parser.add_argument("--standalone-mm", metavar="BASE",
                        help="with --smm: the image was made from BASE, OVMF with a Standalone "
                             "MM core, and holds SmmRtc as a Standalone MM driver (--driver-ffs); "
                             "booted with its variable store OVMF_VARS.fd beside BASE, the TSEG "
                             "it needs and its debug log; skipped when BASE is missing")
    parser.add_argument("--front-ffs",
                        help="with --smm: the SMI front's FFS file in the image; it must be "
                             "dispatched exactly when there is a record")
    parser.add_argument("--compare-firmware", nargs=3, metavar=("IMAGE", "APP", "SMM_BASE_FFS"),
                        help="with --smm: first boot IMAGE, a volume image with the SMM base "
                             "SMM_BASE_FFS, without SMM and with APP on the disk, for the wall "
                             "time of a direct GetTime beside one through an SMI")
    parser.add_argument("--compare-framework-smm", nargs=3,
                        metavar=("IMAGE", "APP", "SMM_BASE_FFS"),
                        help="with --smm --pi-smm: then boot IMAGE, the Framework SMM image with "
                             "the DXE half SMM_BASE_FFS, for the wall time of GetTime through "
                             "an SMI on both builds")
    parser.add_argument("--compare-pi-smm", nargs=2, metavar=("IMAGE", "DRIVER_FFS"),
                        help="with --smm --standalone-mm: then boot IMAGE, the PI SMM image with "
                             "SmmRtc's PI file DRIVER_FFS, for the wall time of GetTime through "
                             "an SMI on all three builds")
    parser.add_argument("--compare-driver-ffs",
                        help="SmmRtc's FFS file in the images of the boots before this one "
                             "(default: --driver-ffs)")
    parser.add_argument("--compare-front-ffs",
                        help="the SMI front's FFS file in the SMM images of the boots before "
                             "this one (default: --front-ffs)")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--ovmf", default=OVMF_DIRECTORY,
                        help=f"folder with {OVMF_CODE} and {OVMF_VARS}")
    parser.add_argument("--rtc-base", default=DEFAULT_RTC_BASE,
                        help="QEMU's clock at power-on (-rtc base=)")
    parser.add_argument("--time-limit", type=float, default=DEFAULT_TIME_LIMIT,
                        help="seconds before the run is given up")
    parser.add_argument("--show", action="store_true",
                        help="print the results by scenario, for people")
    parser.add_argument("--verbose", action="store_true",
                        help="echo the application's lines as they arrive")
    arguments = parser.parse_args()
    # Progress lines must reach a person at once, also through ctest's pipe.
    sys.stdout.reconfigure(line_buffering=True)

    qemu, code, variables, missing = find_tools(arguments)
    boot_variables = variables
    if arguments.standalone_mm is not None:
        boot_variables = os.path.join(os.path.dirname(arguments.standalone_mm), OVMF_MM_VARS)
        if not os.path.isfile(arguments.standalone_mm) or not os.path.isfile(boot_variables):
            missing.append("an OVMF image with a Standalone MM core and its OVMF_VARS.fd (the "
                           "build's SMMRTC_STANDALONE_MM_CODE, now "
                           f"'{arguments.standalone_mm}'; docs/testing.md)")
    if missing:
        print("SKIP: QEMU test needs " + " and ".join(missing))
        return SKIP_RETURN_CODE
    arguments.volume = None
    if arguments.firmware:
        code, arguments.driver = arguments.firmware, None
        if not arguments.driver_ffs:
            parser.error("--firmware needs --driver-ffs")
    for path in (arguments.app, arguments.driver or code, arguments.driver_ffs or code,
                 arguments.smm_base_ffs or code):
        if not os.path.isfile(path):
            print(f"error: {path} not found; build first (cmake --build build)")
            return 2
    if arguments.firmware:
        arguments.volume = volume_files(arguments.driver_ffs, arguments.smm_base_ffs)
    judge = Judge()
    results = []
    for boot in comparison_boots(arguments):
        boot_judge = Judge()
        boot_results, _, _ = run(boot, qemu, boot.firmware, variables, boot_judge)
        boot_judge.name_timings(boot_kind(boot))
        results += boot_results
        judge.timings.update(boot_judge.timings)
    boot_results, notes, guest = run(arguments, qemu, code, boot_variables, judge)
    judge.name_timings(boot_kind(arguments))
    return report(arguments, results + boot_results, notes, guest, judge.timing_figures())


def comparison_boots(arguments):
    """The boots made before the one asked for, for the cost of GetTime each way: the volume
    boot of direct calls, then the Framework SMM boot."""
    boots = []
    earlier = argparse.Namespace(**vars(arguments))
    earlier.standalone_mm = None
    earlier.front_ffs = arguments.compare_front_ffs or arguments.front_ffs
    if arguments.compare_firmware:
        direct = argparse.Namespace(**vars(earlier))
        direct.firmware, direct.app, direct.smm_base_ffs = arguments.compare_firmware
        direct.driver_ffs = arguments.compare_driver_ffs or arguments.driver_ffs
        direct.smm = direct.pi_smm = False
        direct.front_ffs = None
        direct.volume = volume_files(direct.driver_ffs, direct.smm_base_ffs)
        boots.append(direct)
    if arguments.compare_framework_smm:
        framework = argparse.Namespace(**vars(earlier))
        framework.firmware, framework.app, framework.smm_base_ffs = arguments.compare_framework_smm
        framework.driver_ffs = arguments.compare_driver_ffs or arguments.driver_ffs
        framework.pi_smm = False
        framework.volume = volume_files(framework.driver_ffs, framework.smm_base_ffs)
        boots.append(framework)
    if arguments.compare_pi_smm:
        pi = argparse.Namespace(**vars(earlier))
        pi.firmware, pi.driver_ffs = arguments.compare_pi_smm
        pi.pi_smm = True
        pi.smm_base_ffs = None
        pi.volume = volume_files(pi.driver_ffs, None)
        boots.append(pi)
    return boots


if __name__ == "__main__":
    sys.exit(main())
