"""The boot cases. Each one names a road and what the serial log, QEMU's exit
status and the halted processor must show."""

import dataclasses
import re

from case_model import Case, distinct, equals, line_field, relocated_base, unpack_end
from bios_cases import BIOS_CASES
from paging_cases import PAGING_CASES
from uefi_cases import UEFI_CASES
from uefi_device_cases import UEFI_DEVICE_CASES
from uefi_data_cases import UEFI_DATA_CASES
from sev_cases import SEV_CASES
from unaccepted_cases import UNACCEPTED_CASES
from image_patches import IMAGE_PATCHES

# The test loader's canaries (tests/boot/loaders/boot_block.h) and where it puts
# the kernel command line: right behind the 4 KiB block. The block names the
# loader's copy of the firmware's ACPI root pointer, 8 KiB behind the block.
ROOT_POINTER_COPY_OFFSET = 0x2000
RSDP_SIGNATURE = int.from_bytes(b"RSD PTR ", "little")
EDID_CANARY = 0x8877665544332211
KEYBOARD_FLAGS_CANARY = 0x5a

KERNEL_PASSED = 33  # the test kernel's isa-debug-exit value 0x10


def bit_clear(mask, what):
    def check(facts, value):
        return None if not value & mask else f"{value:#x} has {what} ({mask:#x}) set"
    return check


def in_bios_area(facts, value):
    return None if 0x400 <= value < 0x100000 else f"{value:#x} is not in the BIOS areas below 1 MiB"


def loader_line(road, load, entry_offset):
    return (rf"^test-loader: road={road} load={load:#x} block=0x[0-9a-f]+ "
            rf"entry={load + entry_offset:#x}$")


ENTRY_OFFSET = {"head32": 0, "head64": 0x200}


def bit_set(mask, what):
    def check(facts, value):
        return None if value & mask else f"{value:#x} lacks {what} ({mask:#x})"
    return check


TWO_MIB = 0x200000
DEFAULT_VIRTUAL_BASE = 0x1000000
VIRTUAL_CEILING = 0x40000000


def placed_physical(avoided=()):
    """The randomised physical address: 2 MiB-aligned, at or above the minimum
    (the default output up to 512 MiB), and clear of the loader from its payload
    to the end of the working area, the block, the command line, the initrd and
    the `avoided` (start, end) ranges. Needs the test-kernel-inputs line."""
    def check(facts, value):
        size = facts.kernel_output_size
        minimum = (min(facts.output, 0x20000000) + TWO_MIB - 1) & ~(TWO_MIB - 1)
        if value % TWO_MIB:
            return f"{value:#x} is not 2 MiB-aligned"
        if value < minimum:
            return f"{value:#x} lies below the minimum {minimum:#x}"
        block = line_field("test-loader", "block")(facts)
        inputs = facts.line_fields("test-kernel-inputs")
        if inputs is None:
            raise LookupError("no test-kernel-inputs line in the log")
        ranges = [("the loader", relocated_base(facts) + facts.symbols["payload"], unpack_end(facts)),
                  ("the block", block, block + 4096),
                  ("the command line", inputs["cmdline_at"], inputs["cmdline_at"] + inputs["cmdline_len"] + 1),
                  ("the initrd", inputs["initrd"], inputs["initrd"] + inputs["initrd_size"]),
                  *(("an avoided range", start, end) for start, end in avoided)]
        for what, start, end in ranges:
            if start < end and value < end and start < value + size:
                return f"[{value:#x}, {value + size:#x}) overlaps {what} [{start:#x}, {end:#x})"
        return None
    return check


def virtual_delta(facts, value):
    """The relocation delta of a randomised virtual base: the base 2 MiB-aligned,
    at or above the default, and the kernel's virtual end within 1 GiB."""
    base = DEFAULT_VIRTUAL_BASE + value
    if value % TWO_MIB or value >= 1 << 63:
        return f"{value:#x} is not a 2 MiB-aligned move upwards"
    if base + facts.kernel_output_size > VIRTUAL_CEILING:
        return f"the virtual base {base:#x} puts the kernel's end beyond 1 GiB"
    return None


