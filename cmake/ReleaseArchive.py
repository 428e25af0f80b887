#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes the release archive: installs the build into a fresh staging folder NAME/, writes
NAME/SHA256SUMS (the SHA-256 of every installed file, in sha256sum's format, so that
"sha256sum -c SHA256SUMS" checks the unpacked tree), and packs NAME/ into OUTPUT, a gzip tar
whose metadata does not depend on the machine or the hour: entries sorted, owner 0:0 without
names, modes 0755 or 0644, every time SOURCE_DATE_EPOCH (0 when unset). The archive is
written beside OUTPUT and renamed, so OUTPUT is the whole archive or stays as it was."""

import argparse
import gzip
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile


def write_sums(top):
    """NAME/SHA256SUMS over every file and link under top, by path relative to it."""
    lines = []
    for path in sorted(top.rglob("*")):
        if path.is_file():
            digest = hashlib.sha256(path.read_bytes()).hexdigest()
            lines.append(f"{digest}  {path.relative_to(top).as_posix()}\n")
    (top / "SHA256SUMS").write_text("".join(lines))


def normalized(mtime):
    """A tarfile filter that drops what the machine, the user and the hour put in an entry."""
    def apply(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = mtime
        if not info.issym():
            executable = info.isdir() or info.mode & 0o100
            info.mode = 0o755 if executable else 0o644
        return info
    return apply


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--name", required=True, help="the archive's top folder")
    parser.add_argument("--output", required=True, type=pathlib.Path)
    arguments = parser.parse_args()
    staging = arguments.build / "release-staging"
    shutil.rmtree(staging, ignore_errors=True)
    top = staging / arguments.name
    subprocess.run([arguments.cmake, "--install", str(arguments.build), "--prefix", str(top)],
                   check=True, stdout=subprocess.DEVNULL)
    write_sums(top)
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    partial = arguments.output.with_name(arguments.output.name + ".partial")
    with open(partial, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=mtime) as zipped:
            with tarfile.open(fileobj=zipped, mode="w", format=tarfile.PAX_FORMAT) as archive:
                for path in [top, *sorted(top.rglob("*"))]:
                    name = path.relative_to(staging).as_posix()
                    archive.add(path, arcname=name, recursive=False, filter=normalized(mtime))
    os.replace(partial, arguments.output)
    shutil.rmtree(staging)
    print(f"wrote {arguments.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
