# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads and checks FFS files, their sections, dependency expressions and firmware volumes.

Written apart from the writer and sharing only the layouts with it, so that a test of one
against the other catches a fault in either: every checksum, alignment, size and state rule
is checked here on its own terms. Each check that fails raises FormatError naming the rule.
"""

from typing import NamedTuple

from . import layout as L


class FormatError(ValueError):
    """Bytes that break a rule of the format."""


class Section(NamedTuple):
    type: int
    offset: int  # of the section header, from the start of the file
    body: bytes  # after the common header


class FfsFile(NamedTuple):
    name: str
    type: int
    attributes: int
    size: int
    sections: list  # None for RAW and PAD files, whose data is not made of sections


class Volume(NamedTuple):
    header: dict
    block_map: list  # (NumBlocks, Length) pairs, without the terminating entry
    ext_header: dict  # None when the volume has none
    files: list  # (offset from the volume's start, FfsFile)


# Files whose data is not a section stream.
_NO_SECTIONS = (L.FILE_TYPES["RAW"], L.FILE_TYPES["PAD"])


def read_ffs_file(data, erase_polarity=1):
    """The file that fills data exactly, with its sections, after checking the header
    checksum, the file checksum, the state and the size."""
    head = L.EFI_FFS_FILE_HEADER
    if len(data) < head.size:
        raise FormatError(f"{len(data)} bytes cannot hold a {head.size}-byte file header")
    fields = head.unpack(data)
    if fields["Attributes"] & L.FFS_ATTRIB_LARGE_FILE:
        raise FormatError("large files (an extended size) are not read here")
    if fields["Size"] != len(data):
        raise FormatError(f"the header says {fields['Size']} bytes, the file has {len(data)}")
    ignored = (head.field("IntegrityCheck.File").offset, head.field("State").offset)
    header_sum = sum(byte for index, byte in enumerate(data[: head.size]) if index not in ignored)
    if header_sum & 0xFF:
        raise FormatError(f"header checksum wrong: the header sums to 0x{header_sum & 0xFF:02X}")
    _check_file_checksum(data, fields)
    complete = L.FILE_STATE_COMPLETE
    expected_state = (~complete & 0xFF) if erase_polarity else complete
    if fields["State"] != expected_state:
        state = fields["State"]
        raise FormatError(f"state 0x{state:02X}, a complete file has 0x{expected_state:02X}")
    sections = None if fields["Type"] in _NO_SECTIONS else read_sections(data, head.size)
    return FfsFile(fields["Name"], fields["Type"], fields["Attributes"], len(data), sections)


def _check_file_checksum(data, fields):
    stored = fields["IntegrityCheck.File"]
    if fields["Attributes"] & L.FFS_ATTRIB_CHECKSUM:
        if sum(data[L.EFI_FFS_FILE_HEADER.size :]) + stored & 0xFF:
            raise FormatError("file checksum wrong: data and IntegrityCheck.File do not sum to 0")
    elif stored != L.FFS_FIXED_CHECKSUM:
        raise FormatError(f"file checksum 0x{stored:02X}; without a data checksum it must be 0xAA")


def read_sections(data, start):
    """The sections from data[start:] to the end: each at an offset from the file's start
    that is a multiple of 4, zero bytes between them, the last one ending at the end."""
    common = L.EFI_COMMON_SECTION_HEADER
    sections = []
    offset = start
    while offset < len(data):
        if offset % L.SECTION_ALIGNMENT:
            raise FormatError(f"section at offset {offset} is not 4-byte aligned")
        left = len(data) - offset
        if left < common.size:
            raise FormatError(f"{left} bytes at offset {offset} cannot hold a section header")
        fields = common.unpack(data, offset)
        size = fields["Size"]
        if size < common.size or size > left:
            raise FormatError(f"section at offset {offset} has size {size}; {left} bytes are left")
        body = bytes(data[offset + common.size : offset + size])
        sections.append(Section(fields["Type"], offset, body))
        offset += size
        if offset < len(data):
            padding = -offset % L.SECTION_ALIGNMENT
            if offset + padding >= len(data) or not any(data[offset:]):
                left = len(data) - offset
                raise FormatError(f"{left} bytes after the last section at offset {offset}")
            if any(data[offset : offset + padding]):
                raise FormatError(f"padding after the section ending at {offset} is not zero")
            offset += padding
    return sections


def read_ucs2z(body):
    """The text of a NUL-terminated UCS-2 string that fills body exactly."""
    if len(body) < 2 or len(body) % 2 or body[-2:] != b"\0\0":
        raise FormatError("a UCS-2 string must be whole 16-bit characters ending in one NUL")
    text = body[:-2].decode("utf-16-le", errors="strict")
    if "\0" in text:
        raise FormatError("a UCS-2 string with a NUL before its end")
    return text


def read_version(body):
    """(build number, version string) of a VERSION section's body."""
    common = L.EFI_COMMON_SECTION_HEADER.size
    build = L.EFI_VERSION_SECTION.field("BuildNumber")
    start = build.offset - common
    if len(body) < start + build.size:
        raise FormatError("a VERSION section too short for its build number")
    number = int.from_bytes(body[start : start + build.size], "little")
    return number, read_ucs2z(body[start + build.size :])


