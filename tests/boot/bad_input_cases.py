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


BAD_INPUT_CASES = [
    # Past the lower canonical half, in it and at the far end of the upper one.
    refused("head64.acpi_rsdp_non_canonical", "head64", "acpi_rsdp=0x800000000000 is not a canonical address",
            cmdline=f"{TALKING} acpi_rsdp=0x800000000000"),
    refused("head32.acpi_rsdp_non_canonical", "head32",
            "acpi_rsdp=0xffff800000000000 is not a canonical address",
            cmdline=f"{TALKING} acpi_rsdp=0xffff800000000000"),
    refused("head64.efi_systab_non_canonical", "head64", "EFI system table 0x800000000000 is not a canonical address",
            options=("efi_systab=0x800000000000",)),
]
