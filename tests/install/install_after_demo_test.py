#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""cmake --install works after the README's demo command: a fresh build folder configured
with the demo's configure preset builds the targets of the demo's build preset (both read
from CMakePresets.json), the demo runs, and cmake --install then installs every module's
files, the headers, the package declaration, the tools and the documents into a fresh prefix.

Usage: install_after_demo_test.py SOURCE_DIR WORK_DIR. Exit status 0 when all holds."""

import json
import pathlib
import shutil
import subprocess
import sys

# What the install must hold afterwards: one file of each kind of install rule.
INSTALLED = ["lib/smmrtc/SmmRtcPiSmm.ffs", "lib/smmrtc/SmmRtc.inf", "lib/smmrtc/SmmRtcCheck.efi",
             "include/SmmRtc.dec", "include/smmrtc/SmmRtcProtocol.h", "bin/smmrtc-sim",
             "bin/smmrtc-bootcheck", "share/doc/SmmRtc/SmmRtcPiSmm.fdf"]


def run(command, **options):
    print("$ " + " ".join(str(part) for part in command), flush=True)
    result = subprocess.run(command, capture_output=True, text=True, timeout=540, **options)
    sys.stdout.write(result.stdout[-3000:] + result.stderr[-3000:])
    return result


def demo_steps(source):
    """The demo workflow's configure preset and its build preset's targets."""
    presets = json.loads((source / "CMakePresets.json").read_text())
    workflow = next(w for w in presets["workflowPresets"] if w["name"] == "demo")
    steps = {step["type"]: step["name"] for step in workflow["steps"]}
    build = next(p for p in presets["buildPresets"] if p["name"] == steps["build"])
    return steps["configure"], build["targets"]


def main():
    source, work = (pathlib.Path(argument).resolve() for argument in sys.argv[1:3])
    shutil.rmtree(work, ignore_errors=True)
    build, prefix = work / "build", work / "prefix"
    configure, targets = demo_steps(source)
    steps = [
        ["cmake", "--preset", configure, "-B", build],
        ["cmake", "--build", build, "--target", *targets],
        ["cmake", "--install", build, "--prefix", prefix],
    ]
    for step in steps:
        result = run(step, cwd=source)
        if result.returncode != 0:
            print(f"FAILED: exit status {result.returncode}")
            return 1
    missing = [name for name in INSTALLED if not (prefix / name).exists()]
    if missing:
        print(f"FAILED: the install lacks {missing}")
        return 1
    print(f"install_after_demo_test: built {', '.join(targets)}, then installed")
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
