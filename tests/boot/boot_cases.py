"""The boot cases. Each one names a road and what the serial log, QEMU's exit
status and the halted processor must show."""

import re

from case_model import Case, equals, line_field
from image_patches import IMAGE_PATCHES

# The test loader's canaries (tests/boot/loaders/boot_block.h) and where it puts
# the kernel command line: right behind the 4 KiB block.
ACPI_ROOT_POINTER_CANARY = 0x1122334455667788
EDID_CANARY = 0x8877665544332211
KEYBOARD_FLAGS_CANARY = 0x5a

KERNEL_PASSED = 33  # the test kernel's isa-debug-exit value 0x10


def bit_clear(mask, what):
    def check(facts, value):
        return None if not value & mask else f"{value:#x} has {what} ({mask:#x}) set"
    return check


def loader_line(road, load, entry_offset):
    return (rf"^test-loader: road={road} load={load:#x} block=0x[0-9a-f]+ "
            rf"entry={load + entry_offset:#x}$")


ENTRY_OFFSET = {"head32": 0, "head64": 0x200}


def kernel_fields(output, sanitised):
    """What the test kernel must report for a given output address, with the block
    sanitised (dirty) or left as the loader built it (clean)."""
    fields = {
        "phys": output,
        "delta": 0,
        "block": equals(line_field("test-loader", "block"), "(the loader's block)"),
        "marker": 0,
        "load_flags": bit_clear(0x2, "the randomised-placement flag"),
        "idt_limit": 0,
    }
    if sanitised:
        fields.update(acpi=0, edid=0, kbd=0)
    else:
        fields.update(acpi=ACPI_ROOT_POINTER_CANARY, edid=EDID_CANARY, kbd=KEYBOARD_FLAGS_CANARY)
    return fields


def head_case(name, road, load, output, dirty=False, demo=False, cmdline="console=ttyS0", **more):
    return Case(demo=demo,
        name=name, road=road, load=load,
        loader_options=("dirty=1",) if dirty else (),
        cmdline=cmdline,
        expect=(loader_line(road, load, ENTRY_OFFSET[road]),
                rf'^test-kernel: pass .* cmdline="{re.escape(cmdline)}"$'),
        fields={"test-kernel": kernel_fields(output, sanitised=dirty)},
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
    loader's with nothing of the loader's in between."""
    return head_case(name, road, MULTIBOOT_LOAD, DEFAULT_OUTPUT, cmdline=cmdline,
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

BY_NAME = {case.name: case for case in CASES}
assert len(BY_NAME) == len(CASES), "case names must be unique"
assert all(re.fullmatch(r"[A-Za-z0-9_.]+", name) for name in BY_NAME), "case names: [A-Za-z0-9_.]"
assert all(case.image_patch in (None, *IMAGE_PATCHES) for case in CASES), "unknown image_patch"
