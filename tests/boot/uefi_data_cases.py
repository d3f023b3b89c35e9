"""Boot cases of what the stub gathers for the kernel under x64 OVMF: the initrd
(QEMU's -initrd through the initrd media device path, the shell's `initrd`
command, "initrd=" files of the load options), its measurement and the load
options' into PCR 9 of a software TPM and the event log handed on, the random
seed (virtio-rng and the "RandomSeed" variable), the Secure Boot mode, and the
paging depth the kernel is entered at. The test kernel reports them in the
lines test-kernel-efi-cpu, -efi-initrd, -efi-seed, -efi-event-N and
-efi-event-log (tests/boot/kernel/efi_data_report.cpp).

The random-seed variable's deletion is seen across two boots that share one
variable store. Under Secure Boot the firmware refuses its shell: the signed
device test application, started by the boot manager, passes the options and
sets the volatile MokSBStateRT."""

import hashlib
import re
from pathlib import Path

from case_model import Case, equals, line_field
from roads import OVMF_X64, ROADS, SHELL_STATUS_PREFIX, ShellRoad
from uefi_cases import KERNEL_PASSED, UEFI_MEMORY, UEFI_TIMEOUT, stub_line, uefi_boot, uefi_fields
from uefi_device_cases import app_line

# The first file is longer than one 1 MiB read piece and not a whole number of
# pages, so that the second must follow it without a gap inside one allocation.
INITRD_SIZE = (1 << 20) + 8000
FIRST_FILE = (1 << 20) + 5000
SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
SEED_VARIABLE = bytes(range(0x40, 0x50))   # 16 bytes
RNG_SEED_BYTES = 32
SECURE_BOOT_DISABLED, SECURE_BOOT_ENABLED = 2, 3
TAG_INITRD, TAG_LOAD_OPTIONS = 0x8f3b22ec, 0x8f3b22ed
CRYPTO_AGILE = 2
# OVMF's -kernel adds this to the -append text when it is given -initrd.
QEMU_INITRD_OPTION = " initrd=initrd"
DEBUG = "console=ttyS0 efi=debug"
# What the stub's page-table switch leaves: its own GDT (three descriptors), the
# 64-bit code selector, and the old top table as PML5 entry 0 with these flags.
STUB_CODE_SELECTOR = 0x10
STUB_GDT_LIMIT = 0x17
PML5_ENTRY_FLAGS = 0x67


def initrd_files(paths):
    """The generated initrd on the drive whole, and cut into two files."""
    data = Path(paths.initrd).read_bytes()
    return {"whole.img": data, "a.img": data[:FIRST_FILE], "b.img": data[FIRST_FILE:]}


SEED_PRELUDE = (f"dmpstore RandomSeed -guid {SEED_GUID}",
                f"setvar RandomSeed -guid {SEED_GUID} -bs -rt -nv ={SEED_VARIABLE.hex()}")
ROADS.update({
    "uefi_shell_initrd_files": ShellRoad(OVMF_X64, esp_files=initrd_files),
    "uefi_shell_initrd_command": ShellRoad(OVMF_X64, esp_files=initrd_files, prelude=(r"initrd \whole.img",)),
    # Each boot first shows that the variable the previous boot set is gone.
    "uefi_shell_seed_variable": ShellRoad(OVMF_X64, prelude=SEED_PRELUDE, keep_variables=True),
})


def initrd_checksum_of(facts):
    return facts.initrd_checksum


def nonzero(facts, value):
    return None if value else "is 0"


def initrd_fields(fields, size=INITRD_SIZE):
    """The block's initrd fields and the published record name the same bytes,
    `size` of them, the generated initrd."""
    return {**fields,
            "test-kernel-inputs": {"initrd": equals(line_field("test-kernel-efi-initrd", "base"), "(the record's base)"),
                                   "initrd_size": size,
                                   "initrd_sum": equals(initrd_checksum_of, "(the initrd file)")},
            "test-kernel-efi-initrd": {"table": nonzero, "size": size,
                                       "sum": equals(initrd_checksum_of, "(the initrd file)")}}


def no_initrd_fields(fields):
    return {**fields, "test-kernel-inputs": {"initrd": 0, "initrd_size": 0},
            "test-kernel-efi-initrd": {"table": 0}}


def with_secure_boot(fields, mode=SECURE_BOOT_DISABLED):
    return {**fields, "test-kernel-efi": {**fields["test-kernel-efi"], "secure_boot": mode}}


def data_fields(cmdline):
    """A passing UEFI boot with plain variables: Secure Boot disabled."""
    return with_secure_boot(uefi_fields(cmdline=cmdline))


def with_lines(fields, **lines):
    """More line checks, put before the inputs line (the last one logged)."""
    return {"test-kernel-inputs": fields["test-kernel-inputs"],
            **{key: value for key, value in fields.items() if key != "test-kernel-inputs"},
            **{prefix.replace("_", "-"): checks for prefix, checks in lines.items()}}


def sha256_of_initrd(facts):
    return hashlib.sha256(Path(facts.paths.initrd).read_bytes()).hexdigest()


