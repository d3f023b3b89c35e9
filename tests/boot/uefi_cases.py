"""Boot cases of the UEFI roads: OVMF starts the image through each of its UEFI
entries (roads.py: the boot manager, the shell and -kernel on 64-bit firmware,
the Secure Boot fallback to the 64-bit hand-over entry, the 32-bit hand-over
entry and the .compat launcher on 32-bit firmware), and the stub boots the test
kernel. The kernel reports what the stub handed over (test-kernel-efi and the
lines after it): the block's UEFI fields, where the kernel lies in the memory
map the stub published, and whether the block's map is that map converted.

One OVMF boot takes about ten seconds under the software CPU (the shell adds a
five-second countdown): the cases are few, each decided by log cues."""

import re

import boot_facts
from case_model import Case, distinct, equals, line_field
from roads import SHELL_STATUS_PREFIX

UEFI_TIMEOUT = 90.0
UEFI_MEMORY = "2G"
KERNEL_PASSED = 33  # the test kernel's isa-debug-exit value 0x10
TWO_MIB = 0x200000
FOUR_GIB = 1 << 32
PHYSICAL_FLOOR = 0x1000000
DEFAULT_VIRTUAL_BASE = 0x1000000
VIRTUAL_SPAN_LIMIT = 0x3f000000   # bases and span share the 1 GiB above the 16 MiB default
LOADER_KIND_STUB = 0x21            # the stub's own block (PE/COFF roads)
LOADER_KIND_FIRMWARE = 0xb0        # OVMF's block, from QEMU's header copy (hand-over roads)
EFI_LOADER_CODE = 1
# The first 2 MiB-aligned conventional memory at or above 16 MiB that holds the
# kernel, with 2 GiB on x64 OVMF (its conventional memory there starts at 21 MiB).
FIRST_FITTING_PLACE = 0x1600000
CMDLINE_SHOWN_MAX = 128            # what the test-kernel line shows of the command line
CMDLINE_LIMIT = 2047               # the stub's longest command line from load options

EFI_LOAD_ERROR = 0x8000000000000001
EFI_UNSUPPORTED_32 = 0x80000003
# What %lasterror% shows: the 64-bit shell drops the error bit (0x1 after Exit
# with EFI_LOAD_ERROR, 0x3 after EFI_UNSUPPORTED); the 32-bit shell keeps the
# status whole.
SHELL_SHOWS_LOAD_ERROR_64 = EFI_LOAD_ERROR & ~(1 << 63)
SHELL_SHOWS_UNSUPPORTED_32 = EFI_UNSUPPORTED_32


def shell_status(status):
    """The line startup.nsh prints with the status the program returned."""
    return rf"^{re.escape(SHELL_STATUS_PREFIX)}{status:#x}$"


def stub_line(text):
    return rf"^EFI stub: {re.escape(text)}$"


