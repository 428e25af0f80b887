#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""SmmRtc.debug.efi is SmmRtc.efi with debug sections and nothing else, and its DWARF describes
the shipped code: gdb places each public function at the address the link map gives it.

Checks, each printed as PASS or FAIL:
- the fields of the headers that decide how the image loads and runs are the same;
- .text, .rdata, .data and .reloc have the same address, size, attributes and bytes, but for
  the file offset of each debug record (the CodeView record that names the image's file among
  them), which moves with the file's layout and must lead to the same record;
- every other section is a discardable, non-executable, read-only .debug_* section that
  lies beyond the shipped image's end;
- llvm-objcopy --strip-debug gives back SmmRtc.efi byte for byte;
- gdb reads the file and puts each service and the entry point at the map's address, in its
  source file.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

LOADED_SECTIONS = (".text", ".rdata", ".data", ".reloc")
SCN_MEM_DISCARDABLE = 0x02000000
# objcopy on an image of a few hundred KiB: far below a second.
RUN_LIMIT = 60
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000

# (field, offset in the optional header, struct format): what the loader and the code use.
# Sizes that count the debug sections (SizeOfImage, SizeOfInitializedData, SizeOfHeaders),
# the link's time stamp and the symbol table's place are left out.
OPTIONAL_HEADER_FIELDS = (
    ("Magic", 0, "H"), ("SizeOfCode", 4, "I"), ("AddressOfEntryPoint", 16, "I"),
    ("BaseOfCode", 20, "I"), ("ImageBase", 24, "Q"), ("SectionAlignment", 32, "I"),
    ("FileAlignment", 36, "I"), ("Subsystem", 68, "H"), ("DllCharacteristics", 70, "H"),
    ("SizeOfStackReserve", 72, "Q"), ("SizeOfStackCommit", 80, "Q"),
    ("SizeOfHeapReserve", 88, "Q"), ("SizeOfHeapCommit", 96, "Q"),
    ("NumberOfRvaAndSizes", 108, "I"),
)
DATA_DIRECTORIES = 16
DEBUG_DIRECTORY = 6
DEBUG_ENTRY = 28
FILE_HEADER_FIELDS = (("Machine", 0, "H"), ("Characteristics", 18, "H"))

# Functions whose place gdb must know, with the source file that defines them.
FUNCTIONS = (
    ("DriverEntryPoint", "src/entry/DriverEntry.cpp"),
    ("CmosRtcGetTime", "src/services/TimeServices.cpp"),
    ("CmosRtcSetTime", "src/services/TimeServices.cpp"),
    ("CmosRtcGetWakeupTime", "src/services/WakeupServices.cpp"),
    ("CmosRtcSetWakeupTime", "src/services/WakeupServices.cpp"),
)


class Pe:
    """Headers and sections of a PE32+ file, read for this comparison."""

    def __init__(self, path):
        with open(path, "rb") as stream:
            self.data = data = stream.read()
        coff = struct.unpack_from("<I", data, 0x3C)[0] + 4
        count, = struct.unpack_from("<H", data, coff + 2)
        symbols, symbol_count = struct.unpack_from("<II", data, coff + 8)
        optional_size, = struct.unpack_from("<H", data, coff + 16)
        optional = coff + 20
        self.fields = {}
        for name, offset, form in FILE_HEADER_FIELDS:
            self.fields[name] = struct.unpack_from("<" + form, data, coff + offset)[0]
        for name, offset, form in OPTIONAL_HEADER_FIELDS:
            self.fields[name] = struct.unpack_from("<" + form, data, optional + offset)[0]
        for index in range(DATA_DIRECTORIES):
            self.fields[f"DataDirectory[{index}]"] = struct.unpack_from(
                "<II", data, optional + 112 + 8 * index)
        self.size_of_image, = struct.unpack_from("<I", data, optional + 56)
        strings = symbols + 18 * symbol_count
        self.sections = {}
        for index in range(count):
            header = optional + optional_size + 40 * index
            name = data[header:header + 8].rstrip(b"\0").decode("ascii")
            if name.startswith("/"):
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode("ascii")
            size, address, raw_size, raw = struct.unpack_from("<IIII", data, header + 8)
            flags, = struct.unpack_from("<I", data, header + 36)
            self.sections[name] = (address, size, flags, data[raw:raw + min(size, raw_size)])
        self.debug_records = self._debug_records()

    def _debug_records(self):
        """[(section, offset of the entry's file pointer in it, record bytes at that pointer)]
        for every entry of the debug directory."""
        directory, size = self.fields[f"DataDirectory[{DEBUG_DIRECTORY}]"]
        records = []
        for name, (address, length, _, contents) in self.sections.items():
            if not size or not 0 <= directory - address < length:
                continue
            for entry in range(directory - address, directory - address + size, DEBUG_ENTRY):
                record_size, _, pointer = struct.unpack_from("<III", contents, entry + 16)
                records.append((name, entry + 24, self.data[pointer:pointer + record_size]))
        return records

    def loaded(self, name):
        """A section as compared: its debug entries' file pointers cleared."""
        address, size, flags, contents = self.sections[name]
        contents = bytearray(contents)
        for section, pointer, _ in self.debug_records:
            if section == name:
                contents[pointer:pointer + 4] = bytes(4)
        return address, size, flags, bytes(contents)


