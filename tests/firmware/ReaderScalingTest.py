#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""How the readers' time grows with their input: an FFS file made of empty sections, a volume
made of small files and an image whose DXE volume holds such a file, each at two sizes. It
prints the time per MiB at each size as FIGURE lines (equal figures: linear time; figures
that grow with the size: a reader that copies or scans the rest of its input at each step)
and fails only when a case runs away (a minute), never on the figures themselves."""

import pathlib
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
SIZES = (256 * KIB, 1 * MIB)
RUNAWAY_SECONDS = 60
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


class ScalingTest(unittest.TestCase):
    def test_time_per_mib_at_two_sizes(self):
        for name, make, read in CASES:
            with self.subTest(name):
                for size in SIZES:
                    data = make(size)
                    start = time.perf_counter()
                    read(data)
                    seconds = time.perf_counter() - start
                    print(f"FIGURE {name}, {size // KIB} KiB: {seconds / size * MIB * 1000:.0f} ms "
                          "per MiB", flush=True)
                    self.assertLess(seconds, RUNAWAY_SECONDS, f"{name} of {size} bytes ran away")


if __name__ == "__main__":
    unittest.main(verbosity=2)
