"""Boot cases of what the stub hands over about the machine's devices under OVMF:
the framebuffer description and EDID, the PCI option-ROM records, DMA stopped
behind PCI bridges, and the Apple firmware steps. The x64 shell runs the device
test application (roads.py: uefi_device_app; efi_device_app/), which installs
fake EDID and Apple protocols and changes the firmware vendor as each case asks,
then starts the image with the case's command line.

The test kernel reports the block's screen description and an FNV-1a digest of
its EDID copy (test-kernel-efi-screen), the type-3 and type-5 setup_data records
(test-kernel-pci-rom-N, test-kernel-device-properties) and every PCI-to-PCI
bridge's command word as it finds it (test-kernel-pci-bridge-N). Each boot takes
a shell countdown and an OVMF start, so the checks share few boots."""

import dataclasses
import re

from roads import OPTION_ROM_DEVICE, OPTION_ROM_VENDOR, plain_option_rom
from uefi_cases import UEFI_TIMEOUT, uefi_boot, uefi_fields

ROAD = "uefi_device_app"
CONSOLE = "console=ttyS0"

# OVMF's standard VGA: BGR modes over a framebuffer at 3 GiB with -m 2G.
STD_VGA = ("-vga", "std")
FRAMEBUFFER_BASE = 0xc0000000
# OVMF's mode numbers on the standard VGA (its list, as the "list" case prints it).
MODE_1024X768 = 7
# By area: 2048x2048 beats the widest mode, 2560x1600.
LARGEST_MODE = (2048, 2048)
VIRTIO_GPU_ONLY = ("-vga", "none", "-device", "virtio-gpu-pci")

# An e1000 with a plain option ROM behind a PCI-to-PCI bridge (bus 1, slot 3).
ROM_CARD_SLOT = 3
ROM_CARD = ("-device", "pci-bridge,id=br1,chassis_nr=1",
            "-device", f"e1000,bus=br1,addr={ROM_CARD_SLOT:#x},romfile={{workdir}}/option_rom.bin")

# What the application's fake protocols hold (efi_device_app/device_app.cpp).
EDID_BYTES = 128
PROPERTIES_SIZE = 120
PROPERTIES_FIRST_REPORT = 100
IN_LIST_MODEL = "MacBookPro15,1"
OTHER_MODEL = "MacBookPro11,1"


