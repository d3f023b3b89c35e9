"""How each road into the image is started under QEMU. A road turns a case into
the QEMU arguments that deliver the image; the common machine arguments are the
harness's."""

import os
from pathlib import Path


def _check_module_path(path):
    # QEMU's multiboot loader splits -initrd at commas into several modules.
    if "," in path:
        raise ValueError(f"image path {path!r} contains a comma, which -initrd cannot carry")
    return path


class MultibootRoad:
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


class BiosRoad:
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


ROADS = {
    "head32": MultibootRoad("head32"),
    "head64": MultibootRoad("head64"),
    "bios": BiosRoad(),
}
