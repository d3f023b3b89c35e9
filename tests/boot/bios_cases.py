"""Boot cases of the BIOS road: QEMU's own loader with SeaBIOS starts the image's
real-mode setup program. The test kernel reports what the setup program put in
its block (tests/boot/kernel/block_report.cpp): test-kernel-header, -memory,
-e820-N, -edd, -edd-N, -mbr, -screen, -framebuffer and the text rows -text-N."""

import re

from case_model import Case

KERNEL_PASSED = 33  # the test kernel's isa-debug-exit value 0x10
# The setup program's and the loader's messages go to the first serial port.
SETUP_SERIAL = "earlyprintk=serial,ttyS0,115200"
SETUP_SEGMENT = 0x10000  # QEMU loads the setup sectors at 0x1000:0000

PROMPT = r"Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
INPUT_PROMPT = r'Enter a video mode or "scan" to scan for additional modes: '
MODE_LIST_HEAD = r"^Mode: Resolution:  Type: "
PROBING_EDD = r"Probing EDD \(edd=off to disable\)\.\.\. ok"
KEEP_CURRENT_MODE = 0x0f04

# SeaBIOS 1.16 (Debian bookworm) on QEMU 7.2's pc machine with -m 1G and the
# qemu64 processor: its E820 answers and memory sizes, measured; the setup
# program must pass them on unchanged.
SEABIOS_E820 = (
    (0x0, 0x9fc00, 1),
    (0x9fc00, 0x400, 2),
    (0xf0000, 0x10000, 2),
    (0x100000, 0x3fee0000, 1),
    (0x3ffe0000, 0x20000, 2),
    (0xfffc0000, 0x40000, 2),
    (0xfd00000000, 0x300000000, 2),
)
SEABIOS_E801_KIB = 0xffb80  # 0x3c00 KiB below 16 MiB + 0x3efe blocks of 64 KiB above
SEABIOS_EXTENDED_KIB = 0xfc00
SEABIOS_SHIFT_FLAGS = 0
# E980h is not supported: carry set, AH = 0x86, the other registers as given.
SEABIOS_SPEEDSTEP = (0x8680, 0, 0, 0x47534943)


def in_setup_zero_data(facts, value):
    low, high = SETUP_SEGMENT + 0x4680, SETUP_SEGMENT + 0x5a00
    return None if low <= value <= high - 0x1000 else \
        f"{value:#x}: the block is not in the setup program's zero-initialised data"


def e820_fields(map_):
    fields = {"test-kernel-memory": {"e820_count": len(map_)}}
    for index, (base, length, kind) in enumerate(map_):
        fields[f"test-kernel-e820-{index}"] = {"base": base, "length": length, "type": kind}
    return fields


def bios_case(name, cmdline, *, expect=(), after=(), fields=None, **more):
    """A BIOS boot that reaches the test kernel: `expect` in the log before its
    line, `after` among its report lines."""
    checks = {"test-kernel": {"block": in_setup_zero_data}}
    for prefix, values in (fields or {}).items():
        checks.setdefault(prefix, {}).update(values)
    return Case(name=name, road="bios", cmdline=cmdline,
                expect=(*expect, r"^test-kernel: pass ", *after),
                fields=checks, exit_status=KERNEL_PASSED, **more)


def screen_fields(mode, cols, lines, kind=1, video_mode=None, **more):
    fields = {"test-kernel-screen": {"mode": mode, "cols": cols, "lines": lines, "kind": kind, **more}}
    if video_mode is not None:
        fields["test-kernel-header"] = {"video_mode": video_mode}
    return fields


def merged(*dicts):
    result = {}
    for d in dicts:
        for prefix, values in d.items():
            result.setdefault(prefix, {}).update(values)
    return result


# Disks: signatures 0x11111111 (ends in 0x55 0xaa), 0x22222222 (does not),
# 0x33333333 (does): drives 0x80, 0x81, 0x82.
THREE_DISKS = ((0x11111111, True), (0x22222222, False), (0x33333333, True))


