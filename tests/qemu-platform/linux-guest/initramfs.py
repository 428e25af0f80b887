# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The Linux guest's initramfs, built from Debian's busybox-static, the guest's init and the
port tool: a newc cpio archive, uncompressed, every entry owned by root with time 0, so that
the same inputs give the same bytes.

    build(output, busybox, port_tool, init)
"""

import os

# The folders of the guest's root; /dev/console is there before devtmpfs is mounted, for
# the kernel to open init's console on.
FOLDERS = ("bin", "dev", "proc", "sbin", "sys", "usr", "usr/bin", "usr/sbin")
CONSOLE = ("dev/console", 0o020600, (5, 1))
EXECUTABLE = 0o100755
FOLDER = 0o040755


def entry(number, name, mode, data=b"", device=(0, 0)):
    """One newc entry: its header, its NUL-terminated name and its data, each padded to
    four bytes."""
    encoded = name.encode() + b"\0"
    fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, device[0], device[1], len(encoded), 0)
    header = b"070701" + b"".join(b"%08x" % field for field in fields)
    named = header + encoded
    named += b"\0" * (-len(named) % 4)
    return named + data + b"\0" * (-len(data) % 4)


def build(output, busybox, port_tool, init):
    """Writes the archive to output: the folders, the console, /init and bin/busybox and
    bin/smmrtc-port from the files given."""
    files = (("init", init), ("bin/busybox", busybox), ("bin/smmrtc-port", port_tool))
    entries = [entry(1, ".", FOLDER)]
    entries += [entry(len(entries) + 1, name, FOLDER) for name in FOLDERS]
    entries.append(entry(len(entries) + 1, CONSOLE[0], CONSOLE[1], device=CONSOLE[2]))
    for name, source in files:
        with open(source, "rb") as reader:
            entries.append(entry(len(entries) + 1, name, EXECUTABLE, reader.read()))
    entries.append(entry(0, "TRAILER!!!", 0))
    with open(output + ".part", "wb") as writer:
        writer.write(b"".join(entries))
    os.replace(output + ".part", output)
