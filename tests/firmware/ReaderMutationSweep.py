#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A seeded mutation sweep of the firmware readers: byte flips, truncations, and header size
and count fields (and the first code units of names) set to their extremes, over Debian's OVMF images, their DXE volume, files
taken from it, the build's own FFS files and a small image of the same layout (whose unpacked
stream is changed and packed again). Each case runs the reader a user runs on such bytes
(smmrtc-ffs --check; smmrtc-fwimage list, and insert into or of the small image; the volume
reader) in a worker process with its address space capped, and must end with exit status 0
or 1 within CASE_SECONDS: a traceback, a wrong status, a runaway or a memory error fails.

Environment: SMMRTC_BUILD_DIR (the build folder, for its FFS files), SMMRTC_SWEEP_CASES
(cases, default 5000), SMMRTC_SWEEP_SEED (default 1). Prints a FIGURE line with the counts."""

import contextlib
import importlib.machinery
import importlib.util
import io
import multiprocessing
import os
import pathlib
import random
import resource
import shutil
import signal
import sys
import tempfile
import time
import traceback

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import SmallFirmwareImage as S  # noqa: E402
from firmware import image as I  # noqa: E402
from firmware import layout as L  # noqa: E402
from firmware import reader as R  # noqa: E402

BUILD = pathlib.Path(os.environ.get("SMMRTC_BUILD_DIR", ROOT / "build"))
CASES = int(os.environ.get("SMMRTC_SWEEP_CASES", "5000"))
SEED = int(os.environ.get("SMMRTC_SWEEP_SEED", "1"))
OVMF_IMAGES = [pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.fd"),
               pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd")]
BUILD_FILES = ["SmmRtc.ffs", "SmmBaseDxe.ffs", "SmmBaseSmm.ffs", "SmmBaseDxeSmram.ffs"]
CASE_SECONDS = 30
MEMORY_LIMIT = 2 << 30  # address space of a worker
SKIP = 77


def load_tool(name):
    path = ROOT / "tools" / name / name
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


# --- Where the size and count fields lie ---------------------------------------------------

def uint_fields(record_layout, base, owner):
    return [(base + f.offset, f.size, owner) for f in record_layout.fields if f.kind == "uint"]


def ffs_fields(data, base=0):
    """(offset, size, owner) of each header field of the FFS file at data[base:] and of its
    sections; owner names the header whose checksum covers the field."""
    head = L.EFI_FFS_FILE_HEADER
    owner = ("ffs", base)
    fields = uint_fields(head, base, owner)
    size_field = head.field("Size")
    size = int.from_bytes(data[base + size_field.offset : base + size_field.offset + 3], "little")
    for section in R.read_ffs_file(data[base : base + size]).sections or ():
        start = base + section.offset
        fields += [(start, 3, owner), (start + 3, 1, owner)]
        if section.type == L.SECTION_TYPES["GUID_DEFINED"]:
            fields += uint_fields(L.EFI_GUID_DEFINED_SECTION, start, owner)[2:]
        elif section.type == L.SECTION_TYPES["VERSION"]:
            fields += uint_fields(L.EFI_VERSION_SECTION, start, owner)[2:]
            fields += [(start + 6 + 2 * unit, 2, owner) for unit in range(2)]
        elif section.type == L.SECTION_TYPES["USER_INTERFACE"]:
            fields += [(start + 4 + 2 * unit, 2, owner) for unit in range(3)]
    return fields


def volume_fields(data, base=0):
    owner = ("volume", base)
    fields = uint_fields(L.EFI_FIRMWARE_VOLUME_HEADER, base, owner)
    volume = R.read_volume(data, base)
    for index in range(len(volume.block_map) + 1):
        fields += uint_fields(L.EFI_FV_BLOCK_MAP_ENTRY, base + 56 + 8 * index, owner)
    if volume.ext_header:
        fields += uint_fields(L.EFI_FIRMWARE_VOLUME_EXT_HEADER,
                              base + volume.header["ExtHeaderOffset"], ("ext",))
    for offset, _ in volume.files:
        fields += ffs_fields(data, base + offset)
    return fields


def image_fields(data):
    image = I.DxeImage(data)
    start = image.section_offset + image.guided["DataOffset"]
    lzma_header = [(start, 1, ("lzma",)), (start + 1, 4, ("lzma",)), (start + 5, 8, ("lzma",))]
    return volume_fields(data) + lzma_header


def stream_fields(data):
    return [(0, 3, ("stream",)), (3, 1, ("stream",))] + volume_fields(data, 4)


# --- Mutations --------------------------------------------------------------------------

def fix_checksum(data, owner):
    """Sets the checksum that covers a changed field, so that the change reaches the checks
    behind it."""
    if owner[0] == "ffs" and owner[1] + 24 <= len(data):
        start = owner[1]
        data[start + 16] = 0
        data[start + 16] = -(sum(data[start : start + 24]) - data[start + 17]
                             - data[start + 23]) & 0xFF
    elif owner[0] == "volume":
        start = owner[1]
        length = int.from_bytes(data[start + 48 : start + 50], "little")
        if length % 2 == 0 and start + length <= len(data):
            data[start + 50 : start + 52] = b"\0\0"
            total = sum(int.from_bytes(data[i : i + 2], "little")
                        for i in range(start, start + length, 2))
            data[start + 50 : start + 52] = (-total & 0xFFFF).to_bytes(2, "little")


def mutate(data, fields, rng):
    """(changed bytes, description)."""
    data = bytearray(data)
    kind = rng.choice(("flip", "flip", "truncate", "field", "field", "field"))
    offset, size, owner = rng.choice(fields)
    if kind == "flip":
        places = [rng.randrange(len(data)) if rng.random() < 0.3 else
                  min(len(data) - 1, offset + rng.randrange(size + 16))
                  for _ in range(rng.randint(1, 4))]
        for place in places:
            data[place] ^= rng.randrange(1, 256)
        description = f"bytes {', '.join(f'0x{p:X}' for p in places)} flipped"
    elif kind == "truncate":
        cut = rng.randrange(len(data)) if rng.random() < 0.5 else offset + rng.randrange(size + 24)
        data = data[: min(cut, len(data) - 1)]
        description = f"cut to {len(data)} bytes"
    else:
        top = (1 << (8 * size)) - 1
        value = int.from_bytes(data[offset : offset + size], "little")
        extremes = [0, 1, top, top - 1, 1 << (8 * size - 1), max(0, value - 1),
                    min(top, value + 1), min(top, value * 2), value // 2]
        if size == 2:  # also a UCS-2 code unit: the surrogates
            extremes += [0xD800, 0xDBFF, 0xDC00, 0xDFFF]
        value = rng.choice(extremes)
        data[offset : offset + size] = value.to_bytes(size, "little")
        description = f"{size}-byte field at 0x{offset:X} set to 0x{value:X}"
    if kind != "truncate" and rng.random() < 0.6:
        fix_checksum(data, owner)
        description += ", checksum set"
    return bytes(data), description


# --- The inputs and how each is read -----------------------------------------------------

def inputs():
    """(name, bytes, fields, how it is read) of every input."""
    small_dxe_file = (BUILD / "SmmRtc.ffs").read_bytes()
    entries = [(f"build/{name}", (BUILD / name).read_bytes(), "ffs") for name in BUILD_FILES]
    for path in OVMF_IMAGES:
        image = I.DxeImage(path.read_bytes())
        entries.append((path.name, image.data, "image"))
        dxe = bytes(image.stream[image.dxe_offset : image.dxe_offset + image.dxe.header["FvLength"]])
        if "secboot" in path.name:
            entries.append((f"{path.name}: DXE volume", dxe, "volume"))
            picked = [(o, f) for o, f in image.dxe_files() if f.type in (0x05, 0x07, 0x0A, 0x0D)]
            for offset, ffs in picked[:: max(1, len(picked) // 8)]:
                entries.append((f"{path.name}: {ffs.name}", dxe[offset : offset + ffs.size], "ffs"))
    entries.append(("small image", S.image(dxe_files=[small_dxe_file]), "image"))
    entries.append(("small image's stream", S.stream([small_dxe_file]), "stream"))
    finders = {"ffs": ffs_fields, "image": image_fields, "volume": volume_fields,
               "stream": stream_fields}
    return [(name, data, finders[kind](data), kind) for name, data, kind in entries]


WEIGHTS = {"ffs": 4, "image": 3, "volume": 1, "stream": 3}
STATE = {}


class Runaway(BaseException):
    """A case that ran past CASE_SECONDS."""


def start_worker(entries, folder):
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    work = pathlib.Path(folder) / str(os.getpid())
    work.mkdir()
    (work / "small.fd").write_bytes(S.image())
    (work / "add.ffs").write_bytes((BUILD / "SmmRtc.ffs").read_bytes())

    def expire(signum, frame):
        raise Runaway()

    signal.signal(signal.SIGALRM, expire)
    STATE.update(entries=entries, work=work, ffs=load_tool("smmrtc-ffs"),
                 fwimage=load_tool("smmrtc-fwimage"))


def commands(kind, path, work):
    """The (tool, arguments) that read a changed input of this kind."""
    ffs, fwimage = STATE["ffs"], STATE["fwimage"]
    out = str(work / "out.fd")
    if kind == "ffs":
        return [(ffs, ["--check", path]),
                (fwimage, ["insert", str(work / "small.fd"), path, "--output", out])]
    small = kind == "stream" or len(pathlib.Path(path).read_bytes()) <= S.MAIN_LENGTH
    listed = [(fwimage, ["list", path])]
    return listed + ([(fwimage, ["insert", path, str(work / "add.ffs"), "--output", out])]
                     if small else [])


def run_case(index):
    """(index, statuses, description, traceback or None, seconds)."""
    rng = random.Random(f"{SEED}:{index}")
    entries = STATE["entries"]
    weights = [WEIGHTS[kind] for *_, kind in entries]
    name, data, fields, kind = rng.choices(entries, weights)[0]
    changed, description = mutate(data, fields, rng)
    description = f"case {index}: {name}, {description}"
    work = STATE["work"]
    started = time.monotonic()
    statuses = []
    signal.setitimer(signal.ITIMER_REAL, CASE_SECONDS)
    try:
        if kind == "volume":
            try:
                R.read_volume(changed)
                statuses.append(0)
            except R.FormatError:
                statuses.append(1)
        else:
            if kind == "stream":
                changed = S.image(S.guided_section(changed))
            path = str(work / "case.bin")
            pathlib.Path(path).write_bytes(changed)
            for tool, arguments in commands(kind, path, work):
                with contextlib.redirect_stdout(io.StringIO()), \
                        contextlib.redirect_stderr(io.StringIO()):
                    statuses.append(tool.main(arguments))
        failure = None if all(status in (0, 1) for status in statuses) else "exit status"
    except (Exception, Runaway):  # noqa: B902 - every escape is the fault looked for
        failure = traceback.format_exc(limit=-6)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return index, statuses, description, failure, time.monotonic() - started


def main():
    missing = [str(path) for path in OVMF_IMAGES if not path.is_file()]
    missing += [str(BUILD / name) for name in BUILD_FILES if not (BUILD / name).is_file()]
    if missing:
        print(f"SKIP: needs {', '.join(missing)} (Debian package ovmf, and a build)")
        return SKIP
    entries = inputs()
    started = time.monotonic()
    folder = tempfile.mkdtemp(prefix="smmrtc-sweep-")
    try:
        context = multiprocessing.get_context("fork")
        with context.Pool(os.cpu_count(), start_worker, (entries, folder)) as pool:
            results = list(pool.imap_unordered(run_case, range(CASES), chunksize=8))
            peak = max(pool.map(peak_memory, range(os.cpu_count() * 4)))
    finally:
        shutil.rmtree(folder)
    failures = sorted((r for r in results if r[3]), key=lambda r: r[0])
    for index, statuses, description, failure, _ in failures[:10]:
        print(f"FAILED {description}: statuses {statuses}\n{failure}")
    counted = [status for r in results for status in r[1]]
    slowest = max(results, key=lambda r: r[4])
    print(f"FIGURE reader sweep (seed {SEED}): {CASES} cases, {len(counted)} runs, "
          f"{counted.count(0)} exit 0, {counted.count(1)} exit 1, {len(failures)} failed; "
          f"{time.monotonic() - started:.0f} s, slowest case {slowest[4]:.2f} s "
          f"({slowest[2]}), largest worker {peak >> 10} MiB resident")
    return 1 if failures else 0


def peak_memory(_):
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


if __name__ == "__main__":
    sys.exit(main())