def sha256_of_load_options(text):
    """The load options as the firmware gives them: UTF-16 with the NUL."""
    digest = hashlib.sha256((text + "\0").encode("utf-16-le")).hexdigest()
    return lambda facts: digest


def tagged_events(wanted):
    """The walk found the tagged events of PCR 9 `wanted` ({tag: digest(facts)}),
    one each, with their SHA-256 digests."""
    def check(facts, value):
        events = {}
        for n in range(value):
            fields = facts.line_fields(f"test-kernel-efi-event-{n}") or {}
            events.setdefault(fields.get("tag"), []).append(str(fields.get("sha256")))
        for tag, digest in wanted.items():
            want = digest(facts)
            if events.get(tag) != [want]:
                return f"tagged events {events}: want tag {tag:#x} once with sha256 {want}"
        return None
    return check


def five_levels(facts, value):
    """PML5 entry 0: the old top table below 4 GiB, present, writable, accessed,
    dirty and user (0x67)."""
    if value & 0xfff != PML5_ENTRY_FLAGS or not 0 < value & ~0xfff < 1 << 32:
        return f"{value:#x} is not a table below 4 GiB with flags {PML5_ENTRY_FLAGS:#x}"
    return None


def below_4g(facts, value):
    return None if value < 1 << 32 else f"{value:#x} is not below 4 GiB"


LA57_CPU = {"cs": STUB_CODE_SELECTOR, "gdt_limit": STUB_GDT_LIMIT, "la57": 1, "pml5_0": five_levels,
            "cr3": below_4g}

TPM_CMDLINE = DEBUG
TPM_SEEN = TPM_CMDLINE + QEMU_INITRD_OPTION
NOINITRD_CMDLINE = f"{DEBUG} noinitrd no5lvl"
SHELL_FILES = r"initrd=/a.img initrd=\b.img"
SHELL_CMDLINE = f"{DEBUG} {SHELL_FILES}"
NOCHUNK_CMDLINE = f"console=ttyS0 efi=nochunk {SHELL_FILES}"
COMMAND_CMDLINE = f"{DEBUG} initrd=/a.img"
# The device-path text of the shell's volume (QEMU's vvfat on q35's AHCI port 0,
# its fixed MBR signature and size; the same on every run), then a file node
# ("/" first: without it the firmware's parser ends the path at the volume).
ESP_PATH_TEXT = r"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)"
PATH_TEXT_CMDLINE = rf"{DEBUG} initrd={ESP_PATH_TEXT}/\a.img initrd=\b.img"
SECURE_BOOT_ON = stub_line("UEFI Secure Boot is enabled.")
SEED_CMDLINE = DEBUG
# The shell shows the status with upper-case digits.
SHELL_SHOWS_NOT_FOUND = rf"^{re.escape(SHELL_STATUS_PREFIX)}0xE$"
FROM_MEDIA = stub_line("Loaded initrd from ZEMRI_EFI_INITRD_MEDIA_GUID device path")
FROM_OPTION = stub_line("Loaded initrd from command line option")
MEASURED = stub_line("Measured initrd data into PCR 9")


def shell_seen(cmdline):
    return rf"\zemri.efi {cmdline}"


