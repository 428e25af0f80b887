#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The build's firmware files as UEFIExtract, a firmware reader we did not write, sees them:
put into a small volume of their own (UEFIExtract reads files only inside a volume), each
file has its GUID, its type, valid checksums and state, and in order its dependency
expression, its image byte for byte, its UI name and the version. Each file's .depex is its
dependency section's body. build/SmmRtc.ffs: type DRIVER, DXE_DEPEX "PUSH <Framework SMM
base>; END", an image of subsystem 12; build/SmmRtcPiSmm.ffs: type SMM, SMM_DEPEX "PUSH <SMM
CPU I/O 2>; END", an image of subsystem 11; build/SmmRtcStandaloneMm.ffs: type MM_STANDALONE,
the same MM dependency section, an image of subsystem 11.

Takes the build folder and the expected GUIDs, version and build number from the environment
(SMMRTC_BUILD_DIR, SMMRTC_FILE_GUID, SMMRTC_PI_FILE_GUID, SMMRTC_MM_FILE_GUID, SMMRTC_VERSION,
SMMRTC_BUILD_NUMBER)."""

import collections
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
VERSION = os.environ.get("SMMRTC_VERSION", "1.0.0")
BUILD_NUMBER = os.environ.get("SMMRTC_BUILD_NUMBER", "10000")
UEFIEXTRACT = shutil.which("UEFIExtract")
VOLUME_SIZE = 0x10000

# One firmware file of the build: its name (the UI name, and the stem of its .ffs, .depex
# and .efi), GUID, type and subtype as UEFIExtract prints them, the dependency section's
# name there, the GUID its expression pushes, and the image's subsystem.
FIRMWARE_FILE = collections.namedtuple(
    "FIRMWARE_FILE", "name guid type subtype depex_section pushed subsystem")
FILES = [
    FIRMWARE_FILE("SmmRtc", os.environ.get("SMMRTC_FILE_GUID", "FC50DDF5-BFA5-4E89-96C8-C6B5F0F26546"),
                  "07h", "DXE driver", "DXE dependency section",
                  "1390954D-DA95-4227-9328-7282C217DAA8", "000Ch"),
    FIRMWARE_FILE("SmmRtcPiSmm",
                  os.environ.get("SMMRTC_PI_FILE_GUID", "F88893A4-380D-454E-AD8F-BA47FE5E83D9"),
                  "0Ah", "SMM module", "MM dependency section",
                  "3242A9D8-CE70-4AA0-955D-5E7B140DE4D2", "000Bh"),
    FIRMWARE_FILE("SmmRtcStandaloneMm",
                  os.environ.get("SMMRTC_MM_FILE_GUID", "CF52F9E1-8915-46F3-9156-B4F9BAE316D9"),
                  "0Eh", "MM standalone module", "MM dependency section",
                  "3242A9D8-CE70-4AA0-955D-5E7B140DE4D2", "000Bh"),
]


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
        volume = W.volume_header(VOLUME_SIZE, 0x1000, L.EFI_FVB2_ERASE_POLARITY)
        for file in FILES:
            volume += b"\xff" * (-len(volume) % L.FILE_ALIGNMENT)
            volume += (BUILD / f"{file.name}.ffs").read_bytes()
        (work / "volume.fd").write_bytes(volume + b"\xff" * (VOLUME_SIZE - len(volume)))
        result = subprocess.run([UEFIEXTRACT, "volume.fd"], cwd=work, capture_output=True,
                                text=True, timeout=120)
        cls.output = result.stdout + result.stderr
        cls.report = (work / "volume.fd.report.txt").read_text()
        cls.dumps, cls.sections = {}, {}
        for file in FILES:
            (cls.dumps[file.name],) = (work / "volume.fd.dump").glob(f"*/* {file.name}")
            cls.sections[file.name] = sorted(
                path for path in cls.dumps[file.name].iterdir() if path.is_dir())

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_file_header(self):
        for file in FILES:
            with self.subTest(file.name):
                fields, _ = info(self.dumps[file.name])
                self.assertEqual(fields["File GUID"], file.guid)
                self.assertEqual((fields["Type"], fields["Subtype"]), (file.type, file.subtype))
                self.assertEqual((fields["Attributes"], fields["State"]), ("00h", "F8h"))
                self.assertTrue(fields["Header checksum"].endswith(", valid"),
                                fields["Header checksum"])
                self.assertEqual(fields["Data checksum"], "AAh, valid")
                size = (BUILD / f"{file.name}.ffs").stat().st_size
                self.assertEqual(fields["Full size"], f"{size:X}h ({size})")
                self.assertRegex(self.report,
                                 rf"File +\| {file.subtype} .*\| -- {file.guid} \| {file.name}\n")

    def test_sections_in_order(self):
        for file in FILES:
            with self.subTest(file.name):
                names = [path.name for path in self.sections[file.name]]
                self.assertEqual(names, [f"0 {file.depex_section}", "1 PE32 image section",
                                         "2 UI section", "3 Version section"])

    def test_dependency_expression(self):
        for file in FILES:
            with self.subTest(file.name):
                depex = self.sections[file.name][0]
                self.assertIn(f"Parsed expression:\nPUSH {file.pushed}\nEND", info(depex)[1])
                body = (depex / "body.bin").read_bytes()
                self.assertEqual(body, (BUILD / f"{file.name}.depex").read_bytes())

    def test_image_byte_for_byte(self):
        for file in FILES:
            with self.subTest(file.name):
                image = self.sections[file.name][1]
                fields, _ = info(image)
                self.assertEqual((fields["Machine type"], fields["Subsystem"]),
                                 ("x86-64", file.subsystem))
                body = (image / "body.bin").read_bytes()
                self.assertEqual(body, (BUILD / f"{file.name}.efi").read_bytes())

    def test_name_and_version(self):
        for file in FILES:
            with self.subTest(file.name):
                self.assertEqual(info(self.sections[file.name][2])[0]["Text"], file.name)
                fields, _ = info(self.sections[file.name][3])
                version = (fields["Build number"], fields["Version string"])
                self.assertEqual(version, (BUILD_NUMBER, VERSION))

    def test_no_complaint_about_the_files(self):
        # The only remark expected is about the volume we made up (it has no top file).
        remarks = [line for line in self.output.splitlines() if "Volume Top File" not in line]
        self.assertEqual(remarks, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
