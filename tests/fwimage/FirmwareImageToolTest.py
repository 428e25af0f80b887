#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""smmrtc-fwimage as a user runs it: the image it writes, read back by UEFIExtract (a reader
we did not write), and the images and files it must refuse without writing anything.

Usage: FirmwareImageToolTest.py TOOL BASE_IMAGE BUILT_IMAGE FILE.ffs [FILE.ffs ...]
BUILT_IMAGE is the image the build wrote from BASE_IMAGE and the FFS files (the ones the
build writes); the refusal cases make their own files."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "firmware"))
import SmallFirmwareImage as S  # noqa: E402
from firmware import layout as L  # noqa: E402
from firmware import reader as R  # noqa: E402
from firmware import writer as W  # noqa: E402

TOOL, BASE, BUILT, FFS_FILES = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
MAIN_VOLUME = "48DB5E17-707C-472D-91CD-1613E7EF51B0"
COMPRESSED_FILE = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"
DXE_VOLUME = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"
DXE_CORE = "D6A2CB7F-6A18-4E2F-B43B-9920A733700A"
SKIP = 77


def run_tool(*arguments):
    return subprocess.run([sys.executable, "-B", TOOL, *map(str, arguments)],
                          capture_output=True, text=True, timeout=120)


def driver_file(guid, pe32=b"MZ" + bytes(62)):
    sections = [W.section("DXE_DEPEX", W.depex_encode("TRUE; END")), W.section("PE32", pe32),
                W.ui_section("Fixture")]
    return W.ffs_file(guid, "DRIVER", sections)


def raw_file(guid, data):
    return W.ffs_file(guid, "RAW", [data])


def info(directory):
    """The fields of a UEFIExtract info.txt as a dict (a key given twice, as "Type" is for
    files, keeps its last value), plus the whole text under "text"."""
    text = (directory / "info.txt").read_text(errors="replace")
    fields = {"text": text}
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        fields[key] = value
    return fields


def find_item(root, name):
    """The one dump folder below root whose name ends with ' ' + name."""
    found = [path for path in root.rglob("*") if path.is_dir() and path.name.endswith(" " + name)]
    if len(found) != 1:
        raise AssertionError(f"UEFIExtract shows {len(found)} items named {name}")
    return found[0]


