# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every test CTest has registered has a time limit of its own (a TIMEOUT property), so that a
test that hangs fails instead of holding the suite for CTest's default of 10,000,000 s.

Usage: TimeLimitRuleTest.py CTEST BUILD_DIR. Lists the tests as CTest sees them (the
GoogleTest cases too, once their executables are built) and names each one without a limit.
"""

import json
import subprocess
import sys


def main():
    ctest, build = sys.argv[1:3]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True, timeout=60).stdout
    tests = json.loads(listing)["tests"]
    if not tests:
        print(f"FAIL: CTest lists no test in {build}")
        return 1
    unlimited = []
    for test in tests:
        limits = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
        if not limits or limits[0] <= 0:
            unlimited.append(test["name"])
    for name in unlimited:
        print(f"FAIL: {name} has no time limit: add it with smmrtc_add_command_test or "
              "smmrtc_add_test (tests/CMakeLists.txt), or give it a TIMEOUT")
    if unlimited:
        return 1
    print(f"PASS: all {len(tests)} tests have a time limit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
