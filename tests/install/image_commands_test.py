#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The integration page's image commands work as written and print what the page quotes: the
first sh block of "SmmRtc in a firmware image" (smmrtc-fwimage insert and list, UEFIExtract)
runs from a scratch folder laid out like the source tree (tools/, and build/ holding the
firmware files it names), the insert's output must be the text block that follows, and every
file the commands write must lie in build/.

Usage: image_commands_test.py SOURCE_DIR BUILD_DIR WORK_DIR. Exit status 0 when all holds,
77 (skipped) without Debian's OVMF image or UEFIExtract."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

SECTION = "## SmmRtc in a firmware image"


def page_commands(page):
    """The commands of the section's first sh block (continuations joined, comments dropped)
    and the text block after it."""
    text = page.read_text().split(SECTION, 1)[1]
    shell = re.search(r"^```sh\n(.*?)^```", text, re.S | re.M)
    quoted = re.search(r"^```text\n(.*?)^```", text[shell.end():], re.S | re.M).group(1)
    lines = shell.group(1).replace("\\\n", " ").splitlines()
    return [re.sub(r"\s+#.*$", "", line) for line in lines if line.strip()], quoted


def main():
    source, build, work = (pathlib.Path(argument).resolve() for argument in sys.argv[1:4])
    if not os.path.exists("/usr/share/OVMF/OVMF_CODE_4M.fd") or not shutil.which("UEFIExtract"):
        print("image_commands_test: skipped, no OVMF_CODE_4M.fd or UEFIExtract")
        return 77
    shutil.rmtree(work, ignore_errors=True)
    (work / "build").mkdir(parents=True)
    (work / "tools").symlink_to(source / "tools")
    commands, quoted = page_commands(source / "docs" / "integration.md")
    for name in set(re.findall(r"build/(\w+\.ffs)", " ".join(commands))):
        (work / "build" / name).symlink_to(build / name)
    before = set(work.iterdir())
    failed = 0
    for command in commands:
        print(f"$ {command}", flush=True)
        result = subprocess.run(command, shell=True, cwd=work, capture_output=True, text=True,
                                timeout=240)
        if result.returncode != 0:
            print(f"FAILED: exit status {result.returncode}\n{result.stdout}{result.stderr}")
            failed = 1
        if " insert " in command and result.stdout != quoted:
            print(f"FAILED: the page quotes\n{quoted}but insert printed\n{result.stdout}")
            failed = 1
    strays = sorted(str(path) for path in set(work.iterdir()) - before)
    if strays:
        print(f"FAILED: the commands wrote outside build/: {strays}")
        failed = 1
    if failed == 0:
        print(f"image_commands_test: {len(commands)} commands ran as the page shows")
        shutil.rmtree(work)
    return failed


if __name__ == "__main__":
    sys.exit(main())
