# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A firmware image laid out as Debian's OVMF images are, small enough to build, change and
pack again in milliseconds: a 64 KiB main volume whose last file holds one LZMA-compressed
GUID_DEFINED section, and in it a 32 KiB DXE volume (with an extension header) holding a DXE
core. Built with the writer and the layouts only, never with the image module under test."""

import lzma
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
from firmware import layout as L  # noqa: E402
from firmware import writer as W  # noqa: E402

MAIN_LENGTH = 0x10000
DXE_LENGTH = 0x8000
BLOCK = 0x1000
DXE_VOLUME = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"
DXE_CORE = "D6A2CB7F-6A18-4E2F-B43B-9920A733700A"
COMPRESSED_FILE = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"
# Debian's properties byte (lc 3, lp 0, pb 2) with a dictionary that suits 32 KiB.
LZMA_PROPERTIES = 0x5D
LZMA_DICT_SIZE = 0x10000
LZMA_HEADER_SIZE = 13
EXTRA_ATTRIBUTES = 0x0004FEFF  # the main volume's read/write/lock bits as Debian's set them


def volume(length, files, name=None):
    """A volume of length bytes, erased bytes 0xFF, holding the files 8-byte aligned."""
    header = bytearray(W.volume_header(length, BLOCK, EXTRA_ATTRIBUTES | L.EFI_FVB2_ERASE_POLARITY))
    if name:
        header[52:54] = len(header).to_bytes(2, "little")
        header = bytearray(W.volume_header_checksum(header)) + W.volume_ext_header(name)
    body = bytearray(header)
    for data in files:
        body += b"\xff" * (-len(body) % L.FILE_ALIGNMENT) + data
    if len(body) > length:
        raise ValueError(f"{len(body)} bytes of files in a {length}-byte volume")
    return bytes(body + b"\xff" * (length - len(body)))


def driver(guid, ui="Fixture", file_type="DRIVER", pe32=b"MZ" + bytes(62)):
    sections = [W.section("PE32", pe32), W.ui_section(ui)]
    if file_type == "DRIVER":
        sections.insert(0, W.section("DXE_DEPEX", W.depex_encode("TRUE; END")))
    return W.ffs_file(guid, file_type, sections)


def stream(dxe_files=(), dxe_length=DXE_LENGTH):
    """The unpacked section stream: one volume-image section holding the DXE volume."""
    files = [driver(DXE_CORE, "DxeCore", "DXE_CORE"), *dxe_files]
    return W.section("FIRMWARE_VOLUME_IMAGE", volume(dxe_length, files, DXE_VOLUME))


def lzma_data(unpacked, properties=LZMA_PROPERTIES, dict_size=LZMA_DICT_SIZE, size=None):
    """unpacked as an LZMA "alone" stream whose header gives the properties, dict_size and
    size (the real size if None). The data is packed with the smallest dictionary, 4 KiB,
    which any dictionary size in the header can unpack."""
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 4096, "lc": 3, "lp": 0, "pb": 2}]
    packed = bytearray(lzma.compress(unpacked, format=lzma.FORMAT_ALONE, filters=filters))
    packed[0] = properties
    packed[1:5] = dict_size.to_bytes(4, "little")
    packed[5:13] = (len(unpacked) if size is None else size).to_bytes(8, "little")
    return bytes(packed)


def guid_defined(data, data_offset=L.EFI_GUID_DEFINED_SECTION.size):
    """An LZMA GUID_DEFINED section around data (which starts at data_offset)."""
    head = L.EFI_GUID_DEFINED_SECTION
    size = data_offset + len(data)
    fields = head.pack(Size=size, Type=L.SECTION_TYPES["GUID_DEFINED"],
                       SectionDefinitionGuid=L.LZMA_SECTION_GUID, DataOffset=data_offset,
                       Attributes=0x01)
    return bytes(fields) + bytes(data_offset - head.size) + bytes(data)


def image(section=None, dxe_files=(), main_length=MAIN_LENGTH, dxe_length=DXE_LENGTH):
    """The whole image: the main volume with the compressed volume's file (around section, by
    default the LZMA section of stream(dxe_files, dxe_length)) as its one file."""
    if section is None:
        section = guided_section(stream(dxe_files, dxe_length))
    compressed = W.ffs_file(COMPRESSED_FILE, "FIRMWARE_VOLUME_IMAGE", [section])
    return volume(main_length, [compressed])


def guided_section(unpacked, **lzma_options):
    return guid_defined(lzma_data(unpacked, **lzma_options))
