#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""smmrtc-bootcheck's verdict on crafted guest reports, each played by FakeQemu.py in place
of QEMU (no boot per row): a table of reports with the exit status and the lines each must
give; the arguments it refuses; the signals that end it (QEMU stopped, its temporary folder
removed) and QEMU's end with it when it is killed; and, with QEMU and OVMF installed, one
real boot of a firmware whose path holds "," and ":", under a temporary folder whose path
holds "," (QEMU must boot the file that the tool read).

The build folder is SMMRTC_BUILD_DIR (SmmRtcPiSmm.ffs, SmmRtc.ffs and the PI SMM image
OVMF_CODE_4M.secboot.smmrtc-pi.fd; for the Standalone MM reports SmiFrontStandaloneMm.ffs and
the Standalone MM image OVMF_CODE.standalone-mm.smmrtc.fd, which the tool reads)."""

import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
TOOL = HERE.parents[1] / "tools" / "smmrtc-bootcheck" / "smmrtc-bootcheck"
FAKE_QEMU = HERE / "FakeQemu.py"
FFS_TOOL = HERE.parents[1] / "tools" / "smmrtc-ffs" / "smmrtc-ffs"
RECORD_GUID = "7DCCA335-10F2-46DA-A364-F3D285587FCE"
BUILD = pathlib.Path(os.environ.get("SMMRTC_BUILD_DIR", HERE.parents[1] / "build"))
DEBIAN_SMM_IMAGE = pathlib.Path("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd")
WAIT = 30

PI_FILE = "f88893a4-380d-454e-ad8f-ba47fe5e83d9"
CONSUMER_FILE = "5e2c1a9b-4d7f-4b8e-9a61-c03f2d8e7b14"
CONSUMER = "RtcConsumerPiSmm \\(5E2C1A9B-4D7F-4B8E-9A61-C03F2D8E7B14\\)"
VOLUME = "7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1"
TSEG = (0xF000000, 0xFFFFFFF)
IN_TSEG, OUTSIDE = 0xF9CB000, 0xE6BE000
CLOCK = {"tm_year": 126, "tm_mon": 11, "tm_mday": 25, "tm_hour": 12, "tm_min": 55, "tm_sec": 13}
READ = "2026-12-25T12:55:13"


def loaded(base=IN_TSEG, head="ff,ff", parent="0xd9c4398", file=PI_FILE):
    """A loaded image as the SMM core lists its drivers: no loaded-image device path."""
    return (f"SMMRTC RECORD loaded-image index=46 handle=0xd8f0f98 parent={parent} "
            f"base={base if isinstance(base, str) else hex(base)} size=0x5000 code=5 "
            f"head={head} fv={VOLUME} file={file} path=device+file nodes=2")


def front(copy=IN_TSEG, head="ff,ff", time=READ, status="0x0"):
    """GetTime and Locate through the SMI front, Locate naming SmmRtc's image at copy."""
    return (f"SMMRTC RESULT front communication=0x0 comm=0x0 status={status} time={time} "
            f"locate_comm=0x0 locate=0x0 copy={copy:#x} rec={copy + 0x2000:#x} "
            f"copy_head={head}")


NO_RECORD = "SMMRTC RESULT record locate=0x800000000000000e"
NO_FRONT = "SMMRTC RESULT front communication=0x800000000000000e"
END = "SMMRTC END done"

