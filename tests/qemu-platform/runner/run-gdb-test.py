#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Debugs the running driver under QEMU with gdb: symbols from SmmRtc.debug.efi, placed at the
address the SMRAM copy was loaded at, a breakpoint at CmosRtcGetTime and a backtrace.

The boot is the one of run-qemu-test.py, with QEMU's gdb stub on a free local port. The host
application prints the slots' addresses at start-up and then waits at its first checkpoint.
There the runner works out the copy's base as the GetTime slot's address minus the RVA of
CmosRtcGetTime in SmmRtc.map, starts gdb in batch mode attached to the stub, loads the
symbols at that base, sets the breakpoint and lets the guest go on; the application's first
GetTime call then stops in gdb, which prints the backtrace and detaches.

Passes when gdb stopped in CmosRtcGetTime and the backtrace names the function's source
file and a line inside the function. Exit status: 0 passed, 1 failed, 77 when QEMU, OVMF or
gdb is not installed (CTest's SKIP_RETURN_CODE).
"""

import argparse
import importlib.util
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load_runner():
    """The QEMU runner beside this script, whose boot and console reading this test shares."""
    found = importlib.util.spec_from_file_location("run_qemu_test",
                                                   os.path.join(HERE, "run-qemu-test.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


runner = load_runner()

FUNCTION = "CmosRtcGetTime"
SOURCE = "src/services/TimeServices.cpp"
DEFAULT_TIME_LIMIT = 120.0
GDB_ATTACH_LIMIT = 30.0
FIRST_CHECKPOINT = "gettime-before"
PORT_ATTEMPTS = 3
PORT_TAKEN = "Address already in use"


def map_symbols(path):
    """The preferred load address and each public symbol's RVA, from an lld-link map."""
    base = None
    symbols = {}
    with open(path, encoding="ascii", errors="replace") as stream:
        for line in stream:
            found = re.search(r"Preferred load address is ([0-9A-Fa-f]+)", line)
            if found:
                base = int(found.group(1), 16)
            words = line.split()
            if len(words) >= 3 and re.fullmatch(r"[0-9A-Fa-f]{4}:[0-9A-Fa-f]{8}", words[0]) \
                    and re.fullmatch(r"[0-9A-Fa-f]{16}", words[2]):
                symbols[words[1]] = int(words[2], 16)
    if base is None:
        raise RuntimeError(f"{path} names no preferred load address")
    return base, {name: address - base for name, address in symbols.items()}


def function_lines(path, name):
    """The first and last line of the definition of name in a source file of ours."""
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    for index, text in enumerate(lines):
        if re.search(rf"\b{name}\s*\(", text) and not text.rstrip().endswith(";"):
            for end in range(index, len(lines)):
                if lines[end].startswith("}"):
                    return index + 1, end + 1
    raise RuntimeError(f"no definition of {name} in {path}")


def free_port():
    """A local TCP port that nothing listens on now: QEMU's gdb stub takes it next."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Gdb:
    """gdb in batch mode, its output followed line by line."""

    def __init__(self, gdb, port, symbols, copy, base, ready, source_dir):
        # The debug twin names its sources relative to the source folder: gdb finds them
        # there, and names each by its whole path.
        commands = [
            "set pagination off", "set confirm off", "set architecture i386:x86-64",
            f"directory {source_dir}", "set filename-display absolute",
            f"target remote 127.0.0.1:{port}",
            f"add-symbol-file {symbols} -o {copy:#x}-{base:#x}",
            f"hbreak {FUNCTION}",
            # gdb's own output reaches a pipe only when it ends: a file tells that the
            # breakpoint is set. The guest stays stopped until the continue after it.
            f"shell touch {ready}",
            "continue",
            "backtrace",
            "detach",
        ]
        arguments = [gdb, "-batch", "-nx"]
        for command in commands:
            arguments += ["-ex", command]
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.output = []
        self.lines = queue.Queue()
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        for line in self.process.stdout:
            self.output.append(line.rstrip("\n"))
            self.lines.put(line)
        self.lines.put(None)

    def wait_for_file(self, path, deadline):
        """Whether path appeared before the deadline and before gdb ended."""
        while not os.path.exists(path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def wait_for(self, pattern, deadline):
        """Whether a line matching pattern came before the deadline and before gdb ended."""
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return False
            if line is None:
                return False
            if re.search(pattern, line):
                return True

    def finish(self, deadline):
        try:
            self.process.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def wait_for_line(guest, kind, name, deadline):
    """The fields of the application's next line of that kind and name."""
    while True:
        try:
            _, text = guest.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise RuntimeError(f"time limit reached before the application's {kind} {name}")
        if text is None:
            raise RuntimeError(f"the application stopped before its {kind} {name}")
        line_kind, line_name, fields = runner.parse_line(text)
        if (line_kind, line_name) == (kind, name):
            return fields


def judge_backtrace(output, source_path, first, last):
    """Failures in gdb's output: it must have stopped in FUNCTION, at a line inside it."""
    failures = []
    frame = next((line for line in output if re.match(r"#0\s", line)), None)
    if frame is None:
        return ["gdb printed no backtrace (did the breakpoint hit?)"]
    found = re.search(rf"\b{FUNCTION}\b.*\sat\s+(\S+):(\d+)", frame)
    if found is None:
        return [f"frame #0 is not {FUNCTION} with a source line: {frame.strip()}"]
    path, line = found.group(1), int(found.group(2))
    if not path.endswith(SOURCE):
        failures.append(f"frame #0 is in {path}, not {SOURCE}")
    elif not first <= line <= last:
        failures.append(f"frame #0 at line {line}, outside {FUNCTION} ({first}..{last})")
    if not os.path.exists(path) or not os.path.samefile(path, source_path):
        failures.append(f"{path} is not the source file {source_path}")
    return failures


def port_was_taken(guest):
    """Whether QEMU ended at once because another process took the stub's port first."""
    if guest.process.poll() is None:
        return False
    time.sleep(0.2)  # the reader thread's last lines of QEMU's errors
    return any(PORT_TAKEN in line for line in guest.errors)


def debug(arguments, qemu, code, variables, gdb):
    """Boots with the gdb stub, on another free port should one be taken before QEMU binds it;
    returns (failures, what was seen, the guest, gdb)."""
    base, rvas = map_symbols(arguments.map)
    if FUNCTION not in rvas:
        return [f"{arguments.map} has no {FUNCTION}"], [], None, None
    source_path = os.path.join(arguments.source_dir, SOURCE)
    lines = function_lines(source_path, FUNCTION)
    deadline = time.monotonic() + arguments.time_limit
    for _ in range(PORT_ATTEMPTS):
        outcome = debug_once(arguments, (qemu, code, variables, gdb), (base, rvas),
                             (source_path, lines), deadline)
        if outcome is not None:
            return outcome
    return [f"QEMU found no free port for its gdb stub in {PORT_ATTEMPTS} tries"], [], None, None


def debug_once(arguments, tools, symbols, source, deadline):
    """One boot; None when QEMU could not bind the stub's port."""
    qemu, code, variables, gdb = tools
    base, rvas = symbols
    source_path, (first, last) = source
    port = free_port()
    seen = [f"gdb stub on 127.0.0.1:{port}"]
    session = None
    with tempfile.TemporaryDirectory(prefix="smmrtc-gdb-") as work:
        guest = runner.Guest(qemu, code, variables, arguments, work,
                             extra=("-gdb", f"tcp:127.0.0.1:{port}"))
        try:
            slots = wait_for_line(guest, "RESULT", "startup-slots", deadline)
            wait_for_line(guest, "MARK", FIRST_CHECKPOINT, deadline)
            get_time = runner.number(slots["get"])
            copy = get_time - rvas[FUNCTION]
            seen.append(f"GetTime slot {get_time:#x} - RVA {rvas[FUNCTION]:#x} of {FUNCTION} "
                        f"= copy at {copy:#x} (the application's loader reports "
                        f"{runner.number(slots['copy']):#x})")
            if get_time == 0:
                return ["the driver published no record"], seen, guest, None
            ready = os.path.join(work, "breakpoint-set")
            session = Gdb(gdb, port, arguments.symbols, copy, base, ready, arguments.source_dir)
            attach = min(deadline, time.monotonic() + GDB_ATTACH_LIMIT)
            if not session.wait_for_file(ready, attach):
                return ["gdb did not attach to QEMU's stub and set the breakpoint within "
                        f"{GDB_ATTACH_LIMIT:.0f} s"], seen, guest, session
            guest.process.stdin.write(runner.ACKNOWLEDGE_KEY)  # on to the first GetTime
            guest.process.stdin.flush()
            if not session.wait_for(r"^#0\s", deadline):
                return [f"gdb did not stop at {FUNCTION} within the time limit of "
                        f"{arguments.time_limit:.0f} s"], seen, guest, session
            session.finish(deadline)
            return judge_backtrace(session.output, source_path, first, last), seen, guest, \
                session
        except (RuntimeError, OSError) as error:
            if port_was_taken(guest):
                return None
            return [str(error)], seen, guest, session
        finally:
            if session is not None:
                session.stop()
            guest.stop()


def main():
    build = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "build")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", default=os.path.join(build, "SmmRtcHost.efi"))
    parser.add_argument("--driver", default=os.path.join(build, "SmmRtc.efi"))
    parser.add_argument("--symbols", default=os.path.join(build, "SmmRtc.debug.efi"))
    parser.add_argument("--map", default=os.path.join(build, "SmmRtc.map"))
    parser.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(os.path.dirname(HERE))))
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--gdb", default="gdb")
    parser.add_argument("--ovmf", default=runner.OVMF_DIRECTORY)
    parser.add_argument("--time-limit", type=float, default=DEFAULT_TIME_LIMIT,
                        help="seconds before the run is given up")
    arguments = parser.parse_args()
    arguments.rtc_base = runner.DEFAULT_RTC_BASE
    arguments.verbose = False
    sys.stdout.reconfigure(line_buffering=True)

    qemu, code, variables, missing = runner.find_tools(arguments)
    gdb = shutil.which(arguments.gdb)
    if gdb is None:
        missing.append(f"{arguments.gdb} (Debian package gdb)")
    if missing:
        print("SKIP: gdb test needs " + " and ".join(missing))
        return runner.SKIP_RETURN_CODE
    for path in (arguments.app, arguments.driver, arguments.symbols, arguments.map):
        if not os.path.isfile(path):
            print(f"error: {path} not found; build first (cmake --build build)")
            return 2
    failures, seen, guest, session = debug(arguments, qemu, code, variables, gdb)
    for line in seen:
        print(line)
    if session is not None:
        print("gdb:")
        for line in session.output:
            print("  | " + line)
    if failures:
        for failure in failures:
            print("FAIL " + failure)
        if guest is not None:
            for line in guest.log[-20:]:
                print("  console | " + line)
            for line in guest.errors[-10:]:
                print("  QEMU: " + line)
        return 1
    print(f"PASS stopped at {FUNCTION} in {SOURCE}, with a backtrace")
    return 0


if __name__ == "__main__":
    sys.exit(main())