def cmdline_hash(text):
    """The test kernel's cmdline_hash: FNV-1a (64-bit) over the bytes."""
    h = 0xcbf29ce484222325
    for byte in text.encode():
        h = ((h ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    return h


def kernel_line(cmdline):
    """The test kernel's first line, passing, with the command line it shows."""
    shown = "".join(c if " " <= c < "\x7f" else "." for c in cmdline[:CMDLINE_SHOWN_MAX])
    more = r"\.\.\." if len(cmdline) > CMDLINE_SHOWN_MAX else ""
    return rf'^test-kernel: pass .* cmdline="{re.escape(shown)}"{more}$'


def truncated_cmdline(text):
    """What the stub keeps of load options longer than its limit: the text before
    the last space outside quotes that comes before the limit is passed."""
    cut, quoted = 0, False
    for position, c in enumerate(text):
        if position > CMDLINE_LIMIT:
            break
        if c == '"':
            quoted = not quoted
        elif c in " \t\v\f\r" and not quoted:
            cut = position
    return text[:cut]


def check(predicate, complaint):
    def field_check(facts, value):
        return None if predicate(facts, value) else f"{value:#x} {complaint}"
    return field_check


RANDOMISED = check(lambda f, v: v & 2, "lacks the randomised-placement flag (0x2)")
NOT_RANDOMISED = check(lambda f, v: not v & 2, "has the randomised-placement flag (0x2)")
DEFAULT_DELTA = 0


def highest_virtual_base(facts):
    """The randomised virtual base for the largest seed: the kernel's span stays
    inside the first GiB of the kernel mapping."""
    span = boot_facts.read_elf_u64(facts.paths.loader_elf, "kernel_image_span")
    return (((VIRTUAL_SPAN_LIMIT - span) * 0xffffffff >> 32) + DEFAULT_VIRTUAL_BASE) & ~(TWO_MIB - 1)


def random_delta(facts, value):
    """A randomised virtual base: 2 MiB-aligned, from the default base up to the
    highest one the kernel's span allows."""
    base, highest = DEFAULT_VIRTUAL_BASE + value, highest_virtual_base(facts)
    if value % TWO_MIB or not DEFAULT_VIRTUAL_BASE <= base <= highest:
        return f"the virtual base {base:#x} is not a 2 MiB-aligned one in [{DEFAULT_VIRTUAL_BASE:#x}, {highest:#x}]"
    return None


def physical_place(ceiling=None):
    """The kernel's physical start: 2 MiB-aligned, at or above 16 MiB, and with a
    ceiling the whole kernel below it."""
    def field_check(facts, value):
        if value % TWO_MIB or value < PHYSICAL_FLOOR:
            return f"{value:#x} is not a 2 MiB-aligned place at or above {PHYSICAL_FLOOR:#x}"
        if ceiling is not None and value + facts.kernel_output_size > ceiling:
            return f"the kernel [{value:#x}, {value + facts.kernel_output_size:#x}) reaches above {ceiling:#x}"
        return None
    return field_check


def inside_kernel_descriptor(facts, value):
    """kernel_pages: the published map's descriptor that holds the kernel's start
    holds the whole kernel."""
    start = line_field("test-kernel-efi-memmap", "kernel_start")(facts)
    phys = line_field("test-kernel", "phys")(facts)
    end = start + value * 0x1000
    if end < phys + facts.kernel_output_size:
        return f"the descriptor [{start:#x}, {end:#x}) does not hold the kernel " \
               f"[{phys:#x}, {phys + facts.kernel_output_size:#x})"
    return None


def below(limit):
    return check(lambda f, v: v < limit, f"is not below {limit:#x}")


def same_as(prefix, name):
    return equals(line_field(prefix, name), f"(the {prefix} line's {name})")


def uefi_fields(*, cmdline, firmware64=True, stub_block=True, randomised=True, phys=None):
    """What the kernel must report after a UEFI boot with the command line
    `cmdline`: the block's UEFI fields as the stub writes them (the stub's own
    block on the PE/COFF roads, the firmware's on the hand-over roads), the kernel
    in an EfiLoaderCode allocation of the published map, and the block's map
    equal to that map converted. On 32-bit firmware all of it lies below 4 GiB and
    interrupts are off; `phys`: the exact physical start."""
    ceiling = None if firmware64 else FOUR_GIB
    efi = {
        "sig": "EL64" if firmware64 else "EL32",
        "e801": 0x8000,
        "root_readonly": 1,
        "initrd_ceiling": 0x7fffffff,
        "loader_kind": LOADER_KIND_STUB if stub_block else LOADER_KIND_FIRMWARE,
        "load_flags": RANDOMISED if randomised else NOT_RANDOMISED,
        "cc_blob": 0,
        "cmdline_len": len(cmdline.encode()),
        "cmdline_hash": cmdline_hash(cmdline),
        # The block names the published map, as the stub last read it.
        "memmap": same_as("test-kernel-efi-memmap", "descriptors"),
        "memmap_size": same_as("test-kernel-efi-memmap", "map_size"),
        "desc_size": same_as("test-kernel-efi-memmap", "desc_size"),
        "desc_version": same_as("test-kernel-efi-memmap", "desc_version"),
    }
    if not firmware64:
        efi.update({"if": 0, "systab": below(FOUR_GIB), "memmap": below(FOUR_GIB)})
    return {
        # The last line first, so that the harness waits for every line.
        "test-kernel-inputs": {},
        "test-kernel": {"phys": physical_place(ceiling) if phys is None else phys,
                        "delta": random_delta if randomised else DEFAULT_DELTA,
                        **({"block": below(FOUR_GIB)} if not firmware64 else {})},
        "test-kernel-header": {"video_mode": 0xffff},
        "test-kernel-efi": efi,
        "test-kernel-efi-memmap": {"memmap_match": 1, "kernel_type": EFI_LOADER_CODE,
                                   "kernel_pages": inside_kernel_descriptor},
    }


def uefi_boot(name, road, *, cmdline, kernel_cmdline=None, expect=(), fields=None,
              reject=(r"EFI stub: ERROR",), **more):
    """The stub boots the test kernel, which passes and reports `kernel_cmdline`
    (default: `cmdline`) as its command line."""
    seen = cmdline if kernel_cmdline is None else kernel_cmdline
    return Case(name=name, road=road, cmdline=cmdline, memory=UEFI_MEMORY,
                expect=(*expect, kernel_line(seen)),
                reject=(*reject, r"test-kernel: FAIL"),
                fields=fields if fields is not None else uefi_fields(cmdline=seen),
                exit_status=KERNEL_PASSED, timeout=UEFI_TIMEOUT, **more)


SHELL_ARGUMENTS = 'console=ttyS0 efi=debug "quoted words"'
LAUNCHER_CMDLINE = "console=ttyS0"
KERNEL_CMDLINE = "console=ttyS0"
DEBUG = "console=ttyS0 efi=debug"


def long_shell_line():
    """About 3,000 characters of words, with a quoted run across the stub's limit
    whose spaces must not become the cut."""
    words = [f"word{i:04d}" for i in range(200)]       # 8 characters and a space each
    quoted = '"' + " ".join(f"q{i:03d}" for i in range(60)) + '"'  # about 1,830 to 2,130
    tail = [f"tail{i:04d}" for i in range(100)]
    return " ".join(["console=ttyS0", *words, quoted, *tail])


LONG_LINE = long_shell_line()
LONG_LOAD_OPTIONS = rf"\zemri.efi {LONG_LINE}"
LONG_KEPT = truncated_cmdline(LONG_LOAD_OPTIONS)
assert len(LONG_LINE) > 3000 and LONG_LOAD_OPTIONS[len(LONG_KEPT) + 1] == '"'
assert LONG_LOAD_OPTIONS.index('"') < CMDLINE_LIMIT < LONG_LOAD_OPTIONS.rindex('"')

CORRUPT_EXPECT = (stub_line("WARNING: Decompression failed: ZSTD-compressed data is corrupt"),
                  stub_line("ERROR: Failed to decompress kernel"),
                  stub_line("ERROR: efi_stub_entry() failed!"),
                  shell_status(SHELL_SHOWS_LOAD_ERROR_64))


def disabling_option_case(name, option):
    """An option that keeps the physical address unrandomised (with the stub's
    debug output on): the stub says so, the kernel lies where "nokaslr" puts it,
    and the virtual base is still random."""
    cmdline = f"{DEBUG} {option}"
    return uefi_boot(name, "uefi_kernel", cmdline=cmdline,
                     expect=(stub_line(f"{option.split('=')[0]}= detected on the kernel command line"
                                       " - disabling physical KASLR"),),
                     fields=uefi_fields(cmdline=cmdline, phys=FIRST_FITTING_PLACE))


UEFI_CASES = [
    # The boot manager starts \EFI\BOOT\BOOTX64.EFI with no load options; the
    # kernel lands at random places of conventional memory at or above 16 MiB,
    # allocated as EfiLoaderCode, at random virtual bases.
    uefi_boot("uefi.boot_manager", "uefi", cmdline=None, kernel_cmdline="", boots=8,
              across_boots=(distinct("test-kernel", "phys", 3), distinct("test-kernel", "delta", 3)),
              demo=True),
    # The shell passes its whole line, the program's path first.
    uefi_boot("uefi_shell.arguments", "uefi_shell", cmdline=SHELL_ARGUMENTS,
              kernel_cmdline=rf"\zemri.efi {SHELL_ARGUMENTS}", demo=True),
    # A line beyond the stub's limit is cut at the last unquoted space before it.
    uefi_boot("uefi_shell.long_command_line", "uefi_shell", cmdline=LONG_LINE, kernel_cmdline=LONG_KEPT,
              expect=(stub_line(f"ERROR: Command line is too long: truncated to {len(LONG_KEPT)} bytes"),),
              reject=()),
    # A corrupted payload: the stub's failure messages, and the status reaches
    # the shell; with "quiet" the stub prints nothing.
    Case(name="uefi_shell.corrupt_payload", road="uefi_shell", cmdline=KERNEL_CMDLINE, memory=UEFI_MEMORY,
         image_patch="flip_raw_block_byte", expect=CORRUPT_EXPECT, reject=(r"test-kernel",),
         timeout=UEFI_TIMEOUT),
    Case(name="uefi_shell.corrupt_payload.quiet", road="uefi_shell", cmdline="quiet", memory=UEFI_MEMORY,
         image_patch="flip_raw_block_byte", expect=(shell_status(SHELL_SHOWS_LOAD_ERROR_64),),
         reject=(r"EFI stub:", r"test-kernel"), timeout=UEFI_TIMEOUT),
    # OVMF's own loader takes -kernel through LoadImage; the load options are the
    # -append text.
    uefi_boot("uefi_kernel.append", "uefi_kernel", cmdline=KERNEL_CMDLINE, demo=True),
    # "nokaslr": the first fitting place at or above 16 MiB, the default virtual base.
    uefi_boot("uefi_kernel.nokaslr", "uefi_kernel", cmdline=f"{KERNEL_CMDLINE} nokaslr",
              fields=uefi_fields(cmdline=f"{KERNEL_CMDLINE} nokaslr", randomised=False,
                                 phys=FIRST_FITTING_PLACE)),
    disabling_option_case("uefi_kernel.mem", "mem=1536M"),
    disabling_option_case("uefi_kernel.memmap", "memmap=16M!0x40000000"),
    # The Secure Boot firmware refuses the unsigned image and calls the 64-bit
    # hand-over entry with its own block, whose command line is the -append text.
    uefi_boot("handover64.secure_boot_fallback", "handover64", cmdline=KERNEL_CMDLINE,
              fields=uefi_fields(cmdline=KERNEL_CMDLINE, stub_block=False), demo=True),
    # The 32-bit firmware enters the 32-bit hand-over entry with paging on; the
    # kernel runs in mixed mode, below 4 GiB, interrupts off.
    uefi_boot("handover32.mixed_mode", "handover32", cmdline=KERNEL_CMDLINE,
              fields=uefi_fields(cmdline=KERNEL_CMDLINE, firmware64=False, stub_block=False), demo=True),
    # The launcher enters the .compat entry with its own handle: the stub builds
    # its block from the launcher's shell line.
    uefi_boot("compat.long_mode", "compat", cmdline=LAUNCHER_CMDLINE,
              kernel_cmdline=rf"\compat_launcher.efi {LAUNCHER_CMDLINE}",
              fields=uefi_fields(cmdline=rf"\compat_launcher.efi {LAUNCHER_CMDLINE}", firmware64=False),
              demo=True),
    # Without long mode the entry returns EFI_UNSUPPORTED to the launcher at once,
    # with the callee-saved registers as they were.
    Case(name="compat.no_long_mode", road="compat", cpu="qemu32", cmdline=LAUNCHER_CMDLINE,
         expect=(r"^compat-launcher: entry returned 0x80000003, callee-saved registers intact$",
                 shell_status(SHELL_SHOWS_UNSUPPORTED_32)),
         reject=(r"EFI stub:", r"compat-launcher: error:"), timeout=UEFI_TIMEOUT),
]