# name, the application's lines, what QEMU does after them, the tool's options, the exit
# status, the expressions lines of the report must match.
REPORTS = [
    ("dispatched and working", [loaded(), NO_RECORD, front(), END], "exit", [], 0,
     [r"^  loaded: SmmRtcPiSmm \(F88893A4-380D-454E-AD8F-BA47FE5E83D9\), dispatched by the "
      r"firmware's SMM core$",
      r"^RESULT: SmmRtc dispatched and working \(GetTime through the SMI front\)$"]),
    ("SMM core's image readable from outside SMM",
     [loaded(head="4d,5a"), NO_RECORD, front(), END], "exit", [], 1,
     [r"^RESULT: an image in TSEG reads 4d,5a from outside SMM$"]),
    ("SMM core's image outside TSEG", [loaded(base=OUTSIDE, head="4d,5a"), NO_RECORD, NO_FRONT,
                                       END], "exit", [], 1,
     [r"^RESULT: the SMM core's image of SmmRtc lies outside TSEG$"]),
    ("an image without parent is not the SMM core's",
     [loaded(base=OUTSIDE, head="4d,5a", parent="0x0"), NO_RECORD, NO_FRONT, END], "exit", [],
     0, [r"^  loaded: SmmRtcPiSmm \(F88893A4-380D-454E-AD8F-BA47FE5E83D9\), started by handle "
         r"0x0$",
         r"^RESULT: SmmRtc dispatched. none of its services can be called from outside SMM"]),
    ("front's copy readable from outside SMM", [loaded(), NO_RECORD, front(head="4d,5a"), END],
     "exit", [], 1, [r"^RESULT: the copy behind the SMI front is not in locked SMRAM$"]),
    ("front's copy outside TSEG", [loaded(), NO_RECORD, front(copy=OUTSIDE), END], "exit", [],
     1, [r"^  the front's copy of SmmRtc at 0xe6be000 .*, in ordinary memory",
         r"^RESULT: the copy behind the SMI front is not in locked SMRAM$"]),
    ("GetTime outside QEMU's clock", [loaded(), NO_RECORD, front(time="2026-12-25T13:55:13"),
                                      END], "exit", [], 1,
     [r"^RESULT: GetTime through the SMI front read 2026-12-25 13:55:13, outside QEMU's own "
      r"clock 2026-12-25 12:55:13\.\.12:55:1[45]$"]),
    ("QEMU running after ResetSystem", [loaded(), NO_RECORD, front(), END], "stay",
     ["--time-limit", "3"], 1,
     [r"^RESULT: QEMU still running after the application's ResetSystem$"]),
    ("QEMU ended early", [loaded(), NO_RECORD], "exit", [], 1,
     [r"^RESULT: QEMU ended before the application's last line$"]),
    ("base not a number", [loaded(base="0xZZ"), NO_RECORD, front(), END], "exit", [], 1,
     [r"^RESULT: a line of SmmRtcCheck.efi the tool cannot read: 'SMMRTC RECORD loaded-image "
      r".* base=0xZZ .*' \(base not a number\)$"]),
    ("status not a number", [loaded(), NO_RECORD, front(status="fine"), END], "exit", [], 1,
     [r"^RESULT: a line of SmmRtcCheck.efi the tool cannot read: 'SMMRTC RESULT front .*' "
      r"\(status not a number\)$"]),
    # Another driver's file, checked with --ffs: named by its own UI name and GUID, SmmRtc
    # itself apart.
    ("another file and SmmRtc", [loaded(file=CONSUMER_FILE, base=IN_TSEG + 0x8000), loaded(),
                                 NO_RECORD, front(), END], "exit", ["--ffs", "{dir}/consumer.ffs"],
     0, [rf"^  loaded: {CONSUMER}, dispatched by the firmware's SMM core$",
         r"^  SmmRtc itself: loaded: SmmRtcPiSmm \(F88893A4-380D-454E-AD8F-BA47FE5E83D9\), "
         r"dispatched by the firmware's SMM core$",
         r"^  SmmRtc's image as the SMM core loaded it at 0xf9cb000 ",
         r"^RESULT: RtcConsumerPiSmm dispatched. SmmRtc itself dispatched and working "
         r"\(GetTime through the SMI front\)$"]),
    ("another file without SmmRtc", [loaded(file=CONSUMER_FILE), NO_RECORD, NO_FRONT, END],
     "exit", ["--ffs", "{dir}/consumer.ffs"], 0,
     [r"^  SmmRtc itself: not loaded$",
      r"^RESULT: RtcConsumerPiSmm dispatched. SmmRtc itself not dispatched$"]),
    ("another file absent", [loaded(), NO_RECORD, front(), END], "exit",
     ["--ffs", "{dir}/consumer.ffs"], 1,
     [r"^RESULT: RtcConsumerPiSmm is absent: no loaded image and no file in the image with "
      r"the GUID or name of 5E2C1A9B-4D7F-4B8E-9A61-C03F2D8E7B14$"]),
    ("another file's image outside TSEG", [loaded(file=CONSUMER_FILE, base=OUTSIDE), loaded(),
                                          NO_RECORD, front(), END], "exit",
     ["--ffs", "{dir}/consumer.ffs"], 1,
     [r"^RESULT: the SMM core's image of RtcConsumerPiSmm lies outside TSEG$"]),
]

