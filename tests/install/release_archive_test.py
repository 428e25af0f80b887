#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The release archive as a user gets it: cmake --build BUILD --target package writes
SmmRtc-VERSION-x86_64.tar.gz, a second run writes the same bytes, and so does a build of the
same sources copied into another folder and built in a folder beside it (configured as BUILD
is, without the tests); unpacked into a fresh folder it holds one top folder of that name whose
SHA256SUMS lists every file and passes "sha256sum -c"; and the tools run from there: smmrtc-sim with the archive's image, smmrtc-ffs
--check on each module's firmware file, smmrtc-fwimage insert and list on Debian's OVMF image,
UEFIExtract reads that image with no checksum the consumer guide's command calls invalid, and
smmrtc-bootcheck boots it and says that SmmRtc, without an SMM base there, was not dispatched;
then smmrtc-fwimage inserts the archive's SmmRtcPiSmm.ffs alone into Debian's SMM-enabled
image and smmrtc-bootcheck says that the firmware's SMM core dispatched it, into TSEG; and
where the OVMF image with a Standalone MM core is there (SMMRTC_STANDALONE_MM_CODE), it
inserts the archive's SmmRtcStandaloneMm.ffs alone into it and smmrtc-bootcheck says that the
MM core dispatched it, into TSEG.

Usage: release_archive_test.py SOURCE_DIR BUILD_DIR VERSION MODULES WORK_DIR (MODULES
separated by ","). Exit status 0 when all holds, 1 otherwise."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile

OVMF = pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_SMM = pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd")
PI_MODULE = "SmmRtcPiSmm"
MM_MODULE = "SmmRtcStandaloneMm"
# What the other build takes from BUILD's cache, so that it is configured the same.
CACHED = ("CMAKE_GENERATOR", "CMAKE_BUILD_TYPE", "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER")


def run(command, **options):
    """Runs command, printing it and its output; returns the completed process."""
    print("$ " + " ".join(str(part) for part in command), flush=True)
    result = subprocess.run(command, capture_output=True, text=True, timeout=240, **options)
    sys.stdout.write(result.stdout[-3000:] + result.stderr[-3000:])
    return result


def check_pi_image(top, image, check):
    """SmmRtc's PI SMM driver alone in Debian's SMM-enabled image: the installed boot check
    finds it dispatched by the firmware's SMM core, in TSEG, with no SMI front to call."""
    ffs = top / "lib" / "smmrtc" / f"{PI_MODULE}.ffs"
    result = run([top / "bin" / "smmrtc-fwimage", "insert", OVMF_SMM, ffs, "--output", image])
    if not check(result.returncode == 0, f"smmrtc-fwimage insert {ffs.name} failed"):
        return
    result = run([top / "bin" / "smmrtc-bootcheck", image])
    check(result.returncode == 0
          and re.search(r"loaded: SmmRtcPiSmm \(.*\), dispatched by the firmware's SMM core",
                        result.stdout)
          and re.search(r"image at 0x[0-9a-f]+, 0x[0-9a-f]+ bytes, in TSEG ", result.stdout)
          and "RESULT: SmmRtc dispatched" in result.stdout,
          f"the archive's smmrtc-bootcheck did not find {ffs.name} dispatched into TSEG")


