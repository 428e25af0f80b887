#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""smmrtc-ffs run as a user runs it: the files it writes read back with the modes a user
expects, and every refusal exits 1 (2 for bad arguments) with a message and leaves the output
folder exactly as it was (no new, partial or temporary file, an existing output untouched)."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "smmrtc-ffs" / "smmrtc-ffs"
sys.path.insert(0, str(ROOT / "tools"))
from firmware import output  # noqa: E402
from firmware import reader as R  # noqa: E402
from firmware import writer as W  # noqa: E402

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

    def run_tool(self, *arguments, umask=0o022, **options):
        options.setdefault("capture_output", True)
        return subprocess.run([sys.executable, "-B", str(TOOL), *arguments], cwd=self.dir,
                              text=True, timeout=60, preexec_fn=lambda: os.umask(umask),
                              **options)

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
    def test_driver_smm_and_standalone_mm_files_read_back(self):
        smm = {"--type": "SMM", "--dxe-depex": None, "--smm-depex": "TRUE END",
               "--output": "keep.ffs", **NO_VERSION}
        cases = [
            (driver_arguments(), 0x07, [(0x13, f"PUSH {SMM_BASE}; END"), 0x10, 0x15, 0x14]),
            (driver_arguments(smm), 0x0A, [(0x1C, "TRUE; END"), 0x10, 0x15]),
            (driver_arguments({**smm, "--type": "MM_STANDALONE"}), 0x0E,
             [(0x1C, "TRUE; END"), 0x10, 0x15]),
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

    def test_outputs_get_the_mode_a_new_or_replaced_file_has(self):
        for umask, replaced_mode in ((0o022, 0o640), (0o077, 0o664)):
            with self.subTest(umask=oct(umask)):
                (self.dir / "keep.ffs").chmod(replaced_mode)
                result = self.run_tool(*driver_arguments({"--depex-output": "keep.ffs"}),
                                       umask=umask)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((self.dir / "out.ffs").stat().st_mode & 0o7777, 0o666 & ~umask)
                self.assertEqual((self.dir / "keep.ffs").stat().st_mode & 0o7777, replaced_mode)
                (self.dir / "out.ffs").unlink()

    def test_an_output_link_stays_a_link(self):
        """Through a link to a file, the file is replaced (its mode kept) and the link stays;
        a link that names nothing is replaced by the file. Both outputs go through links, so
        that the all-or-nothing rename keeps them too."""
        (self.dir / "files").mkdir()
        (self.dir / "files" / "kept.ffs").write_bytes(KEPT)
        (self.dir / "files" / "kept.ffs").chmod(0o640)
        (self.dir / "link.ffs").symlink_to("files/kept.ffs")
        (self.dir / "dangling.depex").symlink_to("files/none.depex")
        result = self.run_tool(*driver_arguments({"--output": "link.ffs",
                                                  "--depex-output": "dangling.depex"}))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.readlink(self.dir / "link.ffs"), "files/kept.ffs")
        ffs = R.read_ffs_file((self.dir / "files" / "kept.ffs").read_bytes())
        self.assertEqual((self.dir / "files" / "kept.ffs").stat().st_mode & 0o7777, 0o640)
        self.assertFalse((self.dir / "dangling.depex").is_symlink())
        self.assertEqual((self.dir / "dangling.depex").read_bytes(), ffs.sections[0].body)
        self.assertEqual(sorted(os.listdir(self.dir / "files")), ["kept.ffs"])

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


def ffs_named(units):
    """An FFS file whose UI section holds the UTF-16 code units given."""
    name = W.section("USER_INTERFACE", b"".join(unit.to_bytes(2, "little") for unit in units))
    return W.ffs_file(GUID, "DRIVER", [W.section("PE32", pe_image()), name])


