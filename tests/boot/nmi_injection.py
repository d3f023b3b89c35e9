"""NMIs injected through the monitor (`nmi`) while the relocated loader runs
with its boot exception table, for the cases that count them (`inject_nmis`).

Each step stops the machine, reads the registers and, when the processor may take
an NMI that the loader will count, injects one before it lets the machine run on:
the NMI is then taken right where the machine was stopped. That is the case when
the loaded exception table is the relocated copy's `boot_idt` with its full limit
(so its NMI gate exists) and the processor is in the copy's unpacking code (the
decompressor and the copies it makes), which runs before the loader reads the
count."""

import re
import time

import boot_facts
from case_model import relocated_base

IDT = re.compile(r"\bIDT=\s*([0-9a-fA-F]+)\s+([0-9a-fA-F]+)")
RIP = re.compile(r"\bRIP=([0-9a-fA-F]+)")
BOOT_IDT = "_ZN4boot8boot_idtE"
NMI_COUNT = "_ZN4boot18spurious_nmi_countE"
WORD = re.compile(r":\s*0x([0-9a-fA-F]+)")
BOOT_IDT_LIMIT = 0x1ff
UNPACKING = re.compile(r"ZSTD_|HUF_|FSE_|unpack|decompress|memcpy|memmove")
# The machine runs this long between two looks: short enough for a dozen looks
# inside the unpacking of the test kernel on a fast host.
RUN_SLICE_SECONDS = 0.001


class NmiInjector:
    def __init__(self, facts, count):
        self.facts = facts
        self.wanted = count
        self.injected = 0
        self._window = None

        self.machine_gone = False

    @property
    def done(self):
        return self.injected >= self.wanted or self.machine_gone

    def _places(self):
        if self._window is None:
            base = relocated_base(self.facts)
            functions = boot_facts.read_elf_functions(self.facts.paths.loader_elf)
            unpacking = [(base + value, base + value + size)
                         for name, (value, size) in functions.items() if UNPACKING.search(name)]
            self._window = (base + self.facts.symbols[BOOT_IDT], unpacking,
                            base + self.facts.symbols[NMI_COUNT])
        return self._window

    def previous_taken(self, monitor):
        """The loader has counted every NMI injected so far. One more, injected
        while an earlier one is still pending (a busy host may not have run the
        processor since), would be lost: the processor latches only one."""
        if self.injected == 0:
            return True
        count = WORD.search(monitor.command(f"xp /1wx {self._places()[2]:#x}"))
        return bool(count) and int(count.group(1), 16) >= self.injected

    def may_take_one(self, registers):
        idt, rip = IDT.search(registers), RIP.search(registers)
        if not idt or not rip:
            return False
        boot_idt, unpacking, _ = self._places()
        if int(idt.group(1), 16) != boot_idt or int(idt.group(2), 16) != BOOT_IDT_LIMIT:
            return False
        ip = int(rip.group(1), 16)
        return any(start <= ip < end for start, end in unpacking)

    def step(self, monitor):
        """One look at the stopped machine, and an NMI when it may take one."""
        try:
            monitor.command("stop")
            try:
                if self.may_take_one(monitor.command("info registers")) and self.previous_taken(monitor):
                    monitor.command("nmi")
                    self.injected += 1
            finally:
                monitor.command("cont")
        except (ConnectionError, OSError):
            # QEMU ended (the kernel's exit, say); the case's checks tell the rest.
            self.machine_gone = True
            return
        time.sleep(RUN_SLICE_SECONDS)
