"""Boot cases of the UEFI roads: OVMF starts the image through each of its UEFI
entries (roads.py: the boot manager, the shell and -kernel on 64-bit firmware,
the Secure Boot fallback to the 64-bit hand-over entry, the 32-bit hand-over
entry and the .compat launcher on 32-bit firmware). Until the stub boots the
kernel, its stand-in boot flow says on the firmware console which way it came in
and with what command line, and exits to the firmware with EFI_UNSUPPORTED.

One OVMF boot takes about ten seconds under the software CPU (the shell adds a
five-second countdown): the cases are few, each decided by log cues."""

import re

from case_model import Case
from roads import SHELL_STATUS_PREFIX

UEFI_TIMEOUT = 90.0
STAND_IN = "Stand-in boot flow"
EFI_UNSUPPORTED_64 = 0x8000000000000003
EFI_UNSUPPORTED_32 = 0x80000003
# What %lasterror% shows for them: the 64-bit shell drops the error bit (0x3
# after Exit with 0x8000000000000003, measured with a returning probe too); the
# 32-bit shell keeps the status whole.
SHELL_SHOWS_UNSUPPORTED_64 = 0x3
SHELL_SHOWS_UNSUPPORTED_32 = EFI_UNSUPPORTED_32
FIRMWARE_CALLS_MADE = 1000  # the stand-in's count of firmware calls with efi=debug


def stub_line(level, text):
    return rf"^EFI stub: {level}: {STAND_IN}: {re.escape(text)}$"


def stand_in_lines(width, block, cmdline, debug=False):
    """The stand-in's lines, in order, for a firmware width (64 or 32), with or
    without a block from the boot loader, and the command line it built."""
    lines = [stub_line("WARNING", f"{width}-bit firmware, {'block from the boot loader' if block else 'no block'}"),
             stub_line("WARNING", f'command line "{cmdline}"')]
    if debug:
        lines.append(stub_line("DEBUG", f"{FIRMWARE_CALLS_MADE} firmware calls made"))
    lines.append(stub_line("ERROR", f"exiting with status {EFI_UNSUPPORTED_64:#x}"))
    return tuple(lines)


def shell_status(status):
    """The line startup.nsh prints with the status the program returned."""
    return rf"^{re.escape(SHELL_STATUS_PREFIX)}{status:#x}$"


DEBUG_LINE = r"^EFI stub: DEBUG: "


def uefi_case(name, road, *, width, block, cmdline, stub_cmdline=None, debug=False, status=None, **more):
    """The stub is entered on `road` and reports it; with `status`, the shell then
    shows the status the stub exited with. `stub_cmdline`: the command line the
    stub builds, where it is not `cmdline` itself."""
    expect = stand_in_lines(width, block, cmdline if stub_cmdline is None else stub_cmdline, debug)
    if status is not None:
        expect += (shell_status(status),)
    return Case(name=name, road=road, cmdline=cmdline, expect=expect,
                reject=() if debug else (DEBUG_LINE,), timeout=UEFI_TIMEOUT, **more)


SHELL_ARGUMENTS = 'console=ttyS0 efi=debug "quoted words"'
LAUNCHER_CMDLINE = "console=ttyS0"

UEFI_CASES = [
    # The boot manager starts \EFI\BOOT\BOOTX64.EFI with no load options.
    uefi_case("uefi.boot_manager", "uefi", width=64, block=False, cmdline=None, stub_cmdline="", demo=True),
    # The shell passes its whole line, the program's path first, and keeps the
    # status that Exit returned in %lasterror%.
    uefi_case("uefi_shell.arguments", "uefi_shell", width=64, block=False, cmdline=SHELL_ARGUMENTS,
              stub_cmdline=rf"\zemri.efi {SHELL_ARGUMENTS}", debug=True, status=SHELL_SHOWS_UNSUPPORTED_64,
              demo=True),
    # "quiet" silences every stub line; the status still comes back.
    Case(name="uefi_shell.quiet", road="uefi_shell", cmdline="quiet",
         expect=(shell_status(SHELL_SHOWS_UNSUPPORTED_64),), reject=(r"EFI stub:",), timeout=UEFI_TIMEOUT),
    # OVMF's own loader takes -kernel through LoadImage; the load options are the
    # -append text.
    uefi_case("uefi_kernel.append", "uefi_kernel", width=64, block=False, cmdline="console=ttyS0 efi=debug",
              debug=True, demo=True),
    # The Secure Boot firmware refuses the unsigned image and calls the 64-bit
    # hand-over entry with its block, whose command line is the -append text.
    uefi_case("handover64.secure_boot_fallback", "handover64", width=64, block=True, cmdline="console=ttyS0",
              demo=True),
    # The 32-bit firmware enters the 32-bit hand-over entry with paging on; the
    # stub's calls go through the thunk while the firmware's timer interrupts run.
    uefi_case("handover32.firmware_calls", "handover32", width=32, block=True, cmdline="console=ttyS0 efi=debug",
              debug=True, demo=True),
    # The launcher enters the .compat entry with its own handle: the stub sees the
    # launcher's shell line, and its Exit ends the launcher.
    uefi_case("compat.long_mode", "compat", width=32, block=False, cmdline=LAUNCHER_CMDLINE,
              stub_cmdline=rf"\compat_launcher.efi {LAUNCHER_CMDLINE}", status=SHELL_SHOWS_UNSUPPORTED_32, demo=True),
    # Without long mode the entry returns EFI_UNSUPPORTED to the launcher at once,
    # with the callee-saved registers as they were.
    Case(name="compat.no_long_mode", road="compat", cpu="qemu32", cmdline=LAUNCHER_CMDLINE,
         expect=(r"^compat-launcher: entry returned 0x80000003, callee-saved registers intact$",
                 shell_status(SHELL_SHOWS_UNSUPPORTED_32)),
         reject=(r"EFI stub:", r"compat-launcher: error:"), timeout=UEFI_TIMEOUT),
]