class CheckTest(ToolFixture):
    def test_check_refuses_what_it_cannot_read(self):
        files = {
            "text.ffs": b"this is a plain text file, not firmware\n" * 4,
            "short.ffs": b"hello\n",
            "surrogate.ffs": ffs_named([0x53, 0xD83D, 0]),
        }
        cases = [
            ("text.ffs", "text.ffs is not an FFS file: type 0x78, state 0x6C and the header "
             "checksum are all wrong"),
            ("short.ffs", "short.ffs is not an FFS file: 6 bytes cannot hold a 24-byte file "
             "header"),
            ("surrogate.ffs", "USER_INTERFACE section at offset 1052: a UCS-2 string with the "
             "surrogate code unit 0xD83D at character 1"),
        ]
        for name, data in files.items():
            (self.dir / name).write_bytes(data)
        for name, message in cases:
            with self.subTest(name):
                result = self.run_tool("--check", name)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(result.stderr, f"smmrtc-ffs: error: {message}\n")

    def test_check_prints_a_name_with_u_ffff(self):
        (self.dir / "name.ffs").write_bytes(ffs_named([0x41, 0xFFFF, 0]))
        result = self.run_tool("--check", "name.ffs")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('USER_INTERFACE "A\uffff"', result.stdout)

    def test_check_takes_no_other_option(self):
        self.run_tool(*driver_arguments())
        for option in (["--output", "x.ffs"], ["--ui", "Name"], ["--build-number", "1"]):
            with self.subTest(option):
                result = self.run_tool("--check", "out.ffs", *option)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertIn(f"smmrtc-ffs: error: --check takes no other option (given: "
                              f"{option[0]})", result.stderr)
                self.assertTrue(result.stderr.startswith("usage: smmrtc-ffs"))

    def test_check_into_a_closed_pipe_is_a_message(self):
        self.run_tool(*driver_arguments())
        reading, writing = os.pipe()
        os.close(reading)
        try:
            result = self.run_tool("--check", "out.ffs", stdout=writing, stderr=subprocess.PIPE,
                                   capture_output=False)
        finally:
            os.close(writing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "smmrtc-ffs: error: cannot write the listing: "
                         "standard output is closed (broken pipe)\n")


class AllOrNothingTest(ToolFixture):
    """write_files when the second rename fails: the first output, replaced or new, is put
    back as it was, and no temporary or kept copy is left."""

    def test_a_failed_second_rename_leaves_every_output_as_it_was(self):
        for first in ("keep.ffs", "new.ffs"):
            with self.subTest(first=first):
                (self.dir / "second.depex").write_bytes(b"second, from before")
                before = self.listing()
                second = str(self.dir / "second.depex")
                real_replace = os.replace

                def replace(source, target):
                    if target == second and ".old" not in source:
                        raise PermissionError(13, "Permission denied")
                    real_replace(source, target)

                with mock.patch.object(output.os, "replace", replace), \
                        self.assertRaisesRegex(output.OutputError, "cannot write .*second.depex: "
                                               "Permission denied; no output was changed"):
                    output.write_files({str(self.dir / first): b"new", second: b"new"})
                self.assertEqual(self.listing(), before)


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
            ("empty UI", {"--ui": ""}, "name is empty"),
            # A byte that is not UTF-8 on the command line: Python hands it on as a lone
            # low surrogate (U+DC80), which UCS-2 cannot store.
            ("UI not UTF-8", {"--ui": "Smm\udc80"}, "holds a character that UCS-2 cannot store"),
            ("no folder", {"--output": "none/out.ffs"},
             "cannot write none/out.ffs: the folder none does not exist"),
            ("not a folder", {"--output": "file/out.ffs"},
             "cannot write file/out.ffs: the folder file is not a folder"),
            ("over the image", {"--output": "driver.efi"}, "would replace"),
            ("same outputs", {"--output": "keep.ffs", "--depex-output": "./keep.ffs"},
             "would replace"),
            ("depex unwritable", {"--output": "keep.ffs", "--depex-output": "none/x"},
             "cannot write none/x: the folder none does not exist"),
            ("read-only output", {"--output": "read-only.ffs"},
             "read-only.ffs is read-only \\(mode 0444\\); make it writable"),
            ("read-only second output", {"--depex-output": "read-only.ffs"},
             "read-only.ffs is read-only"),
        ]
        usage = [
            ("number alone", {"--version": None}, "--build-number needs --version"),
            ("no GUID", {"--guid": None}, "missing --guid"),
            ("bad type", {"--type": "APPLICATION"}, "invalid choice"),
            ("depex alone", {"--dxe-depex": None, "--depex-output": "x.depex"},
             "needs exactly one"),
        ]
        for name, content in images.items():
            (self.dir / name).write_bytes(content)
        (self.dir / "read-only.ffs").write_bytes(KEPT)
        (self.dir / "read-only.ffs").chmod(0o444)
        before = self.listing()
        for name, changes, message, status in [(*case, 1) for case in cases] + \
                [(*case, 2) for case in usage]:
            with self.subTest(name):
                result = self.run_tool(*driver_arguments(changes))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stderr, f"smmrtc-ffs: error: .*{message}")
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.listing(), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