class Checks:
    def __init__(self):
        self.failed = 0

    def report(self, what, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {what}: " + "; ".join(problems))
        else:
            print(f"PASS {what}")


def compare_headers(image, debug):
    return [f"{name} {image.fields[name]} != {debug.fields[name]}"
            for name in image.fields if image.fields[name] != debug.fields[name]]


def compare_loaded_sections(image, debug):
    problems = []
    for name in LOADED_SECTIONS:
        if name not in image.sections or name not in debug.sections:
            problems.append(f"{name} missing")
        elif image.loaded(name) != debug.loaded(name):
            address, size, flags, _ = debug.sections[name]
            problems.append(f"{name} differs (address {address:#x}, size {size:#x}, "
                            f"flags {flags:#x})")
    if [record for _, _, record in image.debug_records] != [
            record for _, _, record in debug.debug_records]:
        problems.append("a debug record's file offset does not lead to the image's record")
    extra = set(image.sections) - set(LOADED_SECTIONS)
    if extra:
        problems.append(f"SmmRtc.efi has other sections too: {sorted(extra)}")
    return problems


def check_debug_sections(image, debug):
    problems = []
    added = [name for name in debug.sections if name not in LOADED_SECTIONS]
    if not any(name == ".debug_info" for name in added):
        problems.append("no .debug_info section")
    for name in added:
        address, _, flags, _ = debug.sections[name]
        if not name.startswith(".debug_"):
            problems.append(f"{name} is no debug section")
        if not flags & SCN_MEM_DISCARDABLE or flags & (SCN_MEM_EXECUTE | SCN_MEM_WRITE):
            problems.append(f"{name} has flags {flags:#x}")
        if address < image.size_of_image:
            problems.append(f"{name} at {address:#x} lies inside the shipped image")
    return problems


def check_strip(objcopy, image_path, debug_path):
    with tempfile.TemporaryDirectory(prefix="smmrtc-strip-") as work:
        stripped = os.path.join(work, "stripped.efi")
        try:
            result = subprocess.run([objcopy, "--strip-debug", debug_path, stripped],
                                    capture_output=True, text=True, timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            return [f"{objcopy} did not finish within {RUN_LIMIT} s"]
        if result.returncode != 0:
            return [f"{objcopy} failed: {result.stderr.strip()}"]
        with open(stripped, "rb") as first, open(image_path, "rb") as second:
            if first.read() != second.read():
                return ["the stripped debug image is not SmmRtc.efi"]
    return []


def map_addresses(path):
    addresses = {}
    with open(path, encoding="ascii", errors="replace") as stream:
        for line in stream:
            words = line.split()
            if len(words) >= 3 and re.fullmatch(r"[0-9A-Fa-f]{4}:[0-9A-Fa-f]{8}", words[0]) \
                    and re.fullmatch(r"[0-9A-Fa-f]{16}", words[2]):
                addresses[words[1]] = int(words[2], 16)
    return addresses


def check_gdb(gdb, debug_path, map_path):
    addresses = map_addresses(map_path)
    command = [gdb, "-batch", "-nx", debug_path]
    for function, _ in FUNCTIONS:
        command += ["-ex", f"info address {function}", "-ex", f"info line {function}"]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return [f"gdb did not run: {error} (Debian package gdb)"]
    output = result.stdout + result.stderr
    problems = []
    for function, source in FUNCTIONS:
        place = re.search(rf'Symbol "{function}\b[^"]*" is a function at address (0x[0-9a-f]+)',
                          output)
        line = re.search(rf'Line \d+ of "([^"]+)" starts at address 0x[0-9a-f]+ <{function}\b',
                         output)
        if function not in addresses:
            problems.append(f"{function} is not in {map_path}")
        elif place is None or int(place.group(1), 16) != addresses[function]:
            problems.append(f"gdb places {function} at "
                            f"{place.group(1) if place else 'no address'}, the map at "
                            f"{addresses[function]:#x}")
        if line is None or not line.group(1).endswith(source):
            problems.append(f"gdb gives {function} no line in {source}")
    if problems:
        problems.append("gdb said:\n" + output)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--debug-image", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--objcopy", required=True)
    parser.add_argument("--gdb", required=True)
    arguments = parser.parse_args()
    image, debug = Pe(arguments.image), Pe(arguments.debug_image)
    checks = Checks()
    checks.report("header fields that decide loading and running", compare_headers(image, debug))
    checks.report(", ".join(LOADED_SECTIONS) + " as in SmmRtc.efi",
                  compare_loaded_sections(image, debug))
    checks.report("only discardable debug sections added, beyond the image",
                  check_debug_sections(image, debug))
    checks.report("stripped of its debug sections, it is SmmRtc.efi",
                  check_strip(arguments.objcopy, arguments.image, arguments.debug_image))
    checks.report("gdb places the services and the entry point as the map does",
                  check_gdb(arguments.gdb, arguments.debug_image, arguments.map))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
