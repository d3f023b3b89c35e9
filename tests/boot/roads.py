"""How each road into the image is started under QEMU. A road turns a case into
the QEMU arguments that deliver the image and names the machine type; the common
machine arguments are the harness's."""

import os
import re
import shutil
from dataclasses import dataclass
from pathlib import Path


def _check_module_path(path):
    # QEMU's multiboot loader splits -initrd at commas into several modules.
    if "," in path:
        raise ValueError(f"image path {path!r} contains a comma, which -initrd cannot carry")
    return path


class Road:
    """What a road has unless it says otherwise: the pc machine, and no file of
    the host beyond the build outputs."""

    machine = "pc"

    @staticmethod
    def console_text(raw):
        """The first serial port's bytes as the checks read them: CR LF as LF."""
        return raw.replace("\r\n", "\n")

    def required_files(self):
        return ()


class MultibootRoad(Road):
    """The test loader (tests/boot/loaders), started by QEMU's multiboot support,
    plays a boot loader that enters the protected-mode part directly."""

    default_load = 0x100000

    def __init__(self, name):
        self.name = name

    def load_address(self, case):
        return case.load if case.load is not None else self.default_load

    def qemu_args(self, case, paths):
        words = [f"road={self.name}", f"load={self.load_address(case):#x}", *case.loader_options]
        append = " ".join(words)
        if case.cmdline is not None:
            append += " -- " + case.cmdline
        args = ["-kernel", paths.test_loader, "-append", append]
        if case.with_image:
            modules = [_check_module_path(paths.image)]
            if paths.initrd:
                modules.append(_check_module_path(paths.initrd))
            args += ["-initrd", ",".join(modules)]
        return args


class BiosRoad(Road):
    """QEMU's own loader (-kernel, with SeaBIOS) loads the image like a BIOS boot
    loader and starts the setup program, which enters the protected-mode part at
    0x100000. The case's disks are made in its directory."""

    default_load = 0x100000
    disk_bytes = 1 << 20

    def load_address(self, case):
        return self.default_load

    def qemu_args(self, case, paths):
        args = ["-kernel", paths.image]
        if case.cmdline is not None:
            args += ["-append", case.cmdline]
        if paths.initrd:
            args += ["-initrd", _check_module_path(paths.initrd)]
        for index, (signature, boot_signature) in enumerate(case.disks):
            sector = bytearray(512)
            sector[0x1b8:0x1bc] = signature.to_bytes(4, "little")
            if boot_signature:
                sector[0x1fe:0x200] = b"\x55\xaa"
            disk = os.path.join(paths.workdir, f"disk{index}.img")
            Path(disk).write_bytes(bytes(sector) + bytes(self.disk_bytes - len(sector)))
            args += ["-drive", f"file={disk},format=raw,if=ide,index={index}"]
        return args


# --- UEFI firmware (Debian's OVMF builds) ------------------------------------------

OVMF_DIR = "/usr/share/OVMF"


@dataclass(frozen=True)
class Firmware:
    """One OVMF build: its code, the variable store it starts from (each case boots
    a copy of its own) and whether it is a Secure Boot build, which needs SMM and
    a flash that only SMM may write."""
    code: str
    variables: str
    secure: bool

    @property
    def machine(self):
        return "q35,smm=on" if self.secure else "q35"

    def qemu_args(self, workdir):
        variables = os.path.join(workdir, "ovmf_vars.fd")
        shutil.copyfile(self.variables, variables)
        args = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={self.code}",
                "-drive", f"if=pflash,format=raw,unit=1,file={variables}"]
        if self.secure:
            args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        return args


OVMF_X64 = Firmware(f"{OVMF_DIR}/OVMF_CODE_4M.fd", f"{OVMF_DIR}/OVMF_VARS_4M.fd", secure=False)
# With the Microsoft keys enrolled, so that LoadImage refuses the unsigned image.
OVMF_X64_SECURE_BOOT = Firmware(f"{OVMF_DIR}/OVMF_CODE_4M.secboot.fd", f"{OVMF_DIR}/OVMF_VARS_4M.ms.fd",
                                secure=True)
# Debian ships the 32-bit firmware only as a Secure Boot build; its store enrols no key.
OVMF_IA32 = Firmware(f"{OVMF_DIR}/OVMF32_CODE_4M.secboot.fd", f"{OVMF_DIR}/OVMF32_VARS_4M.fd", secure=True)

