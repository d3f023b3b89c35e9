"""How each road into the image is started under QEMU. A road turns a case into
the QEMU arguments that deliver the image and names the machine type; the common
machine arguments are the harness's."""

import dataclasses
import os
import re
import shutil
import subprocess
import time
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
    firmware_label = "SeaBIOS"  # what starts the machine, as the demo's table names it

    @staticmethod
    def console_text(raw):
        """The first serial port's bytes as the checks read them: CR LF as LF."""
        return raw.replace("\r\n", "\n")

    def required_files(self):
        return ()

    def start_helpers(self, case, paths):
        """Processes the machine needs beside QEMU, started before it; the harness
        stops them after the boot."""
        return []


class MultibootRoad(Road):
    """The test loader (tests/boot/loaders), started by QEMU's multiboot support,
    plays a boot loader that enters the protected-mode part directly."""

    default_load = 0x100000
    firmware_label = "SeaBIOS, test loader"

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


# --- A software TPM ---------------------------------------------------------------

SWTPM = "/usr/bin/swtpm"
# swtpm creates its control socket at once; the wait only covers a loaded host.
SWTPM_START_SECONDS = 30.0


def tpm_socket(paths):
    return os.path.join(paths.workdir, "swtpm.sock")


def start_swtpm(paths):
    """A TPM 2.0 with its state in the case's directory, serving QEMU's emulator
    backend on a control socket; it ends when QEMU disconnects."""
    state, socket = os.path.join(paths.workdir, "tpm"), tpm_socket(paths)
    os.makedirs(state, exist_ok=True)
    if os.path.exists(socket):
        os.unlink(socket)
    log = open(os.path.join(paths.workdir, "swtpm.out"), "wb")
    proc = subprocess.Popen([SWTPM, "socket", "--tpm2", "--tpmstate", f"dir={state}",
                             "--ctrl", f"type=unixio,path={socket}", "--terminate"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    deadline = time.monotonic() + SWTPM_START_SECONDS
    while not os.path.exists(socket):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError(f"swtpm did not create {socket} (see swtpm.out)")
        time.sleep(0.05)
    return proc


# --- UEFI firmware (Debian's OVMF builds) ------------------------------------------

SBSIGN = "/usr/bin/sbsign"

OVMF_DIR = "/usr/share/OVMF"


@dataclass(frozen=True)
class Firmware:
    """One OVMF build: its code, the variable store it starts from (each case boots
    a copy of its own) and whether it is a Secure Boot build, which needs SMM and
    a flash that only SMM may write."""
    code: str
    variables: str
    secure: bool
    label: str = "OVMF"

    @property
    def machine(self):
        return "q35,smm=on" if self.secure else "q35"

    def qemu_args(self, workdir, keep_variables=False):
        variables = os.path.join(workdir, "ovmf_vars.fd")
        if not (keep_variables and os.path.exists(variables)):
            shutil.copyfile(self.variables, variables)
        args = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={self.code}",
                "-drive", f"if=pflash,format=raw,unit=1,file={variables}"]
        if self.secure:
            args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        return args


OVMF_X64 = Firmware(f"{OVMF_DIR}/OVMF_CODE_4M.fd", f"{OVMF_DIR}/OVMF_VARS_4M.fd", secure=False,
                    label="OVMF x64")
# With the Microsoft keys enrolled, so that LoadImage refuses the unsigned image.
OVMF_X64_SECURE_BOOT = Firmware(f"{OVMF_DIR}/OVMF_CODE_4M.secboot.fd", f"{OVMF_DIR}/OVMF_VARS_4M.ms.fd",
                                secure=True, label="OVMF x64 Secure Boot")
# The Secure Boot build with Debian's test ("snakeoil") keys enrolled: Secure
# Boot is on, and an image signed with that key passes LoadImage.
OVMF_X64_SNAKEOIL = Firmware(f"{OVMF_DIR}/OVMF_CODE_4M.secboot.fd", f"{OVMF_DIR}/OVMF_VARS_4M.snakeoil.fd",
                             secure=True, label="OVMF x64 Secure Boot, test keys")
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSPHRASE = "snakeoil"
# Debian ships the 32-bit firmware only as a Secure Boot build; its store enrols no key.
OVMF_IA32 = Firmware(f"{OVMF_DIR}/OVMF32_CODE_4M.secboot.fd", f"{OVMF_DIR}/OVMF32_VARS_4M.fd", secure=True,
                     label="OVMF ia32")

# OVMF's terminal driver decorates the serial console with VT100 sequences
# (screen clears, cursor moves, colours) that may fall inside a line.
TERMINAL_SEQUENCE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")
# The line startup.nsh prints once the program has returned to the shell.
SHELL_STATUS_PREFIX = "uefi-shell: exit status "


class UefiRoad(Road):
    """OVMF starts the image; where it places it is its own choice, so the road has
    no load address. No network card: OVMF would try to boot from it for minutes."""

    def __init__(self, firmware, tpm=False, keep_variables=False):
        self.firmware = firmware
        self.machine = firmware.machine
        self.firmware_label = firmware.label
        self.tpm = tpm                        # a TPM 2.0 (swtpm) on the TIS interface
        self.keep_variables = keep_variables  # the boots of a case share one variable store

    def load_address(self, case):
        return None

    def required_files(self):
        return (self.firmware.code, self.firmware.variables, *((SWTPM,) if self.tpm else ()))

    @staticmethod
    def console_text(raw):
        return TERMINAL_SEQUENCE.sub("", Road.console_text(raw))

    def qemu_args(self, case, paths):
        tpm = []
        if self.tpm:
            tpm = ["-chardev", f"socket,id=tpmchr,path={tpm_socket(paths)}",
                   "-tpmdev", "emulator,id=tpm0,chardev=tpmchr", "-device", "tpm-tis,tpmdev=tpm0"]
        return [*self.firmware.qemu_args(paths.workdir, self.keep_variables), "-nic", "none", *tpm,
                *self.delivery(case, paths)]

    def start_helpers(self, case, paths):
        return [start_swtpm(paths)] if self.tpm else []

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

    def __init__(self, firmware, via_launcher=False, esp_files=None, prelude=(), **more):
        super().__init__(firmware, **more)
        self.via_launcher = via_launcher
        # esp_files(paths) -> {name: file or bytes}: more files on the drive;
        # prelude: shell lines run (in fs0:) before the program.
        self.esp_files = esp_files
        self.prelude = tuple(prelude)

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
        if self.esp_files:
            files.update(self.esp_files(paths))
        script = ["fs0:", *self.prelude, f"\\{program} {cmdline}".rstrip(),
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


class DeviceAppRoad(UefiRoad):
    """The x64 shell runs the device test application (efi_device_app/) with the
    case's `loader_options` as its own words; it dresses the firmware up as they
    ask and starts \\zemri.efi with the command line as load options. The case's
    directory also gets a plain option ROM for a PCI card, `option_rom.bin`, which
    the case's QEMU arguments name as `{workdir}/option_rom.bin`."""

    def delivery(self, case, paths):
        if not paths.device_app:
            raise ValueError("the road runs the device test application: give --build-dir")
        cmdline = case.cmdline or ""
        words = " ".join((*case.loader_options, "--", cmdline)).rstrip()
        if any(c in words for c in "%^\r\n"):
            raise ValueError(f"the shell would interpret {words!r}: no %, ^ or line break")
        Path(paths.workdir, "option_rom.bin").write_bytes(plain_option_rom())
        script = ["fs0:", f"\\device_app.efi {words}",
                  f'echo "{SHELL_STATUS_PREFIX}%lasterror%"', "reset -s"]
        return self.esp_drive(paths, {"zemri.efi": paths.image, "device_app.efi": paths.device_app,
                                      "startup.nsh": "".join(line + "\r\n" for line in script).encode()})


# The card the option ROM is for: QEMU's e1000.
OPTION_ROM_VENDOR, OPTION_ROM_DEVICE = 0x8086, 0x100e
OPTION_ROM_BYTES = 0x1000


def plain_option_rom():
    """A legacy option ROM of one 4 KiB image (OVMF takes a 2 KiB ROM window for
    no ROM at all): 0x55 0xaa, its size in 512-byte units, a PCI data structure
    naming the card (network class), a code type with no UEFI driver, and a byte
    that makes the image sum to zero."""
    rom = bytearray(OPTION_ROM_BYTES)
    rom[0:3] = bytes((0x55, 0xaa, OPTION_ROM_BYTES // 512))
    rom[0x18:0x1a] = (0x40).to_bytes(2, "little")
    pcir = b"PCIR" + OPTION_ROM_VENDOR.to_bytes(2, "little") + OPTION_ROM_DEVICE.to_bytes(2, "little") + \
        bytes(2) + (0x18).to_bytes(2, "little") + bytes((0, 0x00, 0x00, 0x02)) + \
        (OPTION_ROM_BYTES // 512).to_bytes(2, "little") + bytes(2) + bytes((0, 0x80)) + bytes(2)
    rom[0x40:0x40 + len(pcir)] = pcir
    rom[0x100:0x120] = b"plain test option ROM, no code.\0"
    rom[-1] = -sum(rom) & 0xff
    return bytes(rom)


def run_tool(command):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode:
        raise RuntimeError(f"{command[0]} failed ({result.returncode}): {result.stderr.strip()}")


def signed_copy(paths, program, name):
    """`program` signed with the test key, as `name` in the case's directory."""
    key, signed = os.path.join(paths.workdir, "db.key"), os.path.join(paths.workdir, name)
    run_tool(["openssl", "rsa", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASSPHRASE}", "-out", key])
    run_tool([SBSIGN, "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, program])
    return signed


def signed_image(paths):
    """The image signed with the test key, in the case's directory."""
    return dataclasses.replace(paths, image=signed_copy(paths, paths.image, "signed.efi"))


class SignedBootManagerRoad(BootManagerRoad):
    """The boot manager with Secure Boot on: it starts the image signed with the
    enrolled test key."""

    def required_files(self):
        return (*super().required_files(), SBSIGN, SNAKEOIL_KEY, SNAKEOIL_CERT)

    def delivery(self, case, paths):
        return super().delivery(case, signed_image(paths))


class SignedDeviceAppRoad(UefiRoad):
    """Secure Boot on, where the shell is refused: the boot manager starts the
    device test application, signed, as the default file; it takes its words
    from \\device_app.options (the boot manager passes no load options) and
    starts the signed image with the case's command line."""

    def required_files(self):
        return (*super().required_files(), SBSIGN, SNAKEOIL_KEY, SNAKEOIL_CERT)

    def delivery(self, case, paths):
        if not paths.device_app:
            raise ValueError("the road runs the device test application: give --build-dir")
        words = " ".join((*case.loader_options, "--", case.cmdline or "")).rstrip()
        return self.esp_drive(paths, {"EFI/BOOT/BOOTX64.EFI": signed_copy(paths, paths.device_app, "device_app.efi"),
                                      "zemri.efi": signed_image(paths).image,
                                      "device_app.options": (words + "\r\n").encode()})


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
    "uefi_device_app": DeviceAppRoad(OVMF_X64),
    "uefi_kernel_tpm": KernelRoad(OVMF_X64, tpm=True),
    "uefi_secure_boot": SignedBootManagerRoad(OVMF_X64_SNAKEOIL),
    "uefi_secure_boot_app": SignedDeviceAppRoad(OVMF_X64_SNAKEOIL),
}


# The roads a developer may boot an image of their own on (harness.py --boot-image),
# each with what it is. The shell roads take an initrd as a file on the drive.
IMAGE_ROADS = {
    "bios": "QEMU's own loader (-kernel) under SeaBIOS: the 16-bit setup program",
    "head32": "the test loader, jumping to the 32-bit head entry",
    "head64": "the test loader, jumping to the 64-bit head entry",
    "uefi": "x64 OVMF's boot manager: \\EFI\\BOOT\\BOOTX64.EFI, no command line",
    "uefi_shell": "x64 OVMF's shell: \\zemri.efi CMDLINE",
    "uefi_kernel": "x64 OVMF with -kernel -append: LoadImage, PE/COFF entry",
    "handover64": "x64 Secure Boot OVMF refusing the unsigned image: 64-bit hand-over entry",
    "handover32": "ia32 OVMF with -kernel: 32-bit hand-over entry",
    "compat": "ia32 OVMF's shell running the .compat launcher: .compat entry",
}
INITRD_FILE_ON_DRIVE = "initrd.img"


def shell_road_with_initrd(road):
    """The same shell road with the given initrd on its drive as \\initrd.img."""
    return ShellRoad(road.firmware, via_launcher=road.via_launcher,
                     esp_files=lambda paths: {INITRD_FILE_ON_DRIVE: paths.initrd}, prelude=road.prelude)
