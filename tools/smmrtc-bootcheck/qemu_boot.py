# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots a firmware image under QEMU with one UEFI application on a FAT disk, and follows
the application's lines on the serial console.

The image is the code flash (pflash unit 0, read-only); the variable store (unit 1) is a
copy made in a temporary folder, so the store given is never written. An SMM boot adds the
machine's SMM and the flash that only SMM may write:

    -machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on

Every path QEMU is given is absolute, so that QEMU reads no protocol prefix (fat:, nbd:,
json:) into it, with each "," doubled, which QEMU reads as a "," of the value rather than the
start of the next option; a FAT disk's folder cannot hold ":", which QEMU reads as the end of
that disk's own options, and is refused. QEMU gets the kernel's parent-death signal: it is
killed when the thread that started it ends, however that thread's process ends.

Used by smmrtc-bootcheck and by the boot tests: the test runner follows its guests with
Qemu, Qmp and parse_line, the tests that start an application with no runner with Boot.
Both judge the applications' lines with number() and the UEFI statuses below.
"""

import ctypes
import datetime
import json
import os
import queue
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from typing import NamedTuple

OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
SMM_OPTIONS = ("-global", "driver=cfi.pflash01,property=secure,value=on")
# The longest a QMP command may take to answer.
QMP_REPLY_LIMIT = 10.0
# How often Qmp.next_event asks QEMU, whose answer brings the events that came before it.
EVENT_POLL = 0.05
ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[=>78cDEHM])")
# How QEMU names TSEG in "info mtree": the window that SMM sees and the hole everyone else
# sees at the same addresses.
TSEG_REGION = re.compile(
    r"^\s*([0-9a-f]+)-([0-9a-f]+) \(prio -?\d+, [a-z]+\): (?:alias )?tseg-(?:window|blackhole)",
    re.MULTILINE)

# The TSEG that firmware with a Standalone MM core needs: with QEMU's own 16 MiB its MM
# variable driver runs out of MMRAM and the boot stops (20 MiB is the least that boots).
STANDALONE_MM_TSEG_MBYTES = 32
# How a Standalone MM core's debug log names each driver it loads and each protocol a driver
# installs in the MM handle database.
MM_DRIVER_LOADED = re.compile(
    r"Loading MM driver at 0x([0-9A-Fa-f]+) EntryPoint=0x([0-9A-Fa-f]+) ?(\S*)")
MM_PROTOCOL_INSTALLED = re.compile(
    r"MmInstallProtocolInterface: Installing \S+ protocol ([0-9A-Fa-f-]{36}) ([0-9A-Fa-f]+)")

# The UEFI statuses the applications print and the judges expect.
EFI_SUCCESS = 0
EFI_INVALID_PARAMETER = 0x8000000000000002
EFI_UNSUPPORTED = 0x8000000000000003
EFI_BAD_BUFFER_SIZE = 0x8000000000000004
EFI_NOT_READY = 0x8000000000000006
EFI_DEVICE_ERROR = 0x8000000000000007
EFI_OUT_OF_RESOURCES = 0x8000000000000009
EFI_NOT_FOUND = 0x800000000000000E
EFI_ACCESS_DENIED = 0x800000000000000F
EFI_TIMEOUT = 0x8000000000000012
STATUS_NAMES = {value: name for name, value in dict(globals()).items() if name.startswith("EFI_")}
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


class BootError(RuntimeError):
    """QEMU could not be started or followed; the message says why."""


def option_path(path):
    """A path as the value of a QEMU option: absolute, each "," doubled."""
    return os.path.abspath(path).replace(",", ",,")


def folder_option_path(path):
    """The folder of a FAT disk as QEMU's fat: drive takes it; BootError for one with ":"."""
    if ":" in os.path.abspath(path):
        raise BootError(f"QEMU cannot take a FAT disk folder whose path holds ':' ({path})")
    return option_path(path)


def command_line(qemu, code, variables, esp, smm, rtc_base="utc", qmp=None, debug_log=None,
                 rtc_clock="vm", reboot=False, tseg_mbytes=None):
    """The QEMU command that boots code with the variable store variables and the FAT
    folder esp as its disk, with or without SMM, the debug console (port 0x402) written to
    the file debug_log when given, and a TSEG of tseg_mbytes MiB when given (QEMU's own is
    16 MiB). The clock runs on the guest's time (rtc_clock "vm": it stands still while the
    guest is paused) or on the host's ("rt"); a guest reset ends QEMU unless reboot is set."""
    machine = "q35,smm=on" if smm else "q35,smm=off"
    command = [
        qemu, "-machine", machine, "-m", "256", "-nographic", *(() if reboot else ("-no-reboot",)),
        "-net", "none", *(SMM_OPTIONS if smm else ()),
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={option_path(code)}",
        "-drive", f"if=pflash,format=raw,unit=1,file={option_path(variables)}",
        "-drive", f"format=raw,file=fat:rw:{folder_option_path(esp)}",
        "-rtc", f"base={rtc_base},clock={rtc_clock}",
    ]
    if qmp:
        command += ["-qmp", f"unix:{option_path(qmp)},server=on,wait=off"]
    if debug_log:
        # A file chardev, not "-debugcon file:PATH": QEMU takes the path of the latter as
        # it is, so that no way of writing it can hold a ",".
        command += ["-chardev", f"file,id=debug-log,path={option_path(debug_log)}",
                    "-device", "isa-debugcon,chardev=debug-log,iobase=0x402"]
    if tseg_mbytes:
        command += ["-global", f"mch.extended-tseg-mbytes={tseg_mbytes}"]
    return command


