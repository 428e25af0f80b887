#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""smmrtc-ffs run as a user runs it: the files it writes read back, and every refusal exits 1
with a message and leaves the output folder exactly as it was (no new, partial or temporary
file, an existing output untouched)."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "smmrtc-ffs" / "smmrtc-ffs"
sys.path.insert(0, str(ROOT / "tools"))
from firmware import reader as R  # noqa: E402

GUID = "FC50DDF5-BFA5-4E89-96C8-C6B5F0F26546"
SMM_BASE = "1390954D-DA95-4227-9328-7282C217DAA8"
KEPT = b"an FFS file written earlier"


def pe_image(machine=0x8664, magic=0x20B, subsystem=12, size=1024, pe_offset=0x80):
    """The headers of a PE image, placed by hand: e_lfanew at 0x3C, then at pe_offset the PE
    signature, Machine (+4), the optional header (+24) with Magic and Subsystem (+68)."""
    image = bytearray(size)
    image[0:2] = b"MZ"
    image[0x3C:0x40] = pe_offset.to_bytes(4, "little")
    if pe_offset + 96 <= size:
        image[pe_offset : pe_offset + 4] = b"PE\0\0"
        image[pe_offset + 4 : pe_offset + 6] = machine.to_bytes(2, "little")
        image[pe_offset + 20 : pe_offset + 22] = (0xF0).to_bytes(2, "little")
        image[pe_offset + 24 : pe_offset + 26] = magic.to_bytes(2, "little")
        image[pe_offset + 92 : pe_offset + 94] = subsystem.to_bytes(2, "little")
    return bytes(image)


