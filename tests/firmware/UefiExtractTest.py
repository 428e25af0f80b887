#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""build/SmmRtc.ffs as UEFIExtract, a firmware reader we did not write, sees it: put into a
small volume of its own (UEFIExtract reads files only inside a volume), the file has the
project's GUID, type DRIVER, valid checksums and state, and in order the dependency
expression "PUSH <Framework SMM base>; END", the image byte for byte, the UI name and the
version. The build's SmmRtc.depex is the dependency section's body.

Takes the build folder and the expected GUID, version and build number from the environment
(SMMRTC_BUILD_DIR, SMMRTC_FILE_GUID, SMMRTC_VERSION, SMMRTC_BUILD_NUMBER)."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
from firmware import layout as L  # noqa: E402
from firmware import writer as W  # noqa: E402

BUILD = pathlib.Path(os.environ.get("SMMRTC_BUILD_DIR", "build"))
GUID = os.environ.get("SMMRTC_FILE_GUID", "FC50DDF5-BFA5-4E89-96C8-C6B5F0F26546")
VERSION = os.environ.get("SMMRTC_VERSION", "1.0.0")
BUILD_NUMBER = os.environ.get("SMMRTC_BUILD_NUMBER", "10000")
SMM_BASE = "1390954D-DA95-4227-9328-7282C217DAA8"
UEFIEXTRACT = shutil.which("UEFIExtract")
VOLUME_SIZE = 0x10000


def info(folder):
    """The "Key: value" lines of an info.txt that UEFIExtract wrote, and its whole text."""
    text = (folder / "info.txt").read_text()
    pairs = dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)
    return pairs, text


@unittest.skipUnless(UEFIEXTRACT, "UEFIExtract (Debian's uefitool-cli) is not installed")
class UefiExtractTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="smmrtc-uefiextract-")
        work = pathlib.Path(cls.folder.name)
        ffs = (BUILD / "SmmRtc.ffs").read_bytes()
        header = W.volume_header(VOLUME_SIZE, 0x1000, L.EFI_FVB2_ERASE_POLARITY)
        volume = header + b"\xff" * (-len(header) % L.FILE_ALIGNMENT) + ffs
        (work / "volume.fd").write_bytes(volume + b"\xff" * (VOLUME_SIZE - len(volume)))
        result = subprocess.run([UEFIEXTRACT, "volume.fd"], cwd=work, capture_output=True,
                                text=True, timeout=120)
        cls.output = result.stdout + result.stderr
        cls.report = (work / "volume.fd.report.txt").read_text()
        (cls.file,) = (work / "volume.fd.dump").glob("*/* SmmRtc")
        cls.sections = sorted(path for path in cls.file.iterdir() if path.is_dir())

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_file_header(self):
        fields, _ = info(self.file)
        self.assertEqual(fields["File GUID"], GUID)
        self.assertEqual((fields["Type"], fields["Subtype"]), ("07h", "DXE driver"))
        self.assertEqual((fields["Attributes"], fields["State"]), ("00h", "F8h"))
        self.assertTrue(fields["Header checksum"].endswith(", valid"), fields["Header checksum"])
        self.assertEqual(fields["Data checksum"], "AAh, valid")
        size = (BUILD / "SmmRtc.ffs").stat().st_size
        self.assertEqual(fields["Full size"], f"{size:X}h ({size})")
        self.assertRegex(self.report, rf"File +\| DXE driver .*\| -- {GUID} \| SmmRtc\n")

    def test_sections_in_order(self):
        names = [path.name for path in self.sections]
        self.assertEqual(names, ["0 DXE dependency section", "1 PE32 image section",
                                 "2 UI section", "3 Version section"])

    def test_dependency_expression(self):
        fields, text = info(self.sections[0])
        self.assertIn(f"Parsed expression:\nPUSH {SMM_BASE}\nEND", text)
        body = (self.sections[0] / "body.bin").read_bytes()
        self.assertEqual(body, (BUILD / "SmmRtc.depex").read_bytes())

    def test_image_byte_for_byte(self):
        fields, _ = info(self.sections[1])
        self.assertEqual((fields["Machine type"], fields["Subsystem"]), ("x86-64", "000Ch"))
        body = (self.sections[1] / "body.bin").read_bytes()
        self.assertEqual(body, (BUILD / "SmmRtc.efi").read_bytes())

    def test_name_and_version(self):
        self.assertEqual(info(self.sections[2])[0]["Text"], "SmmRtc")
        fields, _ = info(self.sections[3])
        version = (fields["Build number"], fields["Version string"])
        self.assertEqual(version, (BUILD_NUMBER, VERSION))

    def test_no_complaint_about_the_file(self):
        # The only remark expected is about the volume we made up (it has no top file).
        remarks = [line for line in self.output.splitlines() if "Volume Top File" not in line]
        self.assertEqual(remarks, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