# The same on the build's Standalone MM firmware (read by the tool, never booted): the MM core
# names the drivers it loads in its debug log, the SMI front's Standalone MM file checked with
# --ffs and SmmRtc itself apart. Name, the debug log's lines, the exit status, the expressions.
STANDALONE_MM_FIRMWARE = BUILD / "OVMF_CODE.standalone-mm.smmrtc.fd"
MM_FRONT = "SmiFrontStandaloneMm \\(9B7E4C21-5A3D-4F86-B0C2-6D1E8F4A7B35\\)"
MM_CORE = "StandaloneMmCore \\(6E14B6FD-3600-4DD6-A17A-206B3B6DCE16\\)"


def mm_loaded(base, name):
    return f"Loading MM driver at 0x{base:X} EntryPoint=0x{base + 0x240:X} {name}"


MM_REPORTS = [
    ("another file and SmmRtc", [mm_loaded(IN_TSEG + 0x8000, "SmiFrontStandaloneMm.efi"),
                                 mm_loaded(IN_TSEG, "SmmRtcStandaloneMm.efi")], 0,
     [rf"^  loaded: {MM_FRONT}, dispatched by the firmware's MM core {MM_CORE}, before DXE",
      r"^  SmmRtc itself: loaded: SmmRtcStandaloneMm \(CF52F9E1-8915-46F3-9156-B4F9BAE316D9\), "
      rf"dispatched by the firmware's MM core {MM_CORE}, before DXE \(its debug log: "
      r"SmmRtcStandaloneMm.efi\)$",
      r"^  SmmRtc's image as the MM core loaded it at 0xf9cb000 ",
      r"^RESULT: SmiFrontStandaloneMm dispatched. SmmRtc itself dispatched and working "
      r"\(GetTime through the SMI front\)$"]),
    ("another file without SmmRtc", [mm_loaded(IN_TSEG + 0x8000, "SmiFrontStandaloneMm.efi")], 0,
     [r"^  SmmRtc itself: not loaded$",
      r"^  the front's copy of SmmRtc at 0xf9cb000 ",
      r"^RESULT: SmiFrontStandaloneMm dispatched. SmmRtc itself not dispatched$"]),
]

# The options refused before any boot (exit status 2), each with its message.
REFUSED = [
    (["--time-limit", "inf"], "--time-limit must be a number of seconds above 0 and at most 3600"),
    (["--time-limit", "nan"], "--time-limit must be a number of seconds above 0 and at most 3600"),
    (["--time-limit", "0"], "--time-limit must be a number of seconds above 0 and at most 3600"),
    (["--time-limit", "3601"], "--time-limit must be a number of seconds above 0 and at most"),
    (["--rtc-base", "utc,clock=host"], "--rtc-base must be utc, localtime or a date"),
    (["--debug-log", "{dir}/missing/debug.log"],
     "--debug-log: the folder {dir}/missing does not exist"),
]


