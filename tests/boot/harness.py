#!/usr/bin/env python3
"""Boots the image under QEMU for one named case and checks what it shows.

  harness.py --list
  harness.py --build-dir BUILD CASE [CASE ...]
  harness.py --image IMG --loader-elf loader.elf --test-loader multiboot_loader.elf CASE
  harness.py --list-host-files
  harness.py --build-dir BUILD --demo [--summary FILE]
  harness.py --check-summary FILE
  harness.py --build-dir BUILD --boot-image IMAGE [--road ROAD] [--cmdline TEXT] ...

Exit status 0 when every named case passed, 1 otherwise. Each case runs in its
own temporary directory, so several harnesses may run at once. A case that names
another image (`image`) needs the build directory (--build-dir)."""

import argparse
import dataclasses
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

# Keep the source tree free of bytecode caches.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import boot_facts  # noqa: E402
from boot_cases import BY_NAME, CASES  # noqa: E402
from case_model import Case  # noqa: E402
from image_patches import IMAGE_PATCHES  # noqa: E402
from nmi_injection import NmiInjector  # noqa: E402
from qemu_monitor import Monitor  # noqa: E402
from roads import IMAGE_ROADS, INITRD_FILE_ON_DRIVE, ROADS, shell_road_with_initrd  # noqa: E402

POLL_SECONDS = 0.1
HALT_SAMPLE_GAP_SECONDS = 1.0
# A log quiet for this long makes the harness ask whether the processor has
# stopped for good (halted with interrupts off), so such a run fails at once
# instead of at its time-out.
QUIET_LOG_SECONDS = 2.0
# Between two keys typed through the monitor, so that the guest sees each.
KEY_GAP_SECONDS = 0.05
# A key can be typed before the guest has emptied its keyboard buffer behind a
# prompt and be lost with it. On the guest's own clock (-icount) keys that no
# output answers within two of its seconds are typed again: the BIOS timer
# ticks (18.2 Hz, at 0x46c) advance only as the guest runs, so a busy host
# cannot cause a second key the guest has not yet read.
KEY_RETYPE_TICKS = 36
BIOS_TICKS_ADDRESS = 0x46c
FIELD_PAIR = re.compile(r"(\w+)=(\S+)")


@dataclass
class Paths:
    image: str
    loader_elf: str
    test_loader: str
    qemu: str
    compat_launcher: str | None = None  # the 32-bit EFI application of the compat road
    device_app: str | None = None  # the 64-bit EFI application of the uefi_device_app road
    build_dir: str | None = None
    initrd: str | None = None  # the case's generated initrd, the second module
    workdir: str | None = None  # the case's own temporary directory


class CaseFailed(Exception):
    pass


class Facts:
    """What checks may refer to: the case's addresses, the image header, the
    loader's symbols (read when first needed) and the fields of logged lines."""

    def __init__(self, case, paths):
        self.case = case
        self.paths = paths
        self.road = ROADS[case.road]
        self.log = ""      # first serial port, CR LF read as LF
        self.raw_log = ""  # first serial port, bytes as sent
        self.serial1 = ""  # second serial port, bytes as sent
        self._header = None
        self._symbols = None

    @property
    def header(self):
        if self._header is None:
            self._header = boot_facts.read_image_header(self.paths.image)
        return self._header

    @property
    def symbols(self):
        if self._symbols is None:
            self._symbols = boot_facts.read_elf_symbols(self.paths.loader_elf)
        return self._symbols

    @property
    def kernel_output_size(self):
        """The memory the kernel needs from its output address: the larger of the
        decompressed length and the kernel's span, rounded up to 2 MiB."""
        span = max(boot_facts.read_elf_u64(self.paths.loader_elf, "decompressed_length"),
                   boot_facts.read_elf_u64(self.paths.loader_elf, "kernel_image_span"))
        return (span + 0x1fffff) & ~0x1fffff

    @property
    def initrd_checksum(self):
        return initrd_checksum(Path(self.paths.initrd).read_bytes())

    @property
    def load(self):
        """Where the road puts the protected-mode part; None where the firmware
        chooses."""
        return self.road.load_address(self.case)

    @property
    def output(self):
        if self.load is None:
            raise LookupError(f"road {self.case.road} has no load address to derive the output address from")
        return boot_facts.output_address(self.load, self.header["load_alignment"])

    def line_fields(self, prefix):
        """Fields of the first complete line starting with "prefix:"; None until
        it has been logged."""
        match = re.search(rf"^{re.escape(prefix)}:(.*)\n", self.log, re.MULTILINE)
        if not match:
            return None
        return {name: parse_value(value) for name, value in FIELD_PAIR.findall(match.group(1))}

    def describe_address(self, address):
        """Names an address as a symbol of the part as loaded or of its copy."""
        if self.load is None:
            return f"{address:#x}"
        try:
            size = self.symbols["_loader_end"]
            places = [("part", self.load),
                      ("copy", self.output + self.header["required_memory"] - size)]
        except (OSError, ValueError, KeyError):
            return f"{address:#x}"
        for place, base in places:
            if base <= address < base + size:
                offset = address - base
                name, value = max(((n, v) for n, v in self.symbols.items() if v <= offset),
                                  key=lambda item: item[1], default=("?", 0))
                return f"{address:#x} ({place} + {name}+{offset - value:#x})"
        return f"{address:#x}"


