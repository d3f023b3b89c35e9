"""Boot cases of input the loader must refuse with a message and a halt rather
than follow into a fault that resets the machine."""

import re

from case_model import Case

MULTIBOOT_LOAD = 0x100000
ENTRY_OFFSET = {"head32": 0, "head64": 0x200}
TALKING = "earlyprintk=serial,ttyS0,115200"


def loader_line(road):
    return (rf"^test-loader: road={road} load={MULTIBOOT_LOAD:#x} block=0x[0-9a-f]+ "
            rf"entry={MULTIBOOT_LOAD + ENTRY_OFFSET[road]:#x}$")


def refused(name, road, message, *, cmdline=TALKING, options=()):
    """The loader stops with `message` after the test loader's line and stays halted."""
    return Case(name=name, road=road, cmdline=cmdline, loader_options=options,
                expect=(loader_line(road), rf"^{re.escape(message)}$", r"^ -- System halted"),
                reject=(r"test-kernel", r"page-fault", r"Unexpected exception"),
                stays_halted=True)


SHORT_MEMORY = "Not enough memory: the loader's working area is not all usable RAM"
KERNEL_PASSED = 33  # the test kernel's isa-debug-exit value 0x10


def short_memory(name, memory):
    """The BIOS road (which loads without looking at the memory map) on a machine
    whose RAM ends inside the working area [16 MiB, 16 MiB + required_memory):
    the head stops before its first write there, on the serial port and the screen."""
    return Case(name=name, road="bios", memory=memory, cmdline=TALKING,
                expect=(rf"^{re.escape(SHORT_MEMORY)}$", r"^ -- System halted"),
                expect_screen=(rf"^{re.escape(SHORT_MEMORY)}", r"^ -- System halted"),
                reject=(r"test-kernel", r"page-fault", r"Unexpected exception"),
                stays_halted=True)


def fits(name, road, memory, load=None):
    """A working area that just fits is not refused."""
    loader = () if road == "bios" else (rf"^test-loader: road={road} load={load:#x} ",)
    return Case(name=name, road=road, memory=memory, load=load, cmdline=TALKING,
                expect=(*loader, r"^test-kernel: pass "), reject=(re.escape(SHORT_MEMORY),),
                exit_status=KERNEL_PASSED)


# SeaBIOS's map ends usable RAM 128 KiB below the machine's size (0x16e0000 with
# -m 23). The sizes around the working area [16 MiB, 16 MiB + required_memory)
# follow the image: the smallest machine that holds it, and one MiB less, whose
# RAM ends inside it (with the bundled test kernel 24 and 23 MiB; 23 used to
# hang, 22 and below to reset).
MiB = 1 << 20
SEABIOS_RESERVED_TOP = 0x20000


def smallest_fitting_mib(facts):
    area_end = 16 * MiB + facts.header["required_memory"]
    return (area_end + SEABIOS_RESERVED_TOP + MiB - 1) // MiB


def fitting_memory(facts):
    return f"{smallest_fitting_mib(facts)}M"


def one_mib_short(facts):
    return f"{smallest_fitting_mib(facts) - 1}M"


HIGH_LOAD = 0x3f800000  # the working area ends within 1 MiB of usable RAM's end at 1 GiB

BAD_INPUT_CASES = [
    short_memory("bios.short_memory_16m", "16M"),
    short_memory("bios.short_memory_one_mib_short", one_mib_short),
    fits("bios.memory_just_enough", "bios", fitting_memory),
    # The test loader refuses a working area beyond its map before starting the
    # image; these show that the head entries accept one right below RAM's end.
    fits("head32.working_area_at_top_of_memory", "head32", "1G", load=HIGH_LOAD),
    fits("head64.working_area_at_top_of_memory", "head64", "1G", load=HIGH_LOAD),

    # Past the lower canonical half, in it and at the far end of the upper one.
    refused("head64.acpi_rsdp_non_canonical", "head64", "acpi_rsdp=0x800000000000 is not a canonical address",
            cmdline=f"{TALKING} acpi_rsdp=0x800000000000"),
    refused("head32.acpi_rsdp_non_canonical", "head32",
            "acpi_rsdp=0xffff800000000000 is not a canonical address",
            cmdline=f"{TALKING} acpi_rsdp=0xffff800000000000"),
    refused("head64.efi_systab_non_canonical", "head64", "EFI system table 0x800000000000 is not a canonical address",
            options=("efi_systab=0x800000000000",)),
]