class WrittenImageTest(unittest.TestCase):
    """The build's FFS files put into Debian's image, and the image read back by UEFIExtract."""

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="smmrtc-fwimage-"))
        cls.output = cls.work / "image.fd"
        cls.result = run_tool("insert", BASE, *FFS_FILES, "--output", cls.output)
        cls.files = [R.read_ffs_file(pathlib.Path(path).read_bytes()) for path in FFS_FILES]
        if cls.result.returncode == 0:
            shutil.copyfile(cls.output, cls.work / "dump.fd")
            subprocess.run(["UEFIExtract", cls.work / "dump.fd", "all"], capture_output=True,
                           timeout=300, check=False)
        cls.dump = cls.work / "dump.fd.dump"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_tool_reports_each_file_and_writes_the_built_image(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        for path, ffs in zip(FFS_FILES, self.files):
            self.assertIn(f"inserted {path}: {ffs.name}", self.result.stdout)
        self.assertEqual(self.output.read_bytes(), pathlib.Path(BUILT).read_bytes())

    def test_uefiextract_finds_each_file_whole_and_valid(self):
        for path, ffs in zip(FFS_FILES, self.files):
            with self.subTest(path):
                item = self.by_ui(ffs)
                fields = info(item)
                self.assertEqual(fields["File GUID"], ffs.name)
                self.assertEqual(fields["Type"], f"{ffs.type:02X}h")
                self.assertEqual(fields["Header checksum"].split(", ")[1], "valid")
                self.assertEqual(fields["Data checksum"].split(", ")[1], "valid")
                self.assertEqual((item / "body.bin").read_bytes(),
                                 pathlib.Path(path).read_bytes()[L.EFI_FFS_FILE_HEADER.size :])
                self.assertEqual(item.parent.name.split(" ", 1)[1], DXE_VOLUME)

    def test_uefiextract_decodes_the_dependency_expressions(self):
        for ffs in self.files:
            depex = [s for s in ffs.sections if s.type == L.SECTION_TYPES["DXE_DEPEX"]]
            if not depex:
                continue
            with self.subTest(ffs.name):
                section = next(self.by_ui(ffs).glob("* DXE dependency section"))
                parsed = info(section)["text"].split("Parsed expression:\n", 1)[1].split()
                self.assertEqual(" ".join(parsed), R.depex_decode(depex[0].body).replace(";", ""))

    def test_uefiextract_finds_every_checksum_valid(self):
        for name in (MAIN_VOLUME, DXE_VOLUME):
            with self.subTest(name):
                self.assertEqual(info(find_item(self.dump, name))["Checksum"].split(", ")[1],
                                 "valid")
        compressed = info(find_item(self.dump, COMPRESSED_FILE))
        self.assertEqual(compressed["Header checksum"].split(", ")[1], "valid")
        invalid = [path for path in self.dump.rglob("info.txt") if "invalid" in path.read_text(
            errors="replace")]
        self.assertEqual(invalid, [])

    def test_files_follow_the_last_one_at_eight_byte_alignment(self):
        volume = R.read_volume(self.dxe_volume_bytes())
        offsets = [offset for offset, ffs in volume.files]
        names = [ffs.name for offset, ffs in volume.files]
        new = [names.index(ffs.name) for ffs in self.files]
        self.assertEqual(new, list(range(len(names) - len(self.files), len(names))))
        for index in new:
            offset, ffs = volume.files[index]
            with self.subTest(ffs.name):
                self.assertEqual(offset % L.FILE_ALIGNMENT, 0)
                before, previous = volume.files[index - 1]
                self.assertEqual(offset, before + previous.size + (-previous.size % 8))
                self.assertEqual(f"{int(info(self.by_ui(ffs))['Offset'][:-1], 16):X}",
                                 f"{offset:X}")

    def test_summary_gives_the_free_space_uefiextract_finds(self):
        summary = re.search(r"DXE volume (\d+) bytes free, main volume (\d+) bytes free",
                            self.result.stdout)
        self.assertIsNotNone(summary, self.result.stdout)
        for volume, figure in ((DXE_VOLUME, summary[1]), (MAIN_VOLUME, summary[2])):
            with self.subTest(volume):
                (free,) = find_item(self.dump, volume).glob("* Volume free space")
                self.assertEqual(info(free)["Full size"].split("(")[1].rstrip(")"), figure)

    def test_bytes_outside_the_main_volume_are_unchanged(self):
        base, output = pathlib.Path(BASE).read_bytes(), self.output.read_bytes()
        length = L.EFI_FIRMWARE_VOLUME_HEADER.unpack(base)["FvLength"]
        self.assertEqual(len(output), len(base))
        self.assertEqual(output[length:], base[length:])

    def by_ui(self, ffs):
        return find_item(self.dump, self.ui(ffs) or ffs.name)

    @staticmethod
    def ui(ffs):
        for section in ffs.sections or ():
            if section.type == L.SECTION_TYPES["USER_INTERFACE"]:
                return R.read_ucs2z(section.body)
        return None

    def dxe_volume_bytes(self):
        volume = find_item(self.dump, DXE_VOLUME)
        return (volume / "header.bin").read_bytes() + (volume / "body.bin").read_bytes()


class SmallImageTest(unittest.TestCase):
    """insert and list on a small image of the same layout: what they must accept."""

    GUID = "A1B2C3D4-0000-4000-8000-000000000003"

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="smmrtc-fwimage-small-"))
        (self.work / "base.fd").write_bytes(S.image())

    def tearDown(self):
        shutil.rmtree(self.work)

    def insert(self, data):
        (self.work / "new.ffs").write_bytes(data)
        result = run_tool("insert", self.work / "base.fd", self.work / "new.ffs",
                          "--output", self.work / "new.fd")
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_a_file_that_exactly_fills_the_free_space_fits(self):
        free = S.DXE_LENGTH - 208  # after the DXE volume's 120-byte header and the 88-byte core
        summary = self.insert(raw_file(self.GUID, bytes(free - L.EFI_FFS_FILE_HEADER.size)))
        self.assertIn(f"RAW, {free} bytes, at DXE volume offset 0xD0", summary)
        main = R.read_volume((self.work / "new.fd").read_bytes())
        offset, compressed = main.files[-1]
        end = offset + compressed.size
        main_free = S.MAIN_LENGTH - (end + -end % L.FILE_ALIGNMENT)  # from where a file could go
        self.assertIn(f"DXE volume 0 bytes free, main volume {main_free} bytes free", summary)

    def test_a_name_with_u_ffff_is_a_ucs2_code_unit(self):
        self.insert(ui_file(self.GUID, [0x41, 0xFFFF, 0]))
        listing = run_tool("list", self.work / "new.fd")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn(f"{self.GUID} DRIVER", listing.stdout)
        self.assertIn("A\uffff", listing.stdout)


