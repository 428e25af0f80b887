# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The binary layouts of firmware files and volumes, as (field, offset, size) data.

All integers are little-endian. A GUID is stored in the mixed-endian EFI_GUID layout: Data1
(UINT32), Data2 and Data3 (UINT16) little-endian, then the eight bytes of Data4 as written.
The writer and the reader both take every offset and size from here, and nothing else.
"""

import re
from typing import NamedTuple


class Field(NamedTuple):
    """One member of a layout. Kinds: "uint" (little-endian), "guid" (EFI_GUID, given and
    returned as its text form) and "bytes" (stored as they stand)."""

    name: str
    offset: int
    size: int
    kind: str = "uint"


class Layout:
    """A fixed-size binary record: its fields lie in order, within the size, never overlap."""

    def __init__(self, name, size, fields):
        self.name = name
        self.size = size
        self.fields = tuple(fields)
        end = 0
        for field in self.fields:
            if field.offset < end or field.offset + field.size > size:
                raise ValueError(f"{name}.{field.name} overlaps or lies outside {size} bytes")
            if field.kind == "guid" and field.size != 16:
                raise ValueError(f"{name}.{field.name}: a GUID is 16 bytes")
            end = field.offset + field.size
        self._by_name = {field.name: field for field in self.fields}

    def field(self, name):
        return self._by_name[name]

    def pack(self, **values):
        """The record as a bytearray; fields not named are zero."""
        unknown = set(values) - set(self._by_name)
        if unknown:
            raise KeyError(f"{self.name} has no field {', '.join(sorted(unknown))}")
        record = bytearray(self.size)
        for name, value in values.items():
            field = self._by_name[name]
            record[field.offset : field.offset + field.size] = _encode(field, value)
        return record

    def unpack(self, data, offset=0):
        """The fields of the record at data[offset:] as a dict."""
        if offset < 0 or offset + self.size > len(data):
            raise ValueError(f"{self.name} needs {self.size} bytes at offset {offset}")
        values = {}
        for field in self.fields:
            start = offset + field.offset
            values[field.name] = _decode(field, bytes(data[start : start + field.size]))
        return values


def _encode(field, value):
    if field.kind == "uint":
        if not 0 <= value < 1 << (8 * field.size):
            raise ValueError(f"{field.name}: {value} does not fit in {field.size} bytes")
        return value.to_bytes(field.size, "little")
    if field.kind == "guid":
        return guid_bytes(value)
    value = bytes(value)
    if len(value) != field.size:
        raise ValueError(f"{field.name}: {len(value)} bytes given, {field.size} expected")
    return value


def _decode(field, raw):
    if field.kind == "uint":
        return int.from_bytes(raw, "little")
    if field.kind == "guid":
        return guid_text(raw)
    return raw


EFI_GUID = Layout(
    "EFI_GUID",
    16,
    [
        Field("Data1", 0, 4),
        Field("Data2", 4, 2),
        Field("Data3", 6, 2),
        Field("Data4", 8, 8, "bytes"),
    ],
)

_HEX = "[0-9A-Fa-f]"
_GUID_TEXT = re.compile(
    rf"({_HEX}{{8}})-({_HEX}{{4}})-({_HEX}{{4}})-({_HEX}{{4}})-({_HEX}{{12}})"
)


def guid_bytes(text):
    """The 16 stored bytes of a GUID written as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX."""
    match = _GUID_TEXT.fullmatch(text) if isinstance(text, str) else None
    if not match:
        raise ValueError(f"{text!r} is not a GUID of the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX")
    data1, data2, data3, high, low = match.groups()
    record = bytearray(16)
    for field, value in (("Data1", data1), ("Data2", data2), ("Data3", data3)):
        member = EFI_GUID.field(field)
        stored = int(value, 16).to_bytes(member.size, "little")
        record[member.offset : member.offset + member.size] = stored
    data4 = EFI_GUID.field("Data4")
    record[data4.offset : data4.offset + data4.size] = bytes.fromhex(high + low)
    return bytes(record)


def guid_text(raw):
    """The upper-case text form of the 16 stored bytes of a GUID."""
    if len(raw) != 16:
        raise ValueError(f"a GUID is 16 bytes, not {len(raw)}")
    parts = []
    for field in ("Data1", "Data2", "Data3"):
        member = EFI_GUID.field(field)
        value = int.from_bytes(raw[member.offset : member.offset + member.size], "little")
        parts.append(f"{value:0{2 * member.size}X}")
    data4 = EFI_GUID.field("Data4")
    tail = raw[data4.offset : data4.offset + data4.size].hex().upper()
    return "-".join(parts + [tail[:4], tail[4:]])


# --- FFS files -------------------------------------------------------------------------

EFI_FFS_FILE_HEADER = Layout(
    "EFI_FFS_FILE_HEADER",
    24,
    [
        Field("Name", 0, 16, "guid"),
        Field("IntegrityCheck.Header", 16, 1),
        Field("IntegrityCheck.File", 17, 1),
        Field("Type", 18, 1),
        Field("Attributes", 19, 1),
        Field("Size", 20, 3),
        Field("State", 23, 1),
    ],
)

FILE_TYPES = {
    "RAW": 0x01,
    "FREEFORM": 0x02,
    "SECURITY_CORE": 0x03,
    "PEI_CORE": 0x04,
    "DXE_CORE": 0x05,
    "PEIM": 0x06,
    "DRIVER": 0x07,
    "APPLICATION": 0x09,
    "SMM": 0x0A,
    "FIRMWARE_VOLUME_IMAGE": 0x0B,
    "COMBINED_SMM_DXE": 0x0C,
    "SMM_CORE": 0x0D,
    "MM_STANDALONE": 0x0E,
    "MM_CORE_STANDALONE": 0x0F,
    "PAD": 0xF0,
}

# Attributes: with FFS_ATTRIB_CHECKSUM clear, IntegrityCheck.File holds FFS_FIXED_CHECKSUM.
# FFS_ATTRIB_LARGE_FILE (an extended size after the header) is not written by these tools.
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA

# State bits, set in the order a file is written. With erase polarity 1 a set bit is stored
# as 0, so a complete file (all three set) has State 0xF8.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
FILE_STATE_COMPLETE = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID

MAX_SIZE_24 = 0xFFFFFF  # largest value of a 3-byte Size field
FILE_ALIGNMENT = 8  # files within a volume
SECTION_ALIGNMENT = 4  # sections within a file, from the file's start

# --- Sections ---------------------------------------------------------------------------

EFI_COMMON_SECTION_HEADER = Layout(
    "EFI_COMMON_SECTION_HEADER", 4, [Field("Size", 0, 3), Field("Type", 3, 1)]
)

EFI_GUID_DEFINED_SECTION = Layout(
    "EFI_GUID_DEFINED_SECTION",
    24,
    [
        Field("Size", 0, 3),
        Field("Type", 3, 1),
        Field("SectionDefinitionGuid", 4, 16, "guid"),
        Field("DataOffset", 20, 2),
        Field("Attributes", 22, 2),
    ],
)

# Followed by the version string, NUL-terminated UCS-2.
EFI_VERSION_SECTION = Layout(
    "EFI_VERSION_SECTION", 6, [Field("Size", 0, 3), Field("Type", 3, 1), Field("BuildNumber", 4, 2)]
)

SECTION_TYPES = {
    "GUID_DEFINED": 0x02,
    "PE32": 0x10,
    "DXE_DEPEX": 0x13,
    "VERSION": 0x14,
    "USER_INTERFACE": 0x15,
    "FIRMWARE_VOLUME_IMAGE": 0x17,
    "RAW": 0x19,
    # Also a Standalone MM driver's dependency section: the same number and byte code, which
    # its MM core evaluates on the MM handle database.
    "SMM_DEPEX": 0x1C,
}

# --- Dependency expressions -------------------------------------------------------------


class Opcode(NamedTuple):
    code: int
    takes_guid: bool  # a GUID operand follows the opcode byte
    pops: int  # values taken from the evaluation stack
    pushes: int  # values left on it


DEPEX_OPCODES = {
    "BEFORE": Opcode(0x00, True, 0, 1),
    "AFTER": Opcode(0x01, True, 0, 1),
    "PUSH": Opcode(0x02, True, 0, 1),
    "AND": Opcode(0x03, False, 2, 1),
    "OR": Opcode(0x04, False, 2, 1),
    "NOT": Opcode(0x05, False, 1, 1),
    "TRUE": Opcode(0x06, False, 0, 1),
    "FALSE": Opcode(0x07, False, 0, 1),
    "END": Opcode(0x08, False, 1, 0),
    "SOR": Opcode(0x09, False, 0, 0),
}

# BEFORE and AFTER make up a whole expression on their own (opcode, GUID, END); SOR may only
# come first.
DEPEX_ALONE = ("BEFORE", "AFTER")
DEPEX_FIRST_ONLY = ("SOR",)

# --- Firmware volumes --------------------------------------------------------------------

EFI_FIRMWARE_VOLUME_HEADER = Layout(
    "EFI_FIRMWARE_VOLUME_HEADER",
    56,
    [
        Field("ZeroVector", 0, 16, "bytes"),
        Field("FileSystemGuid", 16, 16, "guid"),
        Field("FvLength", 32, 8),
        Field("Signature", 40, 4, "bytes"),
        Field("Attributes", 44, 4),
        Field("HeaderLength", 48, 2),
        Field("Checksum", 50, 2),
        Field("ExtHeaderOffset", 52, 2),
        Field("Reserved", 54, 1),
        Field("Revision", 55, 1),
    ],
)

# The block map follows the fixed header: entries until one of (0, 0), which ends it and is
# part of HeaderLength.
EFI_FV_BLOCK_MAP_ENTRY = Layout(
    "EFI_FV_BLOCK_MAP_ENTRY", 8, [Field("NumBlocks", 0, 4), Field("Length", 4, 4)]
)

EFI_FIRMWARE_VOLUME_EXT_HEADER = Layout(
    "EFI_FIRMWARE_VOLUME_EXT_HEADER",
    20,
    [Field("FvName", 0, 16, "guid"), Field("ExtHeaderSize", 16, 4)],
)

EFI_FVH_SIGNATURE = b"_FVH"
EFI_FVH_REVISION = 0x02
EFI_FVB2_ERASE_POLARITY = 0x00000800
EFI_FIRMWARE_FILE_SYSTEM2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
LZMA_SECTION_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
