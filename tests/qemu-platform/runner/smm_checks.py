# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the QEMU runner checks in a boot of the SMM-enabled firmware image: where SmmRtc's
copy lies (inside QEMU's TSEG as QEMU itself reports it), that code outside SMM reads none
of its bytes, that hostile SMI front requests are refused, and the wall time of GetTime
through an SMI beside a direct call.

Imported by run-qemu-test.py; its Judge takes these judges and hooks as a mixin. QEMU's
TSEG comes from the boot checker's QMP client (tools/smmrtc-bootcheck/qemu_boot.py), the
statuses and numbers of the lines from the same module."""

import struct

from typing import NamedTuple

from firmware import layout, reader
from qemu_boot import (EFI_ACCESS_DENIED, EFI_BAD_BUFFER_SIZE, EFI_INVALID_PARAMETER,
                       EFI_NOT_FOUND, EFI_NOT_READY, EFI_SUCCESS, EFI_UNSUPPORTED, number)
import qemu_boot

# Where a PE image's headers give its entry and size: e_lfanew in the MS-DOS header, then
# AddressOfEntryPoint and SizeOfImage from the PE signature.
PE_HEADER_OFFSET = 60
PE_ENTRY_POINT = 40
PE_SIZE_OF_IMAGE = 80

# Each hostile request of the application, and the answer it must get: Communicate's status
# and the Status the front wrote (0 where nothing may be written). The front and the loader
# answer every message they are handed with EFI_SUCCESS to the SMM core and put refusals in
# the message, so Communicate fails only where the firmware refuses before any handler runs.
HOSTILE_ANSWERS = {
    # The firmware's own check: CommSize cannot hold the communicate header.
    "comm-size-short": (EFI_INVALID_PARAMETER, 0),
    # Too short to carry a Status: handed to the front, left as sent.
    "no-message": (EFI_SUCCESS, 0),
    "short": (EFI_SUCCESS, 0),
    "header-only": (EFI_SUCCESS, EFI_BAD_BUFFER_SIZE),
    "one-byte-short": (EFI_SUCCESS, EFI_BAD_BUFFER_SIZE),
    "oversized": (EFI_SUCCESS, EFI_BAD_BUFFER_SIZE),
    "unknown-operation": (EFI_SUCCESS, EFI_UNSUPPORTED),
    "length-past-buffer": (EFI_SUCCESS, EFI_BAD_BUFFER_SIZE),
    # The firmware hands the handler the buffer's own size, not the header's larger claim:
    # the well-formed message inside is answered.
    "header-length-past-buffer": (EFI_SUCCESS, EFI_SUCCESS),
    "unknown-argument": (EFI_SUCCESS, EFI_UNSUPPORTED),
    # Refused because the firmware has locked SMRAM, whether or not a copy came before.
    "image-after-lock": (EFI_SUCCESS, EFI_ACCESS_DENIED),
}

# The two SMM boots and what differs in judging them. "framework": SmmRtc's copy, placed in
# SMRAM by both halves of the test platform's Framework SMM base (the DXE half keeps a log,
# the SMM half takes the loader message). "pi": SmmRtc as a native PI SMM driver, dispatched
# from the volume by the firmware's own SMM core; no SMM base of ours, so no log, and no
# handler under the loader's GUID.
#
# "standalone-mm": SmmRtc as a Standalone MM driver, loaded with the SMI front's Standalone
# MM build by the MM core before DXE. Neither appears among the boot-services loaded images:
# the MM core's debug log shows what it loaded. DXE's communication driver takes a message's
# size only as its header says and refuses any other CommSize, so the header that claims more
# than the buffer holds never reaches the front.
SMM_BOOTS = {
    "framework": {"dxe_half": True, "hostile": {}},
    "pi": {"dxe_half": False, "hostile": {"image-after-lock": (EFI_NOT_FOUND, 0)}},
    "standalone-mm": {"dxe_half": False,
                      "hostile": {"image-after-lock": (EFI_NOT_FOUND, 0),
                                  "header-length-past-buffer": (EFI_INVALID_PARAMETER, 0)}},
}
# The builds whose SMIs the figures name, by the SMI way of their boot.
SMI_BUILDS = {"smi-framework": "the Framework build", "smi-pi": "the PI build",
              "smi-standalone-mm": "the Standalone MM build"}
SMM_RTC_PROTOCOL_GUID = "7DCCA335-10F2-46DA-A364-F3D285587FCE"


class ImageLayout(NamedTuple):
    """A driver image of an FFS file: its name, and what its PE headers say of it once
    loaded."""

    name: str  # the file's UI name
    entry: int  # AddressOfEntryPoint, from the image's base
    size: int  # SizeOfImage


def image_layout(ffs):
    """The layout of the PE32 section's image of an FFS file, None without a file."""
    if not ffs:
        return None
    with open(ffs, "rb") as source:
        sections = reader.read_ffs_file(source.read()).sections
    bodies = {section.type: section.body for section in sections}
    image = bodies[layout.SECTION_TYPES["PE32"]]
    name = reader.read_ucs2z(bodies[layout.SECTION_TYPES["USER_INTERFACE"]])
    headers = struct.unpack_from("<I", image, PE_HEADER_OFFSET)[0]
    entry, = struct.unpack_from("<I", image, headers + PE_ENTRY_POINT)
    size, = struct.unpack_from("<I", image, headers + PE_SIZE_OF_IMAGE)
    return ImageLayout(name, entry, size)

RECORD_SIZE = 40
SLOTS = ("get", "set", "getw", "setw")


class SmmJudges:
    """The judges of the SMM application's lines. Expects the Judge's verdict helpers."""

    def smm_start(self):
        self.smm_without_driver = False  # the image holds no SmmRtc
        self.smm_boot = "framework"  # a key of SMM_BOOTS
        self.front = None  # the SMI front's file GUID, when the image holds it
        self.images = {}  # "driver" and "front": their ImageLayout, for the MM core's log
        self.mm_drivers = []  # qemu_boot.MmDriver: what the MM core's debug log shows loaded
        self.tseg = None
        self.copy = None  # (base, size) as the DXE half reported it
        self.timing_last = {}  # way -> arrival of its last timing line
        self.timings = {}  # way -> [(calls, seconds on the host, time-stamp ticks)] per round

    def observe(self, kind, name, fields, arrival, guest):
        """Takes what a line needs from outside it: TSEG when the copy's place is reported,
        and the host's time of the timing lines."""
        if name == "smram-map" and guest.qmp is not None:
            self.tseg = guest.qmp.tseg()
        elif name == "smm-dispatch" and guest.debug_log:
            with open(guest.debug_log, encoding="ascii", errors="replace") as log:
                self.mm_drivers = qemu_boot.mm_drivers(log.read())
        elif name == "timing-start":
            self.timing_last[fields.get("way")] = arrival
        elif name == "timing" and fields.get("way") in self.timing_last:
            way = fields["way"]
            seconds = arrival - self.timing_last[way]
            self.timing_last[way] = arrival
            self.timings.setdefault(way, []).append(
                (number(fields["calls"]), seconds, number(fields["tsc"])))

    def in_tseg(self, verdict, address, what):
        if self.tseg is None:
            verdict.expect(False, "QEMU's memory tree shows no TSEG")
            return
        first, last = self.tseg
        verdict.expect(first <= address <= last,
                       f"{what} {address:#x} outside TSEG {first:#x}-{last:#x}")

    # -- the boot of the SMM-enabled image --

    def loaded_from_volume(self, verdict, guid, what):
        """The loaded images of a file of the volume, each checked to come from the DXE
        volume's file node and to lie in TSEG; their (base, size) list."""
        images = [image for image in self.records
                  if image.get("file", "").upper() == guid and "base" in image]
        places = []
        for image in images:
            base, size = number(image["base"]), number(image["size"])
            verdict.expect(image.get("nodes") == "2" and "fv" in image,
                           f"{what}'s device path is not a volume's node and its file's")
            self.in_tseg(verdict, base, f"{what}'s image")
            self.in_tseg(verdict, base + size - 1, f"{what}'s image end")
            places.append((base, size, image.get("fv", "").upper()))
        return places

    def judge_front_dispatch(self, verdict):
        """The SMI front is dispatched when there is a record and never without one."""
        if self.front is None or self.smm_boot == "standalone-mm":
            return
        fronts = self.loaded_from_volume(verdict, self.front, "the SMI front")
        if self.smm_without_driver:
            verdict.expect(not fronts, "the SMI front was dispatched without a record")
            verdict.see(f"the SMI front FvFile({self.front}) was never dispatched: no record")
        else:
            verdict.expect(len(fronts) == 1, f"the SMI front loaded {len(fronts)} times")
            if fronts:
                verdict.see(f"the SMM core dispatched the SMI front FvFile({self.front}) at "
                            f"{fronts[0][0]:#x}, in TSEG")

    def judge_smm_dispatch(self, verdict, fields):
        verdict.expect(len(self.records) == number(fields["images"]) > 0,
                       f"{len(self.records)} loaded images listed of {fields['images']}")
        self.judge_front_dispatch(verdict)
        if self.smm_boot == "standalone-mm":
            self.judge_mm_dispatch(verdict, fields)
            return
        if not SMM_BOOTS[self.smm_boot]["dxe_half"]:
            self.judge_pi_dispatch(verdict, fields)
            return
        verdict.status(number(fields["log"]), EFI_SUCCESS, "the DXE half's log")
        verdict.status(number(fields["dxe_locate"]), EFI_NOT_FOUND,
                       "SMM_RTC_PROTOCOL in the boot-services handle database")
        if self.smm_without_driver:
            verdict.expect(number(fields["register_calls"]) == 0,
                           f"Register called {fields['register_calls']} times without SmmRtc")
            verdict.see("both halves of the SMM base started; without SmmRtc nobody called "
                        "Register")
            return
        verdict.expect(number(fields["register_calls"]) == 1,
                       f"Register called {fields['register_calls']} times, wanted once")
        verdict.status(number(fields["source"]), EFI_SUCCESS, "reading the PE32 section")
        verdict.status(number(fields["copy_load"]), EFI_SUCCESS, "placing the copy in SMRAM")
        verdict.status(number(fields["copy_start"]), EFI_SUCCESS, "the copy's start")
        self.copy = (number(fields["copy"]), number(fields["copy_size"]))
        verdict.see(f"Register read {fields['source_size']} bytes of PE32 from the volume; the "
                    f"SMM half placed the copy at {self.copy[0]:#x} ({self.copy[1]:#x} bytes) "
                    "and started it")

    def judge_pi_dispatch(self, verdict, fields):
        """SmmRtc's PI driver as the firmware's SMM core loaded it: one image from the DXE
        volume's file of SmmRtc's PI file GUID, in TSEG, listed in the boot-services handle
        database; no Framework SMM base of ours (no DXE half's log)."""
        verdict.status(number(fields["log"]), EFI_NOT_FOUND, "a DXE half's log")
        verdict.status(number(fields["dxe_locate"]), EFI_NOT_FOUND,
                       "SMM_RTC_PROTOCOL in the boot-services handle database")
        drivers = self.loaded_from_volume(verdict, self.volume.driver, "SmmRtc")
        if self.smm_without_driver:
            verdict.expect(not drivers, "SmmRtc loaded from an image without it")
            verdict.see("no SMM base of ours and no SmmRtc: nothing of SmmRtc's is loaded")
            return
        verdict.expect(len(drivers) == 1, f"SmmRtc's PI driver loaded {len(drivers)} times")
        if len(drivers) != 1:
            return
        base, size, volume = drivers[0]
        self.copy = (base, size)
        verdict.see(f"the firmware's SMM core loaded SmmRtc from Fv({volume})/"
                    f"FvFile({self.volume.driver}) at {base:#x} ({size:#x} bytes), inside TSEG; "
                    "no SMM base of ours in the image")

    def judge_mm_dispatch(self, verdict, fields):
        """SmmRtc and the SMI front as the Standalone MM core loaded them, from its debug log,
        which names each driver after its image's CodeView entry (NAME.efi for the build's
        NAME.ffs): SmmRtc's image, of its entry and size from its base, installs
        SMM_RTC_PROTOCOL inside itself; both images lie wholly in TSEG; neither they nor the
        record are in the boot-services handle database; no SMM base of ours. Without SmmRtc's
        Standalone MM file (none, or its PI SMM file, which the MM core never collects), the
        core loads neither SmmRtc nor the front, and nothing installs the record."""
        verdict.status(number(fields["log"]), EFI_NOT_FOUND, "a DXE half's log")
        verdict.status(number(fields["dxe_locate"]), EFI_NOT_FOUND,
                       "SMM_RTC_PROTOCOL in the boot-services handle database")
        listed = [image for image in self.records
                  if image.get("file", "").upper() in (self.volume.driver, self.front)]
        verdict.expect(not listed, "a file of ours among the boot-services loaded images")
        verdict.expect(self.mm_drivers, "the MM core's debug log shows no MM driver loaded")
        loaded = {what: [mm for mm in self.mm_drivers if mm.name == f"{image.name}.efi"]
                  for what, image in self.images.items()}
        installers = [mm for mm in self.mm_drivers
                      if SMM_RTC_PROTOCOL_GUID in (guid for guid, _ in mm.installed)]
        if self.smm_without_driver:
            verdict.expect(not loaded["driver"] and not loaded["front"] and not installers,
                           "the MM core loaded SmmRtc or the front, or a driver installed the "
                           "record: " + ", ".join(mm.name for mm in loaded["driver"]
                                                  + loaded["front"] + installers))
            verdict.see(f"the MM core loaded {len(self.mm_drivers)} drivers, the firmware's "
                        f"own ({', '.join(mm.name for mm in self.mm_drivers)}): neither "
                        f"{self.images['driver'].name} (FvFile({self.volume.driver})) nor "
                        f"{self.images['front'].name}")
            return
        for what, found in loaded.items():
            image = self.images[what]
            verdict.expect(len(found) == 1, f"{image.name} loaded {len(found)} times")
            for mm in found:
                verdict.expect(mm.entry - mm.base == image.entry,
                               f"{image.name}'s entry {mm.entry:#x} is not its image's")
                self.in_tseg(verdict, mm.base, f"{image.name}'s image")
                self.in_tseg(verdict, mm.base + image.size - 1, f"{image.name}'s image end")
        if len(loaded["driver"]) != 1 or len(loaded["front"]) != 1:
            return
        smmrtc, size = loaded["driver"][0], self.images["driver"].size
        records = [address for guid, address in smmrtc.installed if guid == SMM_RTC_PROTOCOL_GUID]
        verdict.expect(installers == [smmrtc] and len(records) == 1
                       and 0 <= records[0] - smmrtc.base < size,
                       "SMM_RTC_PROTOCOL not installed once, by SmmRtc, inside its image")
        self.copy = (smmrtc.base, size)
        verdict.see(f"the MM core loaded {smmrtc.name} at {smmrtc.base:#x} ({size:#x} bytes, "
                    f"entry {smmrtc.entry:#x}), which installed SMM_RTC_PROTOCOL at "
                    f"{(records or [0])[0]:#x}, and {loaded['front'][0].name} at "
                    f"{loaded['front'][0].base:#x}, both inside TSEG and neither in the "
                    "boot-services handle database")

    def judge_smram_map(self, verdict, fields):
        """The SMRAM ranges the firmware lists to SMM drivers (and the front and the loader
        keep buffers out of) are QEMU's TSEG, as QEMU's memory tree shows it."""
        verdict.status(number(fields["status"]), EFI_SUCCESS, "GetCapabilities")
        count = number(fields["count"])
        ranges = sorted((number(fields[f"start{index}"]), number(fields[f"size{index}"]))
                        for index in range(count))
        verdict.expect(count > 0, "no SMRAM range listed")
        verdict.expect(number(fields.get("locked", "0")) == 1, "SMRAM not locked")
        if self.tseg is None or not ranges:
            verdict.expect(False, "QEMU's memory tree shows no TSEG")
            return
        first, last = self.tseg
        covered = first
        for start, size in ranges:
            verdict.expect(start == covered, f"SMRAM range at {start:#x}, wanted {covered:#x}")
            covered = start + size
        verdict.expect(covered == last + 1, f"SMRAM ranges end at {covered:#x}, TSEG at {last + 1:#x}")
        verdict.see(f"{count} SMRAM range(s), " + ", ".join(f"{start:#x}+{size:#x}"
                                                            for start, size in ranges)
                    + f", locked: exactly QEMU's TSEG {first:#x}-{last:#x}")

    def judge_smi_client(self, verdict, fields):
        verdict.status(number(fields["status"]), EFI_SUCCESS, "finding the communication protocol")
        verdict.see("EFI_SMM_COMMUNICATION_PROTOCOL found; the message buffer is runtime data")

    def judge_smm_record(self, verdict, fields):
        if self.smm_without_driver:
            verdict.status(number(fields["comm"]), EFI_NOT_FOUND, "Communicate")
            verdict.status(number(fields["status"]), EFI_NOT_READY, "the client's Locate")
            verdict.see("no record in SMRAM, so the SMI front was never dispatched: "
                        "Communicate finds no handler (EFI_NOT_FOUND) and the client "
                        "answers EFI_NOT_READY")
            return
        verdict.status(number(fields["comm"]), EFI_SUCCESS, "Communicate")
        verdict.status(number(fields["status"]), EFI_SUCCESS, "Locate")
        addresses = {"record": number(fields["record"])}
        addresses.update({slot: number(fields[slot]) for slot in SLOTS})
        for what, address in addresses.items():
            self.in_tseg(verdict, address, what)
        verdict.expect(number(fields["image"]) == (self.copy or (None,))[0],
                       f"the front's image {fields['image']} is not {self.holder()}")
        if self.copy is not None:
            base, size = self.copy
            for what, address in addresses.items():
                verdict.expect(base <= address < base + size,
                               f"{what} {address:#x} outside {self.holder()} {base:#x}+{size:#x}")
        if self.tseg is not None:
            verdict.see(f"record {addresses['record']:#x}, slots "
                        + ", ".join(f"{addresses[slot]:#x}" for slot in SLOTS)
                        + f": inside {self.holder()} and QEMU's TSEG "
                        f"{self.tseg[0]:#x}-{self.tseg[1]:#x}")

    def holder(self):
        """What holds the record in this boot: the copy, or the PI driver's own image."""
        return "the copy" if SMM_BOOTS[self.smm_boot]["dxe_half"] else "SmmRtc's image"

    def all_unreadable(self, verdict, fields, parts):
        for key, what in parts:
            values = [int(item, 16) for item in fields[key].split(",") if item]
            verdict.expect(values and all(value == 0xFF for value in values),
                           f"{what} read from outside SMM: {fields[key]}")

    def judge_smm_outside_read(self, verdict, fields):
        self.all_unreadable(verdict, fields, (("record", "the record"),))
        verdict.expect(len(fields["record"].split(",")) == RECORD_SIZE, "not 40 record bytes")
        verdict.see("the record's 40 bytes all read 0xFF from outside SMM")

    def judge_smm_outside_read_code(self, verdict, fields):
        self.all_unreadable(verdict, fields, (("image_header", f"{self.holder()}'s headers"),
                                              ("get", "GetTime's code")))
        verdict.see(f"the first 16 bytes of {self.holder()} and of GetTime read 0xFF from "
                    "outside SMM")

    def judge_smi_hostile(self, verdict, fields):
        case = fields["case"]
        verdict.expect(case in HOSTILE_ANSWERS, f"no expected answer for {case}")
        if case not in HOSTILE_ANSWERS:
            return
        communicate, status = SMM_BOOTS[self.smm_boot]["hostile"].get(case, HOSTILE_ANSWERS[case])
        verdict.status(number(fields["comm"]), communicate, "Communicate")
        verdict.status(number(fields["status"]), status, "the answer's Status")
        verdict.see(f"Communicate {fields['comm']}, Status {fields['status']}")

    def judge_smi_unavailable(self, verdict, fields):
        verdict.expect(self.smm_without_driver, "the front was missing in a boot with SmmRtc")
        verdict.status(number(fields["gettime"]), EFI_NOT_READY, "GetTime through the client")
        verdict.see("GetTime through the client's record: EFI_NOT_READY")

    def judge_smi_after_hostile(self, verdict, fields):
        verdict.status(number(fields["status"]), EFI_SUCCESS, "GetTime after the hostile requests")
        verdict.see(f"GetTime through the SMI front still answers: {fields['time']}")

    def judge_timing_start(self, verdict, fields):
        verdict.see(f"GetTime {fields['way']}: the calls begin")

    def judge_timing(self, verdict, fields):
        verdict.expect(number(fields["failures"]) == 0, f"{fields['failures']} calls failed")
        calls, seconds, ticks = self.timings[fields["way"]][-1]
        verdict.see(f"round {fields['round']}: {calls} calls, {seconds * 1e6 / calls:.1f} us each "
                    f"on the host's clock, {ticks // calls} TSC ticks each")

    def fastest(self, way):
        """The fastest round of a way: (microseconds per call on the host, ticks per call)."""
        rounds = self.timings[way]
        return (min(seconds * 1e6 / calls for calls, seconds, _ in rounds),
                min(ticks / calls for calls, _, ticks in rounds))

    def name_timings(self, boot):
        """Names the SMI way of this boot's timings after the boot: smi-framework, smi-pi."""
        self.timings = {(f"smi-{boot}" if way == "smi" else way): rounds
                        for way, rounds in self.timings.items()}

    def timing_figures(self):
        """Lines that give each way's wall time per GetTime, its fastest round's, and the
        ratio of each SMI way's fastest round to the direct call's."""
        lines = []
        for way in sorted(self.timings):
            rounds = self.timings[way]
            calls = sum(round_[0] for round_ in rounds)
            seconds = sum(round_[1] for round_ in rounds)
            wall, ticks = self.fastest(way)
            lines.append(f"GetTime {way}: {calls} calls in {len(rounds)} rounds, "
                         f"{seconds * 1e6 / calls:.1f} us per call on the host's clock, "
                         f"{wall:.1f} us in the fastest round ({ticks:.0f} guest TSC ticks)")
        smis = sorted(way for way in self.timings if way.startswith("smi-"))
        if smis and "direct" in self.timings:
            direct = self.fastest("direct")
            for way in smis:
                smi = self.fastest(way)
                build = SMI_BUILDS[way]
                lines.append(f"GetTime through an SMI on {build} takes {smi[0] / direct[0]:.1f} "
                             f"times as long as a direct call (fastest rounds; "
                             f"{smi[1] / direct[1]:.1f} by the guest's TSC)")
        return lines
