#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Every smmrtc-sim transcript that a page quotes is what smmrtc-sim prints: each ```text
block of the README and of docs/*.md whose first line is "$ smmrtc-sim ARGUMENTS" is run with
the given smmrtc-sim, and the rest of the block must be its standard output followed by its
standard error, line for line. A transcript fixes the clock with --start, so its output does
not depend on when it runs.

Usage: page_transcript_test.py SOURCE_DIR SMMRTC_SIM. Exit status 0 when every transcript
holds (and there is at least one), 1 otherwise."""

import pathlib
import re
import shlex
import subprocess
import sys

BLOCK = re.compile(r"^( *)```text\n((?:\1[^\n]*\n)*?)\1```", re.M)
PROMPT = "$ smmrtc-sim "


def transcripts(page):
    """(command arguments, expected text) of each smmrtc-sim transcript of page."""
    for indent, body in BLOCK.findall(page.read_text()):
        lines = [line[len(indent):] for line in body.splitlines()]
        if lines and lines[0].startswith(PROMPT):
            yield lines[0][len(PROMPT):], "".join(line + "\n" for line in lines[1:])


def main():
    source, sim = pathlib.Path(sys.argv[1]), sys.argv[2]
    pages = [source / "README.md", *sorted((source / "docs").glob("*.md"))]
    checked, failed = 0, 0
    for page in pages:
        for arguments, expected in transcripts(page):
            result = subprocess.run([sim, *shlex.split(arguments)], capture_output=True,
                                    text=True, timeout=60)
            printed = result.stdout + result.stderr
            checked += 1
            if printed != expected:
                failed += 1
                print(f"FAILED: {page.name}: smmrtc-sim {arguments}\n--- quoted\n{expected}"
                      f"--- printed (exit status {result.returncode})\n{printed}")
    print(f"page_transcript_test: {checked} transcripts, {failed} differ")
    return 1 if failed or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