class MmDriver(NamedTuple):
    """A driver that a Standalone MM core loaded, as its debug log shows it."""

    base: int
    entry: int
    name: str  # from the image's CodeView entry; "" for an image without one
    installed: list  # (protocol GUID, interface address) it installed in the MM handle database


def mm_drivers(log):
    """The MM drivers a Standalone MM core's debug log shows loaded, in order, each with the
    protocols installed after its loading line and before the next one's."""
    drivers = []
    for line in log.splitlines():
        loaded = MM_DRIVER_LOADED.search(line)
        installed = MM_PROTOCOL_INSTALLED.search(line)
        if loaded:
            base, entry, name = loaded.groups()
            drivers.append(MmDriver(int(base, 16), int(entry, 16), name, []))
        elif installed and drivers:
            guid, address = installed.groups()
            drivers[-1].installed.append((guid.upper(), int(address, 16)))
    return drivers


def die_with_parent(parent):
    """A preexec_fn for a child of process parent: the parent-death signal (SIGKILL), armed
    before the child runs QEMU, and an exit at once when parent is gone already."""
    def arm():
        if LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(127)
    return arm


# The runs not stopped yet, for stop_all().
RUNNING = []


class Qmp:
    """A minimal QMP client: one command at a time; the asynchronous events that arrive
    meanwhile are kept in events, in order, and next_event waits for the next one."""

    def __init__(self, path, deadline, process):
        while True:
            self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.socket.connect(path)
                break
            except OSError:
                self.socket.close()
                if process.poll() is not None:
                    raise BootError(f"QEMU exited with status {process.returncode}") from None
                if time.monotonic() > deadline:
                    raise BootError("QEMU's QMP socket did not open") from None
                time.sleep(0.05)
        self.socket.settimeout(QMP_REPLY_LIMIT)
        self.events = []
        self.reader = self.socket.makefile("r", encoding="utf-8")
        self.reader.readline()  # greeting
        self.execute("qmp_capabilities")

    def execute(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        try:
            self.socket.sendall((json.dumps(message) + "\n").encode())
            while True:
                line = self.reader.readline()
                if not line:
                    raise BootError(f"QMP closed during {command}")
                reply = json.loads(line)
                if "event" in reply:
                    self.events.append(reply)
                if "return" in reply:
                    return reply["return"]
                if "error" in reply:
                    raise BootError(f"QMP {command}: {reply['error'].get('desc', reply)}")
        except TimeoutError:
            raise BootError(f"QMP {command}: no reply within {QMP_REPLY_LIMIT:.0f} s") from None
        except OSError as error:
            raise BootError(f"QMP {command}: {error}") from None

    def next_event(self, deadline):
        """The next event not yet taken from events, or None when none has come by the
        deadline. QEMU stamps each event with the host's time when it happened, so asking
        for the status every EVENT_POLL seconds costs no precision."""
        while not self.events:
            if time.monotonic() >= deadline:
                return None
            self.execute("query-status")
            if not self.events:
                time.sleep(EVENT_POLL)
        return self.events.pop(0)

    def tseg(self):
        """QEMU's TSEG as (first, last) address, or None when QEMU shows none."""
        tree = self.execute("human-monitor-command", **{"command-line": "info mtree"})
        match = TSEG_REGION.search(tree)
        return None if match is None else (int(match.group(1), 16), int(match.group(2), 16))

    def rtc_time(self):
        """QEMU's own view of its clock: the rtc-time answer (tm_year since 1900, tm_mon
        0-11, tm_mday, tm_hour, tm_min, tm_sec)."""
        return self.execute("qom-get", path="/machine", property="rtc-time")

    def close(self):
        self.socket.close()


def rtc_datetime(raw):
    """QEMU's rtc-time answer as a datetime, or None when it is no valid date."""
    try:
        return datetime.datetime(raw["tm_year"] + 1900, raw["tm_mon"] + 1, raw["tm_mday"],
                                 raw["tm_hour"], raw["tm_min"], raw["tm_sec"])
    except (KeyError, ValueError):
        return None


class Qemu:
    """A running QEMU whose serial console (its standard output) and standard error are
    followed as they come, and whose QMP socket at qmp_path connect() opens. stop() ends it."""

    def __init__(self, command, qmp_path, stdin=subprocess.DEVNULL):
        self.command = command
        self.qmp_path = qmp_path
        self.log = []  # every line of the serial console, escapes removed
        self.errors = []  # QEMU's standard error
        self.lines = queue.Queue()  # (arrival, "SMMRTC ..." text); None when QEMU ends
        self.qmp = None
        self.started = time.monotonic()
        if self not in RUNNING:
            RUNNING.append(self)
        try:
            self.process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE,
                                            preexec_fn=die_with_parent(os.getpid()))
        except OSError as error:
            self.release()
            raise BootError(f"cannot start {command[0]}: {error.strerror}") from None
        threading.Thread(target=self._follow_serial, daemon=True).start()
        threading.Thread(target=self._follow_errors, daemon=True).start()

    def connect(self, deadline):
        self.qmp = Qmp(self.qmp_path, deadline, self.process)
        return self.qmp

    def _follow_serial(self):
        pending = b""
        while True:
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                text = ANSI_ESCAPE.sub("", raw.decode("latin-1")).replace("\r", "")
                self.log.append(text)
                start = text.find("SMMRTC ")
                if start >= 0:
                    self.lines.put((time.monotonic(), text[start:]))
        self.lines.put((time.monotonic(), None))

    def _follow_errors(self):
        for raw in self.process.stderr:
            self.errors.append(raw.decode("latin-1").rstrip())

    def next_line(self, deadline):
        """(arrival, text) of the next application line, text None when QEMU has ended;
        raises TimeoutError at the deadline."""
        try:
            return self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise TimeoutError from None

    def wait_for_exit(self, deadline):
        """Whether QEMU ended by itself before the deadline."""
        try:
            self.process.wait(timeout=max(0.0, deadline - time.monotonic()))
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.qmp is not None:
            self.qmp.close()
            self.qmp = None
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.release()

    def stop_now(self):
        """stop() for a signal handler, which may interrupt stop() itself: kills QEMU and
        reaps it with waitpid, not with Popen's wait, whose lock the interrupted code may
        hold."""
        process = getattr(self, "process", None)
        if process is not None and process.returncode is None:
            try:
                os.kill(process.pid, signal.SIGKILL)
                os.waitpid(process.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        self.release()

    def release(self):
        """What a stopped run leaves behind, removed; the run off RUNNING."""
        if self in RUNNING:
            RUNNING.remove(self)


class Boot(Qemu):
    """One QEMU run: the application as EFI/BOOT/BOOTX64.EFI on a FAT folder, a copy of the
    variable store, QMP on a socket. Use as a context manager; leaving it stops QEMU and
    removes the folder."""

    def __init__(self, qemu, code, app, vars_template=OVMF_VARS, smm=False, rtc_base="utc",
                 extra_files=(), debug_log=None, tseg_mbytes=None, debug_console=False):
        # Named and on RUNNING before it exists, so that stop_all() removes it whenever a
        # signal comes.
        self.work = os.path.join(tempfile.gettempdir(), "smmrtc-boot-" + secrets.token_hex(8))
        RUNNING.append(self)
        try:
            os.mkdir(self.work, 0o700)
            esp = os.path.join(self.work, "esp")
            os.makedirs(os.path.join(esp, "EFI", "BOOT"))
            shutil.copyfile(app, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
            for source, name in extra_files:
                shutil.copyfile(source, os.path.join(esp, name))
            variables = os.path.join(self.work, "OVMF_VARS.fd")
            shutil.copyfile(vars_template, variables)
            qmp_path = os.path.join(self.work, "qmp.sock")
            # The debug console goes to debug_log, or with debug_console to the folder's
            # debug.log, which goes with it.
            if debug_log is None and debug_console:
                debug_log = os.path.join(self.work, "debug.log")
            self.debug_log = debug_log
            command = command_line(qemu, code, variables, esp, smm, rtc_base, qmp_path,
                                   debug_log, tseg_mbytes=tseg_mbytes)
        except OSError as error:
            self.release()
            raise BootError(f"cannot prepare the disk: {error}") from None
        except BootError:
            self.release()
            raise
        super().__init__(command, qmp_path)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def release(self):
        shutil.rmtree(self.work, ignore_errors=True)
        super().release()


def stop_all():
    """Stops every run not stopped yet and removes its folder, at any moment: for a signal
    handler, which then ends the process."""
    for run in list(RUNNING):
        run.stop_now()


def parse_line(text):
    """Splits 'SMMRTC KIND name k=v ...' into (kind, name, fields)."""
    words = text.split()
    fields = {}
    for word in words[3:]:
        key, _, value = word.partition("=")
        fields[key] = value
    return (words[1] if len(words) > 1 else "", words[2] if len(words) > 2 else "", fields)


def number(text):
    """A number on an application line: hexadecimal after 0x, decimal otherwise."""
    return int(text, 16) if text.startswith("0x") else int(text)


def status_name(status):
    """A status by its UEFI name, or in hexadecimal when it is none of the above."""
    return STATUS_NAMES.get(status, hex(status))