def corrupt(offset, value=None):
    """A change to the base image: one byte set (or flipped)."""
    def change(image):
        image[offset] = image[offset] ^ 0xFF if value is None else value
        return image
    return change


def compressed_data_offset(image):
    return 0x78 + L.EFI_FFS_FILE_HEADER.size + L.EFI_GUID_DEFINED_SECTION.size


def lzma_size(image, change):
    """image with the LZMA header's unpacked size set to change(the size it gives)."""
    image = bytearray(image)
    start = compressed_data_offset(image) + 5
    size = int.from_bytes(image[start : start + 8], "little")
    image[start : start + 8] = change(size).to_bytes(8, "little")
    return image


def ui_file(guid, units):
    """A DRIVER file whose USER_INTERFACE section holds the UTF-16 code units given."""
    name = W.section("USER_INTERFACE", b"".join(unit.to_bytes(2, "little") for unit in units))
    return W.ffs_file(guid, "DRIVER", [W.section("DXE_DEPEX", W.depex_encode("TRUE; END")),
                                       W.section("PE32", b"MZ" + bytes(62)), name])


def last_bytes_image():
    """A small image whose compressed volume's file, an 8-byte GUID_DEFINED section and no
    more, ends at the image's last byte, after a PAD file that fills the volume up to it."""
    section = W.section("GUID_DEFINED", bytes(4))
    header = len(S.volume(S.BLOCK, [])) - S.BLOCK + 72
    pad = W.ffs_file("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "PAD",
                     [bytes(S.BLOCK - header - 2 * L.EFI_FFS_FILE_HEADER.size - len(section))])
    compressed = W.ffs_file(S.COMPRESSED_FILE, "FIRMWARE_VOLUME_IMAGE", [section])
    return S.volume(S.BLOCK, [pad, compressed])