def kernel_fields(output, sanitised, randomised=False, avoided=()):
    """What the test kernel must report for a given output address, with the block
    sanitised (dirty) or left as the loader built it (clean); with a randomised
    placement, a physical and virtual place checked by placed_physical and
    virtual_delta instead of the default ones."""
    fields = {
        "phys": placed_physical(avoided) if randomised else output,
        "delta": virtual_delta if randomised else 0,
        "block": equals(line_field("test-loader", "block"), "(the loader's block)"),
        "marker": 0,
        "load_flags": bit_set(0x2, "the randomised-placement flag") if randomised
        else bit_clear(0x2, "the randomised-placement flag"),
        "idt_limit": 0,
    }
    if sanitised:
        # Sanitising clears the loader's value; the decompressor then finds the
        # firmware's root pointer in the BIOS areas.
        fields.update(acpi=in_bios_area, edid=0, kbd=0)
    else:
        # The loader's own value reaches the kernel unchanged.
        fields.update(acpi=equals(lambda facts: line_field("test-loader", "block")(facts) + ROOT_POINTER_COPY_OFFSET,
                                  "(the loader's copy of the root pointer)"),
                      edid=EDID_CANARY, kbd=KEYBOARD_FLAGS_CANARY)
    return fields


# Whatever the block names as the ACPI root pointer holds its signature.
INPUT_FIELDS = {"rsdp_sig": RSDP_SIGNATURE}


def head_case(name, road, load, output, dirty=False, demo=False, cmdline="nokaslr console=ttyS0",
              randomised=False, **more):
    """A good boot; without `randomised` it keeps the default placement."""
    return Case(demo=demo,
        name=name, road=road, load=load,
        loader_options=("dirty=1",) if dirty else (),
        cmdline=cmdline,
        expect=(loader_line(road, load, ENTRY_OFFSET[road]),
                rf'^test-kernel: pass .* cmdline="{re.escape(cmdline)}"$'),
        # The inputs line comes last: waiting for it first lets the checks of the
        # kernel's line use it.
        fields={"test-kernel-inputs": INPUT_FIELDS,
                "test-kernel": kernel_fields(output, sanitised=dirty, randomised=randomised)},
        exit_status=KERNEL_PASSED, **more)


def cpu_refused_case(name, cpu):
    # The head's processor check fails before any console exists: no message, a halt.
    return Case(
        name=name, road="head32", cpu=cpu,
        expect=(loader_line("head32", 0x100000, 0),),
        reject=(r"test-kernel",),
        halted_at="head_halt")


# Load address -> output address: the 16 MiB floor, the next 2 MiB boundary above
# an unaligned address, and an aligned address kept as it is.
LOADS = ((0x100000, 0x1000000), (0x1234000, 0x1400000), (0x2000000, 0x2000000))
MULTIBOOT_LOAD, DEFAULT_OUTPUT = LOADS[0]

# --- The loader's early console ---------------------------------------------------
# A good boot prints nothing of the loader's; its messages are those of the fatal
# stops, checked byte for byte: the console sends CR before every LF.

EARLYPRINTK_TTYS0 = "earlyprintk=serial,ttyS0,115200"
EARLYPRINTK_TTYS1 = "earlyprintk=ttyS1,38400"
CONSOLE_UART8250 = "console=uart8250,io,0x3f8,115200n8"
CORRUPT = "ZSTD-compressed data is corrupt"


def fatal_bytes(message):
    """The bytes of a fatal stop on the serial port, as a regex."""
    return re.escape(f"\r\n\r\n{message}\r\n\r\n -- System halted")


def after_loader_line(road, rest):
    """Raw regex: the test loader's line, then exactly `rest` (a regex)."""
    return loader_line(road, MULTIBOOT_LOAD, ENTRY_OFFSET[road]) + r"\n" + rest


def quiet_boot_case(name, road, cmdline, **more):
    """A good boot with the console option: the kernel's line follows the test
    loader's with nothing of the loader's in between (the placement is random)."""
    return head_case(name, road, MULTIBOOT_LOAD, DEFAULT_OUTPUT, cmdline=cmdline, randomised=True,
                     expect_raw=(after_loader_line(road, r"test-kernel: pass "),), **more)


def fatal_case(name, road, cmdline, message, *, on_second_port=False, **more):
    """The loader stops with `message` on the port that the command line chose,
    right after the test loader's line, and stays halted."""
    framing = fatal_bytes(message) if message else ""
    if on_second_port:
        first, second = after_loader_line(road, r"\Z"), (rf"\A{framing}\Z",)
    else:
        first, second = after_loader_line(road, framing + r"\Z"), None
    return Case(name=name, road=road, cmdline=cmdline,
                expect=(loader_line(road, MULTIBOOT_LOAD, ENTRY_OFFSET[road]),),
                expect_raw=(first,), expect_serial1=second,
                reject=(r"test-kernel",), stays_halted=True, **more)