def edd_fields(count, signatures, mbr_count):
    fields = {"test-kernel-edd": {"count": count, "mbr_count": mbr_count},
              "test-kernel-mbr": {f"s8{i:x}": s for i, s in enumerate(signatures)}}
    for index in range(count):
        fields[f"test-kernel-edd-{index}"] = {"drive": 0x80 + index, "sector_size": 0x200, "params_size": 0x1e}
    return fields


MENU_ON_SCREEN = r"^test-kernel-text-\d+: .*(Press <ENTER>|Mode: Resolution)"
# The menu's 30 seconds are counted on the guest's clock, run by the instructions
# (-icount) and read through the RTC, so a host too busy to run the guest cannot
# make them pass before a typed key is read (16 ns an instruction: a minute or
# more of host time). The setup program empties the keyboard buffer right after
# its prompt, so a key typed then is lost; on this clock the harness types keys
# that nothing answers again. Its time-out leaves a loaded machine room.
GUEST_CLOCK = ("-icount", "shift=4", "-rtc", "clock=vm")
MENU_TIMEOUT = 240.0


def menu_case(name, keys, *, cmdline="vga=ask", expect=(), after=(), fields=None, switched=True, **more):
    """A boot through the menu. After a mode switch the saved screen is back, so
    nothing of the menu remains on it; a kept mode leaves the screen alone."""
    more.setdefault("qemu_args", GUEST_CLOCK)
    more.setdefault("timeout", MENU_TIMEOUT)
    return bios_case(name, f"{SETUP_SERIAL} {cmdline}", keys=keys,
                     expect=(PROMPT, *expect), after=after if switched else (*after, MENU_ON_SCREEN),
                     fields=fields, reject=(MENU_ON_SCREEN,) if switched else (), **more)


def refused_cpu_case(name, cpu, *messages):
    lines = (*messages, "Unable to boot - please use a kernel appropriate for your CPU.")
    return Case(name=name, road="bios", cpu=cpu, cmdline=SETUP_SERIAL,
                expect=tuple(rf"^{re.escape(line)}$" for line in lines),
                expect_screen=tuple(rf"^{re.escape(line.rstrip())}$" for line in lines),
                reject=(r"test-kernel",), stays_halted=True)


