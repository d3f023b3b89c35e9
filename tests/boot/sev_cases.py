"""Boot cases of memory-encryption detection on processors without it, on every
road: the image must boot as before and leave the block's cc_blob_pointer 0,
since it finds no confidential-computing blob to name there, even where the boot
loader put a value in it.

Each road boots twice: with qemu64, whose extended CPUID range ends below leaf
0x8000001f (the detection stops at its first question), and with that range
raised to 0x8000001f (xlevel), whose leaf reports no SEV (the detection stops at
the second). The test kernel's line `test-kernel-sev: cc_blob= ext_max= sev_eax=`
shows the pointer and what the processor answered, so a case can tell which way
the image went. On the test loader's roads the loader sets cc_blob_pointer and
chains a type-7 setup_data record naming a blob ahead of its two test records
(which the kernel must still find intact). QEMU's own loader and OVMF give the
block themselves; the pointer must be 0 there too. The OVMF roads with plain
qemu64 are the UEFI cases' boots (uefi_cases.py), which check cc_blob already."""

import dataclasses

from bios_cases import SETUP_SERIAL, bios_case
from case_model import Case
from paging_cases import paging_case
from uefi_cases import uefi_boot, uefi_fields

ENCRYPTION_LEAF = 0x8000001f
SEV_SUPPORTED = 1 << 1      # EAX bit 1 of the leaf
# Values the loader plants; nothing lies there, since no blob is ever read here.
CC_BLOB_POINTER = 0x3f000000
CC_BLOB_RECORD = 0x3f001000
# setup_data_at's two records (at this address and 0x200100 above it), free RAM
# below 4 GiB with 1 GiB and "nokaslr".
TEST_RECORDS_AT = 0x20000000

CPUS = {
    "qemu64": "qemu64",
    "xlevel_8000001f": f"qemu64,xlevel={ENCRYPTION_LEAF:#x}",
}


def below_leaf(facts, value):
    return None if value < ENCRYPTION_LEAF else f"{value:#x} reaches leaf {ENCRYPTION_LEAF:#x}"


def without_sev(facts, value):
    return None if not value & SEV_SUPPORTED else f"{value:#x} reports SEV ({SEV_SUPPORTED:#x})"


def sev_fields(cpu_key):
    """cc_blob_pointer 0, and the processor's answers of the given CPU model."""
    if cpu_key == "qemu64":
        return {"cc_blob": 0, "ext_max": below_leaf, "sev_eax": 0}
    return {"cc_blob": 0, "ext_max": ENCRYPTION_LEAF, "sev_eax": without_sev}


def with_sev_line(case, cpu_key):
    # The sev line comes after test-kernel-paging and before test-kernel-inputs,
    # which a case waits for first when it checks it.
    return dataclasses.replace(case, fields={**case.fields, "test-kernel-sev": sev_fields(cpu_key)})


def head_case(road, cpu_key):
    case = paging_case(f"sev.{road}.{cpu_key}", road, la57=False, cpu=CPUS[cpu_key], setup_data=2,
                       options=(f"cc_blob={CC_BLOB_POINTER:#x}", f"cc_blob_record={CC_BLOB_RECORD:#x}",
                                f"setup_data_at={TEST_RECORDS_AT:#x}"))
    return with_sev_line(case, cpu_key)


def bios_road_case(cpu_key):
    return with_sev_line(bios_case(f"sev.bios.{cpu_key}", f"{SETUP_SERIAL} console=ttyS0", cpu=CPUS[cpu_key]),
                         cpu_key)


def uefi_road_case(name, road, *, cmdline, kernel_cmdline=None, **fields):
    cpu_key = "xlevel_8000001f"
    seen = cmdline if kernel_cmdline is None else kernel_cmdline
    case = uefi_boot(f"sev.{name}.{cpu_key}", road, cmdline=cmdline, kernel_cmdline=kernel_cmdline,
                     cpu=CPUS[cpu_key], fields=uefi_fields(cmdline=seen, **fields))
    return with_sev_line(case, cpu_key)


SEV_CASES: list[Case] = [
    *(head_case(road, cpu_key) for road in ("head32", "head64") for cpu_key in CPUS),
    *(bios_road_case(cpu_key) for cpu_key in CPUS),
    # The boot manager (PE/COFF entry, no load options), the Secure Boot
    # firmware's fallback to the 64-bit hand-over entry, the 32-bit hand-over
    # entry and the .compat entry through the launcher.
    uefi_road_case("uefi", "uefi", cmdline=None, kernel_cmdline=""),
    uefi_road_case("handover64", "handover64", cmdline="console=ttyS0", stub_block=False),
    uefi_road_case("handover32", "handover32", cmdline="console=ttyS0", firmware64=False, stub_block=False),
    uefi_road_case("compat", "compat", cmdline="console=ttyS0",
                   kernel_cmdline=r"\compat_launcher.efi console=ttyS0", firmware64=False),
]
