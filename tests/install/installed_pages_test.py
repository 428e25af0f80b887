#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The installed pages' commands, as an integrator with only an install runs them.

Installs BUILD into a fresh prefix. Every sh block of every installed page (the README and
docs/) must say on its first line which tree it is for: "# in the source tree" (left alone
here) or "# from the install's root, with its bin/ on PATH". Each block of the second kind is
run from the prefix, in page order, line by line (continuations joined) with the prefix's bin/
on PATH; a line that ends in "# exit status N" must exit with N, any other with 0. A block
that boots OVMF with a Standalone MM core names it "$OVMF_MM_CODE" (its variable store
"$OVMF_MM_VARS"): MM_FIRMWARE, or such blocks are left out when it is empty. The commands
must change no installed file.

Usage: installed_pages_test.py BUILD_DIR WORK_DIR [MM_FIRMWARE]. Exit status 0 when all holds,
1 otherwise, 77 (skipped) without QEMU, Debian's OVMF images or UEFIExtract, which the blocks
use."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

SOURCE_TREE = "# in the source tree"
INSTALL_TREE = "# from the install's root, with its bin/ on PATH"
EXIT_STATUS = re.compile(r"#\s*exit status (\d+)\s*$")
NEEDED = ["/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"]


def shell_blocks(page):
    """(line number, lines) of each sh block of page, its indentation removed."""
    blocks, current = [], None
    for number, line in enumerate(page.read_text().splitlines(), 1):
        fence = line.strip()
        if fence.startswith("```"):
            if current is None:
                current = (number, fence[3:], len(line) - len(line.lstrip()), [])
            else:
                if current[1] == "sh":
                    blocks.append((current[0], current[3]))
                current = None
        elif current is not None:
            current[3].append(line[current[2]:])
    return blocks


def commands(lines):
    """The block's commands: continuations joined, comment-only and empty lines dropped."""
    joined = "\n".join(lines).replace("\\\n", " ").splitlines()
    return [line for line in joined if line.strip() and not line.lstrip().startswith("#")]


def snapshot(prefix):
    return {path: path.read_bytes() for path in prefix.rglob("*")
            if path.is_file() and "__pycache__" not in path.parts}


def main():
    build, work = (pathlib.Path(argument).resolve() for argument in sys.argv[1:3])
    mm_firmware = sys.argv[3] if len(sys.argv) > 3 else ""
    if shutil.which("qemu-system-x86_64") is None or shutil.which("UEFIExtract") is None or \
            not all(os.path.isfile(path) for path in NEEDED):
        print("SKIP: no qemu-system-x86_64, UEFIExtract or Debian's OVMF images")
        return 77
    prefix = work / "prefix"
    shutil.rmtree(work, ignore_errors=True)
    result = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        print(f"FAILED: cmake --install\n{result.stderr}")
        return 1
    installed = snapshot(prefix)
    environment = dict(os.environ, PATH=f"{prefix / 'bin'}{os.pathsep}{os.environ['PATH']}",
                       OVMF_MM_CODE=mm_firmware,
                       OVMF_MM_VARS=str(pathlib.Path(mm_firmware).parent / "OVMF_VARS.fd"))
    faults, ran = [], 0
    for page in sorted((prefix / "share" / "doc" / "SmmRtc").rglob("*.md")):
        name = page.relative_to(prefix).as_posix()
        for number, lines in shell_blocks(page):
            first = lines[0].strip() if lines else ""
            if first.startswith(SOURCE_TREE):
                continue
            if first != INSTALL_TREE:
                faults.append(f"{name}:{number}: the block does not say which tree it is for")
                continue
            if not mm_firmware and any("$OVMF_MM_" in line for line in lines):
                print(f"{name}:{number}: left out, no OVMF with a Standalone MM core")
                continue
            for command in commands(lines[1:]):
                expected = EXIT_STATUS.search(command)
                expected = int(expected.group(1)) if expected else 0
                print(f"$ {command}", flush=True)
                result = subprocess.run(command, shell=True, cwd=prefix, env=environment,
                                        capture_output=True, text=True, timeout=240)
                ran += 1
                if result.returncode != expected:
                    faults.append(f"{name}:{number}: exit status {result.returncode}, not "
                                  f"{expected}: {command}\n{result.stdout[-1500:]}"
                                  f"{result.stderr[-1500:]}")
    changed = sorted(str(path.relative_to(prefix)) for path, data in installed.items()
                     if not path.is_file() or path.read_bytes() != data)
    if changed:
        faults.append(f"the commands changed installed files: {changed}")
    for fault in faults:
        print("FAILED: " + fault)
    if faults:
        return 1
    print(f"installed_pages_test: {ran} commands of the installed pages ran as written")
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
