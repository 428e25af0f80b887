# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writes FFS files, their sections, dependency expressions and firmware volume headers.

Every function checks what it is given and raises FormatError with a message a person can
act on; nothing here touches the file system.
"""

from . import layout as L


class FormatError(ValueError):
    """Input that cannot be written in the format asked for."""


def depex_encode(text):
    """The byte code of a dependency expression written as opcode names in evaluation order,
    each of BEFORE, AFTER and PUSH followed by a GUID, optionally separated by ";":
    "PUSH <guid>; END", "TRUE END", "PUSH <a>; PUSH <b>; AND; END". The expression must leave
    exactly one value and end with END, as the dispatcher evaluates it."""

    def fail(reason):
        raise FormatError(f"dependency expression {text!r}: {reason}")

    statements = _depex_statements(text, fail)
    code = bytearray()
    depth = 0
    for index, (name, opcode, operand) in enumerate(statements):
        if name in L.DEPEX_FIRST_ONLY and index != 0:
            fail(f"{name} may only come first")
        if name in L.DEPEX_ALONE and (index != 0 or len(statements) != 2):
            fail(f"{name} <guid>; END stands alone")
        if depth < opcode.pops:
            fail(f"{name} needs {opcode.pops} values")
        if name == "END" and (depth != 1 or index != len(statements) - 1):
            fail("END must end it, one value left")
        depth += opcode.pushes - opcode.pops
        code.append(opcode.code)
        if operand is not None:
            try:
                code += L.guid_bytes(operand)
            except ValueError as error:
                fail(str(error))
    if not statements or statements[-1][0] != "END":
        fail("it does not end with END")
    return bytes(code)


def _depex_statements(text, fail):
    """(name, opcode, GUID text or None) for each opcode of the expression text."""
    words = text.replace(";", " ").split()
    statements = []
    index = 0
    while index < len(words):
        name = words[index].upper()
        opcode = L.DEPEX_OPCODES.get(name)
        if opcode is None:
            fail(f"unknown opcode {words[index]!r}")
        operand = None
        if opcode.takes_guid:
            if index + 1 == len(words) or words[index + 1].upper() in L.DEPEX_OPCODES:
                fail(f"{name} takes one GUID")
            operand = words[index + 1]
        statements.append((name, opcode, operand))
        index += 2 if opcode.takes_guid else 1
    return statements


def ucs2z(text):
    """text as NUL-terminated UCS-2 (UTF-16LE limited to the Basic Multilingual Plane)."""
    if "\0" in text:
        raise FormatError(f"{text!r} holds a NUL character")
    if any(ord(char) > 0xFFFF or 0xD800 <= ord(char) <= 0xDFFF for char in text):
        raise FormatError(f"{text!r} holds a character that UCS-2 cannot store")
    return text.encode("utf-16-le") + b"\0\0"


def section(type_name, body):
    """One section: the common header (size and type) and the body."""
    size = L.EFI_COMMON_SECTION_HEADER.size + len(body)
    if size > L.MAX_SIZE_24:
        raise FormatError(f"{type_name} section of {size} bytes exceeds {L.MAX_SIZE_24} bytes")
    header = L.EFI_COMMON_SECTION_HEADER.pack(Size=size, Type=L.SECTION_TYPES[type_name])
    return bytes(header) + bytes(body)


def version_section(build_number, text):
    """A VERSION section: the 16-bit build number and the version string."""
    if not 0 <= build_number <= 0xFFFF:
        raise FormatError(f"build number {build_number} does not fit in 16 bits")
    fixed = L.EFI_VERSION_SECTION
    body = fixed.pack(BuildNumber=build_number)[L.EFI_COMMON_SECTION_HEADER.size :]
    return section("VERSION", bytes(body) + ucs2z(text))


def ui_section(name):
    """A USER_INTERFACE section holding the file's name."""
    if not name:
        raise FormatError("the user-interface name is empty")
    return section("USER_INTERFACE", ucs2z(name))


def ffs_file(name_guid, type_name, sections, erase_polarity=1):
    """A complete FFS file: the header, then the sections, each at a 4-byte aligned offset
    from the file's start with zero padding between them and none after the last one.
    The file carries no data checksum (IntegrityCheck.File 0xAA) and its state says that
    header and data are valid."""
    if type_name not in L.FILE_TYPES:
        raise FormatError(f"unknown file type {type_name!r}")
    header_size = L.EFI_FFS_FILE_HEADER.size
    body = bytearray()
    for piece in sections:
        while (header_size + len(body)) % L.SECTION_ALIGNMENT:
            body.append(0)
        body += piece
    size = header_size + len(body)
    if size > L.MAX_SIZE_24:
        raise FormatError(f"the file would be {size} bytes, more than {L.MAX_SIZE_24}")
    try:
        header = L.EFI_FFS_FILE_HEADER.pack(
            Name=name_guid, Type=L.FILE_TYPES[type_name], Attributes=0, Size=size
        )
    except ValueError as error:
        raise FormatError(str(error)) from None
    _set(header, L.EFI_FFS_FILE_HEADER, "IntegrityCheck.Header", (-sum(header)) & 0xFF)
    _set(header, L.EFI_FFS_FILE_HEADER, "IntegrityCheck.File", L.FFS_FIXED_CHECKSUM)
    state = L.FILE_STATE_COMPLETE
    _set(header, L.EFI_FFS_FILE_HEADER, "State", (~state & 0xFF) if erase_polarity else state)
    return bytes(header) + bytes(body)


def volume_header(length, block_size, attributes, file_system=L.EFI_FIRMWARE_FILE_SYSTEM2_GUID):
    """The header of a volume of length bytes in blocks of block_size bytes, with a one-entry
    block map and its checksum set (the header's 16-bit words sum to 0). Add an extension
    header with volume_ext_header() and set ExtHeaderOffset before the checksum with
    volume_header_checksum()."""
    if block_size <= 0 or length <= 0 or length % block_size:
        raise FormatError(f"{length} bytes are not a whole number of {block_size}-byte blocks")
    fixed = L.EFI_FIRMWARE_VOLUME_HEADER
    header_length = fixed.size + 2 * L.EFI_FV_BLOCK_MAP_ENTRY.size
    header = fixed.pack(
        FileSystemGuid=file_system,
        FvLength=length,
        Signature=L.EFI_FVH_SIGNATURE,
        Attributes=attributes,
        HeaderLength=header_length,
        Revision=L.EFI_FVH_REVISION,
    )
    header += L.EFI_FV_BLOCK_MAP_ENTRY.pack(NumBlocks=length // block_size, Length=block_size)
    header += L.EFI_FV_BLOCK_MAP_ENTRY.pack()
    return volume_header_checksum(header)


def volume_header_checksum(header):
    """header (a whole volume header) with its Checksum field set."""
    header = bytearray(header)
    _set(header, L.EFI_FIRMWARE_VOLUME_HEADER, "Checksum", 0)
    total = sum(int.from_bytes(header[i : i + 2], "little") for i in range(0, len(header), 2))
    _set(header, L.EFI_FIRMWARE_VOLUME_HEADER, "Checksum", (-total) & 0xFFFF)
    return bytes(header)


def volume_ext_header(fv_name):
    """An extension header that holds only the volume's name."""
    ext = L.EFI_FIRMWARE_VOLUME_EXT_HEADER
    return bytes(ext.pack(FvName=fv_name, ExtHeaderSize=ext.size))


def _set(record, record_layout, name, value):
    field = record_layout.field(name)
    record[field.offset : field.offset + field.size] = value.to_bytes(field.size, "little")