def copy_sources(source, copy):
    """The files of the source tree as git lists them (untracked ones that git does not
    ignore included), copied into copy; whether git listed them."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, text=True, timeout=60)
    if listed.returncode != 0:
        return False
    for relative in filter(None, listed.stdout.split("\0")):
        if os.path.lexists(source / relative):
            (copy / relative).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source / relative, copy / relative, follow_symlinks=False)
    return True


def build_elsewhere(source, build, work, name):
    """The archive of the same sources built in other folders (WORK/elsewhere/checkout, built
    in WORK/elsewhere/build beside it, not inside it as BUILD may be, so that the build's own
    folder must be mapped away apart from the sources'), configured as BUILD is but without
    the tests; its path, or None."""
    copy = work / "elsewhere" / "checkout"
    if not copy_sources(source, copy):
        return None
    cache = (build / "CMakeCache.txt").read_text()
    options = []
    for key in CACHED:
        found = re.search(rf"^{key}:[A-Z]+=(.*)$", cache, re.MULTILINE)
        if found:
            options.append(("-G" if key == "CMAKE_GENERATOR" else f"-D{key}=") + found.group(1))
    other = copy.parent / "build"
    configured = run(["cmake", "-S", copy, "-B", other, *options, "-DSMMRTC_TESTS=OFF"])
    if configured.returncode != 0:
        return None
    if run(["cmake", "--build", other, "--target", "package"]).returncode != 0:
        return None
    return other / f"{name}.tar.gz"


def differing_files(first, second):
    """The paths whose contents differ between two archives."""
    trees = []
    for archive in (first, second):
        with tarfile.open(archive) as tar:
            trees.append({member.name: tar.extractfile(member).read()
                          for member in tar.getmembers() if member.isfile()})
    return sorted(path for path in trees[0].keys() | trees[1].keys()
                  if trees[0].get(path) != trees[1].get(path))


def check_standalone_mm_image(top, image, check):
    """SmmRtc's Standalone MM driver alone in the OVMF image with a Standalone MM core: the
    installed boot check finds it dispatched by the MM core, in TSEG, its record installed."""
    base = os.environ.get("SMMRTC_STANDALONE_MM_CODE", "")
    if not os.path.isfile(base):
        print("release_archive_test: no OVMF image with a Standalone MM core; its step is skipped")
        return
    ffs = top / "lib" / "smmrtc" / f"{MM_MODULE}.ffs"
    result = run([top / "bin" / "smmrtc-fwimage", "insert", base, ffs, "--output", image])
    if not check(result.returncode == 0, f"smmrtc-fwimage insert {ffs.name} failed"):
        return
    result = run([top / "bin" / "smmrtc-bootcheck", "--vars",
                  os.path.join(os.path.dirname(base), "OVMF_VARS.fd"), image])
    check(result.returncode == 0
          and re.search(r"loaded: SmmRtcStandaloneMm \(.*\), dispatched by the firmware's MM core",
                        result.stdout)
          and re.search(r"image at 0x[0-9a-f]+, 0x[0-9a-f]+ bytes, in TSEG ", result.stdout)
          and "installed 7DCCA335-10F2-46DA-A364-F3D285587FCE" in result.stdout
          and "RESULT: SmmRtc dispatched" in result.stdout,
          f"the archive's smmrtc-bootcheck did not find {ffs.name} dispatched into TSEG")


def main():
    source, build, version, modules, work = sys.argv[1:6]
    source, build = pathlib.Path(source).resolve(), pathlib.Path(build).resolve()
    work = pathlib.Path(work).resolve()
    modules = modules.split(",")
    name = f"SmmRtc-{version}-x86_64"
    archive = build / f"{name}.tar.gz"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    faults = []

    def check(condition, fault):
        if not condition:
            faults.append(fault)
        return condition

    for attempt in ("first", "second"):
        result = run(["cmake", "--build", str(build), "--target", "package"])
        if not check(result.returncode == 0 and archive.is_file(), f"{attempt} package failed"):
            return 1
        if attempt == "first":
            shutil.copy(archive, work / "first.tar.gz")
    check((work / "first.tar.gz").read_bytes() == archive.read_bytes(),
          "two package runs wrote different archives")
    elsewhere = build_elsewhere(source, build, work, name)
    if check(elsewhere is not None, "the build in other folders failed"):
        check(elsewhere.read_bytes() == archive.read_bytes(),
              "a build in other folders wrote another archive; files that differ: "
              + ", ".join(differing_files(archive, elsewhere)))

    unpacked = work / "unpacked"
    with tarfile.open(archive) as tar:
        tops = {member.name.split("/", 1)[0] for member in tar.getmembers()}
    check(tops == {name}, f"the archive's top folders are {sorted(tops)}, not {name}")
    unpacked.mkdir()
    if not check(run(["tar", "-xzf", archive, "-C", unpacked]).returncode == 0, "tar -x failed"):
        return 1
    top = unpacked / name
    listed = {line.split("  ", 1)[1] for line in (top / "SHA256SUMS").read_text().splitlines()}
    files = {path.relative_to(top).as_posix() for path in top.rglob("*") if path.is_file()}
    check(listed == files - {"SHA256SUMS"}, f"SHA256SUMS does not list {files - listed}")
    check(run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=top).returncode == 0,
          "sha256sum -c SHA256SUMS failed")

    result = run([top / "bin" / "smmrtc-sim", "--start", "2071-05-10T14:30:45", "get-time"])
    check(result.returncode == 0 and "EFI_SUCCESS            2071-05-10T14:30:45" in result.stdout,
          "the archive's smmrtc-sim did not run the archive's image")
    firmware_files = [top / "lib" / "smmrtc" / f"{module}.ffs" for module in modules]
    for ffs in firmware_files:
        check(run([top / "bin" / "smmrtc-ffs", "--check", ffs]).returncode == 0,
              f"smmrtc-ffs --check {ffs.name} failed")
    if not OVMF.is_file() or not shutil.which("UEFIExtract"):
        print("release_archive_test: no OVMF image or UEFIExtract; the image steps are skipped")
    else:
        image = work / "image.fd"
        result = run([top / "bin" / "smmrtc-fwimage", "insert", OVMF, *firmware_files,
                      "--output", image])
        check(result.returncode == 0, "smmrtc-fwimage insert failed")
        result = run([top / "bin" / "smmrtc-fwimage", "list", image])
        for ffs in firmware_files:
            guid = re.search(r"file ([0-9A-F-]{36})", run([top / "bin" / "smmrtc-ffs", "--check",
                                                           ffs]).stdout).group(1)
            check(result.returncode == 0 and re.search(f"{guid} (DRIVER|SMM|MM_STANDALONE) ",
                                                        result.stdout),
                  f"smmrtc-fwimage list does not show {ffs.name}")
        check(run(["UEFIExtract", image, "all"], cwd=work).returncode == 0, "UEFIExtract failed")
        verdicts = run(["grep", "-r", "--include=info.txt", "-i", "checksum: .*invalid",
                        f"{image}.dump"])
        check(verdicts.returncode == 1 and not verdicts.stdout,
              "UEFIExtract calls a checksum of the image invalid")
        if shutil.which("qemu-system-x86_64"):
            # SmmRtc alone, without a Framework SMM base: the boot check must say why it was
            # never dispatched.
            result = run([top / "bin" / "smmrtc-bootcheck", image])
            check(result.returncode == 1 and "RESULT: SmmRtc not dispatched: dependency never "
                  "met" in result.stdout, "the archive's smmrtc-bootcheck did not judge the image")
            if PI_MODULE in modules and OVMF_SMM.is_file():
                check_pi_image(top, work / "image-pi.fd", check)
            if MM_MODULE in modules:
                check_standalone_mm_image(top, work / "image-mm.fd", check)
    for fault in faults:
        print("FAILED: " + fault)
    if not faults:
        print(f"release_archive_test: {name}.tar.gz unpacked, checked and run")
        shutil.rmtree(work)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