def console_cases(road):
    return [
        quiet_boot_case(f"{road}.earlyprintk_ttyS0", road, EARLYPRINTK_TTYS0),
        fatal_case(f"{road}.earlyprintk_ttyS0.corrupt_payload", road, EARLYPRINTK_TTYS0, CORRUPT,
                   image_patch="flip_raw_block_byte"),
        fatal_case(f"{road}.earlyprintk_ttyS1.corrupt_payload", road, EARLYPRINTK_TTYS1, CORRUPT,
                   on_second_port=True, image_patch="flip_raw_block_byte"),
        fatal_case(f"{road}.console_uart8250.corrupt_payload", road, CONSOLE_UART8250, CORRUPT,
                   image_patch="flip_raw_block_byte"),
        fatal_case(f"{road}.unaligned_load_segment", road, EARLYPRINTK_TTYS0,
                   "Alignment of LOAD segment isn't multiple of 2MB",
                   image="variants/unaligned_load_segment.img"),
        fatal_case(f"{road}.kernel_not_elf", road, EARLYPRINTK_TTYS0, "Kernel is not a valid ELF file",
                   image="variants/not_elf.img"),
    ]


# --- Randomised placement ------------------------------------------------------------
# The kernel lands at random 2 MiB-aligned physical addresses and virtual bases,
# clear of everything in use. The test loader hands over a 4 MiB initrd at 768 MiB,
# and the command line asks to avoid the 64 MiB at 256 MiB (the test loader and
# its modules lie there).

KASLR_AVOIDED = (0x10000000, 0x14000000)
KASLR_CMDLINE = f"earlyprintk=serial memmap=64M${KASLR_AVOIDED[0]:#x}"
INITRD_ADDRESS = 0x30000000
INITRD_SIZE = 4 << 20
NOKASLR_WARNING = "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n"


def kaslr_case(name, road, cpu="qemu64", boots=1, at_least=1, cmdline=KASLR_CMDLINE, randomised=True,
               avoided=(KASLR_AVOIDED,), loader_options=(), expect_raw=(), **more):
    """A good boot with the initrd and the memmap option, `boots` times; with
    `randomised` the places must differ over the boots."""
    inputs = {**INPUT_FIELDS, "initrd": INITRD_ADDRESS, "initrd_size": INITRD_SIZE,
              "initrd_sum": equals(lambda facts: facts.initrd_checksum, "(the initrd as handed over)")}
    across = (distinct("test-kernel", "phys", at_least), distinct("test-kernel", "delta", at_least))
    return Case(name=name, road=road, cpu=cpu, cmdline=cmdline, boots=boots, initrd_size=INITRD_SIZE,
                loader_options=(f"initrd={INITRD_ADDRESS:#x}", *loader_options),
                expect=(loader_line(road, MULTIBOOT_LOAD, ENTRY_OFFSET[road]),
                        rf'^test-kernel: pass .* cmdline="{re.escape(cmdline)}"$'),
                expect_raw=expect_raw,
                reject=(r"KASLR disabled", r"Invalid physical address") if randomised else (),
                fields={"test-kernel-inputs": inputs,
                        "test-kernel": kernel_fields(DEFAULT_OUTPUT, sanitised=False, randomised=randomised,
                                                     avoided=avoided)},
                across_boots=across if randomised else (),
                exit_status=KERNEL_PASSED, **more)


def numa_node_args(*sizes):
    args = []
    for node, size in enumerate(sizes):
        args += ["-object", f"memory-backend-ram,id=node{node},size={size}",
                 "-numa", f"node,nodeid={node},memdev=node{node}"]
    return args


# QEMU's SRAT marks its whole device-memory area above the RAM hot-pluggable: here
# [4 GiB, 8 GiB) for 1 GiB of RAM with two slots up to 4 GiB. A DIMM plugged at
# 4 GiB that the loader reports as usable RAM, as firmware reports memory present
# at boot, must stay free of the kernel.
HOTPLUG_RANGE = (0x100000000, 0x200000000)
HOTPLUG_ARGS = (*numa_node_args("512M", "512M"),
                "-object", "memory-backend-ram,id=hotplug0,size=1G",
                "-device", f"pc-dimm,id=dimm0,memdev=hotplug0,addr={HOTPLUG_RANGE[0]:#x}")

def reaches_above(prefix, name, floor):
    """Across the boots, the field was at or above `floor` at least once."""
    def check(runs):
        values = [run.line_fields(prefix)[name] for run in runs]
        if max(values) < floor:
            return f"{name} never reached {floor:#x}: {', '.join(f'{v:#x}' for v in values)}"
        return None
    return check


