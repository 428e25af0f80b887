#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The package declaration agrees with what it declares: build/SmmRtc.dec's protocol GUID is
the header's SMM_RTC_PROTOCOL_GUID byte for byte and the GUID the image carries, its name is
the firmware file's UI name and its version the file's version (whose build number follows
from it); the consumer guide quotes the declaration as built, its three consumer INFs
(Framework, PI SMM and Standalone MM) name the package and wait for the record, and a build would refuse them for their
placeholder FILE_GUID alone; its status table gives the header's values.

Takes the build folder from SMMRTC_BUILD_DIR."""

import re
import struct
import unittest
import uuid

from ModuleDescriptionTest import BUILD, GUIDE, ROOT, BuiltFile, build_faults, inf_entries

HEADERS = ROOT / "include" / "smmrtc"


def c_guid_bytes(text):
    """The 16 bytes, as EFI_GUID lays them out, of a C initializer {D1, D2, D3, {8 bytes}}."""
    numbers = [int(number, 16) for number in re.findall(r"0x([0-9A-Fa-f]+)", text)]
    if len(numbers) != 11:
        raise ValueError(f"not a GUID initializer: {text}")
    return struct.pack("<IHH8B", *numbers)


def header_guid_bytes():
    text = (HEADERS / "SmmRtcProtocol.h").read_text()
    body = re.search(r"#define SMM_RTC_PROTOCOL_GUID((?:.*\\\n)+.*)", text).group(1)
    return c_guid_bytes(body)


def consumer_infs():
    """{MODULE_TYPE: entries} of the guide's INF blocks that name SmmRtc's package."""
    infs = {}
    for block in re.findall(r"^```ini\n(.*?)^```", GUIDE, re.S | re.M):
        entries = inf_entries(block)
        if "SmmRtc/SmmRtc.dec" in entries.get("Packages", []):
            infs[dict(entries["Defines"])["MODULE_TYPE"]] = entries
    return infs


class PackageDeclarationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.built = BuiltFile("SmmRtc")
        cls.text = (BUILD / "SmmRtc.dec").read_text()
        cls.dec = inf_entries(cls.text)

    def test_protocol_guid_is_the_headers_and_the_images(self):
        protocols = dict(self.dec["Protocols"])
        self.assertEqual(list(protocols), ["gSmmRtcProtocolGuid"])
        declared = c_guid_bytes(protocols["gSmmRtcProtocolGuid"])
        self.assertEqual(declared, header_guid_bytes())
        self.assertIn(declared, (BUILD / "SmmRtc.efi").read_bytes())

    def test_defines_name_the_package_and_its_version(self):
        defines = dict(self.dec["Defines"])
        self.assertEqual(defines["PACKAGE_NAME"], self.built.ui)
        uuid.UUID(defines["PACKAGE_GUID"])
        self.assertNotEqual(defines["PACKAGE_GUID"], self.built.ffs.name)
        major, minor, patch = (int(part) for part in self.built.version.split("."))
        self.assertEqual(defines["PACKAGE_VERSION"], f"{major}.{minor}")
        self.assertEqual(self.built.build_number, major * 10000 + minor * 100 + patch)

    def test_guide_quotes_the_declaration_as_built(self):
        self.assertIn(f"```ini\n{self.text}```", GUIDE)

    def test_guide_shows_a_consumer_inf_for_each_firmware_kind(self):
        infs = consumer_infs()
        self.assertEqual(sorted(infs), ["DXE_DRIVER", "DXE_SMM_DRIVER", "MM_STANDALONE"])
        for module_type, entries in infs.items():
            with self.subTest(module_type):
                # Nothing but the placeholder keeps a build from taking the INF as it stands.
                defines = dict(entries["Defines"])
                self.assertEqual(build_faults(entries),
                                 [f"FILE_GUID {defines['FILE_GUID']} is no GUID"])
                self.assertEqual(defines["INF_VERSION"], "0x00010005")
                protocols = [entry.split()[0] for entry in entries["Protocols"]]
                self.assertEqual(protocols, ["gSmmRtcProtocolGuid"])
                self.assertEqual(entries["Depex"], ["gSmmRtcProtocolGuid"])

    def test_guide_gives_the_headers_status_values(self):
        text = (HEADERS / "UefiBaseTypes.h").read_text()
        values = re.findall(r"#define (EFI_\w+) \(\(EFI_STATUS\)(0x[0-9A-F]+|0)(?:ULL)?\)", text)
        self.assertEqual([name for name, _ in values], ["EFI_SUCCESS", "EFI_INVALID_PARAMETER",
                                                        "EFI_DEVICE_ERROR", "EFI_NOT_FOUND",
                                                        "EFI_TIMEOUT"])
        rows = dict(re.findall(r"^\| `(EFI_\w+)` \| (0x[0-9A-F]+|0) \|", GUIDE, re.M))
        for name, value in values:
            if name != "EFI_NOT_FOUND":
                with self.subTest(name):
                    self.assertEqual(int(rows[name], 16), int(value, 16))
        self.assertIn("`EFI_NOT_FOUND` (0x800000000000000E)", GUIDE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
