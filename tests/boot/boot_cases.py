"""The boot cases. Each one names a road and what the serial log, QEMU's exit
status and the halted processor must show."""

import re

from case_model import Case, equals, line_field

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


def head_case(name, road, load, output, dirty=False, demo=False):
    return Case(demo=demo,
        name=name, road=road, load=load,
        loader_options=("dirty=1",) if dirty else (),
        expect=(loader_line(road, load, ENTRY_OFFSET[road]),
                r'^test-kernel: pass .* cmdline="console=ttyS0"$'),
        fields={"test-kernel": kernel_fields(output, sanitised=dirty)},
        exit_status=KERNEL_PASSED)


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

CASES = [
    *(head_case(f"{road}.load_{load:#x}", road, load, output, demo=load == 0x100000)
      for road in ("head32", "head64") for load, output in LOADS),
    head_case("head64.dirty_block", "head64", 0x100000, 0x1000000, dirty=True),
    head_case("head32.dirty_block", "head32", 0x1234000, 0x1400000, dirty=True),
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