UEFI_DATA_CASES = [
    # -kernel -initrd with a TPM: the record and the block's fields name the
    # file's bytes; the log holds the load options' and the initrd's events with
    # their SHA-256 digests and walks to its end; virtio-rng gives a 32-byte seed.
    uefi_boot("uefi_kernel.initrd_tpm", "uefi_kernel_tpm", cmdline=TPM_CMDLINE, kernel_cmdline=TPM_SEEN,
              initrd_size=INITRD_SIZE, qemu_args=("-device", "virtio-rng-pci"),
              expect=(FROM_MEDIA, MEASURED),
              fields=with_lines(
                  initrd_fields(data_fields(TPM_SEEN)),
                  test_kernel_efi_seed={"size": RNG_SEED_BYTES},
                  test_kernel_efi_event_log={
                      "log_version": CRYPTO_AGILE,
                      "walk_end": equals(line_field("test-kernel-efi-event-log", "log_size"), "(the log's size)"),
                      "tagged": tagged_events({TAG_INITRD: sha256_of_initrd,
                                               TAG_LOAD_OPTIONS: sha256_of_load_options(TPM_SEEN)})})),
    # "noinitrd": -initrd is ignored, no record, zero fields; no RNG, no seed
    # table. "no5lvl" on a processor with LA57: the kernel stays at 4 levels.
    uefi_boot("uefi_kernel.noinitrd_no5lvl", "uefi_kernel", cmdline=NOINITRD_CMDLINE,
              kernel_cmdline=NOINITRD_CMDLINE + QEMU_INITRD_OPTION, initrd_size=INITRD_SIZE, cpu="max",
              reject=(r"EFI stub: ERROR", r"Loaded initrd"),
              fields=with_lines(no_initrd_fields(data_fields(NOINITRD_CMDLINE + QEMU_INITRD_OPTION)),
                                test_kernel_efi_seed={"table": 0}, test_kernel_efi_cpu={"la57": 0})),
    # "initrd=" files from the shell's volume: a, then b right behind it, read in
    # 1 MiB pieces and, with efi=nochunk, whole.
    uefi_boot("uefi_shell.initrd_files", "uefi_shell_initrd_files", cmdline=SHELL_CMDLINE,
              kernel_cmdline=shell_seen(SHELL_CMDLINE), initrd_size=INITRD_SIZE, expect=(FROM_OPTION,),
              fields=initrd_fields(data_fields(shell_seen(SHELL_CMDLINE)))),
    # The first file named by its volume's device-path text (read as a path on
    # the image's volume it would not be found), the second by a plain path.
    uefi_boot("uefi_shell.initrd_device_path_text", "uefi_shell_initrd_files", cmdline=PATH_TEXT_CMDLINE,
              kernel_cmdline=shell_seen(PATH_TEXT_CMDLINE), initrd_size=INITRD_SIZE, expect=(FROM_OPTION,),
              fields=initrd_fields(data_fields(shell_seen(PATH_TEXT_CMDLINE)))),
    uefi_boot("uefi_shell.initrd_files.nochunk", "uefi_shell_initrd_files", cmdline=NOCHUNK_CMDLINE,
              kernel_cmdline=shell_seen(NOCHUNK_CMDLINE), initrd_size=INITRD_SIZE,
              fields=initrd_fields(data_fields(shell_seen(NOCHUNK_CMDLINE)))),
    # The shell's `initrd` command offers the whole file on the media device
    # path, which wins: "initrd=" (the first part only) is not examined.
    uefi_boot("uefi_shell.initrd_command_wins", "uefi_shell_initrd_command", cmdline=COMMAND_CMDLINE,
              kernel_cmdline=shell_seen(COMMAND_CMDLINE), initrd_size=INITRD_SIZE, expect=(FROM_MEDIA,),
              reject=(r"EFI stub: ERROR", FROM_OPTION),
              fields=initrd_fields(data_fields(shell_seen(COMMAND_CMDLINE)))),
    # A missing file ends the boot; the shell sees EFI_NOT_FOUND without its
    # error bit.
    Case(name="uefi_shell.initrd_missing_file", road="uefi_shell_initrd_files",
         cmdline=r"console=ttyS0 initrd=\missing.img", memory=UEFI_MEMORY, initrd_size=INITRD_SIZE,
         expect=(stub_line("ERROR: Failed to open file: missing.img"),
                 stub_line("ERROR: Failed to load initrd: 0x800000000000000e"), SHELL_SHOWS_NOT_FOUND),
         reject=(r"test-kernel",), timeout=UEFI_TIMEOUT),
    # RNG bytes, then the variable's; each of the two boots (one variable store)
    # first shows the variable the boot before set is gone. -cpu max offers LA57:
    # the stub switches to 5 levels with its own GDT.
    uefi_boot("uefi_shell.seed_variable_la57", "uefi_shell_seed_variable", cmdline=SEED_CMDLINE,
              kernel_cmdline=shell_seen(SEED_CMDLINE), cpu="max", boots=2,
              qemu_args=("-device", "virtio-rng-pci"),
              expect=(r"^dmpstore: No matching variables found\. .*Name RandomSeed$",),
              fields=with_lines(data_fields(shell_seen(SEED_CMDLINE)),
                                test_kernel_efi_seed={"size": RNG_SEED_BYTES + len(SEED_VARIABLE)},
                                test_kernel_efi_cpu=LA57_CPU)),
    # The image signed with the enrolled test key under Secure Boot: mode 3 (the
    # boot manager passes no options, so the stub's information line stays unseen).
    uefi_boot("uefi.secure_boot", "uefi_secure_boot", cmdline=None, kernel_cmdline="",
              fields=with_secure_boot(uefi_fields(cmdline=""), SECURE_BOOT_ENABLED)),
    # The signed application starts the signed image with "efi=debug": mode 3
    # and the information line; with a volatile MokSBStateRT of 1 first, mode 2
    # and no such line.
    uefi_boot("uefi.secure_boot.app_debug", "uefi_secure_boot_app", cmdline=DEBUG,
              expect=(app_line("starting \\zemri.efi"), SECURE_BOOT_ON),
              reject=(r"EFI stub: ERROR", r"uefi-device-app: error"),
              fields=with_secure_boot(uefi_fields(cmdline=DEBUG), SECURE_BOOT_ENABLED)),
    uefi_boot("uefi.secure_boot.app_mok_state", "uefi_secure_boot_app", cmdline=DEBUG, loader_options=("mok=1",),
              expect=(app_line("MokSBStateRT=0x1 set (0x0)"), app_line("starting \\zemri.efi")),
              reject=(r"EFI stub: ERROR", r"uefi-device-app: error", SECURE_BOOT_ON),
              fields=with_secure_boot(uefi_fields(cmdline=DEBUG), SECURE_BOOT_DISABLED)),
]

assert all(re.fullmatch(r"[A-Za-z0-9_.]+", case.name) for case in UEFI_DATA_CASES)
assert all(case.exit_status in (None, KERNEL_PASSED) for case in UEFI_DATA_CASES)
