#!/usr/bin/env python3
"""Boots the image as an SEV-ES or SEV-SNP guest under QEMU's software CPU.

No processor here has SEV, so this harness plays both the SEV hardware and the
hypervisor. QEMU starts stopped with its gdb stub; the harness puts a breakpoint
on every instruction of the linked loader (boot/loader.elf, at the address as
loaded and in the relocated copy) that the platform intercepts or that only an
SEV processor knows: CPUID, IN/OUT, RDTSC/RDTSCP, RDMSR/WRMSR, VMGEXIT,
PVALIDATE, RMPADJUST. At each one it either

- delivers the communication exception (vector 29) through the exception table
  the guest has loaded, with the exit code as error code, in 32-bit or 64-bit
  form (CPUID, port I/O, RDTSC/RDTSCP), or
- answers the instruction as the hardware would: the SEV status MSR and the GHCB
  MSR directly, VMGEXIT as the hypervisor (the GHCB MSR protocol, and the page
  protocol with the requests read from and answered in the guest's GHCB page),
  PVALIDATE against a reverse-map model, RMPADJUST at VMPL 0.

Every exit is logged; a case then compares the log with what the guest must
have done (order of the GHCB MSR requests, the valid bits of each page request,
the termination codes) and checks that the test kernel ran. Once the loader
jumps to the kernel the breakpoints go and the kernel runs natively.

Nothing here depends on the host's speed: the only clock is a backstop
time-out; a handler that never gets past an instruction is recognised by
counting the exceptions at one address."""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boot_facts  # noqa: E402
from gdb_remote import GdbRemote, MachineGone  # noqa: E402

MSR_GHCB = 0xC0010130
MSR_SEV_STATUS = 0xC0010131
MSR_SVSM_CAA = 0xC001F000

VC_VECTOR = 29
EXIT_RDTSC, EXIT_CPUID, EXIT_IOIO, EXIT_RDTSCP = 0x6E, 0x72, 0x7B, 0x87
EXIT_TERMINATE = 0x8000FFFE
KERNEL_PASSED = 33          # the test kernel's isa-debug-exit value 0x10

# An encryption-bit position that QEMU's page walk ignores (bits 52 and up of
# an entry are not address bits), so that every entry can carry it.
CBIT = 52
ENC = 1 << CBIT

# GHCB page fields (offset) and the names the log uses.
GHCB_FIELDS = {0x140: "xss", 0x1F8: "rax", 0x308: "rcx", 0x310: "rdx", 0x318: "rbx",
               0x390: "exit_code", 0x398: "info1", 0x3A0: "info2", 0x3A8: "scratch",
               0x3E8: "xcr0"}
GHCB_BITMAP = 0x3F0
GHCB_BUFFER, GHCB_BUFFER_SIZE = 0x800, 2032
GHCB_VERSION, GHCB_USAGE = 0xFFA, 0xFFC

SITE_MNEMONICS = {"cpuid", "in", "out", "insb", "insw", "insl", "outsb", "outsw", "outsl",
                  "rdtsc", "rdtscp", "rdmsr", "wrmsr", "vmgexit", "pvalidate", "rmpadjust"}
PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "data16", "addr32"}
# A #VC handler does not get past an instruction when the guest faults there
# again in the very state it faulted in, or when the exceptions at one
# instruction follow each other this many times without one elsewhere.
SAME_STATE_LIMIT = 3
SAME_PLACE_LIMIT = 1000
REGISTERS_COMPARED = ("rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8", "r9", "r10", "r11",
                      "r12", "r13", "r14", "r15", "eflags")
UART = 0x3F8

OBJDUMP = "objdump"
RFLAGS_CF, RFLAGS_TF, RFLAGS_IF, RFLAGS_NT, RFLAGS_RF = 1, 1 << 8, 1 << 9, 1 << 14, 1 << 16


class HarnessFailure(Exception):
    pass


def _die_with_parent():
    # QEMU waits stopped for its gdb client: should the harness be killed (a
    # test driver's time-out), the machine must not stay behind.
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, 9)      # PR_SET_PDEATHSIG, SIGKILL
    except (OSError, AttributeError):
        pass


# --- What the build tells ---------------------------------------------------------