BIOS_CASES = [
    bios_case("bios.qemu_loader", f"{SETUP_SERIAL} console=ttyS0", initrd_size=0x12340, demo=True,
              fields=merged(
                  # load_flags: 0x81 as QEMU's loader sets them, bit 1 from the randomised placement.
                  {"test-kernel-header": {"loader_kind": 0xb0, "load_flags": 0x83, "heap_limit": 0xfe00,
                                          "cmdline_address": 0x20000, "initrd_length": 0x12340,
                                          "video_mode": 0xffff, "hook": 0, "pm_entry": 0x100000},
                   "test-kernel-memory": {"e801_kib": SEABIOS_E801_KIB, "ext_kib": SEABIOS_EXTENDED_KIB,
                                          "kbd": SEABIOS_SHIFT_FLAGS,
                                          **{f"speedstep{i}": v for i, v in enumerate(SEABIOS_SPEEDSTEP)}},
                   "test-kernel-edd": {"count": 0, "mbr_count": 0}},
                  e820_fields(SEABIOS_E820)),
              expect=(PROBING_EDD,), reject=(r"early console in setup code",)),
    bios_case("bios.debug_message", f"{SETUP_SERIAL} debug", expect=(r"^early console in setup code$",)),
    # Disks.
    bios_case("bios.edd_three_disks", SETUP_SERIAL, disks=THREE_DISKS, expect=(PROBING_EDD,),
              fields=edd_fields(3, (0x11111111, 0x22222222, 0x33333333), 3)),
    bios_case("bios.edd_one_disk_with_boot_signature", SETUP_SERIAL, disks=((0xcafe0001, True),),
              fields=edd_fields(1, (0xcafe0001,), 1)),
    bios_case("bios.edd_off", f"{SETUP_SERIAL} edd=off", disks=THREE_DISKS,
              fields=edd_fields(0, (0, 0, 0), 0), reject=(r"Probing EDD",)),
    bios_case("bios.edd_skipmbr", f"{SETUP_SERIAL} edd=skipmbr", disks=THREE_DISKS, expect=(PROBING_EDD,),
              fields=edd_fields(3, (0, 0, 0), 0)),
    bios_case("bios.quiet", f"{SETUP_SERIAL} quiet", disks=THREE_DISKS,
              fields=edd_fields(3, (0x11111111, 0x22222222, 0x33333333), 3), reject=(r"Probing EDD",)),
    # Video modes from the command line.
    bios_case("bios.vga_normal", f"{SETUP_SERIAL} vga=normal",
              fields=screen_fields(3, 80, 25, font=16, video_mode=0xffff)),
    bios_case("bios.vga_ext", f"{SETUP_SERIAL} vga=ext", fields=screen_fields(3, 80, 50, font=8, video_mode=0xfffe)),
    # QEMU reads vga= as a C number; decimal keeps the harness's field parser happy.
    bios_case("bios.vesa_linear_framebuffer", f"{SETUP_SERIAL} vga=792",
              fields={"test-kernel-screen": {"kind": 0x23},
                      "test-kernel-header": {"video_mode": 0x318},
                      "test-kernel-framebuffer": {"width": 1024, "height": 768, "depth": 24, "line": 3072,
                                                  "base": 0xfd000000, "red": 0x1008, "green": 0x0808,
                                                  "blue": 0x0008, "size": 0x100,  # 16 MiB in 64 KiB units
                                                  "pm_segment": 0}}),  # SeaBIOS has no 4F0Ah
    bios_case("bios.undefined_video_mode", f"{SETUP_SERIAL} vga=3848",
              expect=(r"^Undefined video mode number: f08$", PROMPT, MODE_LIST_HEAD, r"^0 F00   80x25      VGA",
                      INPUT_PROMPT),
              keys=((PROMPT, "ret"), (INPUT_PROMPT, "ret")), qemu_args=GUEST_CLOCK, timeout=MENU_TIMEOUT,
              fields=screen_fields(3, 80, 25, video_mode=KEEP_CURRENT_MODE)),
    # The menu, driven through the monitor.
    menu_case("bios.menu_space_keeps_the_mode", ((PROMPT, "spc"),), switched=False,
              fields=screen_fields(3, 80, 25, video_mode=KEEP_CURRENT_MODE)),
    menu_case("bios.menu_label", ((PROMPT, "ret"), (INPUT_PROMPT, "1 ret")),
              expect=(MODE_LIST_HEAD, r"^0 F00   80x25      VGA", INPUT_PROMPT + "1$"),
              fields=screen_fields(3, 80, 50, video_mode=1)),
    menu_case("bios.menu_mode_number", ((PROMPT, "ret"), (INPUT_PROMPT, "f 0 5 ret")),
              expect=(INPUT_PROMPT + "f05$",), fields=screen_fields(3, 80, 30, video_mode=0x0f05)),
    menu_case("bios.menu_scan", ((PROMPT, "ret"), (INPUT_PROMPT, "s c a n ret"), (INPUT_PROMPT, "ret")),
              expect=(MODE_LIST_HEAD, INPUT_PROMPT + "scan$", MODE_LIST_HEAD, INPUT_PROMPT + "$"),
              fields=screen_fields(3, 80, 25, video_mode=KEEP_CURRENT_MODE)),
    menu_case("bios.menu_backspace", ((PROMPT, "ret"), (INPUT_PROMPT, "2 backspace 1 ret")),
              expect_raw=(INPUT_PROMPT + "2\x08 \x081\r\n",),
              fields=screen_fields(3, 80, 50, video_mode=1)),
    # No key: the 30 seconds pass, on a clock that runs with the instructions.
    menu_case("bios.menu_timeout", (), qemu_args=("-icount", "shift=10", "-rtc", "clock=vm"), switched=False,
              fields=screen_fields(3, 80, 25, video_mode=KEEP_CURRENT_MODE)),
    # The processor check, on the screen and the serial port.
    refused_cpu_case("bios.cpu_without_long_mode", "qemu64,-lm",
                     "This kernel requires an x86-64 CPU, but only detected an i686 CPU."),
    refused_cpu_case("bios.cpu_without_sse2", "qemu64,-sse2",
                     "This kernel requires the following features not present on the CPU:", "sse2 "),
]
