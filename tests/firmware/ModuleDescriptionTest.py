#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Each module's descriptions agree with the firmware file the build writes for it: the INF and
the FDF statement (build/SmmRtc.{inf,fdf}, build/SmmRtcPiSmm.{inf,fdf},
build/SmmRtcStandaloneMm.{inf,fdf}) name the file's GUID, type, name and version (the FDF its build number too), and the files they list are byte for
byte the file's sections; each INF has the keys a firmware build requires of its module type
(build_faults), and the integration page's rule for binary modules of that type, applied to
the INF, gives the file's sections; the consumer guide quotes both descriptions as they stand
and the output of smmrtc-ffs --check; the guide and the integration page give the file's GUID.

Takes the build folder from SMMRTC_BUILD_DIR."""

import collections
import os
import pathlib
import re
import subprocess
import sys
import unittest
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from firmware import layout as L  # noqa: E402
from firmware import reader as R  # noqa: E402

BUILD = pathlib.Path(os.environ.get("SMMRTC_BUILD_DIR", ROOT / "build"))
GUIDE = (ROOT / "docs" / "consumer-guide.md").read_text()
INTEGRATION = (ROOT / "docs" / "integration.md").read_text()
TYPES = L.SECTION_TYPES

# One module of the build: the stem of its files, the INF's MODULE_TYPE, the file type and
# the kind of its dependency section.
MODULE = collections.namedtuple("MODULE", "name module_type file_type depex")
MODULES = [
    MODULE("SmmRtc", "DXE_RUNTIME_DRIVER", "DRIVER", "DXE_DEPEX"),
    MODULE("SmmRtcPiSmm", "DXE_SMM_DRIVER", "SMM", "SMM_DEPEX"),
    MODULE("SmmRtcStandaloneMm", "MM_STANDALONE", "MM_STANDALONE", "SMM_DEPEX"),
]

# What a firmware build requires of a module's [Defines]: the keys of every module, and by
# module type the lowest PI_SPECIFICATION_VERSION it takes (None: the type needs none). A
# DXE_SMM_DRIVER without one is read as a Framework SMM module and refused in an SMM file;
# MM_STANDALONE needs 0x00010032 or later.
DEFINES_REQUIRED = ("INF_VERSION", "BASE_NAME", "FILE_GUID", "MODULE_TYPE", "VERSION_STRING")
PI_VERSION_REQUIRED = {
    "DXE_DRIVER": None,
    "DXE_RUNTIME_DRIVER": None,
    "DXE_SMM_DRIVER": 0x0001000A,
    "MM_STANDALONE": 0x00010032,
}


class BuiltFile:
    """What the build's firmware file of a module holds, read by the format module's reader."""

    def __init__(self, name):
        self.ffs = R.read_ffs_file((BUILD / f"{name}.ffs").read_bytes())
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


def build_faults(entries):
    """What a firmware build would refuse in an INF's entries: a missing [Defines] key, a
    FILE_GUID that is no GUID, a module type it does not take, a PI_SPECIFICATION_VERSION below its type's, and for a
    module built from source (a [Sources] section) a missing ENTRY_POINT."""
    defines = dict(entries.get("Defines", []))
    faults = [f"no {key}" for key in DEFINES_REQUIRED if key not in defines]
    try:
        uuid.UUID(defines.get("FILE_GUID", ""))
    except ValueError:
        faults.append(f"FILE_GUID {defines.get('FILE_GUID')} is no GUID")
    module_type = defines.get("MODULE_TYPE")
    if module_type not in PI_VERSION_REQUIRED:
        return faults + [f"module type {module_type} is none the build takes here"]
    required = PI_VERSION_REQUIRED[module_type]
    version = defines.get("PI_SPECIFICATION_VERSION")
    if required is not None and (version is None or int(version, 16) < required):
        faults.append(f"{module_type} needs PI_SPECIFICATION_VERSION >= {required:#010x}, "
                      f"has {version}")
    if "Sources" in entries and "ENTRY_POINT" not in defines:
        faults.append("a source module without ENTRY_POINT")
    return faults


def binary_rules(text):
    """{module type: (file type, [leaf lines])} of the [Rule.Common.TYPE.BINARY] blocks."""
    rules = {}
    for block in re.findall(r"^```text\n(\[Rule\.Common\..*?)^```", text, re.S | re.M):
        head = re.match(r"\[Rule\.Common\.(\w+)\.BINARY\]\n\s*FILE (\w+) = \$\(NAMED_GUID\) \{\n"
                        r"(.*?)\n\s*\}\n$", block, re.S)
        rules[head.group(1)] = (head.group(2), [line.split() for line in
                                                head.group(3).splitlines()])
    return rules


def apply_rule(rule, entries, folder):
    """The (section type, body) list that a binary rule makes of an INF in folder."""
    defines = dict(entries["Defines"])
    values = {"$(MODULE_NAME)": defines["BASE_NAME"], "$(INF_VERSION)": defines["VERSION_STRING"]}
    files = {}
    for entry in entries["Binaries.X64"]:
        kind, name, _ = entry.split("|")
        files[kind, pathlib.Path(name).suffix] = (folder / name).read_bytes()
    sections = []
    for leaf in rule:
        if leaf[0] in ("UI", "VERSION"):
            text = re.fullmatch(r'STRING="(.*)"', leaf[1]).group(1)
            text = values.get(text, text)
            # BUILD_NUM=$(BUILD_NUMBER) of a build that sets none is empty: build number 0.
            number = [word.split("=")[1] for word in leaf if word.startswith("BUILD_NUM=")]
            number = (int(number[0]) if number[0].isdigit() else 0) if number else None
            sections.append((leaf[0], (number, text)))
        else:
            sections.append((leaf[0], files[leaf[1], leaf[-1].lstrip("|")]))
    return sections


class ModuleDescriptionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.built = {module.name: BuiltFile(module.name) for module in MODULES}

    def test_inf_names_the_file_and_its_sections(self):
        for module in MODULES:
            with self.subTest(module.name):
                built = self.built[module.name]
                entries = inf_entries((BUILD / f"{module.name}.inf").read_text())
                defines = dict(entries["Defines"])
                self.assertEqual(defines["FILE_GUID"], built.ffs.name)
                self.assertEqual(defines["BASE_NAME"], built.ui)
                self.assertEqual(defines["VERSION_STRING"], built.version)
                self.assertEqual(defines["MODULE_TYPE"], module.module_type)
                self.assertEqual(built.ffs.type, L.FILE_TYPES[module.file_type])
                binaries = [entry.split("|") for entry in entries["Binaries.X64"]]
                self.assertEqual([kind for kind, _, _ in binaries], ["PE32", module.depex])
                for kind, name, _ in binaries:
                    self.assertEqual((BUILD / name).read_bytes(), built.bodies[TYPES[kind]], kind)

    def test_inf_has_what_the_build_requires_of_its_module_type(self):
        for module in MODULES:
            with self.subTest(module.name):
                text = (BUILD / f"{module.name}.inf").read_text()
                self.assertEqual(build_faults(inf_entries(text)), [])
        # The faults the build meets: the PI INF without its version, a Standalone MM INF
        # with the PI SMM one, an INF without a name.
        pi_inf = inf_entries((BUILD / "SmmRtcPiSmm.inf").read_text())
        defines = dict(pi_inf["Defines"])
        cases = [
            ({k: v for k, v in defines.items() if k != "PI_SPECIFICATION_VERSION"},
             "DXE_SMM_DRIVER needs PI_SPECIFICATION_VERSION"),
            ({**defines, "MODULE_TYPE": "MM_STANDALONE"}, "MM_STANDALONE needs"),
            ({k: v for k, v in defines.items() if k != "BASE_NAME"}, "no BASE_NAME"),
        ]
        for changed, fault in cases:
            with self.subTest(fault):
                faults = build_faults({**pi_inf, "Defines": list(changed.items())})
                self.assertTrue(any(found.startswith(fault) for found in faults), faults)

    def test_binary_rule_makes_the_shipped_file(self):
        rules = binary_rules(INTEGRATION)
        names = {"UI": "USER_INTERFACE"}
        for module in MODULES:
            with self.subTest(module.name):
                built = self.built[module.name]
                file_type, rule = rules[module.module_type]
                self.assertEqual(L.FILE_TYPES[file_type], built.ffs.type)
                entries = inf_entries((BUILD / f"{module.name}.inf").read_text())
                sections = apply_rule(rule, entries, BUILD)
                self.assertEqual([TYPES[names.get(kind, kind)] for kind, _ in sections],
                                 built.order)
                values = dict(sections)
                self.assertEqual(values["UI"], (None, built.ui))
                self.assertEqual(values["VERSION"], (built.build_number, built.version))
                for kind in (module.depex, "PE32"):
                    self.assertEqual(values[kind], built.bodies[TYPES[kind]], kind)

    def test_fdf_statement_builds_the_same_file(self):
        names = {"UI": "USER_INTERFACE"}
        statement = re.compile(r"\s*SECTION (?:BUILD_NUM = (\d+) )?(\w+) = (.*)$")
        for module in MODULES:
            with self.subTest(module.name):
                built = self.built[module.name]
                text = (BUILD / f"{module.name}.fdf").read_text()
                match = re.search(r"FILE (\w+) = ([0-9A-F-]{36}) \{\n(.*?)\n\}", text, re.S)
                self.assertIsNotNone(match, text)
                file_type, guid, body = match.groups()
                self.assertEqual(L.FILE_TYPES[file_type], built.ffs.type)
                self.assertEqual(guid, built.ffs.name)
                matches = [statement.match(line).groups() for line in body.splitlines()]
                sections = [(kind, value) for _, kind, value in matches]
                self.assertEqual([TYPES[names.get(kind, kind)] for kind, _ in sections],
                                 built.order)
                values = dict(sections)
                build_numbers = {kind: number for number, kind, _ in matches if number}
                self.assertEqual(build_numbers, {"VERSION": str(built.build_number)})
                for kind in (module.depex, "PE32"):
                    path = values[kind].replace("$(SMMRTC)", str(BUILD))
                    self.assertEqual(pathlib.Path(path).read_bytes(), built.bodies[TYPES[kind]],
                                     kind)
                self.assertEqual(values["UI"], f'"{built.ui}"')
                self.assertEqual(values["VERSION"], f'"{built.version}"')

    def test_guide_quotes_the_descriptions_as_built(self):
        for module in MODULES:
            for name, fence in ((f"{module.name}.inf", "ini"), (f"{module.name}.fdf", "text")):
                with self.subTest(name):
                    quote = f"```{fence}\n{(BUILD / name).read_text()}```"
                    self.assertTrue(quote in GUIDE, f"the guide does not quote {name} as built")

    def test_guide_quotes_the_check_output(self):
        tool = ROOT / "tools" / "smmrtc-ffs" / "smmrtc-ffs"
        for module in MODULES:
            with self.subTest(module.name):
                ffs = BUILD / f"{module.name}.ffs"
                command = [sys.executable, "-B", str(tool), "--check", str(ffs)]
                result = subprocess.run(command, capture_output=True, text=True, check=True,
                                        timeout=60)
                printed = result.stdout.replace(str(ffs), f"build/{module.name}.ffs")
                command = f"$ tools/smmrtc-ffs/smmrtc-ffs --check build/{module.name}.ffs\n"
                quote = f"```text\n{command}{printed}```"
                self.assertTrue(quote in GUIDE, f"the guide does not quote this output:\n{printed}")

    def test_guide_and_integration_page_give_the_guid_and_version(self):
        for module in MODULES:
            built = self.built[module.name]
            for name, text in (("guide", GUIDE), ("integration page", INTEGRATION)):
                with self.subTest(f"{module.name}, {name}"):
                    for claim in (f"`{built.ffs.name}`",
                                  f'build number {built.build_number} and "{built.version}"'):
                        self.assertTrue(claim in text, f"{claim} is not in the {name}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
