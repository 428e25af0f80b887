#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A stand-in for qemu-system-x86_64 that plays a guest report to smmrtc-bootcheck: it
answers QMP on the socket of its -qmp option (rtc-time and TSEG from the report), prints
the report's lines on its standard output as SmmRtcCheck.efi prints them on the serial
console, writes the report's debug console lines to the file of its -debugcon option, and
then exits 0 or stays (two minutes at most), as the report says. The report is the JSON
file named by SMMRTC_FAKE_QEMU_REPORT:

  {"lines": [...], "debug": [...], "rtc": {rtc-time answer}, "tseg": [first, last] or null,
   "then": "exit" or "stay", "pid_file": PATH (optional)}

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


def option_value(text):
    """The value that starts text, read as QEMU reads an option: up to the first single
    ",", each ",," one ","."""
    value, index = [], 0
    while index < len(text):
        if text[index] == ",":
            if text[index + 1 : index + 2] != ",":
                break
            index += 1
        value.append(text[index])
        index += 1
    return "".join(value)


def argument(name, prefix):
    """The value of option name, after prefix, or None."""
    arguments = sys.argv[1:]
    for option, value in zip(arguments, arguments[1:]):
        if option == name and value.startswith(prefix):
            return option_value(value[len(prefix):])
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
    listener.bind(argument("-qmp", "unix:"))
    listener.listen(1)
    connected, sampled = threading.Event(), threading.Event()
    threading.Thread(target=serve, args=(listener, report, connected, sampled),
                     daemon=True).start()
    connected.wait(SAMPLE_WAIT)
    if report.get("pid_file"):
        with open(report["pid_file"], "w", encoding="utf-8") as pid:
            pid.write(str(os.getpid()))
    debugcon = argument("-debugcon", "file:")
    if debugcon:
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
