#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds the image and its tools alone, as a user without GoogleTest would
(-DSMMRTC_TESTS=OFF, GoogleTest made unfindable), installs them into a fresh prefix, and
runs every smmrtc-sim example of the simulator's page (docs/smmrtc-sim.md) exactly as
written: the installed ones with the prefix's bin folder on PATH, the build-tree ones from
the folder that holds the build; a line that ends in "# exit status N" must exit with N, any
other with 0. Then moves the prefix and checks that the installed smmrtc-sim still finds its
image, relative to itself, and, once that image is gone, looks for no other outside its
prefix.

Exit status: 0 when all of that worked, 1 otherwise.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys

BUILD_TREE_TOOL = "build/tools/smmrtc-sim/smmrtc-sim"


# Each command's limit, within CTest's 300 s for the whole test: a build of the image and
# its tools takes about a minute here, an example of the page well under a second.
BUILD_LIMIT = 200
RUN_LIMIT = 30


def run(command, limit=RUN_LIMIT, **options):
    """Runs command, printing it; returns the completed process. Past limit seconds the
    command and what it started are killed, and it fails (return code None)."""
    print("$ " + (command if isinstance(command, str) else " ".join(command)), flush=True)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True, **options)
    try:
        stdout, stderr = process.communicate(timeout=limit)
        returncode = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        stderr += "installed_tool_test: still running after %d s: killed\n" % limit
        returncode = None
    sys.stdout.write(stdout[-2000:])
    sys.stdout.write(stderr[-2000:])
    return subprocess.CompletedProcess(command, returncode, stdout, stderr)


def page_examples(page):
    """The lines of the page's sh blocks that run smmrtc-sim."""
    with open(page, encoding="utf-8") as file:
        text = file.read()
    lines = []
    for block in re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M):
        for line in block.splitlines():
            if line.startswith("smmrtc-sim ") or line.startswith(BUILD_TREE_TOOL + " "):
                lines.append(line)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True, help="a folder of this test's own")
    parser.add_argument("--c-compiler", required=True)
    parser.add_argument("--cxx-compiler", required=True)
    arguments = parser.parse_args()

    work = os.path.abspath(arguments.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    build = os.path.join(work, "build")
    prefix = os.path.join(work, "prefix")
    steps = [
        ["cmake", "-S", arguments.source, "-B", build, "-G", "Ninja",
         "-DCMAKE_C_COMPILER=" + arguments.c_compiler,
         "-DCMAKE_CXX_COMPILER=" + arguments.cxx_compiler,
         "-DSMMRTC_TESTS=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
        ["cmake", "--build", build],
        ["cmake", "--install", build, "--prefix", prefix],
    ]
    for step in steps:
        if run(step, BUILD_LIMIT).returncode != 0:
            return 1

    examples = page_examples(os.path.join(arguments.source, "docs", "smmrtc-sim.md"))
    installed = [line for line in examples if line.startswith("smmrtc-sim ")]
    if not installed or len(installed) == len(examples):
        print("installed_tool_test: docs/smmrtc-sim.md shows no installed or no build-tree "
              "example")
        return 1
    environment = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
    examples_folder = os.path.join(work, "examples")
    os.makedirs(examples_folder)
    failed = 0
    for line in examples:
        folder = examples_folder if line in installed else work
        expected = re.search(r"# exit status (\d+)$", line)
        status = int(expected.group(1)) if expected else 0
        result = run(line, shell=True, cwd=folder, env=environment)
        if result.returncode != status or not result.stdout:
            print("FAILED: the example exited %s, not %d" % (result.returncode, status))
            failed = 1

    moved = os.path.join(work, "moved")
    os.rename(prefix, moved)
    result = run([os.path.join(moved, "bin", "smmrtc-sim"), "--start", "2071-05-10T14:30:45",
                  "get-time"], cwd=work)
    if result.returncode != 0 or "2071-05-10T14:30:45" not in result.stdout:
        print("FAILED: the moved smmrtc-sim did not run its image")
        failed = 1
    # Without its image, the installed tool looks inside its own prefix only, even with an
    # image where the build tree's tool would find one relative to itself, and says so.
    installed_image = os.path.join(moved, "lib", "smmrtc", "SmmRtc.efi")
    shutil.copy(installed_image, os.path.join(work, "SmmRtc.efi"))
    os.remove(installed_image)
    result = run([os.path.join(moved, "bin", "smmrtc-sim"), "get-time"], cwd=work)
    expected = ("smmrtc-sim: no driver image where this smmrtc-sim keeps it (looked for %s); "
                "give one with --image PATH\n" % installed_image)
    if result.returncode != 1 or result.stderr != expected or result.stdout:
        print("FAILED: the installed smmrtc-sim without its image did not say where it looked")
        failed = 1
    if failed == 0:
        print("installed_tool_test: %d examples of docs/smmrtc-sim.md and the moved prefix ran"
              % len(examples))
    return failed


if __name__ == "__main__":
    sys.exit(main())