class RefusalTest(unittest.TestCase):
    """Each case: an exit status of 1, a message naming the fault, and an output file (which
    exists beforehand) left exactly as it was, with no temporary file beside it."""

    GOOD = "A1B2C3D4-0000-4000-8000-000000000001"
    OTHER = "A1B2C3D4-0000-4000-8000-000000000002"

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="smmrtc-fwimage-refusal-"))
        self.base = bytearray(pathlib.Path(BASE).read_bytes())

    def tearDown(self):
        shutil.rmtree(self.work)

    def refuse(self, image, files, message, listed=True):
        """insert refuses; so does list, unless listed is False (a fault only packing meets)."""
        base = self.work / "base.fd"
        base.write_bytes(image)
        if listed:
            result = run_tool("list", base)
            self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
            self.assertIn(message, result.stderr)
        paths = []
        for index, data in enumerate(files):
            paths.append(self.work / f"file{index}.ffs")
            paths[-1].write_bytes(data)
        output = self.work / "out" / "new.fd"
        output.parent.mkdir(exist_ok=True)
        output.write_bytes(b"the image from before")
        result = run_tool("insert", base, *paths, "--output", output)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("smmrtc-fwimage: error: ", result.stderr)
        self.assertIn(message, result.stderr)
        self.assertEqual(output.read_bytes(), b"the image from before")
        self.assertEqual(os.listdir(output.parent), ["new.fd"])

    def test_refused_images(self):
        vars_image = pathlib.Path(BASE).with_name("OVMF_VARS_4M.fd")
        cases = [
            ("empty file", bytearray(), "no firmware volume"),
            ("not a firmware image", bytearray(b"MZ" + bytes(4094)), "no firmware volume"),
            ("variable store, no main volume", bytearray(vars_image.read_bytes())
             if vars_image.exists() else bytearray(64), "firmware"),
            ("main volume header checksum", corrupt(50)(bytearray(self.base)), "checksum"),
            ("compressed file header checksum", corrupt(0x78 + 16)(bytearray(self.base)),
             "checksum"),
            ("compressed with another method", corrupt(0x78 + 24 + 4)(bytearray(self.base)),
             "not LZMA"),
            ("damaged compressed data", self.damaged_stream(), "compressed volume"),
            ("cut short", bytearray(self.base[:0x100000]), "volume"),
            ("unpacked size beyond the bound", lzma_size(self.base, lambda size: 1 << 31),
             "unpacks to 2147483648 bytes, more than 16 times the main volume (55050240 bytes)"),
            ("unpacked size not given", lzma_size(self.base, lambda size: (1 << 64) - 1),
             "gives no unpacked size (all ones)"),
            ("unpacked size one byte short", lzma_size(self.base, lambda size: size - 1),
             "the compressed volume is damaged"),
            ("unpacked size one byte long", lzma_size(self.base, lambda size: size + 1),
             "does not end where its header says"),
        ]
        for name, image, message in cases:
            with self.subTest(name):
                self.refuse(image, [driver_file(self.GOOD)], message)

    def test_refused_small_images(self):
        unpacked = S.stream()
        bound = 16 * S.MAIN_LENGTH
        packed = S.lzma_data(unpacked)
        cases = [
            ("GUID_DEFINED section in the image's last bytes", last_bytes_image(),
             "GUID_DEFINED section at offset 24: 8 bytes cannot hold its 24-byte header"),
            ("unpacked size beyond the bound",
             S.image(S.guided_section(unpacked, size=bound + 1)),
             f"unpacks to {bound + 1} bytes, more than 16 times the main volume ({bound} bytes)"),
            ("stream cut short", S.image(S.guid_defined(packed[:-8])),
             "does not end where its header says"),
            ("bytes after the stream", S.image(S.guid_defined(packed + bytes(4))),
             "4 bytes follow the end of the compressed volume's LZMA stream"),
            ("dictionary larger than the tool reserves",
             S.image(S.guided_section(unpacked, dict_size=1 << 30)),
             "LZMA dictionary of 1073741824 bytes is larger than the 67108864 bytes"),
            ("DXE file named with a lone surrogate",
             S.image(dxe_files=[ui_file(self.OTHER, [0x41, 0xDC00, 0])]),
             "USER_INTERFACE section at offset 100: a UCS-2 string with the surrogate code unit "
             "0xDC00 at character 1"),
        ]
        for name, image, message in cases:
            with self.subTest(name):
                self.refuse(image, [driver_file(self.GOOD)], message)
        with self.subTest("dictionary the encoder refuses"):
            self.refuse(S.image(S.guided_section(unpacked, dict_size=1024)),
                        [driver_file(self.GOOD)], "the image's LZMA settings (properties 0x5D, "
                        "dictionary of 1024 bytes) cannot pack the DXE volume again", listed=False)
        with self.subTest("one byte more than the DXE volume's free space"):
            free = S.DXE_LENGTH - 208
            self.refuse(S.image(), [raw_file(self.GOOD, bytes(free - 24 + 1))],
                        f"the DXE volume has no room: {free} bytes free at offset 0xD0, the file "
                        f"needs {free + 1}", listed=False)

    def test_refused_files(self):
        good = driver_file(self.GOOD)
        cases = [
            ("header checksum", corrupt(16)(bytearray(good)), "damaged FFS file: header checksum"),
            ("file checksum", corrupt(17, 0x00)(bytearray(good)), "damaged FFS file: file checksum"),
            ("state", corrupt(23, 0xFC)(bytearray(good)), "damaged FFS file: state"),
            ("cut short", bytearray(good[:-4]), "damaged FFS file"),
            ("trailing bytes", bytearray(good + bytes(4)), "damaged FFS file"),
            ("not an FFS file", bytearray(b"hello\n"),
             "file0.ffs is not an FFS file: 6 bytes cannot hold a 24-byte file header"),
            ("name with a lone surrogate", ui_file(self.GOOD, [0xD800, 0]),
             "damaged FFS file: USER_INTERFACE section at offset 100: a UCS-2 string with the "
             "surrogate code unit 0xD800 at character 0"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                self.refuse(self.base, [data], message, listed=False)

    def test_refused_duplicate_guids(self):
        with self.subTest("already in the volume"):
            self.refuse(self.base, [driver_file(DXE_CORE)], f"GUID {DXE_CORE} is already",
                        listed=False)
        with self.subTest("twice on the command line"):
            self.refuse(self.base, [driver_file(self.GOOD), driver_file(self.GOOD)],
                        f"GUID {self.GOOD} is already", listed=False)

    def test_refused_for_want_of_room(self):
        with self.subTest("DXE volume full"):
            self.refuse(self.base, [raw_file(self.GOOD, bytes(0x800000))],
                        "the DXE volume has no room", listed=False)
        with self.subTest("main volume cannot hold the packed result"):
            self.refuse(self.base, [raw_file(self.GOOD, os.urandom(0x200000))],
                        "the image does not fit", listed=False)

    def test_refused_paths(self):
        output = self.work / "missing" / "new.fd"
        result = run_tool("insert", BASE, self.work / "absent.ffs", "--output", output)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot read FFS file", result.stderr)
        (self.work / "good.ffs").write_bytes(driver_file(self.GOOD))
        result = run_tool("insert", BASE, self.work / "good.ffs", "--output", output)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"cannot write {output}: the folder {output.parent} does not exist",
                      result.stderr)
        self.assertEqual(run_tool("insert", BASE, "--output", output).returncode, 2)
        read_only = self.work / "read-only.fd"
        read_only.write_bytes(b"kept")
        read_only.chmod(0o444)
        result = run_tool("insert", BASE, self.work / "good.ffs", "--output", read_only)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"{read_only} is read-only (mode 0444)", result.stderr)
        self.assertEqual((read_only.read_bytes(), read_only.stat().st_mode & 0o777),
                         (b"kept", 0o444))

    def test_output_link_stays_a_link(self):
        """--output naming a link to a file replaces that file and keeps the link."""
        (self.work / "good.ffs").write_bytes(driver_file(self.GOOD))
        (self.work / "images").mkdir()
        target = self.work / "images" / "kept.fd"
        target.write_bytes(b"the image from before")
        (self.work / "link.fd").symlink_to("images/kept.fd")
        result = run_tool("insert", BASE, self.work / "good.ffs", "--output", self.work / "link.fd")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.readlink(self.work / "link.fd"), "images/kept.fd")
        listed = run_tool("list", target)
        self.assertIn(f"{self.GOOD} DRIVER", listed.stdout, listed.stderr)
        self.assertEqual(os.listdir(self.work / "images"), ["kept.fd"])

    def damaged_stream(self):
        image = bytearray(self.base)
        start = compressed_data_offset(image) + 13
        image[start : start + 64] = bytes(64)
        return image


if __name__ == "__main__":
    if not pathlib.Path(BASE).is_file() or shutil.which("UEFIExtract") is None:
        print(f"SKIP: needs {BASE} (Debian package ovmf) and UEFIExtract (uefitool-cli)")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1], verbosity=2)