class ToolFixture(unittest.TestCase):
    """A private folder with a driver image and an earlier output (keep.ffs)."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="smmrtc-ffs-test-")
        self.dir = pathlib.Path(self.folder.name)
        (self.dir / "driver.efi").write_bytes(pe_image())
        (self.dir / "keep.ffs").write_bytes(KEPT)

    def tearDown(self):
        self.folder.cleanup()

    def run_tool(self, *arguments):
        return subprocess.run([sys.executable, "-B", str(TOOL), *arguments], cwd=self.dir,
                              capture_output=True, text=True, timeout=60)

    def listing(self):
        return {path.name: path.read_bytes() for path in self.dir.iterdir() if path.is_file()}


def driver_arguments(changes=None):
    """The options for a DRIVER file, with changes; a change to None drops the option."""
    options = {"--output": "out.ffs", "--guid": GUID, "--type": "DRIVER", "--pe32": "driver.efi",
               "--dxe-depex": f"PUSH {SMM_BASE}; END", "--ui": "Driver", "--version": "1.0.0",
               "--build-number": "10000"}
    options.update(changes or {})
    return [word for name, value in options.items() if value is not None for word in (name, value)]


NO_VERSION = {"--version": None, "--build-number": None}


class WriteTest(ToolFixture):
    def test_driver_and_smm_files_read_back(self):
        smm = {"--type": "SMM", "--dxe-depex": None, "--smm-depex": "TRUE END",
               "--output": "keep.ffs", **NO_VERSION}
        cases = [
            (driver_arguments(), 0x07, [(0x13, f"PUSH {SMM_BASE}; END"), 0x10, 0x15, 0x14]),
            (driver_arguments(smm), 0x0A, [(0x1C, "TRUE; END"), 0x10, 0x15]),
            (driver_arguments({"--dxe-depex": None, "--ui": None, **NO_VERSION}), 0x07, [0x10]),
        ]
        for arguments, file_type, sections in cases:
            with self.subTest(arguments):
                result = self.run_tool(*arguments)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                output = self.dir / arguments[arguments.index("--output") + 1]
                ffs = R.read_ffs_file(output.read_bytes())
                self.assertEqual((ffs.name, ffs.type), (GUID, file_type))
                found = [(s.type, R.depex_decode(s.body)) if s.type in (0x13, 0x1C) else s.type
                         for s in ffs.sections]
                self.assertEqual(found, sections)
                (pe32,) = [s.body for s in ffs.sections if s.type == 0x10]
                self.assertEqual(pe32, pe_image())

    def test_depex_output_is_the_section_body(self):
        result = self.run_tool(*driver_arguments({"--depex-output": "out.depex"}))
        self.assertEqual(result.returncode, 0, result.stderr)
        ffs = R.read_ffs_file((self.dir / "out.ffs").read_bytes())
        self.assertEqual((self.dir / "out.depex").read_bytes(), ffs.sections[0].body)
        self.assertEqual(len(ffs.sections[0].body), 18)

    def test_check_prints_the_sections_and_refuses_a_broken_file(self):
        self.run_tool(*driver_arguments())
        result = self.run_tool("--check", "out.ffs")
        self.assertEqual(result.returncode, 0, result.stderr)
        for line in (f"file {GUID}, type DRIVER (0x07)", f"DXE_DEPEX      PUSH {SMM_BASE}; END",
                     'USER_INTERFACE "Driver"', 'VERSION        "1.0.0", build number 10000'):
            self.assertIn(line, result.stdout)
        broken = bytearray((self.dir / "out.ffs").read_bytes())
        broken[23] = 0xFE
        (self.dir / "broken.ffs").write_bytes(broken)
        result = self.run_tool("--check", "broken.ffs")
        self.assertEqual(result.returncode, 1)
        self.assertIn("smmrtc-ffs: error: state 0xFE", result.stderr)


class RefusalTest(ToolFixture):
    def test_bad_input_is_refused_and_nothing_is_written(self):
        images = {
            "empty.efi": b"",
            "text.efi": b"this is not an image\n" * 8,
            "cut.efi": pe_image(size=0x90),
            "pe32.efi": pe_image(magic=0x10B),
            "app.efi": pe_image(subsystem=10),
            "ia32.efi": pe_image(machine=0x14C),
            "huge.efi": pe_image(size=0x1000000),
        }
        (self.dir / "file").write_bytes(b"")
        cases = [
            ("missing image", {"--pe32": "none.efi"}, "cannot read none.efi: No such"),
            ("empty image", {"--pe32": "empty.efi"}, "empty.efi is empty"),
            ("not PE", {"--pe32": "text.efi"}, "no MZ header"),
            ("cut off", {"--pe32": "cut.efi"}, "offset 0x80 lies outside its 144"),
            ("PE32", {"--pe32": "pe32.efi"}, r"magic 0x10B, not PE32\+"),
            ("application", {"--pe32": "app.efi"}, "subsystem 10, not a driver"),
            ("not x64", {"--pe32": "ia32.efi"}, "machine 0x014C"),
            ("oversize", {"--pe32": "huge.efi"}, "PE32 section of 16777220 bytes"),
            ("bad GUID", {"--guid": "FC50DDF5-BFA5-4E89-96C8"}, "not a GUID"),
            ("bad depex", {"--dxe-depex": f"PUSH {SMM_BASE}"}, "does not end with"),
            ("build number", {"--build-number": "65536"}, "does not fit in 16"),
            ("number alone", {"--version": None}, "--build-number needs --version"),
            ("no GUID", {"--guid": None}, "missing --guid"),
            ("bad type", {"--type": "APPLICATION"}, "invalid choice"),
            ("empty UI", {"--ui": ""}, "name is empty"),
            ("no folder", {"--output": "none/out.ffs"}, "cannot write none/out.ffs"),
            ("not a folder", {"--output": "file/out.ffs"}, "cannot write file/out"),
            ("over the image", {"--output": "driver.efi"}, "would replace"),
            ("same outputs", {"--output": "keep.ffs", "--depex-output": "./keep.ffs"},
             "would replace"),
            ("depex alone", {"--dxe-depex": None, "--depex-output": "x.depex"},
             "needs exactly one"),
            ("depex unwritable", {"--output": "keep.ffs", "--depex-output": "none/x"},
             "cannot write none/x"),
        ]
        for name, content in images.items():
            (self.dir / name).write_bytes(content)
        before = self.listing()
        for name, changes, message in cases:
            with self.subTest(name):
                result = self.run_tool(*driver_arguments(changes))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, f"smmrtc-ffs: error: .*{message}")
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.listing(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
