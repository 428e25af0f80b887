#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A stand-in for qemu-system-x86_64 that plays a guest report to smmrtc-bootcheck: it
answers QMP on the socket of its -qmp option (rtc-time and TSEG from the report), prints
the report's lines on its standard output as SmmRtcCheck.efi prints them on the serial
console, writes the report's debug console lines to the file of its debug console (the file
chardev of its isa-debugcon device, or its -debugcon file:), and then exits 0 or stays (two
minutes at most), as the report says. It reads each option as QEMU 7.2 does, so that a path
the tool passes wrongly lands where QEMU would put it. The report is the JSON file named by
SMMRTC_FAKE_QEMU_REPORT:

  {"lines": [...], "debug": [...] or null (no file written), "rtc": {rtc-time answer},
   "tseg": [first, last] or null, "then": "exit" or "stay", "pid_file": PATH (optional)}

pid_file, when given, receives the process ID once the tool has connected to QMP.
"""

import json
import os
import socket
import sys
import threading
import time

SAMPLE_WAIT = 10.0
# The longest it stays: a tool that fails to end it leaves no process for long.
STAY_LIMIT = 120.0


def option_list(text):
    """An option's comma-separated list, read as QEMU reads one: "key=value" items, a bare
    first item under the key "", each ",," one "," in a value."""
    items, value, index = [], [], 0
    while index <= len(text):
        if index == len(text) or (text[index] == "," and text[index + 1 : index + 2] != ","):
            items.append("".join(value))
            value = []
        else:
            index += text[index] == ","
            value.append(text[index])
        index += 1
    fields = {"": items[0]}
    for item in items[1:]:
        key, equals, value = item.partition("=")
        fields[key] = value if equals else "on"
    return fields


def arguments(name):
    """The values of every option name, in order."""
    given = sys.argv[1:]
    return [value for option, value in zip(given, given[1:]) if option == name]


def qmp_path():
    """The socket of -qmp unix:PATH,...: QEMU reads the rest as an option list."""
    return option_list(arguments("-qmp")[0].removeprefix("unix:"))[""]


def debug_console_path():
    """The file the debug console writes to, or None. "-debugcon file:PATH" takes PATH as it
    is, "," and all (no ",," is undone there); "-chardev file,id=ID,path=PATH" with
    "-device isa-debugcon,chardev=ID" takes PATH as an option value."""
    for value in arguments("-debugcon"):
        if value.startswith("file:"):
            return value.removeprefix("file:")
    files = {fields.get("id"): fields.get("path") for fields in map(option_list,
                                                                     arguments("-chardev"))
             if fields.get("") == "file"}
    for fields in map(option_list, arguments("-device")):
        if fields.get("") == "isa-debugcon" and fields.get("iobase") == "0x402":
            return files.get(fields.get("chardev"))
    return None


def memory_tree(tseg):
    if tseg is None:
        return "address-space: memory\n"
    return f"  {tseg[0]:016x}-{tseg[1]:016x} (prio 400, ram): alias tseg-window @pc.ram\n"


def serve(listener, report, connected, sampled):
    """One QMP client: the greeting, then an answer to each command."""
    client, _ = listener.accept()
    reader = client.makefile("r", encoding="utf-8")
    client.sendall(b'{"QMP": {"version": {}, "capabilities": []}}\n')
    for line in reader:
        command = json.loads(line).get("execute")
        answer = {}
        if command == "human-monitor-command":
            answer = memory_tree(report.get("tseg"))
        elif command == "qom-get":
            answer = report["rtc"]
        client.sendall((json.dumps({"return": answer}) + "\n").encode())
        if command == "qmp_capabilities":
            connected.set()
        if command == "qom-get":
            sampled.set()


def main():
    with open(os.environ["SMMRTC_FAKE_QEMU_REPORT"], encoding="utf-8") as source:
        report = json.load(source)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(qmp_path())
    listener.listen(1)
    connected, sampled = threading.Event(), threading.Event()
    threading.Thread(target=serve, args=(listener, report, connected, sampled),
                     daemon=True).start()
    connected.wait(SAMPLE_WAIT)
    if report.get("pid_file"):
        with open(report["pid_file"], "w", encoding="utf-8") as pid:
            pid.write(str(os.getpid()))
    debugcon = debug_console_path()
    if debugcon and report.get("debug") is not None:
        with open(debugcon, "w", encoding="latin-1") as log:
            log.write("".join(line + "\n" for line in report.get("debug", ())))
    for line in report["lines"]:
        print(line, flush=True)
    if any(" loaded-image " in line for line in report["lines"]):
        sampled.wait(SAMPLE_WAIT)
    if report.get("then") == "stay":
        time.sleep(STAY_LIMIT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
