"""The shape of a boot case and the checks a case can place on the `name=value`
fields of a serial line."""

from dataclasses import dataclass, field


@dataclass(frozen=True)
class Case:
    name: str
    road: str                        # a key of roads.ROADS
    load: int | None = None          # where a direct road puts the protected-mode part
    loader_options: tuple = ()       # further words for the test loader (dirty=1, nocmdline)
    cmdline: str | None = "console=ttyS0"  # kernel command line; None: give none
    with_image: bool = True          # False: start the road without the image
    # Another image, relative to the build directory (its protected-mode part is the
    # .elf of the same name beside it); None: the build's zemri.img.
    image: str | None = None
    # A key of image_patches.IMAGE_PATCHES: boot a patched copy of the image.
    image_patch: str | None = None
    cpu: str = "qemu64"
    machine: str | None = None       # QEMU's machine type; None: the road's
    memory: object = "1G"  # QEMU's -m, or a function of the facts giving it
    qemu_args: tuple = ()
    # Regexes (multi-line mode) that must appear in the serial log, in this order.
    expect: tuple = ()
    # Regexes that must not appear anywhere in the serial log.
    reject: tuple = ()
    # The two above read the first serial port with CR LF taken as LF. These
    # regexes (multi-line mode, in this order) read its bytes as sent, CR included.
    expect_raw: tuple = ()
    # Regexes in the same way for the bytes sent to the second serial port (ttyS1,
    # 0x2f8); None: the machine gets no second port.
    expect_serial1: tuple | None = None
    # {line prefix: {field: check}} for lines "prefix: a=1 b=2 ..."; a check is an
    # int (the value must equal it) or a function(facts, value) -> None | complaint.
    fields: dict = field(default_factory=dict)
    exit_status: int | None = None   # QEMU's exit status; isa-debug-exit gives value * 2 + 1
    halted_at: str | None = None     # symbol of build/boot/loader.elf, in the part as loaded
    stays_halted: bool = False       # halted for good, anywhere
    timeout: float = 60.0
    # Bytes of a generated initrd, handed over as the second module (0: none); the
    # test loader's initrd=ADDR option puts it in place.
    initrd_size: int = 0
    # The case boots this many times, each boot checked on its own; then every
    # across_boots check, function(list of Facts) -> None | complaint, sees them all.
    boots: int = 1
    across_boots: tuple = ()
    demo: bool = False               # one of the boots the README's demo command shows
    # The BIOS road (QEMU's own loader): hard disks, each a (u32 MBR disk
    # signature, ends in 0x55 0xaa) pair; the initrd comes from initrd_size.
    disks: tuple = ()
    # Keys typed through the monitor: (regex, "key key ...") pairs; each one's keys
    # are sent (QEMU sendkey names) once its regex shows in the first serial port's
    # log after the previous pair's match.
    keys: tuple = ()
    # Regexes (multi-line mode, in this order) for the VGA text screen, read
    # through the monitor once everything else is met (for halted cases).
    expect_screen: tuple = ()
    # NMIs injected through the monitor while the relocated loader runs with its
    # boot exception table (nmi_injection.py).
    inject_nmis: int = 0


# --- Checks on line fields ---------------------------------------------------------

def within(low, high, what=""):
    """low(facts) <= value < high(facts)."""
    def check(facts, value):
        lo, hi = low(facts), high(facts)
        if not lo <= value < hi:
            return f"{value:#x} is not in [{lo:#x}, {hi:#x}){' ' + what if what else ''}"
        return None
    return check


def equals(expected, what=""):
    """value == expected(facts)."""
    def check(facts, value):
        want = expected(facts)
        if value != want:
            return f"{value:#x} is not {want:#x}{' ' + what if what else ''}"
        return None
    return check


def distinct(prefix, name, at_least):
    """Across the boots, the field took at least `at_least` different values."""
    def check(runs):
        values = sorted({run.line_fields(prefix)[name] for run in runs})
        if len(values) < at_least:
            return f"{name} took only {len(values)} values: {', '.join(f'{v:#x}' for v in values)}"
        return None
    return check


# --- Values taken from the run -----------------------------------------------------

def line_field(prefix, name):
    def value(facts):
        fields = facts.line_fields(prefix)
        if fields is None or name not in fields:
            raise LookupError(f"no {prefix!r} line with a field {name!r} in the log")
        return fields[name]
    return value


def relocated_base(facts):
    return facts.output + facts.header["required_memory"] - facts.symbols["_loader_end"]


def unpack_end(facts):
    return facts.output + facts.header["required_memory"]