def parse_value(text):
    if text.startswith("0x"):
        return int(text, 16)
    if re.fullmatch(r"[0-9a-f]{16}", text):
        return int(text, 16)
    return text


def short_temp_dir(name):
    # A unix socket path must stay short (108 bytes).
    base = tempfile.gettempdir()
    if len(base) > 40:
        base = "/tmp"
    return tempfile.mkdtemp(prefix=f"zemri-{name}-", dir=base)


def read_port(path):
    """What a serial port's log file holds, byte for byte (latin-1 keeps each byte
    one character, CR included)."""
    if path is None:
        return ""
    try:
        return Path(path).read_bytes().decode("latin-1")
    except FileNotFoundError:
        return ""


def first_unmet(patterns, text):
    """The first of the regexes (multi-line mode, one after the other) that the
    text does not show; None when it shows them all in this order."""
    at = 0
    for pattern in patterns:
        match = re.compile(pattern, re.MULTILINE).search(text, at)
        if not match:
            return pattern
        at = match.end()
    return None


class Watch:
    """Follows one QEMU run until the case is decided."""

    def __init__(self, case, facts, proc, log_path, serial1_path, monitor_path):
        self.case = case
        self.facts = facts
        self.proc = proc
        self.log_path = log_path
        self.serial1_path = serial1_path
        self.monitor_path = monitor_path
        self.monitor = None
        self.waiting_for = "the first expected line"
        self.log_changed_at = time.monotonic()
        self.dead_check_at = 0.0
        self.keys_left = list(case.keys)
        self.keys_from = 0  # log position after the last key cue
        self.unanswered = None  # (keys, log length, guest ticks) of keys typed on the guest's clock
        self.guest_clock = "-icount" in case.qemu_args
        self.nmis = NmiInjector(facts, case.inject_nmis) if case.inject_nmis else None

    def read_log(self):
        raw, serial1 = read_port(self.log_path), read_port(self.serial1_path)
        if (raw, serial1) != (self.facts.raw_log, self.facts.serial1):
            self.log_changed_at = time.monotonic()
        self.facts.raw_log, self.facts.serial1 = raw, serial1
        self.facts.log = self.facts.road.console_text(raw)

    def inject_due_nmi(self):
        """One step of the NMI injection (the machine starts stopped for it, -S);
        False when no step is due."""
        if self.nmis is None or self.nmis.done or self.proc.poll() is not None:
            return False
        if self.monitor is None:
            self.monitor = Monitor(self.monitor_path)
        self.nmis.step(self.monitor)
        self.waiting_for = f"NMI {self.nmis.injected + 1} of {self.nmis.wanted} to be injected"
        return True

    def guest_ticks(self):
        reply = self.monitor.command(f"xp /1wx {BIOS_TICKS_ADDRESS:#x}")
        return int(reply.split()[-1], 16)

    def type_keys(self, keys):
        if self.monitor is None:
            self.monitor = Monitor(self.monitor_path)
        for key in keys.split():
            self.monitor.command(f"sendkey {key}")
            time.sleep(KEY_GAP_SECONDS)
        if self.guest_clock:
            self.unanswered = (keys, len(self.facts.log), self.guest_ticks())

    def retype_lost_keys(self):
        if self.unanswered is None:
            return
        keys, log_length, ticks = self.unanswered
        if len(self.facts.log) > log_length:
            self.unanswered = None
        elif (self.guest_ticks() - ticks) & 0xffffffff >= KEY_RETYPE_TICKS:
            print(f"{self.case.name}: nothing answered the keys {keys!r}; typing them again")
            self.type_keys(keys)

    def send_due_keys(self):
        """Types the keys whose cue has shown in the log."""
        self.retype_lost_keys()
        while self.keys_left:
            cue, keys = self.keys_left[0]
            match = re.compile(cue, re.MULTILINE).search(self.facts.log, self.keys_from)
            if not match:
                self.waiting_for = f"the key cue /{cue}/"
                return
            self.type_keys(keys)
            self.keys_from = match.end()
            self.keys_left.pop(0)
            self.log_changed_at = time.monotonic()

    def screen_text(self):
        """The VGA text screen (80 x 25 at 0xb8000), one line per row."""
        if self.monitor is None:
            self.monitor = Monitor(self.monitor_path)
        reply = self.monitor.command(f"xp /{80 * 25}xh 0xb8000")
        cells = [int(word, 16) for line in reply.splitlines() if ":" in line
                 for word in line.split(":", 1)[1].split()]
        chars = "".join(chr(c & 0xff) if 0x20 <= (c & 0xff) < 0x7f else " " for c in cells)
        return "\n".join(chars[row * 80:(row + 1) * 80].rstrip() for row in range(25))

    def check_screen(self):
        if not self.case.expect_screen:
            return
        screen = self.screen_text()
        unmet = first_unmet(self.case.expect_screen, screen)
        if unmet is not None:
            raise CaseFailed(f"the text screen does not show /{unmet}/:\n{screen}")

    def check_rejects(self):
        for pattern in self.case.reject:
            match = re.search(pattern, self.facts.log, re.MULTILINE)
            if match:
                raise CaseFailed(f"the log shows /{pattern}/: {match.group(0)!r}")

    def lines_met(self):
        """True when every expected line and every field check is satisfied."""
        for patterns, text, where in (
                (self.case.expect, self.facts.log, ""),
                (self.case.expect_raw, self.facts.raw_log, " in the raw bytes of the first port"),
                (self.case.expect_serial1 or (), self.facts.serial1, " on the second port")):
            unmet = first_unmet(patterns, text)
            if unmet is not None:
                self.waiting_for = f"{unmet!r}{where} (last bytes there: {text[-160:]!r})" if where \
                    else f"/{unmet}/"
                return False
        for prefix, checks in self.case.fields.items():
            fields = self.facts.line_fields(prefix)
            if fields is None:
                self.waiting_for = f"a line {prefix!r}"
                return False
            for name, check in checks.items():
                if name not in fields:
                    raise CaseFailed(f"{prefix} line has no field {name!r}")
                value = fields[name]
                if callable(check):
                    complaint = check(self.facts, value)
                elif value != check:
                    complaint = f"{value:#x} is not {check:#x}" if isinstance(value, int) \
                        else f"{value!r} is not {check!r}"
                else:
                    complaint = None
                if complaint:
                    raise CaseFailed(f"{prefix} {name}: {complaint}")
        return True

    def halt_sample(self):
        if self.monitor is None:
            self.monitor = Monitor(self.monitor_path)
        return self.monitor.cpu_state()

    def halted_where_wanted(self):
        """None while the processor has not settled; True once it has been seen
        halted at the same place twice and that place is the wanted one."""
        halted, ip, _ = self.halt_sample()
        if not halted:
            self.waiting_for = f"a halted processor (running at {self.facts.describe_address(ip)})"
            return None
        time.sleep(HALT_SAMPLE_GAP_SECONDS)
        halted_again, ip_again, _ = self.halt_sample()
        if not halted_again or ip_again != ip:
            self.waiting_for = "a processor that stays halted"
            return None
        if self.case.halted_at:
            symbol = self.facts.symbols.get(self.case.halted_at)
            if symbol is None:
                raise CaseFailed(f"loader.elf has no symbol {self.case.halted_at}")
            if self.facts.load is None:
                raise CaseFailed(f"road {self.case.road} has no load address: halted_at cannot apply")
            want = self.facts.load + symbol
            # The halted processor reports the HLT or the instruction after it.
            if ip not in (want, want + 1):
                raise CaseFailed(f"halted at {self.facts.describe_address(ip)}, not at "
                                 f"{self.case.halted_at} = {want:#x}")
        return True

    def check_not_stopped_for_good(self):
        """Fails the case when the processor sits halted with interrupts off while
        the case still waits for output or an exit."""
        now = time.monotonic()
        if now - self.log_changed_at < QUIET_LOG_SECONDS or now - self.dead_check_at < QUIET_LOG_SECONDS:
            return
        self.dead_check_at = now
        halted, ip, interrupts = self.halt_sample()
        if not halted or interrupts:
            return
        log = self.facts.log
        time.sleep(HALT_SAMPLE_GAP_SECONDS)
        halted_again, ip_again, interrupts_again = self.halt_sample()
        self.read_log()
        if (halted_again and not interrupts_again and ip_again == ip and self.facts.log == log
                and self.proc.poll() is None):
            raise CaseFailed(f"the processor stopped for good at {self.facts.describe_address(ip)} "
                             f"(halted, interrupts off) while waiting for {self.waiting_for}")

    def run(self):
        deadline = time.monotonic() + self.case.timeout
        wants_halt = bool(self.case.halted_at or self.case.stays_halted)
        while True:
            status = self.proc.poll()
            self.read_log()
            self.check_rejects()
            self.send_due_keys()
            met = self.lines_met() and not self.keys_left
            if status is not None:
                if not met:
                    raise CaseFailed(f"QEMU ended with status {status} while waiting for "
                                     f"{self.waiting_for}")
                if wants_halt:
                    raise CaseFailed(f"QEMU ended with status {status}; the processor should "
                                     "stay halted")
                if self.case.exit_status is not None and status != self.case.exit_status:
                    raise CaseFailed(f"QEMU ended with status {status}, expected "
                                     f"{self.case.exit_status}")
                return
            if met:
                if wants_halt:
                    if self.halted_where_wanted():
                        return
                elif self.case.exit_status is None:
                    return
                else:
                    self.waiting_for = f"QEMU to end with status {self.case.exit_status}"
                    self.check_not_stopped_for_good()
            else:
                self.check_not_stopped_for_good()
            if time.monotonic() > deadline:
                raise CaseFailed(f"time-out after {self.case.timeout:g} s waiting for "
                                 f"{self.waiting_for}")
            if not self.inject_due_nmi():
                time.sleep(POLL_SECONDS)

    def confirm(self):
        """Once decided, the final logs must still meet the case: nothing rejected
        or unexpected may have arrived while the halt was being sampled."""
        self.read_log()
        self.check_rejects()
        if not self.lines_met():
            raise CaseFailed(f"the final logs no longer show {self.waiting_for}")
        if self.proc.poll() is None:
            self.check_screen()
        elif self.case.expect_screen:
            raise CaseFailed("QEMU ended before the text screen could be read")


