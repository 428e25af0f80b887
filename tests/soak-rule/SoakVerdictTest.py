#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The runner's verdict on the soak's CHECK line: the soak passes with failed calls only when
every one of them is an EFI_TIMEOUT that the call's own trace showed spending the whole update
budget with UIP set (failures == timeouts_spent); any other failure fails it, and names the
causes."""

import datetime
import importlib.util
import pathlib
import sys
import unittest

RUNNER = pathlib.Path(__file__).resolve().parents[1] / "qemu-platform" / "runner"
sys.path.insert(0, str(RUNNER))
FOUND = importlib.util.spec_from_file_location("run_qemu_test", RUNNER / "run-qemu-test.py")
RUN = importlib.util.module_from_spec(FOUND)
FOUND.loader.exec_module(RUN)

EFI_TIMEOUT = RUN.qemu_boot.EFI_TIMEOUT
EFI_DEVICE_ERROR = RUN.qemu_boot.EFI_DEVICE_ERROR
BEFORE = datetime.datetime(2071, 5, 10, 14, 30, 45)

# failures, timeouts, timeouts_spent, device errors, other failures, whether the soak passes
CASES = [
    ("no failure", 0, 0, 0, 0, 0, True),
    ("every timeout spent the budget", 2, 2, 2, 0, 0, True),
    ("one timeout short of the budget", 2, 2, 1, 0, 0, False),
    ("a device error", 1, 0, 0, 1, 0, False),
    ("a spent timeout and another failure", 2, 1, 1, 0, 1, False),
]


def soak_line(failures, timeouts, spent, device_errors, other):
    status = EFI_TIMEOUT if timeouts else EFI_DEVICE_ERROR
    return {
        "calls": "10000", "failures": str(failures), "backwards": "0",
        "first": "2071-05-10T14:30:45", "last": "2071-05-10T14:30:47",
        "timeouts": str(timeouts), "timeouts_spent": str(spent),
        "device_errors": str(device_errors), "other": str(other),
        "failed_call": "17" if failures else "0",
        "failed_status": hex(status) if failures else "0x0", "failed_io": "16678",
    }


class SoakVerdict(unittest.TestCase):
    def test_failures_pass_only_as_spent_timeouts(self):
        for name, failures, timeouts, spent, device_errors, other, passes in CASES:
            with self.subTest(name):
                judge = RUN.Judge()
                judge.take(RUN.Sample("soak-before", BEFORE, {}, 0.0, 0.0))
                judge.take(RUN.Sample("soak", BEFORE + datetime.timedelta(seconds=2), {}, 2.0,
                                      0.0))
                verdict = judge.judge("soak", soak_line(failures, timeouts, spent,
                                                        device_errors, other))
                self.assertEqual(verdict.failures == [], passes, verdict.failures)
                if not passes:
                    self.assertIn(f"{failures} calls failed: {timeouts} EFI_TIMEOUT "
                                  f"({spent} after the whole budget", verdict.failures[0])


if __name__ == "__main__":
    unittest.main()
