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
import re
import shutil
import subprocess
import sys

SKIP_RETURN_CODE = 77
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
                if not shutil.os.path.isfile(path)]
    if missing:
        print("SKIP: smmrtc-bootcheck needs " + " and ".join(missing))
        return SKIP_RETURN_CODE
    run = subprocess.run(command, capture_output=True, text=True)
    print(run.stdout + run.stderr, end="")
    failures = []
    if run.returncode != arguments.status:
        failures.append(f"exit status {run.returncode}, wanted {arguments.status}")
    for expression in arguments.expect:
        if not re.search(expression, run.stdout + run.stderr, re.MULTILINE):
            failures.append(f"no line matches {expression!r}")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