def initrd_bytes(size):
    """A reproducible, incompressible initrd: xorshift64 words."""
    state, words = 0x2545f4914f6cdd1d, []
    for _ in range(size // 8):
        state ^= (state << 13) & 0xffffffffffffffff
        state ^= state >> 7
        state ^= (state << 17) & 0xffffffffffffffff
        words.append(state)
    return struct.pack(f"<{len(words)}Q", *words)


def initrd_checksum(data):
    """What the test kernel reports as initrd_sum: h = (h rotl 1) ^ word per
    little-endian 64-bit word."""
    h = 0
    for (word,) in struct.iter_unpack("<Q", data[:len(data) // 8 * 8]):
        h = (((h << 1) | (h >> 63)) & 0xffffffffffffffff) ^ word
    return h


def case_paths(case, paths, workdir):
    """The image (and its protected-mode part) that the case boots: another build
    output, and a patched copy in the case's directory when the case asks for one."""
    image, loader_elf = paths.image, paths.loader_elf
    if case.image:
        if not paths.build_dir:
            raise ValueError(f"the case boots {case.image}: give --build-dir")
        image = os.path.join(paths.build_dir, case.image)
        loader_elf = os.path.splitext(image)[0] + ".elf"
    if case.image_patch:
        data = bytearray(Path(image).read_bytes())
        IMAGE_PATCHES[case.image_patch](data)
        image = os.path.join(workdir, f"{case.image_patch}.img")
        Path(image).write_bytes(data)
    initrd = None
    if case.initrd_size:
        initrd = os.path.join(workdir, "initrd.bin")
        if not os.path.exists(initrd):
            Path(initrd).write_bytes(initrd_bytes(case.initrd_size))
    return dataclasses.replace(paths, image=image, loader_elf=loader_elf, initrd=initrd, workdir=workdir)


def qemu_command(case, paths, log_path, serial1_path, monitor_path):
    road = ROADS[case.road]
    second_port = ["-serial", f"file:{serial1_path}"] if serial1_path else []
    return [paths.qemu,
            "-machine", case.machine or road.machine, "-m", case.memory, "-cpu", case.cpu,
            "-display", "none", "-no-reboot",
            "-serial", f"file:{log_path}", *second_port,
            *(["-monitor", f"unix:{monitor_path},server,nowait"] if monitor_path else []),
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x01",
            *road.qemu_args(case, paths), *(arg.replace("{workdir}", paths.workdir) for arg in case.qemu_args)]


@dataclass
class BootRun:
    facts: object
    command: list | None
    failure: str | None
    serial1_path: str | None
    qemu_output_path: str
    # The machine got past the place where NMIs could be injected before all of
    # them were: a busy host stepped it too coarsely, not a fault of the image.
    short_of_nmis: bool = False


# Boots of an NMI case that may be repeated when the host was too slow to inject.
NMI_ATTEMPTS = 3


def boot_once(case, paths, workdir, suffix=""):
    log_path = os.path.join(workdir, f"serial{suffix}.log")
    serial1_path = os.path.join(workdir, f"serial1{suffix}.log") if case.expect_serial1 is not None else None
    monitor_path = os.path.join(workdir, f"monitor{suffix}.sock")
    qemu_output_path = os.path.join(workdir, f"qemu{suffix}.out")
    facts = Facts(case, paths)  # for the report, should the case's own paths fail
    command = None
    proc = None
    watch = None
    failure = None
    helpers = []
    try:
        paths = case_paths(case, paths, workdir)
        facts = Facts(case, paths)
        if callable(case.memory):  # a size that follows the image, e.g. its working area
            case = dataclasses.replace(case, memory=case.memory(facts))
            facts.case = case
        command = qemu_command(case, paths, log_path, serial1_path, monitor_path)
        helpers = ROADS[case.road].start_helpers(case, paths)
        with open(qemu_output_path, "wb") as qemu_output:
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_output,
                                    stderr=subprocess.STDOUT)
        watch = Watch(case, facts, proc, log_path, serial1_path, monitor_path)
        watch.run()
        watch.confirm()
    except CaseFailed as error:
        failure = str(error)
    except (OSError, ValueError, LookupError, RuntimeError, ConnectionError) as error:
        failure = f"{type(error).__name__}: {error}"
    finally:
        if watch and watch.monitor:
            watch.monitor.close()
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        for helper in helpers:
            if helper.poll() is None:
                helper.kill()
            helper.wait()
        if watch:
            watch.read_log()
    short = bool(watch and watch.nmis and watch.nmis.injected < watch.nmis.wanted)
    return BootRun(facts, command, failure, serial1_path, qemu_output_path, short)


def run_case(case, paths, keep=False, show_log=False, report=None):
    """Boots the case `case.boots` times (each boot checked on its own, the first
    failure ends the series), then applies the checks across the boots. A failed
    case keeps its directory, which the printed QEMU command names. `report`, a
    list, gets (case, passed, facts of the last boot)."""
    workdir = short_temp_dir(case.name)
    started = time.monotonic()
    runs = []
    failure = None
    for boot in range(case.boots):
        suffix = f"-{boot + 1}" if case.boots > 1 else ""
        run = boot_once(case, paths, workdir, suffix)
        for attempt in range(2, NMI_ATTEMPTS + 1):
            if not (run.failure and run.short_of_nmis):
                break
            print(f"{case.name}: not all {case.inject_nmis} NMIs could be injected in time; "
                  f"boot attempt {attempt} of {NMI_ATTEMPTS}")
            run = boot_once(case, paths, workdir, f"{suffix}-attempt{attempt}")
        runs.append(run)
        if run.failure:
            failure = run.failure if case.boots == 1 else f"boot {boot + 1} of {case.boots}: {run.failure}"
            break
    if failure is None:
        for check in case.across_boots:
            complaint = check([run.facts for run in runs])
            if complaint:
                failure = f"across the {len(runs)} boots: {complaint}"
                break

    elapsed = time.monotonic() - started
    last = runs[-1]
    facts = last.facts
    if failure or show_log:
        if last.command:
            print("qemu command:", shlex.join(last.command))
        print(f"----- serial log of {case.name}{f' (boot {len(runs)})' if case.boots > 1 else ''} -----")
        print(facts.log, end="" if facts.log.endswith("\n") or not facts.log else "\n")
        print("----- end of serial log -----")
        if last.serial1_path:
            print(f"second serial port, as sent: {facts.serial1!r}")
        qemu_output = Path(last.qemu_output_path).read_text(errors="replace") \
            if os.path.exists(last.qemu_output_path) else ""
        if qemu_output.strip():
            print("----- QEMU's own output -----")
            print(qemu_output, end="" if qemu_output.endswith("\n") else "\n")
    if failure:
        print(f"FAIL {case.name} ({elapsed:.1f} s): {failure}")
    else:
        print(f"PASS {case.name} ({elapsed:.1f} s)")
    if keep or failure:
        print(f"kept {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    if report is not None:
        report.append((case, failure is None, facts))
    return failure is None


# --- The demo -----------------------------------------------------------------------
# The cases the demo boots beside those marked `demo`: the head roads with a
# random placement (the marked head cases say "nokaslr").
DEMO_EXTRA = ("head32.earlyprintk_ttyS0", "head64.earlyprintk_ttyS0")
DEMO_ROAD_ORDER = ("bios", "head32", "head64", "uefi", "uefi_shell", "uefi_kernel", "handover64",
                   "handover32", "compat")
KERNEL_VIRTUAL_BASE = 0xffffffff81000000  # the test kernel's link address of its start
SUMMARY_COLUMNS = ("road", "firmware", "result", "placement", "physical", "virtual", "paging")
DEMO_LEGEND = """\
What each boot reports. The bundled test kernel prints one line,
  test-kernel: pass|FAIL phys= delta= cr4= idt_limit= block= marker= acpi= edid= kbd= load_flags= caps= cmdline=
  phys        the physical address the kernel was unpacked to
  delta       how far its virtual base moved from 0xffffffff81000000 (0: not randomised)
  cr4         CR4 at entry (bit 12, LA57: 5-level paging)
  idt_limit   the IDT at entry (0: none loaded)
  block       where the boot parameter block lies; marker, acpi, edid, kbd, load_flags
              (bit 1: randomised placement) and caps are fields of that block
  cmdline     the command line the kernel was given
then test-kernel-paging (la57: the paging depth), the block's contents and, after
a UEFI boot, what the stub handed over. The table at the end sums each boot up:
placement "random" or "nokaslr", physical and virtual address of the kernel's
start, and the paging depth."""


def demo_cases():
    cases = [case for case in CASES if case.demo or case.name in DEMO_EXTRA]
    # One boot of each is enough to show; the repeated boots are the tests' business.
    cases = [dataclasses.replace(case, boots=1, across_boots=()) for case in cases]
    return sorted(cases, key=lambda case: DEMO_ROAD_ORDER.index(case.road)
                  if case.road in DEMO_ROAD_ORDER else len(DEMO_ROAD_ORDER))


def summary_row(case, passed, facts):
    kernel = facts.line_fields("test-kernel") or {}
    paging = facts.line_fields("test-kernel-paging") or {}
    def hex_or_dash(value):
        return f"{value:#x}" if isinstance(value, int) else "-"
    delta = kernel.get("delta")
    placement = "nokaslr" if "nokaslr" in (case.cmdline or "").split() else "random"
    return (case.road, ROADS[case.road].firmware_label, "pass" if passed else "FAIL", placement,
            hex_or_dash(kernel.get("phys")),
            hex_or_dash(KERNEL_VIRTUAL_BASE + delta if isinstance(delta, int) else None),
            {0: "4-level", 1: "5-level"}.get(paging.get("la57"), "-"))


def format_table(rows):
    widths = [max(len(row[i]) for row in (SUMMARY_COLUMNS, *rows)) for i in range(len(SUMMARY_COLUMNS))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
                     for row in (SUMMARY_COLUMNS, *rows))


def run_demo(paths, summary_path=None):
    cases = demo_cases()
    print(DEMO_LEGEND)
    report = []
    for case in cases:
        print(f"\n== {case.name}: road {case.road} ({IMAGE_ROADS.get(case.road, '')}), "
              f"command line {case.cmdline!r}")
        run_case(case, paths, report=report)
        kernel_line = re.search(r"^test-kernel: .*$", report[-1][2].log, re.MULTILINE)
        if kernel_line and report[-1][1]:
            print(kernel_line.group(0))
    table = format_table([summary_row(*entry) for entry in report])
    print("\n" + table)
    if summary_path:
        Path(summary_path).write_text(table + "\n")
    return 0 if all(passed for _, passed, _ in report) else 1


def check_summary(path):
    """The demo's table lists every demo road, each boot passing with a place."""
    lines = Path(path).read_text().splitlines()
    if not lines or lines[0].split() != list(SUMMARY_COLUMNS):
        print(f"FAIL {path}: no summary table")
        return 1
    rows = [line.split("  ") for line in lines[1:]]
    rows = [[cell.strip() for cell in row if cell.strip()] for row in rows]
    failures = [row for row in rows if len(row) != len(SUMMARY_COLUMNS) or row[2] != "pass" or "-" in row[4:]]
    missing = sorted({case.road for case in demo_cases()} - {row[0] for row in rows})
    placements = {(row[0], row[3]) for row in rows if len(row) > 3}
    heads_both = all((road, kind) in placements for road in ("head32", "head64") for kind in ("random", "nokaslr"))
    if failures or missing or not heads_both:
        print(f"FAIL {path}: failing rows {failures}, roads missing {missing}, "
              f"head roads with both placements: {heads_both}")
        return 1
    print(f"PASS {path}: {len(rows)} boots, every road passed")
    return 0


# --- Booting an image of one's own ------------------------------------------------------
# A kernel that reports as the bundled test kernel does is judged by its line;
# any other ends with the value it wrote to isa-debug-exit.
VERDICT = re.compile(r"^test-kernel: (pass|FAIL)\b.*$", re.MULTILINE)
# After its verdict the test kernel ends QEMU itself; a kernel that goes quiet
# instead is stopped once its log has not changed for this long.
AFTER_VERDICT_QUIET_SECONDS = 15.0
EXIT_NO_CODE, EXIT_QEMU_FAILED, EXIT_TIMED_OUT = 2, 125, 124
RUN_MARKER = ".boot-image-run"
UEFI_DEFAULT_MEMORY = "2G"


def memory_bytes(text):
    match = re.fullmatch(r"(\d+)([MG]?)", text.split(",")[0])
    if not match:
        raise ValueError(f"memory size {text!r}: give N, NM or NG")
    return int(match.group(1)) << {"": 20, "M": 20, "G": 30}[match.group(2)]


def prepare_run_dir(path):
    """A fresh directory for the run that stays after it; only a directory of an
    earlier run (or an empty one) is emptied."""
    run_dir = Path(path).resolve()
    if run_dir.exists() and any(run_dir.iterdir()):
        if not (run_dir / RUN_MARKER).exists():
            raise ValueError(f"{run_dir} holds files of something else: give an empty --run-dir")
        shutil.rmtree(run_dir)
    run_dir.mkdir(parents=True, exist_ok=True)
    (run_dir / RUN_MARKER).write_text("files of one boot-image run\n")
    return run_dir


def image_case(args, initrd_size):
    """The run as a case of the road, so that the road code builds its QEMU
    arguments exactly as for the tests."""
    road = args.road
    uefi = road not in ("bios", "head32", "head64")
    cmdline = args.cmdline
    if road == "uefi":
        if cmdline is not None or args.initrd:
            raise ValueError("the boot manager passes no command line (and so no initrd): "
                             "use uefi_shell or uefi_kernel for those")
    elif cmdline is None:
        cmdline = "console=ttyS0"
    options = []
    if args.initrd and road in ("head32", "head64"):
        # The test loader copies the initrd to where it is told: high in the
        # memory below 4 GiB, clear of itself (256 MiB) and its modules.
        top = min(memory_bytes(args.memory or "1G"), 0xc0000000)
        address = (top - initrd_size - (1 << 20)) & ~0xfffff
        if address < 0x14000000:
            raise ValueError("too little memory for the test loader and this initrd: give a larger --memory")
        options.append(f"initrd={address:#x}")
    if args.initrd and road in ("uefi_shell", "compat"):
        cmdline = f"{cmdline} initrd=\\{INITRD_FILE_ON_DRIVE}".strip()
        ROADS[f"{road}_initrd"] = shell_road_with_initrd(ROADS[road])
        road = f"{road}_initrd"
    if args.load is not None and road not in ("head32", "head64"):
        raise ValueError("--load applies to the head roads only")
    return Case(name="boot_image", road=road, load=args.load, loader_options=tuple(options), cmdline=cmdline,
                cpu=args.cpu, memory=args.memory or (UEFI_DEFAULT_MEMORY if uefi else "1G"),
                qemu_args=tuple(args.qemu_arg or ()), timeout=args.timeout)


def boot_image(args, paths):
    """Boots args.boot_image on args.road, printing the serial output as it
    comes; returns the kernel's exit status."""
    if args.road not in IMAGE_ROADS:
        raise ValueError(f"unknown road {args.road!r}: one of {', '.join(IMAGE_ROADS)}")
    image = os.path.abspath(args.boot_image)
    if not os.path.isfile(image):
        raise ValueError(f"no image {image}")
    initrd = os.path.abspath(args.initrd) if args.initrd else None
    case = image_case(args, os.path.getsize(initrd) if initrd else 0)
    needed = {"head32": paths.test_loader, "head64": paths.test_loader, "compat": paths.compat_launcher}
    if args.road in needed and not (needed[args.road] and os.path.isfile(needed[args.road])):
        raise ValueError(f"road {args.road} needs {needed[args.road]}: build it "
                         f"(ninja -C BUILD {'multiboot_loader' if args.road != 'compat' else 'compat_launcher'})")
    run_dir = prepare_run_dir(args.run_dir or os.path.join(paths.build_dir or ".", "boot-image", args.road))
    run_paths = dataclasses.replace(paths, image=image, initrd=initrd, workdir=str(run_dir))
    log_path = run_dir / "serial.log"
    command = qemu_command(case, run_paths, str(log_path), None, None)
    road = ROADS[case.road]
    (run_dir / "qemu-command.sh").write_text("#!/bin/sh\n" + shlex.join(command) + "\n")
    print(f"boot-image: road {args.road}: {IMAGE_ROADS[args.road]}")
    print(f"boot-image: files of this run in {run_dir}; the serial output goes to {log_path}")
    print(f"boot-image: qemu command (also {run_dir / 'qemu-command.sh'}):\n{shlex.join(command)}", flush=True)
    helpers = road.start_helpers(case, run_paths)
    qemu_output_path = run_dir / "qemu.out"
    printed, verdict, status = 0, None, None
    changed_at, size = time.monotonic(), -1
    deadline = time.monotonic() + case.timeout

    def show(final=False):
        nonlocal printed
        text = road.console_text(read_port(str(log_path)))
        end = len(text) if final else text.rfind("\n") + 1
        if end > printed:
            sys.stdout.write(text[printed:end])
            sys.stdout.flush()
            printed = end
        return text

    with open(qemu_output_path, "wb") as qemu_output:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_output, stderr=subprocess.STDOUT)
    try:
        while status is None:
            status = proc.poll()
            text = show()
            if len(text) != size:
                size, changed_at = len(text), time.monotonic()
            verdict = verdict or VERDICT.search(text)
            if status is not None:
                break
            if verdict and time.monotonic() - changed_at > AFTER_VERDICT_QUIET_SECONDS:
                break
            if time.monotonic() > deadline:
                break
            time.sleep(POLL_SECONDS)
    except KeyboardInterrupt:
        status = "interrupted"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for helper in helpers:
            if helper.poll() is None:
                helper.kill()
            helper.wait()
    text = show(final=True)
    if text and not text.endswith("\n"):
        print()
    verdict = VERDICT.search(text)
    qemu_said = qemu_output_path.read_text(errors="replace").strip()
    if qemu_said:
        print(f"----- QEMU's own output -----\n{qemu_said}")
    if status == "interrupted":
        print("boot-image: interrupted")
        return 130
    if verdict:
        passed = verdict.group(1) == "pass"
        how = f"QEMU ended with status {status}" if status is not None else "QEMU stopped after the verdict"
        print(f"boot-image: {args.road}: {'pass' if passed else 'FAIL'} (the kernel's line; {how})")
        return 0 if passed else 1
    if status is None:
        print(f"boot-image: {args.road}: time-out after {case.timeout:g} s without the kernel's exit")
        return EXIT_TIMED_OUT
    if status % 2 == 1 and not (status == 1 and qemu_said and not text):
        print(f"boot-image: {args.road}: the kernel exited with {status >> 1:#x} "
              f"(isa-debug-exit; QEMU status {status})")
        return status >> 1
    if status == 1 or status > 255:
        print(f"boot-image: {args.road}: QEMU failed (status {status})")
        return EXIT_QEMU_FAILED
    print(f"boot-image: {args.road}: QEMU ended with status {status} without an exit code from the kernel "
          "(power-off, reset or triple fault)")
    return EXIT_NO_CODE


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="*", metavar="CASE")
    parser.add_argument("--list", action="store_true", help="print the case names and stop")
    parser.add_argument("--list-host-files", action="store_true",
                        help="print each case's name, the seconds all its boots may take and the "
                        "host files it needs (firmware), separated by '|', a line each, and stop")
    parser.add_argument("--build-dir", help="take the three files from this build directory "
                        "(and the other images that cases name)")
    parser.add_argument("--image", help="the image file (BUILD/zemri.img)")
    parser.add_argument("--loader-elf", help="the linked protected-mode part (BUILD/boot/loader.elf)")
    parser.add_argument("--test-loader",
                        help="the multiboot test loader (BUILD/tests/boot/loaders/multiboot_loader.elf)")
    parser.add_argument("--compat-launcher",
                        help="the .compat launcher (BUILD/tests/boot/efi_launcher/compat_launcher.efi)")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--keep", action="store_true", help="keep each case's temporary directory")
    parser.add_argument("--show-log", action="store_true", help="print the serial log on success too")
    parser.add_argument("--list-image-roads", action="store_true",
                        help="print each road --boot-image offers and the host files it needs, "
                        "separated by '|', a line each, and stop")
    parser.add_argument("--demo", action="store_true",
                        help="boot one case of every road and sum up what was reported")
    parser.add_argument("--summary", metavar="FILE", help="--demo: write the summary table there too")
    parser.add_argument("--check-summary", metavar="FILE",
                        help="check a table written by --demo --summary: every road listed and passing")
    own = parser.add_argument_group("booting an image of one's own (--boot-image)")
    own.add_argument("--boot-image", metavar="IMAGE", help="boot this image on --road and end with "
                     "the kernel's exit status (test-kernel pass: 0, FAIL: 1; otherwise the value the "
                     f"kernel wrote to isa-debug-exit; {EXIT_NO_CODE}: no such value, "
                     f"{EXIT_TIMED_OUT}: time-out, {EXIT_QEMU_FAILED}: QEMU failed)")
    own.add_argument("--road", default="bios", help="; ".join(f"{k}: {v}" for k, v in IMAGE_ROADS.items()))
    own.add_argument("--cmdline", help="the kernel command line (default: console=ttyS0; "
                     "the uefi road passes none)")
    own.add_argument("--memory", help="QEMU's -m (default 1G, 2G on the UEFI roads)")
    own.add_argument("--cpu", default="qemu64", help="QEMU's -cpu (default qemu64; max for 5-level paging)")
    own.add_argument("--initrd", metavar="FILE", help="an initrd to hand over")
    own.add_argument("--load", type=lambda text: int(text, 0), help="head roads: the load address")
    own.add_argument("--timeout", type=float, default=300.0, help="seconds before giving up (default 300)")
    own.add_argument("--run-dir", help="where the run's files stay (default BUILD/boot-image/ROAD)")
    own.add_argument("--qemu-arg", action="append", metavar="ARG", help="one more QEMU argument (repeatable)")
    args = parser.parse_args(argv)

    if args.list:
        for case in CASES:
            print(case.name)
        return 0
    if args.list_host_files:
        for case in CASES:
            print("|".join((case.name, str(int(case.boots * case.timeout)), *ROADS[case.road].required_files())))
        return 0
    if args.list_image_roads:
        for road in IMAGE_ROADS:
            print("|".join((road, *ROADS[road].required_files())))
        return 0
    if args.check_summary:
        return check_summary(args.check_summary)
    if not args.cases and not args.demo and not args.boot_image:
        parser.error("name at least one case (see --list)")
    unknown = [name for name in args.cases if name not in BY_NAME]
    if unknown:
        parser.error(f"unknown case(s): {', '.join(unknown)} (see --list)")

    build = Path(args.build_dir) if args.build_dir else None
    def pick(given, relative):
        if given:
            return given
        if build is None:
            parser.error("give --build-dir or all of --image, --loader-elf, --test-loader")
        return str(build / relative)
    launcher = args.compat_launcher or (str(build / "tests/boot/efi_launcher/compat_launcher.efi") if build else None)
    paths = Paths(image=pick(args.image, "zemri.img"),
                  loader_elf=pick(args.loader_elf, "boot/loader.elf"),
                  test_loader=pick(args.test_loader, "tests/boot/loaders/multiboot_loader.elf"),
                  qemu=args.qemu, compat_launcher=launcher, build_dir=args.build_dir,
                  device_app=str(build / "tests/boot/efi_device_app/device_app.efi") if build else None)

    if args.boot_image:
        try:
            return boot_image(args, paths)
        except (OSError, ValueError) as error:
            print(f"boot-image: error: {error}", file=sys.stderr)
            return EXIT_NO_CODE
    if args.demo:
        return run_demo(paths, args.summary)
    results = [run_case(BY_NAME[name], paths, keep=args.keep, show_log=args.show_log)
               for name in args.cases]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
