"""How each road into the image is started under QEMU. A road turns a case into
the QEMU arguments that deliver the image; the common machine arguments are the
harness's."""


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
            args += ["-initrd", _check_module_path(paths.image)]
        return args


ROADS = {
    "head32": MultibootRoad("head32"),
    "head64": MultibootRoad("head64"),
}
