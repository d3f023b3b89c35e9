"""Boot cases of memory the firmware left unaccepted, on a machine that cannot
accept memory (no SEV-SNP).

Head roads: the test loader plays a UEFI boot loader (`fake_efi=`): the block
signed "EL64", a system table of the loader's own whose configuration tables are
the ACPI root pointer and an unaccepted-memory table, and its memory map as UEFI
descriptors. The table's units are 2 MiB from 4 MiB (loaders/fake_uefi.h);
`unaccepted=FIRST+COUNT` marks units. Before unpacking, the loader must accept
every marked unit that overlaps the kernel's output range, which here stops the
boot, and leave the others marked for the kernel proper, which reports the table
(test-kernel-efi-unaccepted: version, unit, base, bitmap_size, marked,
first_marked).

UEFI road: the device test application installs a version-2 table before it
starts the image; the stub refuses it before leaving boot services."""

import re

from case_model import Case, line_field, equals
from uefi_cases import UEFI_MEMORY, UEFI_TIMEOUT, shell_status, stub_line

KERNEL_PASSED = 33  # the test kernel's isa-debug-exit value 0x10
MULTIBOOT_LOAD = 0x100000
ENTRY_OFFSET = {"head32": 0, "head64": 0x200}
BOOT = "nokaslr earlyprintk=serial"  # the loader speaks: its warnings and stops show
ROOT_POINTER_COPY_OFFSET = 0x2000  # the loader's copy of the root pointer, from the block

# The loader's table (loaders/fake_uefi.h).
TABLE_BASE = 0x400000
UNIT = 0x200000
BITMAP_BYTES = 64
# "nokaslr" from load 0x100000: the kernel goes to 16 MiB and needs 8 MiB there
# (the test kernel's decompressed length rounded up to 2 MiB; the cases check
# it), so units 6-9 overlap the output range and units 5 and 10 border it.
OUTPUT = 0x1000000
OUTPUT_SIZE = 0x800000
FIRST_INSIDE = (OUTPUT - TABLE_BASE) // UNIT
LAST_INSIDE = (OUTPUT + OUTPUT_SIZE - TABLE_BASE) // UNIT - 1
assert (FIRST_INSIDE, LAST_INSIDE) == (6, 9)

EFI_UNSUPPORTED_SHOWN = 0x3  # the 64-bit shell drops the error bit


def loader_line(road):
    return (rf"^test-loader: road={road} load={MULTIBOOT_LOAD:#x} block=0x[0-9a-f]+ "
            rf"entry={MULTIBOOT_LOAD + ENTRY_OFFSET[road]:#x}$")


def default_place(facts, value):
    """The kernel at OUTPUT, and of the size the marked units assume."""
    if value != OUTPUT:
        return f"{value:#x} is not {OUTPUT:#x}"
    size = facts.kernel_output_size
    return None if size == OUTPUT_SIZE else f"the kernel now needs {size:#x} bytes: move the marked units"


def present(facts, value):
    return None if value else "no unaccepted-memory table"


def root_pointer_copy(facts):
    return line_field("test-loader", "block")(facts) + ROOT_POINTER_COPY_OFFSET


def marks(*runs):
    return tuple(f"unaccepted={first}+{count}" for first, count in runs)


def booted_case(name, road, options, *, expect=(), unaccepted):
    """The kernel passes at the default place, with the ACPI root pointer the
    loader handed over (through the tables or the block) and `unaccepted` as
    its unaccepted-memory line's fields."""
    return Case(name=name, road=road, load=MULTIBOOT_LOAD, loader_options=options, cmdline=BOOT,
                expect=(loader_line(road), *expect, rf'^test-kernel: pass .* cmdline="{re.escape(BOOT)}"$',
                        r"^test-kernel-efi-unaccepted: "),
                reject=(r"System halted", r"Cannot accept memory"),
                fields={"test-kernel-inputs": {},
                        "test-kernel": {"phys": default_place, "delta": 0,
                                        "acpi": equals(root_pointer_copy, "(the loader's copy of the root pointer)")},
                        "test-kernel-efi": {"sig": "EL64"},
                        "test-kernel-efi-unaccepted": unaccepted},
                exit_status=KERNEL_PASSED)


def halted_case(name, road, options, message):
    """The loader stops with `message` before the kernel is unpacked."""
    return Case(name=name, road=road, load=MULTIBOOT_LOAD, loader_options=options, cmdline=BOOT,
                expect=(loader_line(road), rf"^{re.escape(message)}$", r"^ -- System halted"),
                reject=(r"test-kernel",), stays_halted=True)


# Marked units around the output range, and a run far above it.
OUTSIDE_RUNS = ((FIRST_INSIDE - 1, 1), (LAST_INSIDE + 1, 1), (200, 8))

UNACCEPTED_CASES = [
    # Units bordering the output range on both sides and a run far above it stay
    # marked, all ten of them; the table reaches the kernel unchanged otherwise.
    booted_case("unaccepted.head32.marked_outside_output", "head32", ("fake_efi=1", *marks(*OUTSIDE_RUNS)),
                unaccepted={"table": present,
                            "version": 1, "unit": UNIT, "base": TABLE_BASE, "bitmap_size": BITMAP_BYTES,
                            "readable": 1, "marked": sum(count for _, count in OUTSIDE_RUNS),
                            "first_marked": FIRST_INSIDE - 1}),
    # The last unit of the output range is marked: it must be accepted, which
    # this machine cannot do.
    halted_case("unaccepted.head64.marked_in_output", "head64", ("fake_efi=1", *marks((LAST_INSIDE, 1))),
                "Cannot accept memory: unknown platform"),
    # A table of another version stops the boot, marked units or not.
    halted_case("unaccepted.head32.version_2", "head32", ("fake_efi=2",),
                "Unknown version of unaccepted memory table"),
    # A UEFI block with no system table: the look-up warns and nothing is
    # accepted; the ACPI root pointer comes from the block.
    booted_case("unaccepted.head64.no_config_tables", "head64", ("fake_efi=none",),
                expect=(r"^EFI config table not found\.$",), unaccepted={"table": 0}),
    # UEFI: a firmware table of version 2 makes the exit from boot services fail
    # before it leaves them; the image returns EFI_UNSUPPORTED.
    Case(name="unaccepted.uefi.version_2", road="uefi_device_app", cmdline="console=ttyS0",
         memory=UEFI_MEMORY, loader_options=("unaccepted_table=2",),
         expect=(r"^uefi-device-app: unaccepted-memory table of version 0x2 installed \(0x0\)$",
                 r"^uefi-device-app: starting \\zemri\.efi$",
                 stub_line("ERROR: Unknown version of unaccepted memory table"),
                 stub_line("ERROR: exit_boot() failed!"),
                 stub_line("ERROR: efi_stub_entry() failed!"),
                 r"^uefi-device-app: image returned 0x8000000000000003$",
                 shell_status(EFI_UNSUPPORTED_SHOWN)),
         reject=(r"test-kernel", r"uefi-device-app: error"), timeout=UEFI_TIMEOUT),
]
