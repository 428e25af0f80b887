#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes a copy of a PE image with the DWARF sections of a debug link of the same code added.

The debug link is the image's sources compiled again with -g and linked with /debug:dwarf.
Its code and data must be the image's own: every section of the image must stand in the
debug link at the same address with the same attributes and bytes. The one difference the
linker makes is its debug directory (the CodeView record that names the image's file, with
a GUID of its own, beside the reproducible-build record), which with the records its entries
point at may only fill the end of the section that holds it, so that section is compared up
to that directory. Only then are the debug link's .debug_* sections added to a
copy of the image with llvm-objcopy; the output is written whole or not at all.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

DEBUG_DIRECTORY_INDEX = 6
PE32_PLUS_MAGIC = 0x20B
SECTION_HEADER_SIZE = 40
DEBUG_ENTRY_SIZE = 28
SYMBOL_SIZE = 18
DEBUG_SECTION_PREFIX = ".debug_"


class ImageError(Exception):
    pass


class Section:
    def __init__(self, name, address, size, characteristics, data):
        self.name = name
        self.address = address
        self.size = size
        self.characteristics = characteristics
        self.data = data


class Image:
    """The fields of a PE32+ file that say where its code and data go."""

    def __init__(self, path):
        with open(path, "rb") as stream:
            data = stream.read()
        self.path = path
        try:
            self._parse(data)
        except (struct.error, ValueError, IndexError) as error:
            raise ImageError(f"{path}: not a readable PE32+ image ({error})") from None

    def _parse(self, data):
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        count, = struct.unpack_from("<H", data, coff + 2)
        symbols, symbol_count = struct.unpack_from("<II", data, coff + 8)
        optional_size, = struct.unpack_from("<H", data, coff + 16)
        optional = coff + 20
        if struct.unpack_from("<H", data, optional)[0] != PE32_PLUS_MAGIC:
            raise ValueError("not PE32+")
        self.entry, = struct.unpack_from("<I", data, optional + 16)
        self.image_base, = struct.unpack_from("<Q", data, optional + 24)
        directories = optional + 112
        self.debug_directory, self.debug_directory_size = struct.unpack_from(
            "<II", data, directories + 8 * DEBUG_DIRECTORY_INDEX)
        strings = symbols + SYMBOL_SIZE * symbol_count
        self.sections = []
        for index in range(count):
            header = optional + optional_size + SECTION_HEADER_SIZE * index
            name = data[header:header + 8].rstrip(b"\0").decode("ascii")
            if name.startswith("/"):  # a long name, kept in the string table
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode("ascii")
            size, address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, header + 8)
            characteristics, = struct.unpack_from("<I", data, header + 36)
            contents = data[raw_pointer:raw_pointer + min(size, raw_size)]
            self.sections.append(Section(name, address, size, characteristics, contents))
        self.debug_end = self._debug_end()

    def _debug_end(self):
        """The address where the debug directory and the records of its entries end."""
        holder = next((section for section in self.sections
                       if holds_debug_directory(self, section)), None)
        if holder is None:
            return None
        start = self.debug_directory - holder.address
        end = self.debug_directory + self.debug_directory_size
        for offset in range(start, start + self.debug_directory_size, DEBUG_ENTRY_SIZE):
            size, address = struct.unpack_from("<II", holder.data, offset + 16)
            if size and address < self.debug_directory:
                raise ValueError("a debug record lies before the debug directory")
            end = max(end, address + size)
        return end

    def section(self, name):
        return next((section for section in self.sections if section.name == name), None)


def holds_debug_directory(image, section):
    return image.debug_directory and 0 <= image.debug_directory - section.address < section.size


def check_same_code(image, debug):
    """Every section of the image must be in the debug link unchanged."""
    if (image.entry, image.image_base) != (debug.entry, debug.image_base):
        raise ImageError(f"{debug.path}: entry point or image base differ from {image.path}")
    if image.debug_directory != debug.debug_directory:
        raise ImageError(f"{debug.path}: its debug directory is not where {image.path} has it")
    for shipped in image.sections:
        other = debug.section(shipped.name)
        if other is None:
            raise ImageError(f"{debug.path} has no section {shipped.name}")
        if (other.address, other.characteristics) != (shipped.address, shipped.characteristics):
            raise ImageError(f"{shipped.name} lies elsewhere or has other attributes in "
                             f"{debug.path}")
        length = shipped.size
        if holds_debug_directory(image, shipped):
            length = image.debug_directory - shipped.address
            if image.debug_end != shipped.address + shipped.size:
                raise ImageError(f"{image.path}: the debug directory and its records do not end "
                                 f"{shipped.name}")
        elif other.size != shipped.size:
            raise ImageError(f"{shipped.name} has another size in {debug.path}")
        if other.data[:length] != shipped.data[:length]:
            raise ImageError(f"{shipped.name} of {debug.path} does not hold the bytes of "
                             f"{image.path}: the debug build made other code or data")


def attach(objcopy, image, debug, output):
    sections = [section for section in debug.sections
                if section.name.startswith(DEBUG_SECTION_PREFIX)]
    if not sections:
        raise ImageError(f"{debug.path} has no {DEBUG_SECTION_PREFIX}* sections")
    folder = os.path.dirname(os.path.abspath(output))
    with tempfile.TemporaryDirectory(dir=folder) as work:
        command = [objcopy]
        for section in sections:
            path = os.path.join(work, section.name)
            with open(path, "wb") as stream:
                stream.write(section.data)
            command += ["--add-section", f"{section.name}={path}",
                        "--set-section-flags", f"{section.name}=noload,readonly,debug"]
        partial = os.path.join(work, "image.efi")
        result = subprocess.run(command + [image.path, partial], capture_output=True, text=True)
        if result.returncode != 0:
            raise ImageError(f"{objcopy} failed: {result.stderr.strip()}")
        os.replace(partial, output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--objcopy", required=True, help="llvm-objcopy")
    parser.add_argument("--image", required=True, help="the image as it ships")
    parser.add_argument("--debug-link", required=True, help="the same code linked with DWARF")
    parser.add_argument("--output", required=True, help="the image with debug sections")
    arguments = parser.parse_args()
    try:
        image = Image(arguments.image)
        debug = Image(arguments.debug_link)
        check_same_code(image, debug)
        attach(arguments.objcopy, image, debug, arguments.output)
    except (ImageError, OSError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
