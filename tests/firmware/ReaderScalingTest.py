#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""How the readers' time grows with their input: an FFS file made of empty sections, a volume
made of small files and an image whose DXE volume holds such a file, each at two sizes 16
times apart. It prints the time per MiB at each size as FIGURE lines, and fails when the
figure at the larger size is GROWTH_LIMIT times the one at the smaller or more: a linear
reader gives equal figures, one that copies or scans the rest of its input at each step a
figure that grows with the size. The two sizes are read in turn, ROUNDS times, and the
fastest read of each counts, in processor time: a busy host slows some reads, not the
fastest, and both sizes alike. A read of the larger size is stopped once it has taken
GROWTH_LIMIT times the time per MiB of the smaller, so a reader that grows fails at once."""

import math
import pathlib
import signal
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import SmallFirmwareImage as S  # noqa: E402
from firmware import image as I  # noqa: E402
from firmware import layout as L  # noqa: E402
from firmware import reader as R  # noqa: E402
from firmware import writer as W  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
SMALL, LARGE = 64 * KIB, 1 * MIB
ROUNDS = 3
# The readers as they are give 0.9 to 1.1 (the image 0.8: its fixed part weighs more at the
# small size); one that copies the rest of its input at each step, many times that.
GROWTH_LIMIT = 1.5
FILE_NAME = "A1B2C3D4-0000-4000-8000-00000000000F"


def empty_sections(size):
    """A FREEFORM file of size bytes: its header, then empty RAW sections."""
    count = (size - L.EFI_FFS_FILE_HEADER.size) // L.EFI_COMMON_SECTION_HEADER.size
    return W.ffs_file(FILE_NAME, "FREEFORM", [W.section("RAW", b"")] * count)


def small_files(size):
    """A volume of size bytes filled with 24-byte RAW files, each with its own GUID."""
    header = W.volume_header(size, S.BLOCK, L.EFI_FVB2_ERASE_POLARITY)
    count = (size - len(header)) // L.EFI_FFS_FILE_HEADER.size
    files = b"".join(W.ffs_file(f"A1B2C3D4-0000-4000-8000-{index:012X}", "RAW", [])
                     for index in range(count))
    return header + files + b"\xff" * (size - len(header) - len(files))


def image_of_empty_sections(size):
    """An image whose DXE volume holds a file of size bytes of empty sections."""
    return S.image(dxe_files=[empty_sections(size)], main_length=4 * MIB,
                   dxe_length=size + 64 * KIB)


CASES = [
    ("FFS file of empty sections", empty_sections, R.read_ffs_file),
    ("volume of 24-byte files", small_files, R.read_volume),
    ("image whose DXE volume holds empty sections", image_of_empty_sections, I.DxeImage),
]


def processor_time(read, data, budget=0.0):
    """The processor time that read(data) takes, in seconds; math.inf when it would take
    more than budget seconds (0: no limit), where it is stopped."""
    reading = True

    def stop(_signal, _frame):
        if reading:
            raise TimeoutError

    previous = signal.signal(signal.SIGPROF, stop)
    start = time.process_time()
    try:
        signal.setitimer(signal.ITIMER_PROF, budget)
        read(data)
        reading = False
        return time.process_time() - start
    except TimeoutError:
        return math.inf
    finally:
        reading = False
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)


class ScalingTest(unittest.TestCase):
    def test_time_per_mib_does_not_grow_with_the_size(self):
        for name, make, read in CASES:
            with self.subTest(name):
                small, large = make(SMALL), make(LARGE)
                fastest_small = fastest_large = math.inf
                for _ in range(ROUNDS):
                    fastest_small = min(fastest_small, processor_time(read, small))
                    budget = GROWTH_LIMIT * fastest_small * LARGE / SMALL
                    fastest_large = min(fastest_large, processor_time(read, large, budget))
                for size, seconds in ((SMALL, fastest_small), (LARGE, fastest_large)):
                    figure = f"{seconds / size * MIB * 1000:.0f} ms per MiB" \
                        if seconds < math.inf else f"stopped at {GROWTH_LIMIT} times that"
                    print(f"FIGURE {name}, {size // KIB} KiB: {figure}", flush=True)
                growth = fastest_large / LARGE / (fastest_small / SMALL)
                self.assertLess(growth, GROWTH_LIMIT,
                                f"{name}: the time per MiB at {LARGE // KIB} KiB is "
                                f"{GROWTH_LIMIT} times or more the one at {SMALL // KIB} KiB")


if __name__ == "__main__":
    unittest.main(verbosity=2)
