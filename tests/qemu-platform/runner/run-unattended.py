#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots a test application with no runner attached: nobody answers its checkpoints. It
must say that no runner is there, run on to its last line and power the machine off by
itself within the time limit.

  run-unattended.py --firmware IMAGE.fd --app APP.efi [--driver SmmRtc.efi] [--time-limit S]

Exit status: 0 when it did, 1 when it did not, 77 when qemu-system-x86_64 or Debian's OVMF
is not installed.
"""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools", "smmrtc-bootcheck"))
import qemu_boot  # noqa: E402

SKIP_RETURN_CODE = 77
QEMU = "qemu-system-x86_64"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", help="put on the disk as SmmRtc.efi")
    parser.add_argument("--time-limit", type=float, default=120.0)
    arguments = parser.parse_args()
    if shutil.which(QEMU) is None or not os.path.isfile(qemu_boot.OVMF_VARS):
        print(f"SKIP: needs {QEMU} and {qemu_boot.OVMF_VARS}")
        return SKIP_RETURN_CODE
    extra = [(arguments.driver, "SmmRtc.efi")] if arguments.driver else []
    deadline = time.monotonic() + arguments.time_limit
    with qemu_boot.Boot(QEMU, arguments.firmware, arguments.app, extra_files=extra) as guest:
        kinds = []
        while True:
            try:
                _, text = guest.next_line(deadline)
            except TimeoutError:
                break
            if text is None:
                break
            kinds.append(qemu_boot.parse_line(text)[:2])
        powered_off = guest.wait_for_exit(deadline)
        seconds = time.monotonic() - guest.started
        log = guest.log
    checks = [
        (("NOTE", "no-runner") in kinds, "said no-runner at its first checkpoint"),
        (any(kind == "MARK" for kind, _ in kinds), "reached checkpoints"),
        (("END", "done") in kinds, "ran on to its END line"),
        (powered_off, f"powered off by itself within {arguments.time_limit:.0f} s"),
    ]
    for passed, what in checks:
        print(("PASS " if passed else "FAIL ") + what)
    print(f"{len(kinds)} lines in {seconds:.1f} s")
    if not all(passed for passed, _ in checks):
        for line in log[-30:]:
            print("  | " + line)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