def depex_decode(code):
    """The text form ("PUSH <guid>; END") of a dependency expression's byte code, after
    checking that every opcode is known, operands are whole, the stack never runs dry, and
    END ends it with one value left."""
    by_code = {opcode.code: (name, opcode) for name, opcode in L.DEPEX_OPCODES.items()}
    statements = []
    depth = 0
    offset = 0
    while offset < len(code):
        if statements and statements[-1] == "END":
            raise FormatError(f"bytes after END at offset {offset}")
        entry = by_code.get(code[offset])
        if entry is None:
            raise FormatError(f"unknown opcode 0x{code[offset]:02X} at offset {offset}")
        name, opcode = entry
        if name in L.DEPEX_FIRST_ONLY + L.DEPEX_ALONE and statements:
            raise FormatError(f"{name} at offset {offset}; only the first opcode may be {name}")
        if depth < opcode.pops or (name == "END" and depth != 1):
            raise FormatError(f"{name} at offset {offset} with {depth} value(s) on the stack")
        depth += opcode.pushes - opcode.pops
        offset += 1
        if opcode.takes_guid:
            if offset + 16 > len(code):
                raise FormatError(f"{name} at offset {offset - 1} is cut off inside its GUID")
            statements.append(f"{name} {L.guid_text(bytes(code[offset : offset + 16]))}")
            offset += 16
        else:
            statements.append(name)
    if not statements or statements[-1] != "END":
        raise FormatError("the dependency expression does not end with END")
    if statements[0].split()[0] in L.DEPEX_ALONE and len(statements) != 2:
        raise FormatError(f"{statements[0].split()[0]} must stand alone before END")
    return "; ".join(statements)


def read_volume(data, offset=0):
    """The volume at data[offset:]: its header (signature, checksum, revision, block map
    matching FvLength), extension header, and files, each 8-byte aligned from the volume's
    start and checked as read_ffs_file() does; the free space after them must read as erased.
    Files start at HeaderLength; an extension header there is usually the data of a PAD file
    (then listed among the files), or else lies right there and the files follow it."""
    fixed = L.EFI_FIRMWARE_VOLUME_HEADER
    header = fixed.unpack(data, offset)
    if header["Signature"] != L.EFI_FVH_SIGNATURE:
        raise FormatError(f"no volume signature at offset {offset}")
    length, header_length = header["FvLength"], header["HeaderLength"]
    if offset + length > len(data) or header_length < fixed.size + 8 or header_length > length:
        left = len(data) - offset
        raise FormatError(f"volume of {length} bytes, header {header_length} bytes, in {left}")
    raw_header = data[offset : offset + header_length]
    words = (int.from_bytes(raw_header[i : i + 2], "little") for i in range(0, header_length, 2))
    if header_length % 2 or sum(words) & 0xFFFF:
        raise FormatError("volume header checksum wrong: its 16-bit words do not sum to 0")
    if header["Revision"] != L.EFI_FVH_REVISION:
        raise FormatError(f"volume header revision {header['Revision']}, not {L.EFI_FVH_REVISION}")
    block_map = _read_block_map(data, offset, header)
    ext_header, files_start = None, header_length
    if header["ExtHeaderOffset"]:
        ext_offset = offset + header["ExtHeaderOffset"]
        ext_header = L.EFI_FIRMWARE_VOLUME_EXT_HEADER.unpack(data, ext_offset)
        if header["ExtHeaderOffset"] == header_length:  # not wrapped in a PAD file
            files_start = header_length + ext_header["ExtHeaderSize"]
    polarity = 1 if header["Attributes"] & L.EFI_FVB2_ERASE_POLARITY else 0
    files = _read_volume_files(data[offset : offset + length], files_start, polarity)
    return Volume(header, block_map, ext_header, files)


def _read_block_map(data, offset, header):
    entry_layout = L.EFI_FV_BLOCK_MAP_ENTRY
    block_map = []
    position = offset + L.EFI_FIRMWARE_VOLUME_HEADER.size
    end = offset + header["HeaderLength"]
    while True:
        if position + entry_layout.size > end:
            raise FormatError("the block map has no (0, 0) entry within HeaderLength")
        entry = entry_layout.unpack(data, position)
        position += entry_layout.size
        if entry["NumBlocks"] == 0 and entry["Length"] == 0:
            break
        block_map.append((entry["NumBlocks"], entry["Length"]))
    if sum(count * length for count, length in block_map) != header["FvLength"]:
        raise FormatError(f"the block map does not add up to FvLength {header['FvLength']}")
    return block_map


def _read_volume_files(volume, start, polarity):
    erased = 0xFF if polarity else 0x00
    head = L.EFI_FFS_FILE_HEADER
    files = []
    offset = start + (-start % L.FILE_ALIGNMENT)
    while offset + head.size <= len(volume):
        if all(byte == erased for byte in volume[offset : offset + head.size]):
            break
        size = head.unpack(volume, offset)["Size"]
        if size < head.size or offset + size > len(volume):
            raise FormatError(f"file at volume offset 0x{offset:X} has size {size}")
        try:
            files.append((offset, read_ffs_file(volume[offset : offset + size], polarity)))
        except FormatError as error:
            raise FormatError(f"file at volume offset 0x{offset:X}: {error}") from None
        offset += size + (-size % L.FILE_ALIGNMENT)
    if any(byte != erased for byte in volume[offset:]):
        raise FormatError(f"free space from volume offset 0x{offset:X} is not erased")
    return files
