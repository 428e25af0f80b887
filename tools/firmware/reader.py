# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reads and checks FFS files, their sections, dependency expressions and firmware volumes.

Written apart from the writer and sharing only the layouts with it, so that a test of one
against the other catches a fault in either: every checksum, alignment, size and state rule
is checked here on its own terms. Each check that fails raises FormatError naming the rule.
"""

import re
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
_SECTION_NAMES = {code: name for name, code in L.SECTION_TYPES.items()}


class NotFfsError(FormatError):
    """Bytes that do not even start like an FFS file (too short, or a header that holds
    neither a valid checksum, nor a complete file's state, nor a known file type)."""


def uint(data, record_layout, name, offset=0):
    """One unsigned field of the record at data[offset:], read without unpacking the rest."""
    field = record_layout.field(name)
    start = offset + field.offset
    return int.from_bytes(data[start : start + field.size], "little")


def read_ffs_file(data, erase_polarity=1):
    """The file that fills data exactly, with its sections, after checking the header
    checksum, the file checksum, the state, the size, the section stream and what each
    section of a known kind holds (dependency expressions, names, versions, GUID_DEFINED
    headers). This is the one check that every tool applies to a file, wherever it lies."""
    data = memoryview(data)
    head = L.EFI_FFS_FILE_HEADER
    if len(data) < head.size:
        raise NotFfsError(f"{len(data)} bytes cannot hold a {head.size}-byte file header")
    fields = head.unpack(data)
    header_sum = sum(data[: head.size]) - fields["IntegrityCheck.File"] - fields["State"]
    complete = L.FILE_STATE_COMPLETE
    expected_state = (~complete & 0xFF) if erase_polarity else complete
    if (header_sum & 0xFF and fields["State"] != expected_state
            and fields["Type"] not in L.FILE_TYPES.values()):
        raise NotFfsError(f"type 0x{fields['Type']:02X}, state 0x{fields['State']:02X} and the "
                          "header checksum are all wrong")
    if fields["Attributes"] & L.FFS_ATTRIB_LARGE_FILE:
        raise FormatError("large files (an extended size) are not read here")
    if fields["Size"] != len(data):
        raise FormatError(f"the header says {fields['Size']} bytes, the file has {len(data)}")
    if header_sum & 0xFF:
        raise FormatError(f"header checksum wrong: the header sums to 0x{header_sum & 0xFF:02X}")
    _check_file_checksum(data, fields)
    if fields["State"] != expected_state:
        state = fields["State"]
        raise FormatError(f"state 0x{state:02X}, a complete file has 0x{expected_state:02X}")
    sections = None
    if fields["Type"] not in _NO_SECTIONS:
        sections = read_sections(data, head.size)
        for section in sections:
            _check_section_content(section)
    return FfsFile(fields["Name"], fields["Type"], fields["Attributes"], len(data), sections)


def _check_file_checksum(data, fields):
    stored = fields["IntegrityCheck.File"]
    if fields["Attributes"] & L.FFS_ATTRIB_CHECKSUM:
        if sum(data[L.EFI_FFS_FILE_HEADER.size :]) + stored & 0xFF:
            raise FormatError("file checksum wrong: data and IntegrityCheck.File do not sum to 0")
    elif stored != L.FFS_FIXED_CHECKSUM:
        raise FormatError(f"file checksum 0x{stored:02X}; without a data checksum it must be 0xAA")


def _check_section_content(section):
    """Reads what a section of a known kind holds, so that a file whose name, version or
    dependency expression cannot be read is refused as a whole."""
    name = _SECTION_NAMES.get(section.type)
    try:
        if name in ("DXE_DEPEX", "SMM_DEPEX"):
            depex_statements(section.body)
        elif name == "USER_INTERFACE":
            read_ucs2z(section.body)
        elif name == "VERSION":
            read_version(section.body)
        elif name == "GUID_DEFINED":
            read_guid_defined(section)
    except FormatError as error:
        raise FormatError(f"{name} section at offset {section.offset}: {error}") from None


def read_guid_defined(section):
    """The header fields of a GUID_DEFINED section, after checking that the header is whole
    and that DataOffset lies between its end and the section's end."""
    guided = L.EFI_GUID_DEFINED_SECTION
    common = L.EFI_COMMON_SECTION_HEADER.size
    size = common + len(section.body)
    if size < guided.size:
        raise FormatError(f"{size} bytes cannot hold its {guided.size}-byte header")
    header = L.EFI_COMMON_SECTION_HEADER.pack(Size=size, Type=section.type)
    fields = guided.unpack(bytes(header) + section.body[: guided.size - common])
    if not guided.size <= fields["DataOffset"] <= size:
        raise FormatError(f"DataOffset {fields['DataOffset']} outside its {size} bytes")
    return fields


def read_sections(data, start):
    """The sections from data[start:] to the end: each at an offset from the file's start
    that is a multiple of 4, zero bytes between them, the last one ending at the end. Reads
    each header in place, so that the time grows with the number of sections only."""
    data = memoryview(data)
    common = L.EFI_COMMON_SECTION_HEADER
    sections = []
    offset = start
    while offset < len(data):
        if offset % L.SECTION_ALIGNMENT:
            raise FormatError(f"section at offset {offset} is not 4-byte aligned")
        left = len(data) - offset
        if left < common.size:
            raise FormatError(f"{left} bytes at offset {offset} cannot hold a section header")
        size = uint(data, common, "Size", offset)
        if size < common.size or size > left:
            if sections and not any(data[offset:]):
                raise FormatError(f"{left} bytes after the last section at offset {offset}")
            raise FormatError(f"section at offset {offset} has size {size}; {left} bytes are left")
        body = bytes(data[offset + common.size : offset + size])
        sections.append(Section(uint(data, common, "Type", offset), offset, body))
        offset += size
        if offset < len(data):
            padding = -offset % L.SECTION_ALIGNMENT
            if offset + padding + common.size > len(data):
                left = len(data) - offset
                raise FormatError(f"{left} bytes after the last section at offset {offset}")
            if any(data[offset : offset + padding]):
                raise FormatError(f"padding after the section ending at {offset} is not zero")
            offset += padding
    return sections


# UTF-16 code units that UCS-2 leaves out: surrogates, alone or in pairs (which decode to
# characters beyond U+FFFF). U+FFFF itself is an ordinary UCS-2 code unit.
_NOT_UCS2 = re.compile("[\ud800-\udfff\U00010000-\U0010ffff]")


def read_ucs2z(body):
    """The text of a NUL-terminated UCS-2 string that fills body exactly."""
    if len(body) < 2 or len(body) % 2 or body[-2:] != b"\0\0":
        raise FormatError("a UCS-2 string must be whole 16-bit characters ending in one NUL")
    text = bytes(body[:-2]).decode("utf-16-le", errors="surrogatepass")
    if "\0" in text:
        raise FormatError("a UCS-2 string with a NUL before its end")
    outside = _NOT_UCS2.search(text)
    if outside:
        unit = int.from_bytes(body[2 * outside.start() : 2 * outside.start() + 2], "little")
        raise FormatError(f"a UCS-2 string with the surrogate code unit 0x{unit:04X} at "
                          f"character {outside.start()}")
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


def depex_statements(code):
    """The statements of a dependency expression's byte code, each (opcode name, GUID text
    or None), after checking that every opcode is known, operands are whole, the stack never
    runs dry, and END ends it with one value left."""
    by_code = {opcode.code: (name, opcode) for name, opcode in L.DEPEX_OPCODES.items()}
    statements = []
    depth = 0
    offset = 0
    while offset < len(code):
        if statements and statements[-1][0] == "END":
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
        guid = None
        if opcode.takes_guid:
            if offset + 16 > len(code):
                raise FormatError(f"{name} at offset {offset - 1} is cut off inside its GUID")
            guid = L.guid_text(bytes(code[offset : offset + 16]))
            offset += 16
        statements.append((name, guid))
    if not statements or statements[-1][0] != "END":
        raise FormatError("the dependency expression does not end with END")
    if statements[0][0] in L.DEPEX_ALONE and len(statements) != 2:
        raise FormatError(f"{statements[0][0]} must stand alone before END")
    return statements


def depex_text(statements):
    """The text form ("PUSH <guid>; END") of a dependency expression's statements."""
    return "; ".join(name if guid is None else f"{name} {guid}" for name, guid in statements)


def depex_decode(code):
    """The text form of a dependency expression's byte code, checked as depex_statements()
    checks it."""
    return depex_text(depex_statements(code))


def read_volume(data, offset=0):
    """The volume at data[offset:]: its header (signature, checksum, revision, block map
    matching FvLength), extension header, and files, each 8-byte aligned from the volume's
    start and checked as read_ffs_file() does; the free space after them must read as erased.
    Files start at HeaderLength; an extension header there is usually the data of a PAD file
    (then listed among the files), or else lies right there and the files follow it."""
    data = memoryview(data)
    fixed = L.EFI_FIRMWARE_VOLUME_HEADER
    if offset + fixed.size > len(data):
        raise FormatError(f"{len(data) - offset} bytes at offset {offset} cannot hold a volume "
                          f"header ({fixed.size} bytes)")
    header = fixed.unpack(data, offset)
    if header["Signature"] != L.EFI_FVH_SIGNATURE:
        raise FormatError(f"no volume signature at offset {offset}")
    length, header_length = header["FvLength"], header["HeaderLength"]
    if offset + length > len(data) or header_length < fixed.size + 8 or header_length > length:
        left = len(data) - offset
        raise FormatError(f"volume of {length} bytes, header {header_length} bytes, in {left}")
    volume = data[offset : offset + length]
    words = (int.from_bytes(volume[i : i + 2], "little") for i in range(0, header_length, 2))
    if header_length % 2 or sum(words) & 0xFFFF:
        raise FormatError("volume header checksum wrong: its 16-bit words do not sum to 0")
    if header["Revision"] != L.EFI_FVH_REVISION:
        raise FormatError(f"volume header revision {header['Revision']}, not {L.EFI_FVH_REVISION}")
    block_map = _read_block_map(volume, header)
    ext_header, files_start = _read_ext_header(volume, header)
    polarity = 1 if header["Attributes"] & L.EFI_FVB2_ERASE_POLARITY else 0
    files = _read_volume_files(volume, files_start, polarity)
    return Volume(header, block_map, ext_header, files)


def _read_block_map(volume, header):
    entry_layout = L.EFI_FV_BLOCK_MAP_ENTRY
    block_map = []
    position = L.EFI_FIRMWARE_VOLUME_HEADER.size
    while True:
        if position + entry_layout.size > header["HeaderLength"]:
            raise FormatError("the block map has no (0, 0) entry within HeaderLength")
        entry = entry_layout.unpack(volume, position)
        position += entry_layout.size
        if entry["NumBlocks"] == 0 and entry["Length"] == 0:
            break
        block_map.append((entry["NumBlocks"], entry["Length"]))
    if sum(count * length for count, length in block_map) != header["FvLength"]:
        raise FormatError(f"the block map does not add up to FvLength {header['FvLength']}")
    return block_map


def _read_ext_header(volume, header):
    """(the extension header or None, the offset at which files start)."""
    ext_offset, header_length = header["ExtHeaderOffset"], header["HeaderLength"]
    if not ext_offset:
        return None, header_length
    ext = L.EFI_FIRMWARE_VOLUME_EXT_HEADER
    if ext_offset < header_length or ext_offset + ext.size > len(volume):
        raise FormatError(f"extension header at offset {ext_offset} outside the volume's "
                          f"{len(volume)} bytes after its {header_length}-byte header")
    ext_header = ext.unpack(volume, ext_offset)
    ext_end = ext_offset + ext_header["ExtHeaderSize"]
    if ext_header["ExtHeaderSize"] < ext.size or ext_end > len(volume):
        raise FormatError(f"extension header of {ext_header['ExtHeaderSize']} bytes at offset "
                          f"{ext_offset} in a volume of {len(volume)} bytes")
    return ext_header, ext_end if ext_offset == header_length else header_length


def _read_volume_files(volume, start, polarity):
    erased = 0xFF if polarity else 0x00
    head = L.EFI_FFS_FILE_HEADER
    files = []
    offset = start + (-start % L.FILE_ALIGNMENT)
    while offset + head.size <= len(volume):
        if _all_equal(volume[offset : offset + head.size], erased):
            break
        size = uint(volume, head, "Size", offset)
        if size < head.size or offset + size > len(volume):
            raise FormatError(f"file at volume offset 0x{offset:X} has size {size}")
        try:
            files.append((offset, read_ffs_file(volume[offset : offset + size], polarity)))
        except FormatError as error:
            raise FormatError(f"file at volume offset 0x{offset:X}: {error}") from None
        offset += size + (-size % L.FILE_ALIGNMENT)
    if not _all_equal(volume[offset:], erased):
        raise FormatError(f"free space from volume offset 0x{offset:X} is not erased")
    return files


def _all_equal(view, value):
    """True when every byte of view is value (counted in one pass, at C speed)."""
    return view.tobytes().count(value) == len(view)