# OVMF's terminal driver decorates the serial console with VT100 sequences
# (screen clears, cursor moves, colours) that may fall inside a line.
TERMINAL_SEQUENCE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")
# The line startup.nsh prints once the program has returned to the shell.
SHELL_STATUS_PREFIX = "uefi-shell: exit status "


class UefiRoad(Road):
    """OVMF starts the image; where it places it is its own choice, so the road has
    no load address. No network card: OVMF would try to boot from it for minutes."""

    def __init__(self, firmware):
        self.firmware = firmware
        self.machine = firmware.machine

    def load_address(self, case):
        return None

    def required_files(self):
        return (self.firmware.code, self.firmware.variables)

    @staticmethod
    def console_text(raw):
        return TERMINAL_SEQUENCE.sub("", Road.console_text(raw))

    def qemu_args(self, case, paths):
        return [*self.firmware.qemu_args(paths.workdir), "-nic", "none", *self.delivery(case, paths)]

    @staticmethod
    def esp_drive(paths, files):
        """A FAT drive (QEMU's vvfat) showing the directory `esp` of the case, which
        gets `files`: {path on the drive: a file to copy, or bytes}."""
        root = Path(paths.workdir) / "esp"
        for name, content in files.items():
            target = root / name
            target.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                target.write_bytes(content)
            else:
                shutil.copyfile(content, target)
        return ["-drive", f"format=raw,file=fat:rw:{root}"]


class BootManagerRoad(UefiRoad):
    """The firmware's boot manager starts the removable-media default file, through
    LoadImage and the PE/COFF entry. It passes no load options."""

    def delivery(self, case, paths):
        if case.cmdline is not None:
            raise ValueError("the boot manager passes no command line: give cmdline=None")
        return self.esp_drive(paths, {"EFI/BOOT/BOOTX64.EFI": paths.image})


class ShellRoad(UefiRoad):
    """No boot file on the drive, so the firmware falls to its shell, which runs
    startup.nsh after a countdown: the program with the case's command line, then
    a line with the status the program returned (`%lasterror%`), then power-off.
    The image lies on the drive as \\zemri.efi; the shell runs it, or with
    `via_launcher` the .compat launcher, which loads it from there."""

    def __init__(self, firmware, via_launcher=False):
        super().__init__(firmware)
        self.via_launcher = via_launcher

    def delivery(self, case, paths):
        cmdline = case.cmdline or ""
        if any(c in cmdline for c in "%^\r\n"):
            raise ValueError(f"the shell would interpret {cmdline!r}: no %, ^ or line break")
        files = {"zemri.efi": paths.image}
        program = "zemri.efi"
        if self.via_launcher:
            if not paths.compat_launcher:
                raise ValueError("the road runs the .compat launcher: give --compat-launcher or --build-dir")
            program = "compat_launcher.efi"
            files[program] = paths.compat_launcher
        script = ["fs0:", f"\\{program} {cmdline}".rstrip(),
                  f'echo "{SHELL_STATUS_PREFIX}%lasterror%"', "reset -s"]
        files["startup.nsh"] = "".join(line + "\r\n" for line in script).encode()
        return self.esp_drive(paths, files)


class KernelRoad(UefiRoad):
    """QEMU's -kernel under OVMF: the firmware's own loader takes the image through
    LoadImage (the PE/COFF entry), or, where LoadImage refuses it (the Secure Boot
    firmware with an unsigned image, the 32-bit firmware with an x86-64 image),
    calls a hand-over entry with a boot parameter block it has filled in."""

    def delivery(self, case, paths):
        args = ["-kernel", paths.image]
        if case.cmdline is not None:
            args += ["-append", case.cmdline]
        if paths.initrd:
            args += ["-initrd", _check_module_path(paths.initrd)]
        return args


ROADS = {
    "head32": MultibootRoad("head32"),
    "head64": MultibootRoad("head64"),
    "bios": BiosRoad(),
    "uefi": BootManagerRoad(OVMF_X64),
    "uefi_shell": ShellRoad(OVMF_X64),
    "uefi_kernel": KernelRoad(OVMF_X64),
    "handover64": KernelRoad(OVMF_X64_SECURE_BOOT),
    "handover32": KernelRoad(OVMF_IA32),
    "compat": ShellRoad(OVMF_IA32, via_launcher=True),
}
