#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The module's descriptions agree with the firmware file the build writes: build/SmmRtc.inf
and build/SmmRtc.fdf name the file's GUID, type, name and version (the FDF its build number
too), and the files they list are byte for byte the file's sections; the consumer guide
quotes both as they stand and the output of smmrtc-ffs --check; the guide and the
integration page give the file's GUID.

Takes the build folder from SMMRTC_BUILD_DIR."""

import os
import pathlib
import re
import subprocess
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from firmware import layout as L  # noqa: E402
from firmware import reader as R  # noqa: E402

BUILD = pathlib.Path(os.environ.get("SMMRTC_BUILD_DIR", ROOT / "build"))
GUIDE = (ROOT / "docs" / "consumer-guide.md").read_text()
INTEGRATION = (ROOT / "docs" / "integration.md").read_text()
TYPES = L.SECTION_TYPES


class BuiltFile:
    """What the build's SmmRtc.ffs holds, read by the format module's reader."""

    def __init__(self):
        self.ffs = R.read_ffs_file((BUILD / "SmmRtc.ffs").read_bytes())
        self.bodies = {section.type: section.body for section in self.ffs.sections}
        self.order = [section.type for section in self.ffs.sections]
        self.ui = R.read_ucs2z(self.bodies[TYPES["USER_INTERFACE"]])
        self.build_number, self.version = R.read_version(self.bodies[TYPES["VERSION"]])


def inf_entries(text):
    """{section: [(key, value) or entry text]} of an INF, comments dropped."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), [])
        elif line:
            pair = tuple(part.strip() for part in line.split("=", 1))
            current.append(pair if len(pair) == 2 else line)
    return sections


class ModuleDescriptionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.built = BuiltFile()

    def test_inf_names_the_file_and_its_sections(self):
        text = (BUILD / "SmmRtc.inf").read_text()
        entries = inf_entries(text)
        defines = dict(entries["Defines"])
        self.assertEqual(defines["FILE_GUID"], self.built.ffs.name)
        self.assertEqual(defines["BASE_NAME"], self.built.ui)
        self.assertEqual(defines["VERSION_STRING"], self.built.version)
        self.assertEqual(defines["MODULE_TYPE"], "DXE_RUNTIME_DRIVER")
        self.assertEqual(self.built.ffs.type, L.FILE_TYPES["DRIVER"])
        binaries = [entry.split("|") for entry in entries["Binaries.X64"]]
        self.assertEqual([kind for kind, _, _ in binaries], ["PE32", "DXE_DEPEX"])
        for kind, name, _ in binaries:
            with self.subTest(kind):
                self.assertEqual((BUILD / name).read_bytes(), self.built.bodies[TYPES[kind]])

    def test_fdf_statement_builds_the_same_file(self):
        text = (BUILD / "SmmRtc.fdf").read_text()
        match = re.search(r"FILE (\w+) = ([0-9A-F-]{36}) \{\n(.*?)\n\}", text, re.S)
        self.assertIsNotNone(match, text)
        file_type, guid, body = match.groups()
        self.assertEqual(L.FILE_TYPES[file_type], self.built.ffs.type)
        self.assertEqual(guid, self.built.ffs.name)
        names = {"UI": "USER_INTERFACE"}
        statement = re.compile(r"\s*SECTION (?:BUILD_NUM = (\d+) )?(\w+) = (.*)$")
        matches = [statement.match(line).groups() for line in body.splitlines()]
        sections = [(kind, value) for _, kind, value in matches]
        self.assertEqual([TYPES[names.get(kind, kind)] for kind, _ in sections], self.built.order)
        values = dict(sections)
        build_numbers = {kind: number for number, kind, _ in matches if number}
        self.assertEqual(build_numbers, {"VERSION": str(self.built.build_number)})
        for kind in ("DXE_DEPEX", "PE32"):
            with self.subTest(kind):
                path = values[kind].replace("$(SMMRTC)", str(BUILD))
                self.assertEqual(pathlib.Path(path).read_bytes(), self.built.bodies[TYPES[kind]])
        self.assertEqual(values["UI"], f'"{self.built.ui}"')
        self.assertEqual(values["VERSION"], f'"{self.built.version}"')

    def test_guide_quotes_the_descriptions_as_built(self):
        for name, fence in (("SmmRtc.inf", "ini"), ("SmmRtc.fdf", "text")):
            with self.subTest(name):
                quote = f"```{fence}\n{(BUILD / name).read_text()}```"
                self.assertTrue(quote in GUIDE, f"the guide does not quote {name} as built")

    def test_guide_quotes_the_check_output(self):
        tool = ROOT / "tools" / "smmrtc-ffs" / "smmrtc-ffs"
        command = [sys.executable, "-B", str(tool), "--check", str(BUILD / "SmmRtc.ffs")]
        result = subprocess.run(command, capture_output=True, text=True, check=True, timeout=60)
        printed = result.stdout.replace(str(BUILD / "SmmRtc.ffs"), "build/SmmRtc.ffs")
        command = "$ tools/smmrtc-ffs/smmrtc-ffs --check build/SmmRtc.ffs\n"
        quote = f"```text\n{command}{printed}```"
        self.assertTrue(quote in GUIDE, f"the guide does not quote this output:\n{printed}")

    def test_guide_and_integration_page_give_the_guid_and_version(self):
        for name, text in (("guide", GUIDE), ("integration page", INTEGRATION)):
            with self.subTest(name):
                for claim in (f"`{self.built.ffs.name}`",
                              f'build number {self.built.build_number} and "{self.built.version}"'):
                    self.assertTrue(claim in text, f"{claim} is not in the {name}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
