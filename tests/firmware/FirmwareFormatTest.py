#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The shared firmware format module: GUIDs, FFS files and sections, dependency
expressions and volumes, written by the writer and checked by the reader, and the reader
and the layouts held against Debian's OVMF images and the OVMF image with a Standalone MM
core (its path from SMMRTC_STANDALONE_MM_CODE), which neither of them wrote."""

import lzma
import os
import pathlib
import sys
import unittest
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
from firmware import image as I  # noqa: E402
from firmware import layout as L  # noqa: E402
from firmware import reader as R  # noqa: E402
from firmware import writer as W  # noqa: E402

SMM_BASE = "1390954D-DA95-4227-9328-7282C217DAA8"
OTHER = "7DCCA335-10F2-46DA-A364-F3D285587FCE"
FILE_NAME = "FC50DDF5-BFA5-4E89-96C8-C6B5F0F26546"
OVMF_CODE = pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
STANDALONE_MM_CODE = pathlib.Path(os.environ.get("SMMRTC_STANDALONE_MM_CODE") or "/nonexistent")


def driver_file(pe32=b"MZ" + bytes(61), erase_polarity=1):
    """A DRIVER file whose sections need padding between them (odd sizes)."""
    sections = [
        W.section("DXE_DEPEX", W.depex_encode(f"PUSH {SMM_BASE}; END")),
        W.section("PE32", pe32),
        W.ui_section("SmmRtc"),
        W.version_section(10000, "1.0.0"),
    ]
    return W.ffs_file(FILE_NAME, "DRIVER", sections, erase_polarity)


def with_header_checksum(data):
    """data with its header checksum recomputed, as a careless editor of the file would."""
    data = bytearray(data)
    data[16] = 0
    data[16] = -(sum(data[:24]) - data[17] - data[23]) & 0xFF
    return bytes(data)


def resized(data, size):
    """data cut or zero-extended to size bytes, its Size field and header checksum updated."""
    data = bytearray(data[:size]) + bytes(max(0, size - len(data)))
    data[20:23] = size.to_bytes(3, "little")
    return with_header_checksum(data)


class GuidTest(unittest.TestCase):
    def test_mixed_endian_layout(self):
        # Data1..Data3 little-endian, Data4 as written: the layout uuid calls bytes_le.
        for text in (SMM_BASE, OTHER, FILE_NAME, "00000000-0000-0000-0000-000000000001"):
            with self.subTest(text):
                self.assertEqual(L.guid_bytes(text), uuid.UUID(text).bytes_le)
                self.assertEqual(L.guid_text(L.guid_bytes(text.lower())), text)
        self.assertEqual(L.EFI_GUID.unpack(L.guid_bytes(OTHER))["Data1"], 0x7DCCA335)

    def test_refuses_text_that_is_not_a_guid(self):
        bad = (
            "",
            "7DCCA335-10F2-46DA-A364-F3D285587FC",
            "7DCCA33510F246DAA364F3D285587FCE",
            "{7DCCA335-10F2-46DA-A364-F3D285587FCE}",
            "7DCCA335-10F2-46DA-A364-F3D285587FCG",
            " 7DCCA335-10F2-46DA-A364-F3D285587FCE",
            "7DCCA335-10F2-46DA-A364-F3D285587FCE\n",
            "7DCCA335_10F2-46DA-A364-F3D285587FCE",
        )
        for text in bad:
            with self.subTest(text), self.assertRaisesRegex(ValueError, "not a GUID"):
                L.guid_bytes(text)


class LayoutTest(unittest.TestCase):
    def test_fields_must_fit_and_not_overlap(self):
        for fields in ([L.Field("A", 0, 4), L.Field("B", 2, 2)], [L.Field("A", 6, 4)]):
            with self.subTest(fields), self.assertRaises(ValueError):
                L.Layout("Bad", 8, fields)

    def test_pack_refuses_values_that_do_not_fit(self):
        with self.assertRaisesRegex(ValueError, "does not fit"):
            L.EFI_FFS_FILE_HEADER.pack(Size=0x1000000)
        with self.assertRaises(KeyError):
            L.EFI_FFS_FILE_HEADER.pack(Length=1)


class FfsFileTest(unittest.TestCase):
    def test_written_file_reads_back(self):
        data = driver_file()
        self.assertEqual((data[17], data[18], data[19], data[23]), (0xAA, 0x07, 0x00, 0xF8))
        self.assertEqual((sum(data[:24]) - data[17] - data[23]) & 0xFF, 0)
        self.assertEqual(int.from_bytes(data[20:23], "little"), len(data))
        ffs = R.read_ffs_file(data)
        self.assertEqual((ffs.name, ffs.type, ffs.attributes), (FILE_NAME, 0x07, 0))
        layout = [(section.type, section.offset, len(section.body)) for section in ffs.sections]
        # 24-byte header, depex 4+18 -> PE32 at 48 (2 bytes of padding), PE32 4+63 -> UI at 116.
        self.assertEqual(layout, [(0x13, 24, 18), (0x10, 48, 63), (0x15, 116, 14), (0x14, 136, 14)])
        self.assertEqual(data[46:48], b"\0\0")
        self.assertEqual(len(data), 136 + 4 + 14, "no bytes after the last section")
        self.assertEqual(R.read_ucs2z(ffs.sections[2].body), "SmmRtc")
        self.assertEqual(R.read_version(ffs.sections[3].body), (10000, "1.0.0"))

    def test_erase_polarity_zero_state(self):
        data = driver_file(erase_polarity=0)
        self.assertEqual(data[23], 0x07)
        R.read_ffs_file(data, erase_polarity=0)
        with self.assertRaisesRegex(R.FormatError, "state 0x07"):
            R.read_ffs_file(data)

    def test_reader_refuses_broken_files(self):
        good = driver_file()

        def patched(offset, value, fix_checksum=False):
            data = bytearray(good)
            data[offset] = value
            return with_header_checksum(data) if fix_checksum else bytes(data)

        cases = [
            ("header checksum", patched(16, good[16] ^ 1), "header checksum"),
            ("size field", patched(20, good[20] + 4), "header says"),
            ("file checksum", patched(17, 0x00), "file checksum 0x00"),
            ("state", patched(23, 0xFC), "state 0xFC"),
            ("trailing bytes", resized(good, len(good) + 4), "4 bytes after the last section"),
            ("trailing padding", resized(good, len(good) + 2), "2 bytes after the last section"),
            ("cut off", resized(good, len(good) - 1), "section at offset 136 has size"),
            ("padding not zero", patched(46, 0x01), "padding"),
            ("section too small", patched(24, 0x02), "section at offset 24 has size 2"),
            ("size off by one", patched(24, 0x13), "padding after the section ending at 43"),
            ("short", good[:20], "cannot hold"),
        ]
        for name, data, message in cases:
            with self.subTest(name), self.assertRaisesRegex(R.FormatError, message):
                R.read_ffs_file(data)

    def test_reader_refuses_sections_it_cannot_read(self):
        def with_sections(*sections):
            return W.ffs_file(FILE_NAME, "DRIVER", [W.section("PE32", b"MZ"), *sections])

        def ui(units):
            return W.section("USER_INTERFACE", b"".join(u.to_bytes(2, "little") for u in units))

        guided = L.EFI_GUID_DEFINED_SECTION
        cases = [
            ("lone high surrogate", ui([0x41, 0xD800, 0]), "surrogate code unit 0xD800 at character 1"),
            ("lone low surrogate", ui([0xDC00, 0]), "surrogate code unit 0xDC00 at character 0"),
            ("surrogate pair", ui([0xD83D, 0xDE00, 0]), "surrogate code unit 0xD83D"),
            ("UI without NUL", ui([0x41]), "USER_INTERFACE section at offset 32: a UCS-2"),
            ("version cut off", W.section("VERSION", b"\x10"), "VERSION section at offset 32"),
            ("depex", W.section("DXE_DEPEX", b"\x06"), "DXE_DEPEX section at offset 32: "
             "the dependency expression does not end"),
            ("GUID_DEFINED header cut off", W.section("GUID_DEFINED", bytes(16)),
             "GUID_DEFINED section at offset 32: 20 bytes cannot hold its 24-byte header"),
            ("DataOffset beyond the section",
             guided.pack(Size=24, Type=0x02, DataOffset=25), "DataOffset 25 outside its 24"),
            ("DataOffset inside the header",
             guided.pack(Size=24, Type=0x02, DataOffset=23), "DataOffset 23 outside"),
        ]
        for name, section, message in cases:
            with self.subTest(name), self.assertRaisesRegex(R.FormatError, message):
                R.read_ffs_file(with_sections(section))
        R.read_ffs_file(with_sections(guided.pack(Size=24, Type=0x02, DataOffset=24)))

    def test_ucs2_holds_every_code_unit_but_surrogates(self):
        for text in ("\uffff", "Smm\ufffeRtc", "\ud7ff\ue000"):
            with self.subTest(text):
                self.assertEqual(R.read_ucs2z(W.ucs2z(text)), text)

    def test_reader_says_when_bytes_are_no_ffs_file(self):
        cases = [
            ("text", b"this is not an FFS file, only some words\n" * 4,
             "type 0x20, state 0x2C and the header checksum are all wrong"),
            ("short", b"hello\n", "6 bytes cannot hold a 24-byte file header"),
        ]
        for name, data, message in cases:
            with self.subTest(name), self.assertRaisesRegex(R.NotFfsError, message):
                R.read_ffs_file(data)
        damaged = bytearray(driver_file())
        damaged[16] ^= 1
        with self.assertRaises(R.FormatError) as caught:
            R.read_ffs_file(damaged)
        self.assertNotIsInstance(caught.exception, R.NotFfsError)

    def test_data_checksum_when_attributes_ask_for_it(self):
        data = bytearray(driver_file())
        data[19] = L.FFS_ATTRIB_CHECKSUM
        data[17] = -sum(data[24:]) & 0xFF
        R.read_ffs_file(with_header_checksum(data))
        data[30] ^= 1
        with self.assertRaisesRegex(R.FormatError, "data and IntegrityCheck.File"):
            R.read_ffs_file(with_header_checksum(data))

    def test_writer_refuses_what_the_format_cannot_hold(self):
        cases = [
            ("oversize section", lambda: W.section("PE32", bytes(L.MAX_SIZE_24))),
            ("oversize file", lambda: W.ffs_file(FILE_NAME, "DRIVER", [bytes(L.MAX_SIZE_24 - 8)])),
            ("bad name", lambda: W.ffs_file("SmmRtc", "DRIVER", [])),
            ("unknown type", lambda: W.ffs_file(FILE_NAME, "DRIVERS", [])),
            ("build number", lambda: W.version_section(0x10000, "1")),
            ("empty name", lambda: W.ui_section("")),
            ("NUL in name", lambda: W.ui_section("Smm\0Rtc")),
            ("outside UCS-2", lambda: W.ui_section("Smm\U0001F600")),
            ("first surrogate", lambda: W.ui_section("Smm\ud800")),
            ("last surrogate", lambda: W.ui_section("Smm\udfff")),
        ]
        for name, write in cases:
            with self.subTest(name), self.assertRaises(W.FormatError):
                write()


class DepexTest(unittest.TestCase):
    def test_expressions_encode_and_decode(self):
        guid = L.guid_bytes(SMM_BASE).hex()
        other = L.guid_bytes(OTHER).hex()
        cases = [
            (f"PUSH {SMM_BASE}; END", f"02{guid}08"),
            ("TRUE; END", "0608"),
            (f"PUSH {SMM_BASE}; PUSH {OTHER}; AND; END", f"02{guid}02{other}0308"),
            (f"PUSH {SMM_BASE}; NOT; FALSE; OR; END", f"02{guid}05070408"),
            (f"SOR; PUSH {OTHER}; END", f"0902{other}08"),
            (f"BEFORE {OTHER}; END", f"00{other}08"),
            (f"AFTER {OTHER}; END", f"01{other}08"),
        ]
        for text, code in cases:
            with self.subTest(text):
                self.assertEqual(W.depex_encode(text).hex(), code)
                self.assertEqual(R.depex_decode(bytes.fromhex(code)), text)
        self.assertEqual(len(W.depex_encode(f"PUSH {SMM_BASE}; END")), 18)
        lax = W.depex_encode(f"push {SMM_BASE} end;")
        self.assertEqual(lax, W.depex_encode(f"PUSH {SMM_BASE}; END"))

    def test_encoder_refuses_malformed_expressions(self):
        cases = [
            ("", "does not end with END"),
            (f"PUSH {SMM_BASE}", "does not end with END"),
            ("PUSH; END", "PUSH takes one GUID"),
            ("PUSH", "PUSH takes one GUID"),
            ("TRUE FALSE; END", "END must end it"),
            ("PUSH SmmBase; END", "not a GUID"),
            ("TRUE; AND; END", "AND needs 2"),
            ("TRUE; TRUE; END", "END must end it"),
            ("TRUE; END; TRUE", "END must end it"),
            ("END", "END needs 1"),
            ("XOR; END", "unknown opcode"),
            (f"TRUE; SOR; PUSH {OTHER}; END", "SOR may only come first"),
            (f"BEFORE {OTHER}; TRUE; AND; END", "stands alone"),
        ]
        for text, message in cases:
            with self.subTest(text), self.assertRaisesRegex(W.FormatError, message):
                W.depex_encode(text)

    def test_decoder_refuses_malformed_byte_code(self):
        guid = L.guid_bytes(SMM_BASE).hex()
        cases = [
            ("", "does not end with END"),
            ("0608" + "06", "bytes after END"),
            ("0a08", "unknown opcode 0x0A"),
            ("02" + guid[:20], "cut off inside its GUID"),
            ("0308", "AND at offset 0"),
            ("060608", "END at offset 2 with 2"),
            ("0609" + "08", "SOR at offset 1"),
            (f"00{guid}060308", "BEFORE must stand alone"),
        ]
        for code, message in cases:
            with self.subTest(code), self.assertRaisesRegex(R.FormatError, message):
                R.depex_decode(bytes.fromhex(code))


class VolumeTest(unittest.TestCase):
    def volume(self, ext_name=None, length=0x2000):
        header = bytearray(W.volume_header(length, 0x1000, L.EFI_FVB2_ERASE_POLARITY))
        if ext_name:
            header[52:54] = len(header).to_bytes(2, "little")
            header = bytearray(W.volume_header_checksum(header)) + W.volume_ext_header(ext_name)
        body = header + b"\xff" * (-len(header) % 8)
        first, second = driver_file(), driver_file(b"MZ" + bytes(10))
        body += first + b"\xff" * (-len(first) % 8) + second
        return bytes(body + b"\xff" * (length - len(body)))

    def test_written_volume_reads_back(self):
        for ext_name in (None, OTHER):
            with self.subTest(ext_name=ext_name):
                volume = R.read_volume(self.volume(ext_name))
                self.assertEqual(volume.block_map, [(2, 0x1000)])
                self.assertEqual(volume.header["FileSystemGuid"], L.EFI_FIRMWARE_FILE_SYSTEM2_GUID)
                self.assertEqual(volume.ext_header and volume.ext_header["FvName"], ext_name)
                self.assertEqual([offset % 8 for offset, _ in volume.files], [0, 0])
                self.assertEqual([ffs.name for _, ffs in volume.files], [FILE_NAME] * 2)

    def test_reader_refuses_broken_volumes(self):
        good = self.volume()

        def patched(offset, data):
            return good[:offset] + data + good[offset + len(data) :]

        cases = [
            ("signature", patched(40, b"_FVX"), "no volume signature"),
            ("checksum", patched(50, b"\0\0"), "checksum"),
            ("block map", W.volume_header_checksum(patched(56, b"\x03")[:72]) + good[72:], "map"),
            ("length", good[:0x1000], "volume of 8192 bytes"),
            ("free space", patched(0x1800, b"\0"), "not erased"),
            ("file", patched(0x48 + 23, b"\xfc"), "file at volume offset 0x48: state"),
            ("header cut off", good[:40], "40 bytes at offset 0 cannot hold a volume header"),
            ("extension header outside", self.with_ext_offset(good, 0x1FF0), "outside"),
            ("extension header inside the header", self.with_ext_offset(good, 0x40), "outside"),
            ("extension header size", self.with_ext_offset(self.volume(OTHER), 0x48, 0x10000),
             "extension header of 65536 bytes"),
        ]
        for name, data, message in cases:
            with self.subTest(name), self.assertRaisesRegex(R.FormatError, message):
                R.read_volume(data)

    @staticmethod
    def with_ext_offset(volume, offset, ext_size=None):
        """volume with ExtHeaderOffset (and the extension header's size) set, checksum fixed."""
        data = bytearray(volume)
        data[52:54] = offset.to_bytes(2, "little")
        if ext_size is not None:
            data[offset + 16 : offset + 20] = ext_size.to_bytes(4, "little")
        return W.volume_header_checksum(data[:72]) + bytes(data[72:])

    def test_writer_refuses_partial_blocks(self):
        with self.assertRaisesRegex(W.FormatError, "whole number"):
            W.volume_header(0x1800, 0x1000, 0)


@unittest.skipUnless(OVMF_CODE.exists(), f"{OVMF_CODE} is not installed")
class OvmfImageTest(unittest.TestCase):
    """OVMF's own volumes, files, sections and dependency expressions, read by the layouts
    and the reader: the main volume, its LZMA-compressed file, and the PEI and DXE volumes
    inside it, every file's checksums and state, and every DXE_DEPEX in the DXE volume."""

    def test_every_volume_file_section_and_depex_reads(self):
        image = OVMF_CODE.read_bytes()
        main = R.read_volume(image)
        self.assertEqual(main.header["FileSystemGuid"], L.EFI_FIRMWARE_FILE_SYSTEM2_GUID)
        self.assertTrue(main.header["Attributes"] & L.EFI_FVB2_ERASE_POLARITY)
        types = [ffs.type for _, ffs in main.files]
        self.assertEqual(types, [L.FILE_TYPES["PAD"], L.FILE_TYPES["FIRMWARE_VOLUME_IMAGE"]])
        offset, compressed = main.files[1]
        (guided,) = compressed.sections
        self.assertEqual(guided.type, L.SECTION_TYPES["GUID_DEFINED"])
        fields = L.EFI_GUID_DEFINED_SECTION.unpack(image, offset + guided.offset)
        self.assertEqual(fields["SectionDefinitionGuid"], L.LZMA_SECTION_GUID)
        start = offset + guided.offset
        stream = image[start + fields["DataOffset"] : start + fields["Size"]]
        inner = R.read_sections(lzma.decompress(stream, format=lzma.FORMAT_ALONE), 0)
        volume_type = L.SECTION_TYPES["FIRMWARE_VOLUME_IMAGE"]
        volumes = [R.read_volume(s.body) for s in inner if s.type == volume_type]
        self.assertEqual([v.header["FvLength"] for v in volumes], [0xE0000, 0xC00000])
        dxe = volumes[1]
        self.assertIsNotNone(dxe.ext_header)
        drivers = [ffs for _, ffs in dxe.files if ffs.type == L.FILE_TYPES["DRIVER"]]
        self.assertGreater(len(drivers), 20)
        decoded = 0
        for ffs in drivers:
            kinds = [section.type for section in ffs.sections]
            self.assertIn(L.SECTION_TYPES["PE32"], kinds, ffs.name)
            for section in ffs.sections:
                if section.type == L.SECTION_TYPES["DXE_DEPEX"]:
                    self.assertTrue(R.depex_decode(section.body).endswith("END"))
                    decoded += 1
        self.assertGreater(decoded, 10)


@unittest.skipUnless(STANDALONE_MM_CODE.is_file(), "no OVMF image with a Standalone MM core "
                     "(SMMRTC_STANDALONE_MM_CODE)")
class StandaloneMmImageTest(unittest.TestCase):
    """The Standalone MM image's DXE volume as the image reader finds it: one MM core (type
    MM_CORE_STANDALONE) and MM drivers (type MM_STANDALONE), each with an MM dependency
    section, numbered as the SMM one, that decodes, before its PE32 section."""

    def test_mm_core_and_drivers_read(self):
        files = I.DxeImage(STANDALONE_MM_CODE.read_bytes()).dxe_files()
        by_type = {}
        for _, ffs in files:
            by_type.setdefault(ffs.type, []).append(ffs)
        (core,) = by_type[L.FILE_TYPES["MM_CORE_STANDALONE"]]
        self.assertEqual(I.ui_name(core), "StandaloneMmCore")
        drivers = by_type[L.FILE_TYPES["MM_STANDALONE"]]
        self.assertIn("CpuIo2StandaloneMm", [I.ui_name(ffs) for ffs in drivers])
        for ffs in drivers:
            with self.subTest(I.ui_name(ffs)):
                depex, pe32 = ffs.sections[:2]
                self.assertEqual((depex.type, pe32.type),
                                 (L.SECTION_TYPES["SMM_DEPEX"], L.SECTION_TYPES["PE32"]))
                self.assertTrue(R.depex_decode(depex.body).endswith("END"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
