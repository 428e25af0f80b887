#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs smmrtc-bootcheck once and judges it: its exit status and the lines its report must
hold, each a regular expression.

  BootcheckCase.py --status N [--needs FILE] [--expect REGEX ...] -- smmrtc-bootcheck ARGUMENTS...

Exit status: 0 when the tool gave that status and every expression matched a line of its
report, 1 otherwise, 77 when qemu-system-x86_64 or Debian's OVMF is not installed, or a file
that --needs names (the Standalone MM firmware a case is made from) is not there.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys

SKIP_RETURN_CODE = 77
# Below CTest's 200 s for each case, so that a boot that hangs ends here, named; a case of the
# table that passes takes under a minute.
RUN_LIMIT = 190
# How long the tool is given to stop QEMU and remove its folder once asked (SIGTERM).
STOP_WAIT = 10
OVMF_FILES = ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--status", type=int, required=True)
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--needs", action="append", default=[])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    arguments = parser.parse_args()
    command = arguments.command[1:] if arguments.command[:1] == ["--"] else arguments.command
    missing = [name for name in ("qemu-system-x86_64",) if shutil.which(name) is None]
    missing += [path for path in OVMF_FILES + tuple(arguments.needs)
                if not os.path.isfile(path)]
    if missing:
        print("SKIP: smmrtc-bootcheck needs " + " and ".join(missing))
        return SKIP_RETURN_CODE
    tool = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    failures = []
    try:
        output = "".join(tool.communicate(timeout=RUN_LIMIT))
    except subprocess.TimeoutExpired:
        failures.append(f"still running after {RUN_LIMIT} s: ended")
        tool.terminate()  # the tool stops QEMU and removes its folder on SIGTERM
        try:
            output = "".join(tool.communicate(timeout=STOP_WAIT))
        except subprocess.TimeoutExpired:
            os.killpg(tool.pid, signal.SIGKILL)  # QEMU and anything else it left
            output = "".join(tool.communicate())
    print(output, end="")
    if tool.returncode != arguments.status:
        failures.append(f"exit status {tool.returncode}, wanted {arguments.status}")
    for expression in arguments.expect:
        if not re.search(expression, output, re.MULTILINE):
            failures.append(f"no line matches {expression!r}")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