class Fixture(unittest.TestCase):
    """A private folder: a file that stands for the firmware, the application and the
    variable store (FakeQemu reads none), the report, and the tool's TMPDIR."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="smmrtc-bootcheck-test-")
        self.dir = pathlib.Path(self.folder.name)
        self.temporary = self.dir / "tmp"
        self.temporary.mkdir()
        for name in ("fw.fd", "app.efi", "vars.fd"):
            (self.dir / name).write_bytes(b"\0" * 64)
        subprocess.run([sys.executable, "-B", str(FFS_TOOL), "--output",
                        str(self.dir / "consumer.ffs"), "--guid", CONSUMER_FILE, "--type", "SMM",
                        "--pe32", str(BUILD / "SmmRtcPiSmm.efi"), "--smm-depex",
                        f"PUSH {RECORD_GUID}; END", "--ui", "RtcConsumerPiSmm"], timeout=WAIT,
                       check=True, stdout=subprocess.DEVNULL)

    def tearDown(self):
        self.folder.cleanup()

    def command(self, *options, qemu=FAKE_QEMU, firmware=None, app=None, variables=None):
        """The tool's command line; options name files of the fixture as {dir}/NAME, and
        SmmRtc's PI SMM file is checked unless they give --ffs."""
        options = [option.format(dir=self.dir) for option in options]
        checked = [] if "--ffs" in options else ["--ffs", str(BUILD / "SmmRtcPiSmm.ffs")]
        return [sys.executable, "-B", str(TOOL), "--qemu", str(qemu), "--app",
                str(app or self.dir / "app.efi"), "--vars", str(variables or self.dir / "vars.fd"),
                *checked, *options, str(firmware or self.dir / "fw.fd")]

    def environment(self, lines=(), then="exit", pid_file=None, temporary=None, debug=()):
        """The fake QEMU's report; debug None writes no debug console file."""
        report = self.dir / "report.json"
        report.write_text(json.dumps({"lines": list(lines), "then": then, "rtc": CLOCK,
                                      "tseg": TSEG, "pid_file": pid_file and str(pid_file),
                                      "debug": debug and list(debug)}))
        return dict(os.environ, SMMRTC_FAKE_QEMU_REPORT=str(report),
                    TMPDIR=str(temporary or self.temporary))

    def left_behind(self):
        return sorted(path.name for path in self.temporary.iterdir())


