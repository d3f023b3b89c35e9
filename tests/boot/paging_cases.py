"""Boot cases of the early page tables, the boot exception table and the
paging depth, on the test loader's roads. The test kernel's paging line
(tests/boot/kernel/paging_report.cpp) reports "test-kernel-paging: la57=
lowmem= setup_data=": the depth it was handed over at, the checksum of the
low-memory pattern's range (when the handed-over tables map it) and how many of
the test loader's setup_data records it found intact."""

import re

from case_model import Case, equals, line_field

KERNEL_PASSED = 33  # the test kernel's isa-debug-exit value 0x10
MULTIBOOT_LOAD = 0x100000
DEFAULT_OUTPUT = 0x1000000
ENTRY_OFFSET = {"head32": 0, "head64": 0x200}

# With 6 GiB the pc machine has RAM at 0-3 GiB and 4-7 GiB.
HIGH_MEMORY = "6G"
HIGH_LOAD = 0x140000000
HIGH_DATA = 0x180000000
# Canonical with 4-level paging, but above the 40 physical-address bits of the
# software CPU: an identity mapping of it sets reserved bits.
BEYOND_PHYSICAL = 0x400000000000
# Where the borrowed 8 KiB would go on this machine (639 KiB of base memory):
# the 8 KiB below 0x9f000.
NATURAL_TRAMPOLINE_PLACE = 0x9d000
LOW_COMMAND_LINE = 0x20000

BOOT = "nokaslr console=ttyS0"
# Early serial output, for the loader's own messages.
TALKING_BOOT = "nokaslr earlyprintk=serial"


def loader_line(road, load):
    return (rf"^test-loader: road={road} load={load:#x} block=0x[0-9a-f]+ "
            rf"entry={load + ENTRY_OFFSET[road]:#x}( lowmem=0x[0-9a-f]+)?$")


def same_as_loader(name, what):
    return equals(line_field("test-loader", name), what)


def paging_case(name, road, *, la57, load=MULTIBOOT_LOAD, output=DEFAULT_OUTPUT, cpu="max",
                options=(), cmdline=BOOT, lowmem=None, setup_data=0, expect=(), **more):
    """A good boot: the kernel runs where the head put it, at the given depth;
    `lowmem` is a check on the kernel's lowmem field."""
    paging = {"la57": int(la57), "setup_data": setup_data}
    if lowmem is not None:
        paging["lowmem"] = lowmem
    return Case(name=name, road=road, load=load, cpu=cpu, loader_options=tuple(options), cmdline=cmdline,
                expect=(loader_line(road, load), *expect,
                        rf'^test-kernel: pass .* cmdline="{re.escape(cmdline)}"$'),
                reject=(r"page-fault", r"System halted"),
                fields={"test-kernel": {"phys": output, "delta": 0, "idt_limit": 0},
                        "test-kernel-paging": paging},
                exit_status=KERNEL_PASSED, **more)


# The loader fills the pattern; the kernel finds the same bytes again.
PATTERN_RESTORED = same_as_loader("lowmem", "(the pattern the loader planted)")


def fault_report_case(name, road):
    """A UEFI system-table pointer beyond physical memory: the loader's first
    read of it faults, the page-fault handler maps the 2 MiB around it with
    reserved bits set (nothing else can map it), the read faults again with a
    reserved-bit error code, and the handler reports and stops."""
    return Case(name=name, road=road, cmdline=TALKING_BOOT,
                loader_options=(f"efi_systab={BEYOND_PHYSICAL:#x}",),
                expect=(loader_line(road, MULTIBOOT_LOAD),
                        r"^Unexpected page-fault:$",
                        # Reserved bit, with or without the present bit.
                        r"^Error Code: 000000000000000[89]$",
                        rf"^CR2: 0x{BEYOND_PHYSICAL:016x}$",
                        r"^RIP relative to _head: 0x[0-9a-f]{16}$",
                        r"^Stopping\.$",
                        r"^ -- System halted"),
                reject=(r"test-kernel",),
                stays_halted=True)


PAGING_CASES = [
    # Loaded above 4 GiB on the 64-bit road, with the command line and two
    # setup_data records above 4 GiB too (the second in another 2 MiB region): the
    # fresh tables map them, and the output area is mapped on first touch.
    *(paging_case(f"paging.head64.above_4gib.{depth}_levels", "head64", la57=depth == 5,
                  cpu="max" if depth == 5 else "qemu64", memory=HIGH_MEMORY,
                  load=HIGH_LOAD, output=HIGH_LOAD, setup_data=2,
                  options=(f"cmdline_at={HIGH_DATA:#x}", f"setup_data_at={HIGH_DATA + 0x400000:#x}"))
      for depth in (4, 5)),
    # A processor with LA57: the kernel is handed over at 5 levels, switched up
    # through the trampoline, which borrows low memory and gives it back.
    paging_case("paging.head32.la57", "head32", la57=True, options=("lowmem_pattern",),
                lowmem=PATTERN_RESTORED),
    paging_case("paging.head64.la57", "head64", la57=True),
    # "no5lvl": 4 levels, and with no switch nothing below 1 MiB is touched.
    paging_case("paging.head32.no5lvl", "head32", la57=False, cmdline=f"{BOOT} no5lvl",
                options=("lowmem_pattern",), lowmem=PATTERN_RESTORED),
    # Entered at 5 levels: kept, or switched down for "no5lvl" (the command line
    # in the first 2 MiB lets the kernel see the pattern's range).
    paging_case("paging.head64.entered_at_5_levels", "head64", la57=True, options=("paging=5",)),
    paging_case("paging.head64.entered_at_5_levels.no5lvl", "head64", la57=False, cmdline=f"{BOOT} no5lvl",
                options=("paging=5", "lowmem_pattern", f"cmdline_at={LOW_COMMAND_LINE:#x}"),
                lowmem=PATTERN_RESTORED),
    # The boot loader's top-level tables lie where the borrowed 8 KiB would go:
    # the area moves below them (both ways: the PML4, or the PML5 and its PML4).
    paging_case("paging.head64.tables_in_trampoline_place", "head64", la57=True,
                options=(f"tables_at={NATURAL_TRAMPOLINE_PLACE:#x}",)),
    paging_case("paging.head64.tables_in_trampoline_place.no5lvl", "head64", la57=False,
                cmdline=f"{BOOT} no5lvl", options=("paging=5", f"tables_at={NATURAL_TRAMPOLINE_PLACE:#x}")),
    # NMIs while the relocated loader unpacks are counted and reported (the
    # machine starts stopped, so that the injection sees it from the start).
    paging_case("paging.head32.nmis_counted", "head32", la57=False, cpu="qemu64", cmdline=TALKING_BOOT,
                inject_nmis=3, qemu_args=("-S",), expect=(r"^Spurious early NMIs ignored: 3$",)),
    fault_report_case("paging.head32.fault_report", "head32"),
    fault_report_case("paging.head64.fault_report", "head64"),
]