def kaslr_above_4g_case(name, road):
    # With 6 GiB most usable memory lies above 4 GiB, which only the page-fault
    # handler maps; a kernel placed there must still boot.
    case = kaslr_case(name, road, cpu="max", boots=16, at_least=5, memory="6G")
    return dataclasses.replace(case, across_boots=(*case.across_boots,
                                                   reaches_above("test-kernel", "phys", 1 << 32)))


KASLR_CASES = [
    # RDRAND (-cpu max has it), the time-stamp counter (qemu64 has no RDRAND), and
    # neither: the 8254 timer.
    kaslr_case("kaslr.head32.rdrand", "head32", cpu="max", boots=20, at_least=5),
    kaslr_case("kaslr.head64.tsc", "head64", cpu="qemu64", boots=8, at_least=3),
    kaslr_case("kaslr.head32.timer", "head32", cpu="qemu64,-tsc", boots=8, at_least=3),
    kaslr_case("kaslr.head32.nokaslr", "head32", cmdline=f"nokaslr {KASLR_CMDLINE}", randomised=False,
               expect_raw=(after_loader_line("head32", re.escape(NOKASLR_WARNING) + r"test-kernel: pass "),)),
    kaslr_above_4g_case("kaslr.head32.above_4g", "head32"),
    kaslr_above_4g_case("kaslr.head64.above_4g", "head64"),
    kaslr_case("kaslr.head64.numa_hotplug", "head64", boots=8, at_least=3,
               memory="1G,slots=2,maxmem=4G", qemu_args=HOTPLUG_ARGS,
               loader_options=(f"extra_ram={HOTPLUG_RANGE[0]:#x}+0x40000000",),
               avoided=(KASLR_AVOIDED, HOTPLUG_RANGE)),
]


CASES = [
    *(head_case(f"{road}.load_{load:#x}", road, load, output, demo=load == 0x100000)
      for road in ("head32", "head64") for load, output in LOADS),
    head_case("head64.dirty_block", "head64", 0x100000, 0x1000000, dirty=True),
    head_case("head32.dirty_block", "head32", 0x1234000, 0x1400000, dirty=True),
    *(case for road in ("head32", "head64") for case in console_cases(road)),
    # The kernel's line is unaffected, and the second port hears nothing.
    quiet_boot_case("head64.earlyprintk_ttyS1", "head64", EARLYPRINTK_TTYS1, expect_serial1=(r"\A\Z",)),
    quiet_boot_case("head32.console_uart8250", "head32", CONSOLE_UART8250),
    fatal_case("head32.earlyprintk_ttyS0.corrupt_checksum", "head32", EARLYPRINTK_TTYS0, CORRUPT,
               image_patch="flip_checksum_byte"),
    # Without a console option the same stop is silent.
    fatal_case("head64.corrupt_payload", "head64", "console=ttyS0", None,
               image_patch="flip_raw_block_byte"),
    *KASLR_CASES,
    cpu_refused_case("head32.cpu_without_long_mode", "qemu64,-lm"),
    cpu_refused_case("head32.cpu_without_sse2", "qemu64,-sse2"),
    # The test loader's own refusals end QEMU with isa-debug-exit value 1.
    Case(name="test_loader.unknown_option", road="head32", loader_options=("no-such-option",),
         expect=(r"^test-loader: error: unknown option: no-such-option$",),
         reject=(r"^test-loader: road=",), exit_status=3, timeout=30),
    Case(name="test_loader.no_image", road="head64", with_image=False,
         expect=(r"^test-loader: error: no image module",),
         reject=(r"^test-loader: road=",), exit_status=3, timeout=30),
]

CASES += BIOS_CASES
CASES += PAGING_CASES
CASES += UEFI_CASES
CASES += UEFI_DEVICE_CASES
CASES += UEFI_DATA_CASES
CASES += SEV_CASES
CASES += UNACCEPTED_CASES
CASES += __import__("bad_input_cases").BAD_INPUT_CASES

BY_NAME = {case.name: case for case in CASES}
assert len(BY_NAME) == len(CASES), "case names must be unique"
assert all(re.fullmatch(r"[A-Za-z0-9_.]+", name) for name in BY_NAME), "case names: [A-Za-z0-9_.]"
assert all(case.image_patch in (None, *IMAGE_PATCHES) for case in CASES), "unknown image_patch"