def process_state(pid):
    """The state letter of process pid in /proc, or None when it is gone."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, IndexError):
        return None


def wait_for(condition, seconds=WAIT):
    limit = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > limit:
            return False
        time.sleep(0.05)
    return True


class VerdictTable(Fixture):
    def test_reports(self):
        for name, lines, then, options, status, expected in REPORTS:
            with self.subTest(name):
                run = subprocess.run(self.command(*options), env=self.environment(lines, then),
                                     capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                for expression in expected:
                    self.assertRegex(run.stdout, re.compile(expression, re.MULTILINE))
                self.assertNotIn("Traceback", run.stderr)
                self.assertEqual(self.left_behind(), [])

    @unittest.skipUnless(STANDALONE_MM_FIRMWARE.is_file(), "needs the build's Standalone MM "
                         "firmware (SMMRTC_STANDALONE_MM_CODE)")
    def test_standalone_mm_reports(self):
        # An image the DXE core loaded, as every boot lists some (QEMU is sampled on the first).
        dxe_image = loaded(base=OUTSIDE, head="4d,5a", parent="0x0",
                           file="d6a2cb7f-6a18-4e2f-b43b-9920a733700a")
        guest = [dxe_image, NO_RECORD, front(), END]
        for name, debug, status, expected in MM_REPORTS:
            with self.subTest(name):
                run = subprocess.run(self.command("--ffs", str(BUILD / "SmiFrontStandaloneMm.ffs"),
                                                  firmware=STANDALONE_MM_FIRMWARE),
                                     env=self.environment(guest, debug=debug),
                                     capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                for expression in expected:
                    self.assertRegex(run.stdout, re.compile(expression, re.MULTILINE))
                self.assertEqual(self.left_behind(), [])

    def test_refused_options(self):
        for options, message in REFUSED:
            with self.subTest(options=options):
                run = subprocess.run(self.command(*options), env=self.environment(),
                                     capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertIn(message.format(dir=self.dir), run.stderr)

    def test_debug_log_kept(self):
        """The debug console goes to the file --debug-log names, a "," in its name too, and
        replaces what was there; a file QEMU never wrote is a failure, not 0 lines."""
        lines = ["Loading SMM driver at 0xF9D3000 EntryPoint=0xF9D3240 RtcConsumerPiSmm.efi",
                 "RtcConsumer: GetTime 2026-12-25 12:55:13"]
        guest = [loaded(), NO_RECORD, front(), END]
        log = self.dir / "logs,x" / "debug,console.log"
        log.parent.mkdir()
        for debug, status, kept in ((lines, 0, "2 lines kept in"), (None, 1, "not written to")):
            with self.subTest(written=debug is not None):
                log.write_text("an earlier run's line\n")
                run = subprocess.run(self.command("--debug-log", str(log)),
                                     env=self.environment(guest, debug=debug),
                                     capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertEqual(sorted(log.parent.iterdir()), [log] if debug else [])
                self.assertIn(f"The firmware's debug console: {kept} {log}\n", run.stdout)
                if debug:
                    self.assertEqual(log.read_text().splitlines(), lines)
                else:
                    self.assertRegex(run.stdout, "(?m)^RESULT: the firmware's debug console "
                                                 f"was not written to {re.escape(str(log))}$")

    def test_folder_with_colon_refused(self):
        temporary = self.dir / "tmp:dir"
        temporary.mkdir()
        run = subprocess.run(self.command(), env=self.environment(temporary=temporary),
                             capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"(?m)^RESULT: QEMU: QEMU cannot take a FAT disk folder "
                                     r"whose path holds ':' \(.*/tmp:dir/smmrtc-boot-")
        self.assertEqual(list(temporary.iterdir()), [])


class Signals(Fixture):
    def start(self):
        """The tool on a guest that never ends, once QEMU runs and QMP answers: (tool, QEMU's
        process ID)."""
        pid_file = self.dir / "qemu.pid"
        pid_file.unlink(missing_ok=True)
        tool = subprocess.Popen(self.command(), env=self.environment(then="stay",
                                                                     pid_file=pid_file),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (tool.kill(), tool.communicate(timeout=WAIT)))
        self.assertTrue(wait_for(lambda: pid_file.is_file() and pid_file.read_text()))
        self.assertEqual(len(self.left_behind()), 1)
        return tool, int(pid_file.read_text())

    def test_ending_signals_stop_qemu_and_remove_the_folder(self):
        for ending in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(ending.name):
                tool, qemu = self.start()
                tool.send_signal(ending)
                _, errors = tool.communicate(timeout=WAIT)
                self.assertEqual(tool.returncode, 128 + ending)
                self.assertIn(f"ended by {ending.name}: QEMU stopped", errors)
                self.assertNotIn("Traceback", errors)
                self.assertIn(process_state(qemu), (None, "Z"))
                self.assertEqual(self.left_behind(), [])

    def test_qemu_dies_with_a_killed_tool(self):
        tool, qemu = self.start()
        tool.kill()
        tool.wait(timeout=WAIT)
        self.assertTrue(wait_for(lambda: process_state(qemu) in (None, "Z")),
                        f"QEMU (process {qemu}) outlived the killed tool")


@unittest.skipUnless(shutil.which("qemu-system-x86_64") and DEBIAN_SMM_IMAGE.is_file()
                     and (BUILD / "OVMF_CODE_4M.secboot.smmrtc-pi.fd").is_file(),
                     "needs qemu-system-x86_64, Debian's OVMF and the build's PI SMM image")
class PathsIntoQemu(Fixture):
    def test_the_image_read_is_the_image_booted(self):
        """Beside "odd:fw.fd,snapshot=on" (Debian's image, no SmmRtc) lies "odd:fw.fd" (with
        SmmRtc): QEMU must boot the first, as the tool read it, and write the debug console
        to the file named, "," and all."""
        (self.dir / "odd:fw.fd").symlink_to(BUILD / "OVMF_CODE_4M.secboot.smmrtc-pi.fd")
        (self.dir / "odd:fw.fd,snapshot=on").symlink_to(DEBIAN_SMM_IMAGE)
        temporary = self.dir / "tmp,dir"
        temporary.mkdir()
        command = self.command(qemu="qemu-system-x86_64", firmware="odd:fw.fd,snapshot=on",
                               app=BUILD / "SmmRtcCheck.efi",
                               variables="/usr/share/OVMF/OVMF_VARS_4M.fd")
        logs = self.dir / "logs,x"
        logs.mkdir()
        command[-1:-1] = ["--debug-log", str(logs / "debug,console.log")]
        run = subprocess.run(command, cwd=self.dir, env=dict(os.environ, TMPDIR=str(temporary)),
                             capture_output=True, text=True, timeout=240)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual([path.name for path in logs.iterdir()], ["debug,console.log"])
        self.assertRegex(run.stdout, r"(?m)^The firmware's debug console: 0 lines kept in "
                                     + re.escape(str(logs / "debug,console.log")) + "$")
        self.assertRegex(run.stdout, r"(?m)^Booted in .* TSEG 0x")
        self.assertRegex(run.stdout, r"(?m)^RESULT: SmmRtc is absent")
        self.assertEqual(list(temporary.iterdir()), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
