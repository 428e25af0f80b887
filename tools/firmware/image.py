# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware images laid out as Debian's OVMF images are: a main volume at offset 0 whose one
firmware-volume-image file holds a GUID_DEFINED section compressed with LZMA; unpacked, that
section is a series of sections, among them the volume-image sections of the PEI volume and
of the DXE volume (the one that holds the DXE core). DxeImage finds all of that, checking
each step, adds FFS files to the DXE volume and packs the image again.
"""

import lzma
from typing import NamedTuple

from . import layout as L
from . import reader, writer


class ImageError(ValueError):
    """An image or a file that cannot be used, with the reason a person can act on."""


# The LZMA "alone" header: properties byte, dictionary size, uncompressed size (all ones:
# not given, which this tool refuses, since the firmware must know how much to unpack).
LZMA_HEADER_SIZE = 13
LZMA_DICT_SIZE = slice(1, 5)
LZMA_UNPACKED_SIZE = slice(5, 13)
LZMA_UNKNOWN_SIZE = (1 << 64) - 1
LZMA_PRESET = 9
# The most the compressed volume may unpack to, in lengths of the main volume that holds it.
# Volumes hold code and data, which LZMA shrinks two to four times, and free space (erased
# bytes), which it shrinks to almost nothing: Debian's images unpack to 3.9 times their main
# volume, with the DXE volume more than half free. Sixteen times leaves room for volumes four
# times as large or as empty, and keeps what a forged header can make the tool unpack (and
# hold a few times over while it packs the volume again) to 16 times the image's own size.
MAX_UNPACKED_PER_MAIN_VOLUME = 16
# The decoder reserves the whole dictionary, the encoder about eleven times it. 64 MiB is the
# largest dictionary of xz's presets; Debian's images use 16 MiB.
MAX_DICT_SIZE = 64 << 20
# The decoder's memory: the dictionary and its probability tables, with room to spare.
LZMA_MEMORY_LIMIT = 2 * MAX_DICT_SIZE
FILE_TYPE_NAMES = {code: name for name, code in L.FILE_TYPES.items()}
# FFS_ATTRIB_DATA_ALIGNMENT: a file that asks for its data aligned beyond 8 bytes would need
# a pad file in front of it, which this tool does not write.
FFS_ATTRIB_DATA_ALIGNMENT = 0x38


class Placed(NamedTuple):
    name: str  # the file's GUID
    type: int
    size: int
    offset: int  # from the DXE volume's start


def _align(value, alignment):
    return value + (-value % alignment)


def _polarity(volume):
    return 1 if volume.header["Attributes"] & L.EFI_FVB2_ERASE_POLARITY else 0


def _read_volume(data, what):
    try:
        return reader.read_volume(data, 0)
    except (reader.FormatError, ValueError) as error:
        raise ImageError(f"{what}: {error}") from None


def _files_end(volume):
    """The volume offset at which the next file would go: after the last one, 8-byte aligned."""
    if volume.files:
        offset, last = volume.files[-1]
        return _align(offset + last.size, L.FILE_ALIGNMENT)
    start = volume.header["HeaderLength"]
    if volume.header["ExtHeaderOffset"] == start:
        start += volume.ext_header["ExtHeaderSize"]
    return _align(start, L.FILE_ALIGNMENT)


def ui_name(ffs):
    """The USER_INTERFACE name of a file (which the reader has checked), or "" when it has
    none."""
    for section in ffs.sections or ():
        if section.type == L.SECTION_TYPES["USER_INTERFACE"]:
            return reader.read_ucs2z(section.body)
    return ""


class DxeImage:
    """A firmware image with the DXE volume unpacked. Raises ImageError for an image whose
    layout is not the one described above, naming the step that failed."""

    def __init__(self, data):
        self.data = bytes(data)
        self.main = _read_volume(self.data, "no firmware volume this tool knows at offset 0")
        if self.main.header["FileSystemGuid"] != L.EFI_FIRMWARE_FILE_SYSTEM2_GUID:
            raise ImageError("the volume at offset 0 is not an FFS2 firmware file system")
        self._find_compressed_file()
        self._unpack()
        self._find_dxe_volume()

    def _find_compressed_file(self):
        images = [entry for entry in self.main.files
                  if entry[1].type == L.FILE_TYPES["FIRMWARE_VOLUME_IMAGE"]]
        if len(images) != 1:
            raise ImageError(f"the main volume holds {len(images)} firmware-volume-image files, "
                             "not the one compressed volume this tool knows")
        if images[0] != self.main.files[-1]:
            raise ImageError("the compressed volume is not the main volume's last file")
        self.file_offset, self.file = images[0]
        if self.file.attributes != 0:
            raise ImageError(f"the compressed volume's file has attributes "
                             f"0x{self.file.attributes:02X}, not 0")
        sections = self.file.sections
        if len(sections) != 1 or sections[0].type != L.SECTION_TYPES["GUID_DEFINED"]:
            raise ImageError("the compressed volume's file is not one GUID_DEFINED section")
        self.section_offset = self.file_offset + sections[0].offset
        self.guided = reader.read_guid_defined(sections[0])
        if self.guided["SectionDefinitionGuid"] != L.LZMA_SECTION_GUID:
            raise ImageError(f"the volume is compressed with {self.guided['SectionDefinitionGuid']}"
                             ", not LZMA")
        if self.guided["DataOffset"] + LZMA_HEADER_SIZE > self.guided["Size"]:
            raise ImageError(f"GUID_DEFINED section with DataOffset {self.guided['DataOffset']} "
                             f"in {self.guided['Size']} bytes leaves no room for the LZMA header")

    def _unpack(self):
        """Unpacks the compressed volume within the limits above: the header's size must be
        given and within MAX_UNPACKED_PER_MAIN_VOLUME, the dictionary within MAX_DICT_SIZE,
        and the stream must end, with nothing after it, exactly at that size."""
        start = self.section_offset + self.guided["DataOffset"]
        packed = self.data[start : self.section_offset + self.guided["Size"]]
        self.lzma_header = packed[:LZMA_HEADER_SIZE]
        size = int.from_bytes(self.lzma_header[LZMA_UNPACKED_SIZE], "little")
        dict_size = int.from_bytes(self.lzma_header[LZMA_DICT_SIZE], "little")
        limit = MAX_UNPACKED_PER_MAIN_VOLUME * self.main.header["FvLength"]
        if size == LZMA_UNKNOWN_SIZE:
            raise ImageError("the compressed volume's LZMA header gives no unpacked size (all ones)")
        if size > limit:
            raise ImageError(f"the compressed volume says it unpacks to {size} bytes, more than "
                             f"{MAX_UNPACKED_PER_MAIN_VOLUME} times the main volume ({limit} bytes)")
        if dict_size > MAX_DICT_SIZE:
            raise ImageError(f"the compressed volume's LZMA dictionary of {dict_size} bytes is "
                             f"larger than the {MAX_DICT_SIZE} bytes this tool reserves")
        decompressor = lzma.LZMADecompressor(lzma.FORMAT_ALONE, memlimit=LZMA_MEMORY_LIMIT)
        try:
            # One byte more than the header says shows a stream that goes on past its size.
            stream = decompressor.decompress(packed, max_length=size + 1)
        except lzma.LZMAError as error:
            raise ImageError(f"the compressed volume is damaged: {error}") from None
        if not decompressor.eof or len(stream) != size:
            raise ImageError(f"the compressed volume does not end where its header says: "
                             f"{size} bytes, unpacked {len(stream)} without reaching the end")
        if decompressor.unused_data:
            raise ImageError(f"{len(decompressor.unused_data)} bytes follow the end of the "
                             "compressed volume's LZMA stream")
        self.stream = bytearray(stream)

    def _find_dxe_volume(self):
        try:
            sections = reader.read_sections(self.stream, 0)
        except reader.FormatError as error:
            raise ImageError(f"the unpacked volume stream: {error}") from None
        found = []
        for section in sections:
            if section.type != L.SECTION_TYPES["FIRMWARE_VOLUME_IMAGE"]:
                continue
            body_offset = section.offset + L.EFI_COMMON_SECTION_HEADER.size
            volume = _read_volume(section.body, f"volume at unpacked offset 0x{body_offset:X}")
            if any(ffs.type == L.FILE_TYPES["DXE_CORE"] for _, ffs in volume.files):
                found.append((body_offset, volume))
        if len(found) != 1:
            raise ImageError(f"{len(found)} unpacked volumes hold a DXE core, not one")
        self.dxe_offset, self.dxe = found[0]

    def dxe_files(self):
        return self.dxe.files

    def dxe_free(self):
        """Bytes free in the DXE volume from where the next file would go."""
        return self.dxe.header["FvLength"] - _files_end(self.dxe)

    def main_free(self):
        """Bytes free in the main volume after the compressed volume's file, from the 8-byte
        aligned offset where a file could follow it."""
        end = _align(self.file_offset + self.file.size, L.FILE_ALIGNMENT)
        return self.main.header["FvLength"] - end

    def insert(self, files):
        """The image with each (label, bytes) FFS file of files added to the DXE volume, in
        order, after the last file there; returns (image bytes, [Placed])."""
        volume = bytearray(self.stream[self.dxe_offset : self.dxe_offset + self.dxe.header["FvLength"]])
        names = {ffs.name for _, ffs in self.dxe.files}
        end = _files_end(self.dxe)
        placed = []
        for label, blob in files:
            ffs = self._check_new_file(label, blob, names)
            if end + ffs.size > len(volume):
                raise ImageError(f"{label}: the DXE volume has no room: {len(volume) - end} bytes "
                                 f"free at offset 0x{end:X}, the file needs {ffs.size}")
            volume[end : end + ffs.size] = blob
            names.add(ffs.name)
            placed.append(Placed(ffs.name, ffs.type, ffs.size, end))
            end = _align(end + ffs.size, L.FILE_ALIGNMENT)
        _read_volume(volume, "the DXE volume after inserting")
        stream = bytearray(self.stream)
        stream[self.dxe_offset : self.dxe_offset + len(volume)] = volume
        return self._pack(stream), placed

    def _check_new_file(self, label, blob, names):
        try:
            ffs = reader.read_ffs_file(blob, _polarity(self.dxe))
        except reader.NotFfsError as error:
            raise ImageError(f"{label} is not an FFS file: {error}") from None
        except reader.FormatError as error:
            raise ImageError(f"{label}: damaged FFS file: {error}") from None
        if ffs.attributes & FFS_ATTRIB_DATA_ALIGNMENT:
            raise ImageError(f"{label}: the file asks for aligned data (attributes "
                             f"0x{ffs.attributes:02X}), which this tool does not place")
        if ffs.name in names:
            raise ImageError(f"{label}: a file with GUID {ffs.name} is already in the DXE volume")
        return ffs

    def _pack(self, stream):
        properties = self.lzma_header[0]
        filters = [{
            "id": lzma.FILTER_LZMA1,
            "preset": LZMA_PRESET,
            "dict_size": int.from_bytes(self.lzma_header[LZMA_DICT_SIZE], "little"),
            "lc": properties % 9,
            "lp": properties // 9 % 5,
            "pb": properties // 45,
        }]
        try:
            packed = bytearray(lzma.compress(bytes(stream), format=lzma.FORMAT_ALONE,
                                             filters=filters))
        except lzma.LZMAError as error:
            raise ImageError(f"the image's LZMA settings (properties 0x{properties:02X}, "
                             f"dictionary of {filters[0]['dict_size']} bytes) cannot pack the "
                             f"DXE volume again: {error}") from None
        packed[LZMA_UNPACKED_SIZE] = len(stream).to_bytes(8, "little")
        head = bytearray(self.data[self.section_offset : self.section_offset + self.guided["DataOffset"]])
        size = len(head) + len(packed)
        if size > L.MAX_SIZE_24:
            raise ImageError(f"the compressed volume would be {size} bytes, more than a section holds")
        field = L.EFI_GUID_DEFINED_SECTION.field("Size")
        head[field.offset : field.offset + field.size] = size.to_bytes(field.size, "little")
        try:
            ffs = writer.ffs_file(self.file.name, "FIRMWARE_VOLUME_IMAGE", [bytes(head + packed)],
                                  _polarity(self.main))
        except writer.FormatError as error:
            raise ImageError(f"the compressed volume's file: {error}") from None
        room = self.main.header["FvLength"] - self.file_offset
        if len(ffs) > room:
            raise ImageError(f"the image does not fit: the compressed volume needs {len(ffs)} "
                             f"bytes, the main volume has {room} from offset 0x{self.file_offset:X}")
        image = bytearray(self.data)
        erased = 0xFF if _polarity(self.main) else 0x00
        image[self.file_offset : self.file_offset + room] = bytes([erased]) * room
        image[self.file_offset : self.file_offset + len(ffs)] = ffs
        return bytes(image)