def fnv1a(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    return h


def edid_pattern(count):
    return bytes((i * 7 + 3) & 0xff for i in range(count))


ZERO_EDID_SUM = fnv1a(bytes(EDID_BYTES))
PATTERN_EDID_SUM = fnv1a(edid_pattern(EDID_BYTES))
PROPERTIES_SUM = fnv1a(bytes((0xa5 ^ (i * 13)) & 0xff for i in range(PROPERTIES_SIZE)))


def product(model):
    """QEMU's SMBIOS type-1 product name (a comma in an option value is doubled)."""
    return ("-smbios", f"type=1,product={model.replace(',', ',,')}")


def bgr_screen(width, height):
    """The description of a 32-bit BGR mode (OVMF's standard VGA modes are all BGR,
    PixelsPerScanLine equal to the width)."""
    line = width * 4
    return {"kind": 0x70, "width": width, "height": height, "depth": 32, "base": FRAMEBUFFER_BASE,
            "base_high": 0, "size": line * height, "line": line,
            "red_bits": 8, "red_shift": 16, "green_bits": 8, "green_shift": 8,
            "blue_bits": 8, "blue_shift": 0, "pad_bits": 8, "pad_shift": 24,
            "pages": 1, "capabilities": 1}


ZERO_SCREEN = {name: 0 for name in bgr_screen(1, 1)}


def app_line(text):
    return rf"^uefi-device-app: {re.escape(text)}$"


def rom_record(vendor, devid, rom, bus, device):
    """The kernel's line of a type-3 record for `rom` (bytes) of that card."""
    return (rf"^test-kernel-pci-rom-\d+: vendor={vendor:#x} devid={devid:#x} reserved=0x0 "
            rf"rom_size={len(rom):#x} length={len(rom) + 48:#x} segment=0x0 bus={bus:#x} "
            rf"device={device:#x} function=0x0 rom_sum={fnv1a(rom):#x}$")


ROM_CARD_RECORD = rom_record(OPTION_ROM_VENDOR, OPTION_ROM_DEVICE, plain_option_rom(), 1, ROM_CARD_SLOT)


def bridge_line(bus_master):
    return rf"^test-kernel-pci-bridge-\d+: bus=0x0 .* secondary=0x1 command=0x[0-9a-f]+ bus_master={bus_master:#x}$"


SET_OS_CALLS = (app_line('set_os_vendor "Apple Inc."'), app_line('set_os_version "Mac OS X 10.9"'))
# The size query reports less than the blob; the stub retries with the size the
# failing call gives.
PROPERTIES_CALLS = (
    app_line(f"get_all_properties buffer=null size=0x0 -> 0x8000000000000005 size={PROPERTIES_FIRST_REPORT:#x}"),
    app_line(f"get_all_properties buffer=set size={PROPERTIES_FIRST_REPORT:#x} -> 0x8000000000000005 "
             f"size={PROPERTIES_SIZE:#x}"),
    app_line(f"get_all_properties buffer=set size={PROPERTIES_SIZE:#x} -> 0x0 size={PROPERTIES_SIZE:#x}"))
PROPERTIES_RECORD = {"test-kernel-device-properties": {"length": PROPERTIES_SIZE, "sum": PROPERTIES_SUM}}


def device_boot(name, option, *, app=(), qemu_args=STD_VGA, screen=None, edid_sum=ZERO_EDID_SUM,
                app_expect=(), expect=(), report=(), reject=(), more_fields=None, **more):
    """The application, after the lines `app_expect`, starts the image with
    "console=ttyS0 OPTION"; the lines `expect` follow (the stub's calls into the
    fake protocols), then the kernel passes, with `screen` (field values) in its
    screen line and the lines `report` after it."""
    cmdline = f"{CONSOLE} {option}".rstrip()
    fields = uefi_fields(cmdline=cmdline)
    fields["test-kernel-efi-screen"] = {**(screen or {}), "edid_sum": edid_sum}
    fields.update(more_fields or {})
    timeout = more.pop("timeout", UEFI_TIMEOUT)
    case = uefi_boot(name, ROAD, cmdline=cmdline, loader_options=app, qemu_args=qemu_args,
                     expect=(*app_expect, app_line("starting \\zemri.efi"), *expect),
                     reject=(r"EFI stub: ERROR", r"uefi-device-app: error", *reject), fields=fields, **more)
    return dataclasses.replace(case, expect=(*case.expect, *report), timeout=timeout)


UEFI_DEVICE_CASES = [
    # A resolution request picks the 1024x768 mode; a 256-byte EDID gives its
    # first 128 bytes.
    device_boot("uefi_device.gop_resolution", "video=efifb:1024x768", app=("edid=256",),
                screen=bgr_screen(1024, 768), edid_sum=PATTERN_EDID_SUM),
    # The same mode by number, and an EDID of exactly 128 bytes; an e1000 with a
    # plain option ROM behind a bridge gets its type-3 record (so does the VGA
    # card's ROM), and without the DMA option the bridge keeps bus mastering.
    device_boot("uefi_device.gop_mode_number.pci_rom", f"video=efifb:mode={MODE_1024X768}", app=("edid=128",),
                qemu_args=(*STD_VGA, *ROM_CARD), screen=bgr_screen(1024, 768), edid_sum=PATTERN_EDID_SUM,
                report=(ROM_CARD_RECORD, bridge_line(1))),
    # "auto": the largest mode; an EDID one byte short is not copied.
    device_boot("uefi_device.gop_auto.short_edid", "video=efifb:auto", app=("edid=127",),
                screen=bgr_screen(*LARGEST_MODE)),
    # "list": the modes, the current one marked, then the prompt; a key (or the
    # ten-second time-out) goes on, the mode unchanged.
    device_boot("uefi_device.gop_list", "video=efifb:list",
                expect=(r"^Available graphics modes are 0-29$",
                        r"^  \* = current mode$", r"^  - = unusable mode$",
                        r"^Mode   0 \* : Resolution 1280x800-bgr$",
                        r"^Mode   1   : Resolution 640x480-bgr$",
                        rf"^Mode {MODE_1024X768:3}   : Resolution 1024x768-bgr$",
                        r"^Mode  29   : Resolution 2560x1600-bgr$",
                        r"^Press any key to continue \(or wait 10 seconds\)$"),
                keys=((r"Press any key to continue", "ret"),),
                screen=bgr_screen(1280, 800), timeout=UEFI_TIMEOUT + 30),
    # virtio-gpu alone is blit-only: no usable handle, the description and the
    # EDID copy stay zero. The vendor "AppleX" is not Apple: no Apple call, no
    # properties record, even with the protocols there and a listed model.
    device_boot("uefi_device.virtio_gpu.vendor_applex", "", app=("edid=128", "apple", "vendor=AppleX"),
                qemu_args=(*VIRTIO_GPU_ONLY, *product(IN_LIST_MODEL)), screen=ZERO_SCREEN,
                app_expect=(r'^uefi-device-app: firmware vendor "AppleX" revision 0x[0-9a-f]+$',),
                reject=(r"uefi-device-app: (get_all_properties|set_os)", r"^test-kernel-device-properties:")),
    # "efi=disable_early_pci_dma": the bridge's bus mastering is off at kernel
    # entry; the ROM copy was made before and the display is still described.
    device_boot("uefi_device.disable_early_pci_dma", "efi=disable_early_pci_dma video=efifb:1024x768",
                qemu_args=(*STD_VGA, *ROM_CARD), screen=bgr_screen(1024, 768),
                report=(ROM_CARD_RECORD, bridge_line(0)), reject=(bridge_line(1),)),
    # Apple firmware on a listed model: the properties record (after one retry),
    # then the set-OS calls, vendor first.
    device_boot("uefi_device.apple.listed_model", "", app=("apple", "vendor=Apple", "revision=0x10000"),
                qemu_args=(*STD_VGA, *product(IN_LIST_MODEL)), screen=bgr_screen(1280, 800),
                expect=(*PROPERTIES_CALLS, *SET_OS_CALLS), more_fields=PROPERTIES_RECORD),
    # Another model: the properties record still, but no set-OS call.
    device_boot("uefi_device.apple.other_model", "", app=("apple", "vendor=Apple"),
                qemu_args=(*STD_VGA, *product(OTHER_MODEL)), screen=bgr_screen(1280, 800),
                expect=PROPERTIES_CALLS, reject=(r"uefi-device-app: set_os",), more_fields=PROPERTIES_RECORD),
]