def instruction_sites(loader_elf, ranges32):
    """{part offset: (mnemonic, length)} of the loader's intercepted instructions,
    decoded as 32-bit code inside `ranges32` and as 64-bit code elsewhere."""
    def disassemble(*extra):
        out = subprocess.run([OBJDUMP, "-d", "-w", *extra, loader_elf], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\t([0-9a-f ]+)\t(\S+)", line)
            if not m:
                continue
            at, raw, words = int(m.group(1), 16), m.group(2).split(), line.split("\t")[2].split()
            while words and words[0] in PREFIXES:
                words = words[1:]
            if words and words[0] in SITE_MNEMONICS:
                yield at, (words[0], len(raw))

    sites = {}
    in32 = lambda at: any(lo <= at < hi for lo, hi in ranges32)
    for at, site in disassemble():
        if not in32(at):
            sites[at] = site
    for lo, hi in ranges32:
        for at, site in disassemble("-M", "i386", f"--start-address={lo:#x}", f"--stop-address={hi:#x}"):
            if lo <= at < hi:
                sites[at] = site
    return sites


@dataclass
class Build:
    image: str
    loader_elf: str
    test_loader: str
    qemu: str

    def __post_init__(self):
        self.symbols = boot_facts.read_elf_symbols(self.loader_elf)
        self.functions = boot_facts.read_elf_functions(self.loader_elf)
        self.header = boot_facts.read_image_header(self.image)
        s = self.symbols
        first32 = s["check_cpu_features"]
        last32, size = self.functions["check_encryption_bit32"]
        self.ranges32 = [(0, s["entry64"]), (first32, last32 + size)]
        self.sites = instruction_sites(self.loader_elf, self.ranges32)
        start, size = self.functions["relocated_start"]
        # The copy's last instruction jumps to the kernel.
        jumps = [at for at, _raw, _text in _instructions(self.loader_elf, start, start + size)]
        self.kernel_jump = jumps[-1]

    def is32(self, offset):
        return any(lo <= offset < hi for lo, hi in self.ranges32)


def _instructions(loader_elf, lo, hi):
    """(part offset, bytes, text) of each instruction in [lo, hi)."""
    out = subprocess.run([OBJDUMP, "-d", "-w", f"--start-address={lo:#x}", f"--stop-address={hi:#x}",
                          loader_elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)", line)
        if m:
            yield int(m.group(1), 16), bytes.fromhex(m.group(2).replace(" ", "")), m.group(3)


# The handlers' frames keep the interrupted RIP at offset 0x80 (fifteen
# registers and the error code below it).
RIP_ADVANCE = re.compile(r"^add[q]?\s+\S+,0x80\(%r[a-z0-9]+\)$")


def patch_skip_rip_advance(build, handler, image_path):
    """A copy of the image whose communication-exception handler `handler`
    returns without moving the instruction pointer past the instruction it
    emulated (its additions to the frame's RIP made NOPs): the fault the
    harness must catch."""
    value, size = build.functions[handler]
    data = bytearray(Path(build.image).read_bytes())
    patched = 0
    for at, raw, text in _instructions(build.loader_elf, value, value + size):
        if RIP_ADVANCE.match(text):
            offset = boot_facts.part_file_offset(build.header) + at
            if data[offset:offset + len(raw)] != raw:
                raise HarnessFailure("the image's protected-mode part does not match loader.elf")
            data[offset:offset + len(raw)] = b"\x90" * len(raw)
            patched += 1
    if not patched:
        raise HarnessFailure(f"no RIP advance found in {handler}")
    Path(image_path).write_bytes(data)


# --- A case -----------------------------------------------------------------------

@dataclass(frozen=True)
class SevCase:
    name: str
    road: str = "head64"                   # the test loader's road
    snp: bool = False
    status_extra: int = 0                  # more SEV status MSR bits
    versions: tuple = (1, 2)               # (lowest, highest) GHCB protocol the hypervisor speaks
    cmdline: str = "console=ttyS0 earlyprintk=serial,ttyS0,115200 nokaslr"
    # Boot a copy of the image whose handler of this name skips its RIP advance.
    faulty_handler: str | None = None
    unaccepted: bool = False               # SNP: hand over marked unaccepted memory in the output range
    features: int = 0x1                    # the hypervisor's feature bits (bit 0: SNP)
    vmpl: int = 0                          # SNP: the guest's VMPL; above 0 an SVSM validates pages
    # A misbehaving platform: blob_magic, cpuid_count_0, cpuid_count_65,
    # register_other_frame, psc_refused, psc_stray_bits, pvalidate_no_change.
    quirk: str | None = None
    check: object = None                   # function(run, build) -> list of complaints
    # The case passes when the harness or the check reports a fault matching this.
    expect_fault: str | None = None
    timeout: float = 150.0

    @property
    def status(self):
        return 0x3 | (0x4 if self.snp else 0) | self.status_extra


LOAD = 0x100000
# SNP: where the blob and its CPUID page lie (free RAM with 1 GiB and nokaslr).
BLOB_AT = 0x3F001000
CPUID_PAGE_AT = 0x3F002000
SECRETS_AT = 0x3F003000
CALLING_AREA_AT = 0x3F004000
# SNP with unaccepted memory: a UEFI system table with one configuration table,
# the unaccepted-memory table.
EFI_SYSTAB_AT = 0x3F010000
FAR_UNACCEPTED = 0x30000000
UNACCEPTED_TABLE_AT = EFI_SYSTAB_AT + 0x1000
UNIT = 0x200000                                         # bytes per bitmap bit
UNACCEPTED_BITMAP_BYTES = (1 << 30) // UNIT // 8         # 1 GiB


def unaccepted_guid_bytes():
    # {d5d1de3c-105c-44f9-9ea9-bcef98120031} in the UEFI byte order.
    return (struct.pack("<IHH", 0xd5d1de3c, 0x105c, 0x44f9) + bytes.fromhex("9ea9bcef98120031"))


# --- The machine ------------------------------------------------------------------

@dataclass
class Run:
    case: SevCase
    exits: list = field(default_factory=list)   # one dict per event, in order
    console: str = ""                            # what the guest sent to the UART through IOIO
    serial: str = ""                             # the real first serial port (test loader, kernel)
    exit_status: int | None = None
    termination: tuple | None = None             # (form, set, code, info)
    kernel_entered: bool = False
    failure: str | None = None
    ghcb_at_kernel: int | None = None            # the GHCB page's leaf entry when the kernel is entered
    bitmap_at_kernel: bytes | None = None        # the unaccepted-memory bitmap then

    def events(self, kind):
        return [e for e in self.exits if e["kind"] == kind]


class SevMachine:
    """QEMU under the gdb stub, with the harness as SEV hardware and hypervisor."""

    def __init__(self, case, build, workdir):
        self.case, self.build, self.workdir = case, build, workdir
        self.run = Run(case)
        self.msr = {MSR_GHCB: 0}
        self.load = LOAD
        output = boot_facts.output_address(LOAD, build.header["load_alignment"])
        self.reloc = output + build.header["required_memory"] - build.symbols["_loader_end"]
        self.size = build.symbols["_loader_end"]
        self.breakpoints = {}        # address -> (mnemonic, length, part offset)
        for offset, (mnemonic, length) in build.sites.items():
            self.breakpoints[self.load + offset] = (mnemonic, length, offset)
            if not build.is32(offset):
                self.breakpoints[self.reloc + offset] = (mnemonic, length, offset)
        self.kernel_jump = self.reloc + build.kernel_jump
        self.cpuid_cache = {}
        self.validated = {}          # pfn -> bool: the reverse map's validated flag (default True)
        self.shared = set()          # pfns the hypervisor made shared
        self.ghcb_registered = None
        self.tsc = 0x1000000
        self.uart = {"lcr": 0, "scratch": 0}
        self.same_place = (None, 0, 0)
        self.planted = False
        self.watched_pages = set()
        self.returns = []            # the #VCs whose handlers have not returned yet, innermost last
        self.io_size = 1
        self.svsm_calls = 0
        self.gdb = None

    # --- start and stop -----------------------------------------------------------

    def qemu_command(self, image):
        words = [f"road={self.case.road}", f"load={LOAD:#x}"]
        if self.case.snp:
            words.append(f"cc_blob_record={BLOB_AT:#x}")
        if self.case.unaccepted:
            words.append(f"efi_systab={EFI_SYSTAB_AT:#x}")
        append = " ".join(words) + " -- " + self.case.cmdline
        return [self.build.qemu, "-machine", "pc", "-m", "1G",
                "-cpu", "qemu64,+rdrand,xlevel=0x8000001f", "-accel", "tcg",
                "-display", "none", "-no-reboot", "-S",
                "-gdb", f"unix:{self.gdb_path},server,nowait",
                "-serial", f"file:{self.serial_path}",
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x01",
                "-kernel", self.build.test_loader, "-append", append, "-initrd", image]

    def boot(self):
        self.gdb_path = os.path.join(self.workdir, "gdb.sock")
        self.serial_path = os.path.join(self.workdir, "serial.log")
        image = self.build.image
        if self.case.faulty_handler:
            image = os.path.join(self.workdir, "rip_not_advanced.img")
            patch_skip_rip_advance(self.build, self.case.faulty_handler, image)
        command = self.qemu_command(image)
        Path(self.workdir, "qemu-command.sh").write_text(" ".join(command) + "\n")
        deadline = time.monotonic() + self.case.timeout
        with open(os.path.join(self.workdir, "qemu.out"), "wb") as out:
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    preexec_fn=_die_with_parent)
        try:
            self.gdb = GdbRemote(self.gdb_path)
            for address in self.breakpoints:
                self.gdb.insert_breakpoint(address)
            self.gdb.insert_breakpoint(self.kernel_jump)
            self.drive(deadline)
            if self.run.kernel_entered:
                self.gdb.detach()
                self.gdb.close()
                self.gdb = None
                try:
                    proc.wait(timeout=max(1.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    raise HarnessFailure("the kernel did not end the machine in time")
        except HarnessFailure as error:
            self.run.failure = str(error)
        except MachineGone as error:
            self.run.failure = f"the machine ended under the loader: {error}"
        except TimeoutError as error:
            self.run.failure = f"time-out: {error}"
        except RuntimeError as error:
            self.run.failure = f"the gdb stub refused a request: {error}"
        finally:
            if self.gdb:
                self.gdb.close()
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            self.run.exit_status = proc.returncode
            self.run.serial = Path(self.serial_path).read_bytes().decode(errors="replace") \
                if os.path.exists(self.serial_path) else ""
            self.write_log()
        return self.run

    def write_log(self):
        with open(os.path.join(self.workdir, "exits.log"), "w") as f:
            for event in self.run.exits:
                f.write(" ".join(f"{k}={v:#x}" if isinstance(v, int) and not isinstance(v, bool) else f"{k}={v}"
                                 for k, v in event.items()) + "\n")
            f.write(f"console={self.run.console!r}\n")

    def log(self, kind, **values):
        self.run.exits.append({"kind": kind, **values})

    # --- the loop -----------------------------------------------------------------

    def drive(self, deadline):
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise HarnessFailure("time-out: the loader did not reach the kernel")
            reply = self.gdb.resume(remaining)
            watched = re.search(r"\b[ar]?watch:([0-9a-fA-F]+)", reply)
            if watched:
                self.watch_hit(int(watched.group(1), 16))
                continue
            while True:
                regs = self.gdb.registers()
                rip = regs["rip"]
                if self.check_return(regs):
                    break           # only the return breakpoint
                if rip == self.kernel_jump:
                    self.enter_kernel()
                    return
                if rip not in self.breakpoints:
                    raise HarnessFailure(f"stopped at {rip:#x}, which is no site")
                if not self.planted:
                    self.plant()
                if self.serve(rip, regs):
                    return              # the guest asked to be terminated
                if self.gdb.registers()["rip"] not in self.breakpoints and not self.returns_due():
                    break

    def returns_due(self):
        # An emulated instruction (RIP advanced here) may end right at a
        # handler's return address.
        if not self.returns:
            return False
        regs = self.gdb.registers()
        return regs["rsp"] == self.returns[-1]["regs"]["rsp"] and regs["rip"] == self.returns[-1]["resume"]

    def watch_hit(self, address):
        """An access to a page of marked unaccepted memory that is not yet
        validated (each such page is watched until its validation)."""
        pfn = address >> 12
        self.log("violation", what="unaccepted memory touched before validation", pfn=pfn,
                 rip=self.gdb.registers()["rip"])
        raise HarnessFailure(f"the guest touched the page {address:#x} before validating it")

    def enter_kernel(self):
        self.run.kernel_entered = True
        self.log("kernel")
        state = self.cpu_state()
        self.run.ghcb_at_kernel = self.page_entry(state, self.reloc + self.build.symbols["boot_ghcb_page"])
        if self.case.unaccepted:
            self.run.bitmap_at_kernel = self.gdb.read(UNACCEPTED_TABLE_AT + 24, UNACCEPTED_BITMAP_BYTES)
        for address in list(self.breakpoints) + [self.kernel_jump]:
            self.gdb.remove_breakpoint(address)
        for pfn in self.watched_pages:
            self.gdb.remove_watchpoint(pfn << 12, 0x1000)

    def cpu_state(self):
        text = self.gdb.monitor("info registers")
        def number(pattern):
            m = re.search(pattern, text)
            if not m:
                raise HarnessFailure(f"no {pattern!r} in 'info registers':\n{text}")
            return int(m.group(1), 16)
        return {"idt": number(r"IDT=\s*([0-9a-f]+)"), "cr3": number(r"CR3=([0-9a-f]+)"),
                "cr4": number(r"CR4=([0-9a-f]+)"), "long": bool(re.search(r"^CS\s*=.*\bCS64\b", text, re.M))}

    def serve(self, rip, regs):
        mnemonic, length, _offset = self.breakpoints[rip]
        where = "loaded" if rip < self.load + self.size else "copy"
        if mnemonic == "cpuid":
            self.deliver_vc(regs, EXIT_CPUID, rip, where)
        elif mnemonic in ("in", "out", "insb", "insw", "insl", "outsb", "outsw", "outsl"):
            self.deliver_vc(regs, EXIT_IOIO, rip, where)
        elif mnemonic == "rdtsc":
            self.deliver_vc(regs, EXIT_RDTSC, rip, where)
        elif mnemonic == "rdtscp":
            self.deliver_vc(regs, EXIT_RDTSCP, rip, where)
        elif mnemonic in ("rdmsr", "wrmsr"):
            self.msr_access(mnemonic, regs, rip, length)
        elif mnemonic == "vmgexit":
            return self.vmgexit(regs, rip, length)
        elif mnemonic == "pvalidate":
            self.pvalidate(regs, rip, length)
        elif mnemonic == "rmpadjust":
            # At VMPL 0 the guest may lower the permissions of a lower VMPL;
            # above it the instruction fails (FAIL_PERMISSION).
            self.log("rmpadjust", va=regs["rax"], attributes=regs["rdx"])
            self.gdb.set_register("rax", 0 if self.case.vmpl == 0 else 2)
            self.advance(regs, rip, length)
        return False

    def advance(self, regs, rip, length):
        self.gdb.set_register("rip", rip + length)

    def step_natively(self, rip):
        self.gdb.remove_breakpoint(rip)
        self.gdb.step()
        self.gdb.insert_breakpoint(rip)

    # --- the communication exception ----------------------------------------------

    def deliver_vc(self, regs, exit_code, rip, where):
        # A handler that returns to the faulting instruction unchanged puts
        # the guest back in the state it faulted in, and it faults again.
        state_now = (rip, tuple(regs[name] for name in REGISTERS_COMPARED))
        place, same_state, count = self.same_place
        same_state = same_state + 1 if place == state_now else 1
        count = count + 1 if place and place[0] == rip else 1
        self.same_place = (state_now, same_state, count)
        if same_state > SAME_STATE_LIMIT or count > SAME_PLACE_LIMIT:
            raise HarnessFailure(f"the #VC handler keeps returning to {rip:#x} (exit {exit_code:#x}): "
                                 f"{count} exceptions there in a row, the last {same_state} in one state")
        state = self.cpu_state()
        if state["long"]:
            gate = self.gdb.read(state["idt"] + VC_VECTOR * 16, 16)
            low, selector, _ist, attributes, middle, high = struct.unpack("<HHBBHI", gate[:12])
            handler = low | middle << 16 | high << 32
            frame_words = [exit_code, rip, regs["cs"], regs["eflags"], regs["rsp"], regs["ss"]]
            rsp = (regs["rsp"] & ~0xF) - 8 * len(frame_words)
            self.gdb.write(rsp, struct.pack("<6Q", *frame_words))
        else:
            gate = self.gdb.read(state["idt"] + VC_VECTOR * 8, 8)
            low, selector, _zero, attributes, high = struct.unpack("<HHBBH", gate)
            handler = low | high << 16
            rsp = (regs["rsp"] - 16) & 0xFFFFFFFF
            self.gdb.write(rsp, struct.pack("<4I", exit_code, rip, regs["cs"], regs["eflags"]))
        if not attributes & 0x80 or handler == 0:
            raise HarnessFailure(f"#VC (exit {exit_code:#x}) at {rip:#x} finds no handler in the "
                                 f"table at {state['idt']:#x}")
        if selector != regs["cs"]:
            raise HarnessFailure(f"#VC gate selector {selector:#x} is not the running CS {regs['cs']:#x}")
        flags = regs["eflags"] & ~(RFLAGS_TF | RFLAGS_NT | RFLAGS_RF)
        if attributes & 0xF == 0xE:              # interrupt gate
            flags &= ~RFLAGS_IF
        self.log("vc", exit=exit_code, rip=rip, where=where, mode=64 if state["long"] else 32,
                 handler=handler, rax=regs["rax"] & 0xFFFFFFFF, rcx=regs["rcx"] & 0xFFFFFFFF)
        self.gdb.set_register("rsp", rsp)
        self.gdb.set_register("eflags", flags)
        self.gdb.set_register("rip", handler)
        self.await_return(regs, exit_code, rip)

    # --- the handler's return -----------------------------------------------------

    def await_return(self, regs, exit_code, rip):
        """The handler must come back to the instruction after the one it
        emulated, on the stack it interrupted, with only that instruction's
        results changed; a breakpoint there (unless one is there already)
        catches the return."""
        _mnemonic, length, _offset = self.breakpoints[rip]
        resume = rip + length
        temporary = resume not in self.breakpoints and resume != self.kernel_jump
        if temporary:
            self.gdb.insert_breakpoint(resume)
        self.returns.append({"exit": exit_code, "rip": rip, "resume": resume, "regs": regs,
                             "temporary": temporary, "answer": {}, "size": 0})

    def note_answer(self, values, size=0):
        """The hypervisor's answer belongs to the innermost handler running."""
        if self.returns:
            self.returns[-1]["answer"].update(values)
            self.returns[-1]["size"] = size or self.returns[-1]["size"]

    def check_return(self, regs):
        """At a stop on the interrupted stack: the handler has returned.
        Returns True when the stop was only the return breakpoint."""
        if not self.returns or regs["rsp"] != self.returns[-1]["regs"]["rsp"]:
            return False
        pending = self.returns.pop()
        if pending["temporary"]:
            self.gdb.remove_breakpoint(pending["resume"])
        before, rip = pending["regs"], regs["rip"]
        if rip == pending["rip"]:
            raise HarnessFailure(f"the #VC handler returned to the faulting instruction at {rip:#x} "
                                 f"(exit {pending['exit']:#x}) without moving past it")
        if rip != pending["resume"]:
            raise HarnessFailure(f"the #VC handler for {pending['rip']:#x} returned to {rip:#x}, "
                                 f"not {pending['resume']:#x}")
        outputs = {EXIT_CPUID: ("rax", "rbx", "rcx", "rdx"), EXIT_IOIO: ("rax",),
                   EXIT_RDTSC: ("rax", "rdx"), EXIT_RDTSCP: ("rax", "rcx", "rdx")}[pending["exit"]]
        changed = [r for r in REGISTERS_COMPARED if r not in outputs and r != "eflags" and regs[r] != before[r]]
        if (regs["eflags"] ^ before["eflags"]) & 0xFFF:
            changed.append("eflags")
        expected = dict(pending["answer"])
        if pending["exit"] == EXIT_IOIO and "rax" in expected:
            # IN replaces AL, AX or EAX; the 32-bit form clears bits 63:32.
            size = pending["size"]
            keep = 0 if size == 4 else before["rax"] & ~((1 << 8 * size) - 1)
            expected["rax"] = keep | expected["rax"]
        elif pending["exit"] == EXIT_IOIO:
            expected["rax"] = before["rax"]
        elif pending["exit"] == EXIT_CPUID and self.case.snp:
            expected = {}           # the table's values, post-processed
        for name in outputs:
            if pending["exit"] == EXIT_CPUID and regs[name] >> 32:
                changed.append(f"{name} (bits 63:32 set)")
            if name in expected and regs[name] != expected[name]:
                changed.append(f"{name} ({regs[name]:#x}, not {expected[name]:#x})")
        if changed:
            raise HarnessFailure(f"after the #VC handler for {pending['rip']:#x} (exit {pending['exit']:#x}): "
                                 f"{', '.join(changed)} wrong")
        self.log("vc_return", rip=pending["rip"])
        return regs["rip"] not in self.breakpoints and regs["rip"] != self.kernel_jump

    # --- MSRs -------------------------------------------------------------------

    def msr_access(self, mnemonic, regs, rip, length):
        number = regs["rcx"] & 0xFFFFFFFF
        if number not in (MSR_GHCB, MSR_SEV_STATUS, MSR_SVSM_CAA):
            self.log("msr_native", msr=number, rip=rip)
            self.step_natively(rip)          # an MSR the platform does not intercept
            return
        if mnemonic == "wrmsr":
            value = (regs["rdx"] & 0xFFFFFFFF) << 32 | regs["rax"] & 0xFFFFFFFF
            if number == MSR_GHCB:
                self.msr[MSR_GHCB] = value
            self.log("wrmsr", msr=number, value=value)
        else:
            value = {MSR_GHCB: self.msr[MSR_GHCB], MSR_SEV_STATUS: self.case.status,
                     MSR_SVSM_CAA: 0}[number]
            self.log("rdmsr", msr=number, value=value)
            self.gdb.set_register("rax", value & 0xFFFFFFFF)
            self.gdb.set_register("rdx", value >> 32)
        self.advance(regs, rip, length)

    # --- CPUID as the hypervisor reports it ----------------------------------------

    def native_cpuid(self, leaf, subleaf):
        """The software CPU's own answer: a CPUID site of the code in use is run
        once with the leaf, then the registers are put back."""
        key = (leaf, subleaf)
        if key not in self.cpuid_cache:
            regs = self.gdb.registers()
            base = self.load if regs["rip"] < self.load + self.size else self.reloc
            site = next(base + at for at, (m, _l) in sorted(self.build.sites.items())
                        if m == "cpuid" and (base == self.load or not self.build.is32(at)))
            self.gdb.set_register("rip", site)
            self.gdb.set_register("rax", leaf)
            self.gdb.set_register("rcx", subleaf)
            self.step_natively(site)
            after = self.gdb.registers()
            self.cpuid_cache[key] = tuple(after[r] & 0xFFFFFFFF for r in ("rax", "rbx", "rcx", "rdx"))
            for name in ("rax", "rbx", "rcx", "rdx", "rip"):
                self.gdb.set_register(name, regs[name])
        return self.cpuid_cache[key]

    def cpuid(self, leaf, subleaf):
        eax, ebx, ecx, edx = self.native_cpuid(leaf, subleaf)
        if leaf == 0x80000000:
            eax = max(eax, 0x8000001F)
        elif leaf == 0x8000001F:
            # SEV, SEV-ES (and SNP); the encryption-bit position; EBX bit 31 clear.
            eax = 0x2 | 0x8 | (0x10 if self.case.snp else 0)
            ebx, ecx, edx = CBIT, 1, 1
        return eax, ebx, ecx, edx

    # --- the hypervisor ---------------------------------------------------------

    def vmgexit(self, regs, rip, length):
        value = self.msr[MSR_GHCB]
        code = value & 0xFFF
        if code:
            response = self.msr_protocol(value)
            if response is None:
                return True
            self.msr[MSR_GHCB] = response
        else:
            if not self.page_protocol(value, regs):
                return True
        self.advance(regs, rip, length)
        return False

    def msr_protocol(self, value):
        code = value & 0xFFF
        if code == 0x002:
            lowest, highest = self.case.versions
            response = highest << 48 | lowest << 32 | CBIT << 24 | 0x001
        elif code == 0x004:
            leaf, register = value >> 32, value >> 30 & 3
            answer = self.cpuid(leaf, 0)[register]
            self.note_answer({("rax", "rbx", "rcx", "rdx")[register]: answer})
            response = answer << 32 | 0x005
        elif code == 0x012:
            frame = self.ghcb_registered = value >> 12 << 12
            if self.case.quirk == "register_other_frame":
                frame += 0x1000
            response = frame | 0x013
        elif code == 0x014:
            pfn, operation = value >> 12 & 0xFFFFFFFFFF, value >> 52 & 0xF
            error = self.page_state_change(pfn, operation)
            if self.case.quirk == "psc_refused":
                error = 1
            stray = 0xABCDE000 if self.case.quirk == "psc_stray_bits" else 0
            response = error << 32 | stray | 0x015
        elif code == 0x080:
            response = self.case.features << 12 | 0x081
        elif code == 0x016:
            return self.svsm_call(value)
        elif code == 0x100:
            self.log("msr_request", request=value, code=code)
            self.terminate("msr", value >> 12 & 0xF, value >> 16 & 0xFF, 0)
            return None
        else:
            response = 0                        # not understood: no valid response code
        self.log("msr_request", request=value, code=code, response=response)
        return response

    def svsm_call(self, value):
        """The secure VM service module at VMPL 0: the core protocol's page
        validation (RAX 1, RCX the request in the calling area). The first
        request is answered 'busy' twice, so that the guest must repeat it."""
        regs = self.gdb.registers()
        call, request = regs["rax"], regs["rcx"]
        area = self.gdb.read(CALLING_AREA_AT, 0x20)
        pending = area[0]
        count, first = struct.unpack_from("<HH", area, 8)
        self.gdb.write(CALLING_AREA_AT, b"\0")            # the call is taken
        self.svsm_calls += 1
        result = 0
        entries = []
        if value >> 32 & 0xFF or call != 1 or request != CALLING_AREA_AT + 8 or not pending:
            result = 0x80000005                             # invalid request
        elif self.svsm_calls <= 2:
            result = 0x80000007                             # busy: call again
        else:
            raw = self.gdb.read(CALLING_AREA_AT + 0x10 + first * 8, (count - first) * 8)
            for i in range(count - first):
                entry = struct.unpack_from("<Q", raw, i * 8)[0]
                pfn, validate = entry >> 12, entry >> 2 & 1
                entries.append((pfn, validate, entry & 3))
                if entry & 3 or pfn in self.shared:
                    result = 0x80001000                     # a page the SVSM cannot validate
                    continue
                changed = self.set_validated(pfn, validate)
                self.log("svsm_validate", pfn=pfn, validate=validate, changed=changed)
        self.log("svsm_call", request=value, rax=call, rcx=request, pending=pending,
                 entries=len(entries), result=result)
        self.gdb.set_register("rax", result)
        return 0x017

    def terminate(self, form, reason_set, reason_code, info):
        self.run.termination = (form, reason_set, reason_code, info)
        self.log("terminate", form=form, set=reason_set, code=reason_code, info=info)

    def page_state_change(self, pfn, operation):
        if operation == 2:
            if self.validated.get(pfn, True):
                self.log("violation", what="page made shared while still validated", pfn=pfn)
            self.shared.add(pfn)
        elif operation == 1:
            self.shared.discard(pfn)
            self.validated[pfn] = False
        self.log("psc", pfn=pfn, op=operation)
        return 0 if operation in (1, 2) else 1

    def set_validated(self, pfn, validate):
        """The reverse map's validated flag; returns whether it changed. A
        watched page of unaccepted memory may be touched once validated."""
        changed = self.validated.get(pfn, True) != bool(validate)
        self.validated[pfn] = bool(validate)
        if validate and pfn in self.watched_pages:
            self.gdb.remove_watchpoint(pfn << 12, 0x1000)
            self.watched_pages.discard(pfn)
        return changed

    def pvalidate(self, regs, rip, length):
        va, size, validate = regs["rax"], regs["rcx"] & 0xFFFFFFFF, regs["rdx"] & 1
        pfn = va >> 12              # the loader runs identity-mapped
        result, changed = 0, True
        if size != 0 or va & 0xFFF:
            result = 1                                  # FAIL_INPUT
        elif pfn in self.shared:
            result = 1                                  # a shared page cannot be validated
            self.log("violation", what="PVALIDATE of a shared page", pfn=pfn)
        else:
            changed = self.set_validated(pfn, validate)
        if self.case.quirk == "pvalidate_no_change":
            changed = False
        self.log("pvalidate", pfn=pfn, validate=validate, result=result, changed=changed)
        self.gdb.set_register("rax", result)
        flags = regs["eflags"] & ~RFLAGS_CF | (0 if changed or result else RFLAGS_CF)
        self.gdb.set_register("eflags", flags)
        self.advance(regs, rip, length)

    def page_protocol(self, gpa, regs):
        page = self.gdb.read(gpa, 4096)
        bitmap = int.from_bytes(page[GHCB_BITMAP:GHCB_BITMAP + 16], "little")
        get = lambda offset: struct.unpack_from("<Q", page, offset)[0]
        valid = sorted(GHCB_FIELDS.get(8 * bit, f"{8 * bit:#x}") for bit in range(128) if bitmap >> bit & 1)
        exit_code, info1, info2 = get(0x390), get(0x398), get(0x3A0)
        state = self.cpu_state()
        entry = self.page_entry(state, gpa)
        code_entry = self.page_entry(state, regs["rip"])
        event = dict(exit_code=exit_code, info1=info1, info2=info2, valid=",".join(valid),
                     version=struct.unpack_from("<H", page, GHCB_VERSION)[0],
                     usage=struct.unpack_from("<I", page, GHCB_USAGE)[0],
                     gpa=gpa, pte=entry if entry is not None else -1,
                     code_pte=code_entry if code_entry is not None else -1,
                     registered=self.ghcb_registered == gpa, shared=(gpa >> 12) in self.shared)
        self.log("page_exit", **event)
        answer = {}
        if exit_code == EXIT_TERMINATE:
            self.terminate("ghcb", info1 & 0xF, info1 >> 4 & 0xFF, info2)
            return False
        if exit_code == EXIT_CPUID:
            answer = dict(zip(("rax", "rbx", "rcx", "rdx"),
                              self.cpuid(get(0x1F8) & 0xFFFFFFFF, get(0x308) & 0xFFFFFFFF)))
        elif exit_code == EXIT_IOIO:
            answer = self.ioio(gpa, page, info1, info2, get)
        elif exit_code in (EXIT_RDTSC, EXIT_RDTSCP):
            self.tsc += 0x10000
            answer = {"rax": self.tsc & 0xFFFFFFFF, "rdx": self.tsc >> 32}
            if exit_code == EXIT_RDTSCP:
                answer["rcx"] = 0
        else:
            self.write_field(gpa, 0x398, 2)        # not handled: a hypervisor error
            return True
        self.note_answer(answer, self.io_size if exit_code == EXIT_IOIO else 0)
        for name, value in answer.items():
            self.write_field(gpa, next(o for o, n in GHCB_FIELDS.items() if n == name), value)
        self.write_field(gpa, 0x398, 0)
        self.write_field(gpa, 0x3A0, 0)
        return True

    def write_field(self, gpa, offset, value):
        self.gdb.write_u64(gpa + offset, value)
        if offset not in (0x398, 0x3A0):
            word = GHCB_BITMAP + (offset // 8) // 64 * 8
            bits = self.gdb.read_u64(gpa + word) | 1 << (offset // 8) % 64
            self.gdb.write_u64(gpa + word, bits)

    def ioio(self, gpa, page, info1, count, get):
        port, size = info1 >> 16, (1 if info1 & 0x10 else 2 if info1 & 0x20 else 4)
        is_in, string = info1 & 1, info1 & 4
        if string:
            scratch = get(0x3A8)
            if not gpa + GHCB_BUFFER <= scratch <= gpa + GHCB_BUFFER + GHCB_BUFFER_SIZE - count * size:
                raise HarnessFailure(f"IOIO scratch {scratch:#x} outside the GHCB's buffer")
            if is_in:
                self.gdb.write(scratch, bytes(self.port_in(port, size) & 0xFF for _ in range(count * size)))
            else:
                data = self.gdb.read(scratch, count * size)
                for i in range(count):
                    self.port_out(port, int.from_bytes(data[i * size:(i + 1) * size], "little"))
            return {}
        self.io_size = size
        if is_in:
            return {"rax": self.port_in(port, size)}
        self.port_out(port, get(0x1F8) & ((1 << 8 * size) - 1))
        return {}

    def port_out(self, port, value):
        if port == UART and not self.uart["lcr"] & 0x80:
            self.run.console += chr(value & 0xFF)
        elif port == UART + 3:
            self.uart["lcr"] = value
        elif port == UART + 7:
            self.uart["scratch"] = value

    def port_in(self, port, size):
        if port == UART + 5:
            return 0x60                      # transmitter empty
        if port == UART + 3:
            return self.uart["lcr"]
        if port == UART + 7:
            return self.uart["scratch"]
        return 0

    # --- guest memory -------------------------------------------------------------

    def page_entry(self, state, address):
        """The leaf page-table entry that maps `address`, or None when unmapped."""
        levels = 5 if state["cr4"] & 0x1000 else 4
        table = state["cr3"] & 0x000FFFFFFFFFF000
        for level in range(levels, 0, -1):
            index = address >> (12 + 9 * (level - 1)) & 0x1FF
            entry = self.gdb.read_u64(table + index * 8)
            if not entry & 1:
                return None
            if level == 1 or (level in (2, 3) and entry & 0x80):
                return entry
            table = entry & 0x000FFFFFFFFFF000
        return None

    def plant(self):
        """SNP: the blob and its CPUID page (and, if asked, a UEFI system table
        naming an unaccepted-memory table), written where the test loader's
        options point, before the image reads them."""
        self.planted = True
        if not self.case.snp:
            return
        entries = []
        std_max = self.native_cpuid(0, 0)[0]
        for leaf in range(0, std_max + 1):
            subleaves = {4: range(4), 7: range(1), 0xB: range(2), 0xD: range(2)}.get(leaf, range(1))
            for subleaf in subleaves:
                entries.append((leaf, subleaf, self.cpuid(leaf, subleaf)))
        for leaf in range(0x80000000, 0x80000020):
            entries.append((leaf, 0, self.cpuid(leaf, 0)))
        if len(entries) > 64:
            raise HarnessFailure(f"{len(entries)} CPUID entries do not fit the table")
        table = bytearray(4096)
        count = {"cpuid_count_0": 0, "cpuid_count_65": 65}.get(self.case.quirk, len(entries))
        struct.pack_into("<I", table, 0, count)
        for i, (leaf, subleaf, (eax, ebx, ecx, edx)) in enumerate(entries):
            xcr0 = 1 if leaf == 0xD and subleaf in (0, 1) else 0
            struct.pack_into("<IIQQIIII", table, 0x10 + 48 * i, leaf, subleaf, xcr0, 0, eax, ebx, ecx, edx)
        self.gdb.write(CPUID_PAGE_AT, bytes(table))
        magic = 0x45444D42 if self.case.quirk == "blob_magic" else 0x45444D41
        secrets, secrets_length = (SECRETS_AT, 4096) if self.case.vmpl else (0, 0)
        blob = struct.pack("<IIQIIQII", magic, 0, secrets, secrets_length, 0, CPUID_PAGE_AT, 4096, 0)
        self.gdb.write(BLOB_AT, blob)
        if self.case.vmpl:
            page = bytearray(4096)
            struct.pack_into("<QQ", page, 0x148, 0x100000, CALLING_AREA_AT)
            page[0x15C] = self.case.vmpl
            self.gdb.write(SECRETS_AT, bytes(page))
        self.log("planted", blob=BLOB_AT, cpuid_entries=len(entries))
        if self.case.unaccepted:
            self.plant_unaccepted()

    def plant_unaccepted(self):
        output = boot_facts.output_address(LOAD, self.build.header["load_alignment"])
        # Units of 2 MiB from 0: the output's first unit, and one far above the output.
        self.unaccepted_units = {output // 0x200000, FAR_UNACCEPTED // 0x200000}
        bitmap = bytearray(UNACCEPTED_BITMAP_BYTES)
        for unit in self.unaccepted_units:
            bitmap[unit // 8] |= 1 << unit % 8
            for pfn in range(unit * 512, unit * 512 + 512):
                self.validated[pfn] = False
                self.gdb.insert_watchpoint(pfn << 12, 0x1000)
                self.watched_pages.add(pfn)
        table_at, tables_at = UNACCEPTED_TABLE_AT, EFI_SYSTAB_AT + 0x800
        systab = bytearray(120)
        struct.pack_into("<Q", systab, 0, 0x5453595320494249)     # "IBI SYST"
        struct.pack_into("<QQ", systab, 104, 1, tables_at)        # one configuration table
        self.gdb.write(EFI_SYSTAB_AT, bytes(systab))
        self.gdb.write(tables_at, unaccepted_guid_bytes() + struct.pack("<Q", table_at))
        self.gdb.write(table_at, struct.pack("<IIQQ", 1, 0x200000, 0, len(bitmap)) + bytes(bitmap))
        self.log("planted_unaccepted", units=",".join(hex(u) for u in sorted(self.unaccepted_units)))


# --- Checks -----------------------------------------------------------------------

def kernel_passed(run):
    complaints = []
    if not run.kernel_entered:
        complaints.append("the loader never jumped to the kernel")
    if not re.search(r"^test-kernel: pass ", run.serial, re.M):
        complaints.append("no 'test-kernel: pass' line on the serial port")
    if run.exit_status != KERNEL_PASSED:
        complaints.append(f"QEMU's exit status {run.exit_status} is not the kernel's pass ({KERNEL_PASSED})")
    if run.termination:
        complaints.append(f"the guest asked for termination {run.termination}")
    return complaints


def cpuid_requests_follow(run):
    """Every CPUID answered through the MSR protocol asks the four registers of
    its leaf in the order EAX, EBX, ECX, EDX."""
    complaints = []
    requests = [e["request"] for e in run.events("msr_request") if e["code"] == 0x004]
    if len(requests) % 4:
        complaints.append(f"{len(requests)} MSR CPUID requests: not whole leaves")
    for i in range(0, len(requests) - 3, 4):
        group = requests[i:i + 4]
        if [r >> 30 & 3 for r in group] != [0, 1, 2, 3] or len({r >> 32 for r in group}) != 1:
            complaints.append(f"MSR CPUID requests {[hex(r) for r in group]} are not EAX..EDX of one leaf")
            break
    return complaints


def page_exits_sound(run, snp):
    """Each page request comes from the registered (SNP), shared, unencrypted
    GHCB page with the standard layout and protocol 2, and marks exactly the
    fields of its request valid: the page was invalidated before it was
    filled, so nothing of an earlier answer is left."""
    complaints = []
    exit_fields = {"exit_code", "info1", "info2"}
    for e in run.events("page_exit"):
        valid = set(e["valid"].split(",")) if e["valid"] else set()
        code, info1 = e["exit_code"], e["info1"]
        what = f"page exit {code:#x} (info1 {info1:#x})"
        if e["pte"] == -1 or e["pte"] & ENC or not e["pte"] & 1:
            complaints.append(f"{what}: the GHCB page's entry {e['pte']:#x} is not present and unencrypted")
        if e["code_pte"] == -1 or not e["code_pte"] & ENC:
            complaints.append(f"{what}: the loader's code is mapped without the encryption bit "
                              f"({e['code_pte']:#x})")
        if snp and not (e["registered"] and e["shared"]):
            complaints.append(f"{what}: the GHCB page is not registered and shared")
        if code == EXIT_TERMINATE:
            want = exit_fields
        else:
            if e["version"] != 2 or e["usage"] != 0:
                complaints.append(f"{what}: version {e['version']} usage {e['usage']}")
            if code == EXIT_CPUID:
                want = exit_fields | {"rax", "rcx", "xcr0"}
            elif code == EXIT_IOIO:
                want = exit_fields | ({"scratch"} if info1 & 4 else {"rax"})
            else:
                want = exit_fields
        if valid != want:
            complaints.append(f"{what}: valid fields {sorted(valid)}, not {sorted(want)}")
    return complaints


def ghcb_msr_order(run):
    """The GHCB MSR's writes as request codes ('gpa' for the page's address),
    repeats of one code taken together."""
    order = []
    for e in run.events("wrmsr"):
        if e["msr"] == MSR_GHCB:
            code = e["value"] & 0xFFF
            key = code if code else "gpa"
            if not order or order[-1] != key:
                order.append(key)
    return order


def msr_order_is(run, expected):
    order = ghcb_msr_order(run)
    if order != expected:
        show = lambda seq: [k if isinstance(k, str) else hex(k) for k in seq]
        return [f"GHCB MSR writes in the order {show(order)}, not {show(expected)}"]
    return []


def before(run, first, second):
    """Index of the first event matching `first` lies before that of `second`."""
    a = next((i for i, e in enumerate(run.exits) if first(e)), None)
    b = next((i for i, e in enumerate(run.exits) if second(e)), None)
    return a is not None and (b is None or a < b)


def ghcb_retired(run, build):
    """Before the kernel the GHCB page is encrypted again and unmapped."""
    entry = run.ghcb_at_kernel
    if entry is not None:
        return [f"the GHCB page is still mapped when the kernel is entered ({entry:#x})"]
    return []


def check_sev_es(run, build, head32=False, console=None):
    c = kernel_passed(run) + cpuid_requests_follow(run) + page_exits_sound(run, snp=False)
    c += msr_order_is(run, [0x004, 0x002, 0x004, "gpa"])
    vcs = run.events("vc")
    sym = build.symbols
    early = [e for e in vcs if e["where"] == "loaded" and e["mode"] == 64]
    full = [e for e in vcs if e["where"] == "copy"]
    if head32:
        first32 = [e for e in vcs if e["mode"] == 32]
        if not first32 or any(e["handler"] != LOAD + sym["vc_handler32"] or e["exit"] != EXIT_CPUID
                              for e in first32):
            c.append("the 32-bit entry's CPUIDs do not go through vc_handler32")
    if not early or any(e["handler"] != LOAD + sym["early_vc_entry_stub"] or e["exit"] != EXIT_CPUID
                        for e in early):
        c.append("the 64-bit entry's CPUIDs do not go through the early handler")
    if not full or any(e["handler"] != reloc_base(run, build) + sym["vc_entry_stub"] for e in full):
        c.append("the relocated copy's exceptions do not go through vc_entry_stub")
    if not any(e["exit"] == EXIT_IOIO for e in full):
        c.append("no port I/O went through the full handler")
    if not before(run, lambda e: e["kind"] == "msr_request" and e["code"] == 0x002,
                  lambda e: e["kind"] == "page_exit"):
        c.append("no version negotiation before the first page request")
    for e in run.events("page_exit"):
        # The loader's console: OUT DX, AL / IN AL, DX / OUT DX, AX on the UART.
        if e["exit_code"] == EXIT_IOIO and (e["info1"] & 0xFFFF not in (0x210, 0x211, 0x220)
                                            or not UART <= e["info1"] >> 16 < UART + 8):
            c.append(f"IOIO exit information {e['info1']:#x} is not the console's port access")
    if console is not None and console not in run.console:
        c.append(f"{console!r} did not come out through IOIO (got {run.console!r})")
    c += ghcb_retired(run, build)
    return c


def rdtsc_answered(run):
    """The placement's time-stamp reads went to the hypervisor (no Secure TSC)."""
    if not any(e["exit_code"] == EXIT_RDTSC for e in run.events("page_exit")):
        return ["no RDTSC reached the hypervisor"]
    return []


def reloc_base(run, build):
    output = boot_facts.output_address(LOAD, build.header["load_alignment"])
    return output + build.header["required_memory"] - build.symbols["_loader_end"]


def check_terminated(run, expected, no_page_exit_code=None):
    c = []
    if run.termination is None:
        c.append("the guest did not ask for termination")
    elif run.termination[:len(expected)] != expected:
        c.append(f"termination {run.termination} is not {expected}")
    if run.kernel_entered:
        c.append("the kernel was entered")
    if no_page_exit_code is not None and any(e["exit_code"] == no_page_exit_code
                                             for e in run.events("page_exit")):
        c.append(f"exit {no_page_exit_code:#x} reached the hypervisor")
    last = run.exits[-1] if run.exits else {}
    if last.get("kind") != "terminate":
        c.append("the guest went on after its termination request")
    return c


def last_requests(run, codes):
    """The guest's last GHCB MSR protocol requests had these codes."""
    got = [e["code"] for e in run.events("msr_request")][-len(codes):]
    return [] if got == codes else [f"last MSR requests {[hex(c) for c in got]}, not {[hex(c) for c in codes]}"]


def last_vc_was(run, exit_code):
    vcs = run.events("vc")
    if not vcs or vcs[-1]["exit"] != exit_code or vcs[-1]["where"] != "copy":
        return [f"the last #VC was not exit {exit_code:#x} in the relocated loader"]
    return []


def check_snp(run, build, unaccepted=False):
    c = kernel_passed(run) + page_exits_sound(run, snp=True) + ghcb_retired(run, build)
    if not unaccepted:
        # CPUIDs before the table, negotiation, features; the GHCB page made
        # shared (the saved features response put back) and registered; the
        # page in use; made private again, the page's address put back.
        if run.case.vmpl:
            # The same, with the SVSM's run-at-VMPL requests around each change.
            c += msr_order_is(run, [0x004, 0x002, 0x080, *[0x016, 0x081] * 3, 0x014, 0x081, 0x012, "gpa",
                                    0x014, "gpa", 0x016, "gpa"])
        else:
            c += msr_order_is(run, [0x004, 0x002, 0x080, 0x014, 0x081, 0x012, "gpa", 0x014, "gpa"])
    ghcb_pfn = (reloc_base(run, build) + build.symbols["boot_ghcb_page"]) >> 12
    steps = [(e["kind"], e.get("op", e.get("validate"))) for e in run.exits
             if e["kind"] in ("psc", "pvalidate", "svsm_validate") and e["pfn"] == ghcb_pfn]
    validation = "svsm_validate" if run.case.vmpl else "pvalidate"
    want = [(validation, 0), ("psc", 2), ("psc", 1), (validation, 1)]
    if steps != want:
        c.append(f"GHCB page state changes {steps}, not {want}")
    if not before(run, lambda e: e["kind"] == "msr_request" and e["code"] == 0x012,
                  lambda e: e["kind"] == "page_exit"):
        c.append("the GHCB page was not registered before its first use")
    if not before(run, lambda e: e["kind"] == "msr_request" and e["code"] == 0x080,
                  lambda e: e["kind"] == "page_exit"):
        c.append("no hypervisor-features request before the first page request")
    violations = run.events("violation")
    if violations:
        c.append(f"reverse-map violations: {violations}")
    if any(e["result"] for e in run.events("pvalidate")):
        c.append("a PVALIDATE failed")
    if run.case.vmpl:
        if run.events("pvalidate"):
            c.append("PVALIDATE executed although the guest does not run at VMPL 0")
        calls = run.events("svsm_call")
        # busy, busy, done for the first page; every call found its request pending
        if [e["result"] for e in calls[:3]] != [0x80000007, 0x80000007, 0] or any(
                not e["pending"] or e["result"] not in (0, 0x80000007) for e in calls):
            c.append(f"SVSM calls {[(hex(e['result']), e['pending']) for e in calls]}")
    # Once the table is copied (the VMPL probe comes right after), CPUIDs come
    # from it: the hypervisor is asked only for the fields the table cannot
    # give (leaf 1, 0xB, 0x8000001E).
    probe = next((i for i, e in enumerate(run.exits) if e["kind"] == "rmpadjust"), None)
    if probe is None:
        c.append("no VMPL probe (RMPADJUST)")
        probe = len(run.exits)
    asked = {e["request"] >> 32 for e in run.exits[probe:] if e["kind"] == "msr_request" and e["code"] == 0x004}
    if asked - {0x1, 0xB, 0x8000001E}:
        c.append(f"leaves {sorted(hex(a) for a in asked)} asked through the MSR protocol despite the table")
    return c


def check_snp_unaccepted(run, build):
    """The marked unit in the output range is accepted whole, each page made
    private before it is validated, its bit cleared; the unit far from the
    output stays marked and untouched."""
    c = check_snp(run, build, unaccepted=True)
    output = boot_facts.output_address(LOAD, build.header["load_alignment"])
    unit, far = output // 0x200000, FAR_UNACCEPTED // 0x200000
    pages = range(unit * 512, unit * 512 + 512)
    steps = {}
    for e in run.exits:
        if e["kind"] in ("psc", "pvalidate") and e["pfn"] in pages:
            steps.setdefault(e["pfn"], []).append((e["kind"], e.get("op", e.get("validate"))))
    wrong = [pfn for pfn in pages if steps.get(pfn) != [("psc", 1), ("pvalidate", 1)]]
    if wrong:
        c.append(f"{len(wrong)} pages of the marked unit {unit:#x} not made private then validated "
                 f"(first {wrong[0]:#x}: {steps.get(wrong[0])})")
    if any(far * 512 <= e["pfn"] < far * 512 + 512 for e in run.exits if e["kind"] in ("psc", "pvalidate")):
        c.append("the marked unit outside the output range was touched")
    bitmap = run.bitmap_at_kernel
    if bitmap is None:
        c.append("the unaccepted-memory bitmap was not read at the kernel's entry")
    else:
        if bitmap[unit // 8] >> unit % 8 & 1:
            c.append(f"the bit of the accepted unit {unit:#x} is still set")
        if not bitmap[far // 8] >> far % 8 & 1:
            c.append(f"the bit of the unit {far:#x} outside the output was cleared")
    return c


# --- The cases ---------------------------------------------------------------------

def refused(expected):
    return lambda run, build: check_terminated(run, expected) + page_exits_sound(run, snp=True)


# SNP platforms the guest must refuse, and the termination request it ends with.
SNP_REFUSALS = [
    ("version_1", dict(versions=(1, 1)), ("msr", 0, 2)),
    ("no_snp_feature", dict(features=0), ("msr", 0, 2)),
    ("svsm_without_feature_5", dict(vmpl=1, features=0x1), ("msr", 1, 3)),
    ("blob_magic", dict(quirk="blob_magic"), ("msr", 0, 2)),
    ("cpuid_count_0", dict(quirk="cpuid_count_0"), ("msr", 1, 4)),
    ("cpuid_count_65", dict(quirk="cpuid_count_65"), ("msr", 1, 4)),
    ("register_other_frame", dict(quirk="register_other_frame"), ("msr", 1, 0)),
    ("psc_refused", dict(quirk="psc_refused"), ("msr", 1, 1)),
    ("pvalidate_no_change", dict(quirk="pvalidate_no_change"), ("msr", 1, 2)),
    # An SNP feature the loader does not support (status bit 3): reported
    # through the GHCB page with the unsupported bits.
    ("unsupported_status_bit", dict(status_extra=1 << 3), ("ghcb", 0, 2, 0x8)),
]

CASES = {c.name: c for c in [
    SevCase("sev_es.head64", road="head64",
            check=lambda run, build: check_sev_es(run, build, console="KASLR disabled")),
    SevCase("sev_es.head32", road="head32", cmdline="console=ttyS0 earlyprintk=serial,ttyS0,115200",
            check=lambda run, build: check_sev_es(run, build, head32=True) + rdtsc_answered(run)),
    # A hypervisor that speaks only protocol 3: negotiation fails, (0, 1).
    SevCase("sev_es.version_refused", versions=(3, 3),
            check=lambda run, build: check_terminated(run, ("msr", 0, 1)) + last_requests(run, [0x002, 0x100])),
    # Secure TSC: the placement's RDTSC must not be answered by the hypervisor.
    SevCase("sev_es.secure_tsc", status_extra=1 << 11, cmdline="console=ttyS0",
            check=lambda run, build: check_terminated(run, ("msr", 0, 0), no_page_exit_code=EXIT_RDTSC)
            + last_vc_was(run, EXIT_RDTSC)),
    # The SEV-ES boot with a handler that does not advance RIP must fail: the
    # early handler's CPUID runs again with its own answers as the request
    # until the guest gives up; the full handler's never gets anywhere.
    SevCase("sev_es.early_rip_not_advanced", faulty_handler="vc_handler_early",
            check=lambda run, build: check_sev_es(run, build),
            expect_fault=r"returned to the faulting instruction"),
    SevCase("sev_es.full_rip_not_advanced", faulty_handler="vc_handler_ghcb",
            check=lambda run, build: check_sev_es(run, build),
            expect_fault=r"returned to the faulting instruction"),
    SevCase("snp.head64", road="head64", snp=True,
            check=lambda run, build: check_snp(run, build)),
    # The 32-bit head asks the hypervisor (no table yet); the rest as above.
    SevCase("snp.head32", road="head32", snp=True,
            check=lambda run, build: check_snp(run, build)),
    # Reserved bits 31:12 of a page-state response are ignored.
    SevCase("snp.psc_stray_bits", snp=True, quirk="psc_stray_bits",
            check=lambda run, build: check_snp(run, build)),
    # Not at VMPL 0: the pages are validated by the SVSM, whose first answer is
    # "busy" twice.
    SevCase("snp.svsm", snp=True, vmpl=1, features=0x21,
            check=lambda run, build: check_snp(run, build)),
    # Marked unaccepted memory where the kernel goes: accepted before unpacking.
    SevCase("snp.unaccepted", snp=True, unaccepted=True,
            check=lambda run, build: check_snp_unaccepted(run, build)),
    *(SevCase(f"snp.refused.{name}", snp=True, check=refused(expected), **platform)
      for name, platform, expected in SNP_REFUSALS),
]}


# --- Command line -------------------------------------------------------------------

def run_case(case, build, keep=False, show=False):
    workdir = tempfile.mkdtemp(prefix=f"sev-{case.name}-")
    machine = SevMachine(case, build, workdir)
    run = machine.boot()
    complaints = ([run.failure] if run.failure else []) + case.check(run, build)
    if case.expect_fault:
        found = [c for c in complaints if re.search(case.expect_fault, c)]
        if found:
            print(f"{case.name}: the fault was caught: {found[0]}")
            complaints = []
        else:
            complaints = [f"no complaint matches /{case.expect_fault}/; got: {complaints or 'none'}"]
    if show or complaints:
        print(f"--- exits ({len(run.exits)}) in {workdir}/exits.log; IOIO console:\n{run.console}")
        print(f"--- serial:\n{run.serial}")
    if complaints:
        print(f"{case.name}: FAILED (files kept in {workdir})")
        for complaint in complaints:
            print(f"  {complaint}")
        return False
    print(f"{case.name}: passed ({len(run.exits)} exits)")
    if not keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return True


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", nargs="*")
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--image", help="default: BUILD/zemri.img")
    parser.add_argument("--loader-elf", help="default: BUILD/boot/loader.elf")
    parser.add_argument("--test-loader", help="default: BUILD/tests/boot/loaders/multiboot_loader.elf")
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--show-log", action="store_true")
    args = parser.parse_args(argv)
    if args.list:
        print("\n".join(CASES))
        return 0
    b = args.build_dir
    global OBJDUMP
    OBJDUMP = args.objdump
    build = Build(image=args.image or os.path.join(b, "zemri.img"),
                  loader_elf=args.loader_elf or os.path.join(b, "boot", "loader.elf"),
                  test_loader=args.test_loader or os.path.join(b, "tests", "boot", "loaders", "multiboot_loader.elf"),
                  qemu=args.qemu)
    names = args.case or list(CASES)
    unknown = [n for n in names if n not in CASES]
    if unknown:
        print(f"unknown cases: {', '.join(unknown)}", file=sys.stderr)
        return 2
    ok = all([run_case(CASES[n], build, args.keep, args.show_log) for n in names])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
