#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/.

The targets that read their input through FuzzedDataProvider take integers
from the end of the input and byte runs from its front; the writer below lays
out a seed the same way, so that each seed steers its target down a chosen
path. The seeds are committed; run this again after changing a target's input
format:  python3 tests/fuzz/make_corpus.py
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
MiB = 1 << 20
GiB = 1 << 30


class Provider:
    """The inverse of FuzzedDataProvider: records what each call must return."""

    def __init__(self):
        self.front = bytearray()  # byte runs, in the order they are taken
        self.back = bytearray()   # integer bytes, in the order they are taken

    def range(self, lo, hi, value, bits=64):
        value = min(max(value, lo), hi)
        span, offset, count = hi - lo, value - lo, 0
        while count * 8 < bits and (span >> (count * 8)) > 0:
            count += 1
        # The first byte taken is the most significant one.
        self.back += offset.to_bytes(count, "big") if count else b""

    def integral(self, value, bits, signed=False):
        lo = -(1 << (bits - 1)) if signed else 0
        self.range(lo, lo + (1 << bits) - 1, value, bits)

    def boolean(self, value):
        self.back.append(1 if value else 0)

    def one_in(self, n, value):
        self.range(0, n - 1, n - 1 if value else 0, 32)

    def string(self, text, max_length):
        """ConsumeRandomLengthString: a backslash doubles, "\\" + other ends."""
        data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
        out = bytearray()
        for c in data[:max_length]:
            out += b"\\\\" if c == 0x5c else bytes([c])
        if len(data) < max_length:
            out += b"\\x"
        self.front += out

    def raw(self, data):
        self.front += data

    def bytes(self, tail=b""):
        """The input: the byte runs, what is left for the rest, the integers."""
        return bytes(self.front) + bytes(tail) + bytes(reversed(self.back))


def write(target, seeds):
    directory = os.path.join(CORPUS, target)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, data in seeds:
        assert len(data) <= 4096, (target, name, len(data))
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


# --- instruction_decoder: a mode byte, then the instruction bytes -----------

M32, M64, LOADER, UNKNOWN = 0x00, 0x01, 0x1e, 0x0e


def h(text):
    return bytes.fromhex(text)


DECODER = [
    # plain 64-bit code
    ("nop", M64, "90"),
    ("mov_rbp_rsp", M64, "4889e5"),
    ("mov_rip_relative", M64, "488b0578563412"),
    ("movabs_imm64", M64, "48b8efcdab8967452301"),
    ("moffs64", M64, "a1f0debc9a78563412"),
    ("moffs32_addr32", M64, "67a178563412"),
    ("nopw_long", M64, "660f1f440000"),
    ("rep_movsq", M64, "f348a5"),
    ("lock_cmpxchg", M64, "f0480fb10e"),
    ("gs_absolute_sib", M64, "65488b042528000000"),
    ("sib_no_base", M64, "8b048500100000"),
    ("r13_base_rex_b", M64, "418b4500"),
    ("r12_sib_rex_x", M64, "4a8b04e4"),
    ("mov_rip_imm32", M64, "c70578563412efbeadde"),
    ("test_imm8_group3", M64, "f6c101"),
    ("test_imm32_group3", M64, "f7c178563412"),
    ("test_imm16_group3", M64, "66f7c13412"),
    ("call_rel32", M64, "e800000000"),
    ("enter", M64, "c8100001"),
    ("movbe_0f38", M64, "0f38f106"),
    ("palignr_0f3a", M64, "660f3a0fc108"),
    ("3dnow_suffix", M64, "0f0fc1b4"),
    ("x87_mem", M64, "dd0424"),
    ("xbegin", M64, "c7f800000000"),
    ("segment_prefixes", M64, "2e3e26366465 8b00"),
    ("rep_and_repne", M64, "f2f3a4"),
    ("opsize_then_rex", M64, "66488b00"),
    # privileged and intercepted instructions
    ("cpuid", M64, "0fa2"),
    ("wrmsr", M64, "0f30"),
    ("rdtscp", M64, "0f01f9"),
    ("vmmcall", M64, "0f01d9"),
    ("vmgexit_f3", M64, "f30f01d9"),
    ("in_al_dx", M64, "ec"),
    ("out_imm8", M64, "e680"),
    ("insb_rep", M64, "f36c"),
    ("mmio_store", M64, "8907"),
    ("mmio_load_zx", M64, "0fb707"),
    ("movs_mmio", M64, "a5"),
    # VEX, EVEX, XOP
    ("vex2_vmovdqa", M64, "c5f96f06"),
    ("vex3_0f38", M64, "c4e2791806"),
    ("vex3_0f3a_imm", M64, "c4e3790fc108"),
    ("vex3_bad_map", M64, "c4e07906"),
    ("rex_before_vex", M64, "40c5f96f06"),
    ("opsize_before_vex", M64, "66c5f96f06"),
    ("evex_vmovups_zmm", M64, "62f17c481006"),
    ("evex_disp8n", M64, "62f1fd486f442401"),
    ("evex_map3_imm", M64, "62f37d481fc100"),
    ("evex_map5_fp16", M64, "62f57c485806"),
    ("evex_bad_reserved", M64, "62f17c401006"),
    ("evex_truncated", M64, "62f17c"),
    ("xop_map9", M64, "8fe978e1c1"),
    ("xop_map8_imm", M64, "8fe878c0c105"),
    ("pop_rm_not_xop", M64, "8f00"),
    # REX2
    ("rex2_map0", M64, "d5188bc0"),
    ("rex2_map1", M64, "d590b606"),
    ("rex2_no_threebyte", M64, "d5900f3806"),
    ("rex_then_rex2", M64, "48d5188b00"),
    # invalid and truncated
    ("ud0", M64, "0fff00"),
    ("invalid_push_es_64", M64, "06"),
    ("invalid_salc_64", M64, "d6"),
    ("truncated_imm64", M64, "48b80102"),
    ("truncated_disp32", M64, "8b05785634"),
    ("lone_prefix", M64, "66"),
    ("fifteen_bytes", M64, "6666666666666666666666 48b8 0102"),
    ("sixteen_bytes", M64, "666666666666666666666666 48b80102030405060708"),
    ("fifteen_prefixes", M64, "2e" * 15 + "90"),
    ("lock_on_register", M64, "f00fb1c1"),
    # 32-bit code
    ("m32_absolute", M32, "8b0578563412"),
    ("m32_moffs32", M32, "a178563412"),
    ("m32_moffs16", M32, "67a13412"),
    ("m32_addr16_bx", M32, "678b07"),
    ("m32_addr16_disp16", M32, "678b863412"),
    ("m32_imm16", M32, "66b83412"),
    ("m32_dec_eax", M32, "48"),
    ("m32_far_call", M32, "9a785634123412"),
    ("m32_les_not_vex", M32, "c406"),
    ("m32_vex2", M32, "c5f96fc1"),
    ("m32_bound_not_evex", M32, "6206"),
    ("m32_evex", M32, "62f17c4810c1"),
    ("m32_xop", M32, "8fe878c0c105"),
    ("m32_rex2_is_aad", M32, "d50a"),
    # the loader's mode and an unknown mode
    ("loader_mov", LOADER, "488b0578563412"),
    ("loader_vex", LOADER, "c5f96f06"),
    ("unknown_mode_as_32", UNKNOWN, "8b0578563412"),
]


def decoder_seeds():
    return [(name, bytes([mode]) + h(code.replace(" ", ""))) for name, mode, code in DECODER]


# --- command_line: routine, arguments, text --------------------------------

USUAL_NAMES = ["mem", "memmap", "console", "acpi", "nokaslr", "", "=", "a", "quiet", "earlyprintk", "a=b", "x y"]


def cmdline_seed(which, text, args=b""):
    assert len(args) <= 24
    p = Provider()
    p.raw(args)
    p.range(0, 6, which, 32)
    p.range(0, 24, len(args), 64)
    return p.bytes(text.encode("latin-1") if isinstance(text, str) else text)


def name_args(p, option):
    if option in USUAL_NAMES:
        p.boolean(True)
        p.range(0, 11, USUAL_NAMES.index(option), 32)
    else:
        p.boolean(False)
        p.string(option, 12)


def scan_value_args(option, size, small=None):
    p = Provider()
    name_args(p, option)
    p.range(-2, 40, size, 32)
    p.boolean(small is not None)
    if small is not None:
        p.range(0, 4, small, 32)
    return p.bytes()


def word_args(option):
    p = Provider()
    name_args(p, option)
    return p.bytes()


def get_options_args(count, one=False):
    p = Provider()
    p.range(-1, 12, count, 32)
    if count == 0:
        p.boolean(one)
    return p.bytes()


LINE = "console=ttyS0,115200n8 earlyprintk=serial,ttyS0 mem=512M memmap=64M$0x10000000 quiet"


def command_line_seeds():
    s = []
    # scan_option_value
    s.append(("value_console", cmdline_seed(0, LINE, scan_value_args("console", 32))))
    s.append(("value_truncated", cmdline_seed(0, LINE, scan_value_args("console", 4))))
    s.append(("value_size_one", cmdline_seed(0, LINE, scan_value_args("console", 0, 1))))
    s.append(("value_size_zero", cmdline_seed(0, LINE, scan_value_args("mem", 0, 0))))
    s.append(("value_size_negative", cmdline_seed(0, LINE, scan_value_args("mem", -2))))
    s.append(("value_last_wins", cmdline_seed(0, "mem=1G mem=2G\tmem=", scan_value_args("mem", 16))))
    s.append(("value_empty", cmdline_seed(0, "mem= acpi=off", scan_value_args("mem", 8))))
    s.append(("value_prefix_only", cmdline_seed(0, "memmap=1G mem", scan_value_args("mem", 8))))
    s.append(("value_quoted", cmdline_seed(0, 'a="b c" a=d "a=e f"', scan_value_args("a", 20))))
    s.append(("value_after_nul", cmdline_seed(0, b"quiet\0mem=1G", scan_value_args("mem", 8))))
    s.append(("value_high_bytes", cmdline_seed(0, b"\xa0mem=\xff\x80 \x01mem=2G\x7f", scan_value_args("mem", 8))))
    s.append(("value_name_with_eq", cmdline_seed(0, "a=b=c a==x", scan_value_args("a=b", 8))))
    s.append(("value_odd_name", cmdline_seed(0, "x\\y=1 foo=bar", scan_value_args("x\\y", 8))))
    # scan_option_word
    s.append(("word_nokaslr", cmdline_seed(1, "quiet nokaslr splash", word_args("nokaslr"))))
    s.append(("word_at_start", cmdline_seed(1, "nokaslr", word_args("nokaslr"))))
    s.append(("word_prefix_only", cmdline_seed(1, "nokaslrx xnokaslr nokaslr=1", word_args("nokaslr"))))
    s.append(("word_empty_name", cmdline_seed(1, "  a  ", word_args(""))))
    s.append(("word_with_space", cmdline_seed(1, "x y x\ty", word_args("x y"))))
    s.append(("word_control_sep", cmdline_seed(1, "\x01quiet\x1fquiet\x7f", word_args("quiet"))))
    # next_arg
    s.append(("args_line", cmdline_seed(2, LINE)))
    s.append(("args_quotes", cmdline_seed(2, 'a="b c" "d e" f="g h"i j="')))
    s.append(("args_unterminated", cmdline_seed(2, '   "abc def=')))
    s.append(("args_equals", cmdline_seed(2, "= == a= =b -- init=/bin/sh")))
    s.append(("args_spaces", cmdline_seed(2, " \t\n\v\f\r x \t")))
    s.append(("args_lone_quote", cmdline_seed(2, '"')))
    # memparse
    for i, t in enumerate(["1G", "0x1000K", "16E", "18446744073709551615", "99999999999999999999G",
                           "-1", "0777", "0x", "4096k", "2T", "1P@0", "  12M"]):
        s.append(("memparse_%02d" % i, cmdline_seed(3, t)))
    # get_option
    s.append(("option_list", cmdline_seed(4, "1,2,3-5,-7")))
    s.append(("option_edges", cmdline_seed(4, "2147483647,-2147483648,4294967296,0x7fffffff")))
    s.append(("option_ranges", cmdline_seed(4, "1-,--1,3--4,0x10-0x20,")))
    s.append(("option_commas", cmdline_seed(4, ",,,1,,")))
    # get_options
    s.append(("options_fit", cmdline_seed(5, "1,2,3", get_options_args(4))))
    s.append(("options_overflow", cmdline_seed(5, "1,2,3,4,5,6,7,8,9,10,11,12,13", get_options_args(3))))
    s.append(("options_range_overflow", cmdline_seed(5, "0-100", get_options_args(5))))
    s.append(("options_count_one", cmdline_seed(5, "7,8", get_options_args(0, True))))
    s.append(("options_count_zero", cmdline_seed(5, "7,8", get_options_args(0))))
    s.append(("options_count_negative", cmdline_seed(5, "7,8", get_options_args(-1))))
    s.append(("options_big_range", cmdline_seed(5, "-2147483648-2147483647", get_options_args(12))))
    # option_list_contains
    s.append(("list_contains", cmdline_seed(6, "nochunk,debug,disable_early_pci_dma", word_args("quiet"))))
    s.append(("list_contains_mem", cmdline_seed(6, "acpi,mem,,memmap", word_args("mem"))))
    s.append(("list_empty_items", cmdline_seed(6, ",,a,", word_args("a"))))
    s.append(("list_prefix", cmdline_seed(6, "memmapx,xmem,me", word_args("mem"))))
    s.append(("list_item_with_comma", cmdline_seed(6, "a,b,c", word_args("a,b"))))
    return s


# --- load_options: shape, address, repetition, then text or a record -------

def u16(text):
    """UTF-16LE, with \\ud800-style surrogates kept as they are."""
    out = bytearray()
    for ch in text:
        cp = ord(ch)
        if cp >= 0x10000:
            cp -= 0x10000
            out += struct.pack("<HH", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff))
        else:
            out += struct.pack("<H", cp)
    return bytes(out)


def options_header(p, shape, odd=False, repeat=False, no_pointer=False):
    p.range(0, 3, shape, 32)
    p.boolean(odd)
    p.boolean(repeat)
    p.range(0, 15, 0 if no_pointer else 1, 32)


def text_options(text, odd=False, repeat=False, no_pointer=False):
    p = Provider()
    options_header(p, 0, odd, repeat, no_pointer)
    return p.bytes(text)


def good_record(optional, description=4, nodes=((0x04, 0x04, 20), (0x04, 0x01, 36)), instance_end=False,
                attributes=0x00000001, odd=False, repeat=False):
    """A well-formed EFI_LOAD_OPTION with `optional` as its OptionalData."""
    p = Provider()
    options_header(p, 2, odd, repeat)
    p.integral(attributes, 32)
    p.range(0, 8, description, 32)
    p.range(0, 4, len(nodes), 32)
    for kind, subtype, length in nodes:
        p.boolean(kind == 0x04)
        if kind != 0x04:
            p.integral(kind, 8)
        p.range(4, 40, length, 16)
        p.integral(subtype, 8)
    p.boolean(instance_end)
    return p.bytes(optional)


def damaged_record(optional, description=3, terminated=True, nodes=((0x04, 0x04, 20, True),), end=True,
                   end_instance=False, path_length=None, attributes=0x00000001, odd=False):
    p = Provider()
    options_header(p, 3, odd)
    p.integral(attributes, 32)
    p.range(0, 8, description, 32)
    p.boolean(terminated)
    p.range(0, 4, len(nodes), 32)
    for kind, subtype, length, body in nodes:
        p.boolean(kind == 0x04)
        if kind != 0x04:
            p.integral(kind, 8)
        p.range(0, 64, length, 16)
        p.integral(subtype, 8)
        p.boolean(body)
    p.boolean(end)
    if end:
        p.boolean(end_instance)
    p.boolean(path_length is not None)
    if path_length is not None:
        p.integral(path_length, 16)
    return p.bytes(optional)


def load_options_seeds():
    s = []
    line = "console=ttyS0 nokaslr quiet initrd=\\initrd.img"
    s.append(("text_plain", text_options(u16(line))))
    s.append(("text_odd_address", text_options(u16(line), odd=True)))
    s.append(("text_nul_end", text_options(u16("root=/dev/sda1\0noinitrd"))))
    s.append(("text_line_feed", text_options(u16("quiet\nnokaslr"))))
    s.append(("text_odd_size", text_options(u16("no5lvl") + b"x")))
    s.append(("text_empty", text_options(b"")))
    s.append(("text_no_pointer", text_options(u16(line), no_pointer=True)))
    s.append(("text_efi_list", text_options(u16("efi=debug,nochunk,nosoftreserve,disable_early_pci_dma"))))
    s.append(("text_efi_lists", text_options(u16("efi=nochunk efi=no_disable_early_pci_dma,debug efi="))))
    s.append(("text_mem_encrypt", text_options(u16("mem_encrypt=on mem_encrypt=off mem_encrypt=x"))))
    s.append(("text_video", text_options(u16("video=efifb:1024x768 video=vesafb video=efifb"))))
    s.append(("text_end_of_options", text_options(u16("quiet -- nokaslr noinitrd"))))
    s.append(("text_quoted", text_options(u16('"quiet nokaslr" a="b c" "'))))
    s.append(("text_whitespace", text_options(u16(" \tquiet\v\f\rnokaslr  "))))
    s.append(("text_non_ascii", text_options(u16("name=\u00e9t\u00e9 euro=\u20ac cjk=\u4e2d\u6587 \U0001f600"))))
    s.append(("text_lone_high", text_options(u16("a=") + struct.pack("<H", 0xd83d) + u16(" quiet"))))
    s.append(("text_lone_low", text_options(u16("a=") + struct.pack("<H", 0xde00) + u16(" quiet"))))
    s.append(("text_high_at_end", text_options(u16("quiet ") + struct.pack("<H", 0xd83d))))
    s.append(("text_high_high_low", text_options(struct.pack("<HHH", 0xd83d, 0xd83d, 0xde00))))
    s.append(("text_bom", text_options(struct.pack("<H", 0xfeff) + u16("quiet"))))
    s.append(("narrow_text", text_options(b"nokaslr quiet efi=debug mem_encrypt=on")))
    # long lines from short inputs: cut at the last unquoted space
    s.append(("long_words", text_options(u16("quiet "), repeat=True)))
    s.append(("long_no_space", text_options(u16("a"), repeat=True)))
    s.append(("long_quoted", text_options(u16('"ab cd '), repeat=True)))
    s.append(("long_two_byte", text_options(u16("\u00e9\u00e9 "), repeat=True)))
    s.append(("long_three_byte", text_options(u16("\u20ac "), repeat=True)))
    s.append(("long_pairs", text_options(u16("\U0001f600 "), repeat=True)))
    s.append(("long_lone_high", text_options(struct.pack("<H", 0xd83d) + u16("a "), repeat=True)))
    s.append(("long_exact_limit", text_options(u16("\u00e9" * 1000 + "a" * 40 + " quiet"))))
    s.append(("long_one_over", text_options(u16("\u00e9" * 1000 + "a" * 41 + " quiet"))))
    s.append(("long_near_limit", text_options(u16("\u00e9" * 1020 + " nokaslr"))))
    s.append(("long_option_past_limit", text_options(u16("\u20ac" * 682 + " nokaslr quiet"))))
    s.append(("long_narrow", text_options(b"nokaslr ", repeat=True)))
    # well-formed records
    s.append(("record_text", good_record(u16("console=ttyS0 nokaslr quiet"))))
    s.append(("record_no_optional", good_record(b"")))
    s.append(("record_no_nodes", good_record(u16("quiet"), description=0, nodes=())))
    s.append(("record_instance_end", good_record(u16("noinitrd"), instance_end=True)))
    s.append(("record_four_nodes", good_record(u16("efi=debug"), description=8,
                                               nodes=((0x01, 0x01, 6), (0x02, 0x01, 12), (0x03, 0x12, 10),
                                                      (0x04, 0x04, 40)))))
    s.append(("record_odd", good_record(u16("no5lvl"), odd=True)))
    s.append(("record_hidden", good_record(u16("quiet"), attributes=0x1f09)))
    s.append(("record_long", good_record(u16("quiet "), repeat=True)))
    s.append(("record_binary_optional", good_record(b"\x01\x00\x00\x00\xff\xfe")))
    # damaged records
    s.append(("damaged_no_terminator", damaged_record(u16("quiet"), terminated=False)))
    s.append(("damaged_no_end_node", damaged_record(u16("quiet"), end=False)))
    s.append(("damaged_short_node", damaged_record(u16("quiet"), nodes=((0x04, 0x04, 2, True),))))
    s.append(("damaged_zero_node", damaged_record(u16("quiet"), nodes=((0x04, 0x04, 0, False),))))
    s.append(("damaged_no_body", damaged_record(u16("quiet"), nodes=((0x04, 0x04, 64, False),))))
    s.append(("damaged_end_in_path", damaged_record(u16("quiet"), nodes=((0x7f, 0xff, 4, True),
                                                                         (0x04, 0x04, 8, True)))))
    s.append(("damaged_path_long", damaged_record(u16("quiet"), path_length=0xffff)))
    s.append(("damaged_path_short", damaged_record(u16("quiet"), path_length=2)))
    s.append(("damaged_path_zero", damaged_record(u16("quiet"), path_length=0)))
    s.append(("damaged_path_odd", damaged_record(u16("quiet"), path_length=21)))
    s.append(("damaged_attributes", damaged_record(u16("quiet"), attributes=0xffffffff)))
    s.append(("damaged_empty_after", damaged_record(b"", nodes=())))
    return s


# --- placement: the layout of the memory, the options and the numbers ------

class Placement:
    """Feeds the placement target's LLVMFuzzerTestOneInput in its order."""

    def __init__(self):
        self.p = Provider()

    def address(self, value):
        p = self.p
        if value % 4096 == 0 and value % (2 * MiB) // 4096 <= 3 and value // (2 * MiB) <= 8192:
            p.range(0, 7, 0, 32)
            p.range(0, 8192, value // (2 * MiB))
            p.range(0, 3, value % (2 * MiB) // 4096)
        elif value >= (1 << 64) - 1 - 4 * GiB:
            p.range(0, 7, 6, 32)
            p.range(0, 4 * GiB, (1 << 64) - 1 - value)
        elif value <= 1 << 40:
            p.range(0, 7, 7, 32)
            p.range(0, 1 << 40, value)
        else:
            p.range(0, 7, 5, 32)
            p.integral(value, 64)

    def length(self, value):
        p = self.p
        if value == 0:
            p.range(0, 5, 5, 32)
        elif 64 * MiB <= value <= 8 * GiB:
            p.range(0, 5, 0, 32)
            p.range(64 * MiB, 8 * GiB, value)
        else:
            p.range(0, 5, 4, 32)
            p.integral(value, 64)

    def number(self, item):
        usual = ["1G", "2M", "1024M", "16E", "0", "1", "3", "64M", "0x10000000", "4G", "2G", "512M"]
        p = self.p
        if isinstance(item, str):
            p.one_in(3, False)
            p.range(0, 11, usual.index(item), 32)
            return
        value, hexadecimal, suffix = item
        p.one_in(3, True)
        p.boolean(value <= 4096)
        if value <= 4096:
            p.range(0, 4096, value)
        else:
            p.integral(value, 64)
        p.boolean(not hexadecimal)
        p.range(0, 9, ["", "K", "M", "G", "T", "P", "E", "k", "m", "g"].index(suffix), 32)

    def command_line(self, words):
        """words: (word, [items]) or a raw string; an item is a number or
        (number, separator, number) for memmap."""
        table = ["memmap=", "mem=", "hugepagesz=", "hugepages=", "--", "nokaslr", "quiet", "acpi=off",
                 "acpi=rsdt", "mem=nopentium", "memmap=exactmap", "default_hugepagesz=", '"', "memmap", "mem",
                 "console=ttyS0"]
        p = self.p
        p.range(0, 12, len(words), 32)
        for i, w in enumerate(words):
            if i:
                p.boolean(True)
            if isinstance(w, str) and w not in table:
                p.range(0, 17, 16, 32)
                p.string(w, 24)
                continue
            word, items = (w, []) if isinstance(w, str) else w
            p.range(0, 17, table.index(word), 32)
            if word == "nokaslr":
                p.one_in(8, True)
            if not word.endswith("="):
                continue
            if word == "memmap=":
                p.range(1, 6, len(items), 32)
            for item in items:
                if isinstance(item, tuple) and isinstance(item[1], str) and len(item[1]) == 1 and item[1] in "@#$!x":
                    self.number(item[0])
                    p.boolean(True)
                    p.range(0, 4, "@#$!x".index(item[1]), 32)
                    self.number(item[2])
                else:
                    self.number(item)
                    if word == "memmap=":
                        p.boolean(False)

    def seed(self, five_level=False, output=8, output_offset=False, image=8, image_page=False, big_image=None,
             required=16 * MiB, input_offset=0, initrd=(0x7f000000, 0x01000000), initrd_high=None,
             e820=None, uefi=None, setup=(), srat=None, line=(), with_line=True, randoms=(0, 0, 0, 0)):
        p = self.p
        p.one_in(4, five_level)
        p.range(8, 600, output)
        p.one_in(2, output_offset)
        p.range(1, 32, image)
        p.one_in(2, image_page)
        p.one_in(16, big_image is not None)
        if big_image is not None:
            p.range(1, 2 * GiB, big_image)
        p.range(0, 64 * MiB, required, 32)
        p.range(0, required, input_offset)
        p.integral(initrd[0], 32)
        p.integral(initrd[1], 32)
        p.one_in(4, initrd_high is not None)
        if initrd_high is not None:
            p.integral(initrd_high, 32)
        p.one_in(4, uefi is not None)
        if uefi is not None:
            self.uefi_map(**uefi)
        else:
            self.e820(**(e820 or {}))
        p.range(0, 4, len(setup), 32)
        for record in setup:
            self.setup_record(*record)
        p.one_in(3, srat is not None)
        if srat is not None:
            p.range(0, 70, len(srat), 32)
            for i, (base, size, node) in enumerate(srat):
                if i:
                    self.address(base)
                if i:
                    self.length(size)
                else:
                    p.range(1, 4096, size // MiB)
                p.range(0, 3, node, 32)
        p.one_in(16, not with_line)
        self.command_line(list(line))
        for value in randoms:
            p.integral(value, 64)
        return p.bytes()

    def e820(self, low=True, high_mib=2048, entries=(), count=None):
        p = self.p
        p.one_in(8, not low)
        if low:
            p.range(256, 3072, high_mib)
        p.range(0, 130, len(entries), 32)
        for base, size, kind in entries:
            p.one_in(4, kind != 1)
            if kind != 1:
                p.range(0, 8, kind, 32)
            self.address(base)
            self.length(size)
        p.one_in(8, count is not None)
        if count is not None:
            p.integral(count, 8)

    def uefi_map(self, descriptors, first_pages=0x40000, descriptor_size=None, el32=False, map_size=None):
        """descriptors: (type index, address, pages, mirrored, specific)."""
        p = self.p
        p.one_in(4, descriptor_size is not None)
        if descriptor_size is not None:
            p.range(0, 64, descriptor_size, 32)
        p.range(0, 40, len(descriptors) - 1, 32)
        for i, (kind, base, pages, mirrored, specific) in enumerate(descriptors):
            p.range(0, 6, kind, 32)
            self.address(base)
            p.one_in(4, pages > 1 << 21)
            if pages > 1 << 21:
                p.integral(pages, 64)
            else:
                p.range(0, 1 << 21, pages)
            p.one_in(3, mirrored)
            p.one_in(4, specific)
            if i == 0:
                p.range(0x10000, 0xc0000, first_pages)
        p.one_in(2, el32)
        p.one_in(4, map_size is not None)
        if map_size is not None:
            size = descriptor_size if descriptor_size is not None else 48
            total = len(descriptors) * max(size, 40) + 64
            p.range(0, total, map_size, 32)

    def setup_record(self, indirect, data_length=0, kind=1, inner_indirect=False, size=0, base=0):
        p = self.p
        p.one_in(2, indirect)
        if not indirect:
            p.range(0, 256, data_length, 32)
            p.range(1, 7, kind, 32)
        else:
            p.one_in(4, inner_indirect)
            self.length(size)
            self.address(base)


def placement_seeds():
    def seed(**kwargs):
        return Placement().seed(**kwargs)

    R = [0x123456789abcdef0, 0xfedcba9876543210, 0x0f0f0f0f0f0f0f0f, 0xffffffffffffffff]
    s = []
    s.append(("plain_e820", seed(randoms=R)))
    s.append(("zero_randoms", seed()))
    s.append(("five_level", seed(five_level=True, output=300, output_offset=True, randoms=R)))
    s.append(("large_image", seed(image=32, image_page=True, randoms=R)))
    s.append(("image_over_window", seed(big_image=1536 * MiB, randoms=R)))
    s.append(("image_over_1g_hugepages", seed(big_image=1100 * MiB, randoms=R,
                                              e820=dict(high_mib=3072, entries=[(4 * GiB, 8 * GiB, 1)]),
                                              line=[("hugepagesz=", ["1G"]), ("hugepages=", [(4, False, "")])])))
    s.append(("nokaslr", seed(line=["nokaslr"], randoms=R)))
    s.append(("no_line", seed(with_line=False, randoms=R)))
    s.append(("initrd_high", seed(initrd=(0x10000000, 0x4000000), initrd_high=1, randoms=R)))
    s.append(("input_inside_output", seed(required=64 * MiB, input_offset=32 * MiB, randoms=R)))
    s.append(("many_e820", seed(randoms=R, e820=dict(entries=[
        (4 * GiB, 4 * GiB, 1), (8 * GiB, 2 * GiB, 2), (10 * GiB, 6 * GiB, 1), (0x7f000000, 0x1000000, 3),
        (0xfee00000, 64 * MiB, 4), (16 * GiB, 8 * GiB, 1), ((1 << 40) + 0x1234, 64 * MiB, 1),
        ((1 << 64) - 64 * MiB, 0xffffffff, 1), (1 << 63, (1 << 64) - 1, 1)]))))
    s.append(("e820_no_low", seed(randoms=R, e820=dict(low=False, entries=[(0, 0, 1), (2 * MiB, 0, 1)]))))
    s.append(("e820_bad_count", seed(randoms=R, e820=dict(entries=[(4 * GiB, 4 * GiB, 1)], count=255))))
    s.append(("e820_zero_count", seed(randoms=R, e820=dict(count=0))))
    s.append(("e820_wrap", seed(randoms=R, e820=dict(low=False, entries=[
        ((1 << 64) - 2 * MiB, 1 << 40, 1), (0x100000, (1 << 64) - 1, 1)]))))
    s.append(("uefi_map", seed(randoms=R, uefi=dict(descriptors=[
        (0, 0x100000, 0x40000, False, False), (0, 4 * GiB, 0x100000, False, False),
        (3, 6 * GiB, 0x10000, False, False), (4, 7 * GiB, 0x1000, False, False),
        (6, 8 * GiB, 0x80000, False, False)]))))
    s.append(("uefi_mirrored", seed(randoms=R, uefi=dict(descriptors=[
        (0, 0x100000, 0x40000, True, False), (0, 4 * GiB, 0x100000, False, False),
        (1, 8 * GiB, 0x100000, True, False), (2, 12 * GiB, 0x100000, False, True)]))))
    s.append(("uefi_el32", seed(randoms=R, uefi=dict(el32=True, descriptors=[
        (0, 0x100000, 0x40000, False, False), (0, 2 * GiB, 0x20000, False, False)]))))
    s.append(("uefi_small_descriptor", seed(randoms=R, uefi=dict(descriptor_size=24, descriptors=[
        (0, 0x100000, 0x40000, False, False), (0, 4 * GiB, 0x100000, False, False)]))))
    s.append(("uefi_big_descriptor", seed(randoms=R, uefi=dict(descriptor_size=64, descriptors=[
        (0, 0x100000, 0x40000, False, False), (0, 4 * GiB, 0x100000, False, False),
        (0, 8 * GiB, 1 << 50, False, False)]))))
    s.append(("uefi_short_map", seed(randoms=R, uefi=dict(map_size=50, descriptors=[
        (0, 0x100000, 0x40000, False, False), (0, 4 * GiB, 0x100000, False, False)]))))
    s.append(("uefi_zero_descriptor", seed(randoms=R, uefi=dict(descriptor_size=0, descriptors=[
        (0, 0x100000, 0x40000, False, False)]))))
    s.append(("setup_data", seed(randoms=R, setup=[(False, 64, 1), (False, 256, 7), (False, 0, 3)])))
    s.append(("setup_indirect", seed(randoms=R, setup=[
        (True, 0, 0, False, 64 * MiB, 64 * MiB), (True, 0, 0, True, 1 * GiB, 512 * MiB),
        (True, 0, 0, False, 0, 0), (True, 0, 0, False, (1 << 64) - 1, (1 << 64) - 4096)])))
    s.append(("srat", seed(randoms=R, srat=[(0, 2048 * MiB, 0), (2 * GiB, 2 * GiB, 1), (4 * GiB, 8 * GiB, 2),
                                            ((1 << 64) - 4 * GiB, 8 * GiB, 3)],
                           e820=dict(high_mib=3072, entries=[(4 * GiB, 12 * GiB, 1)]))))
    s.append(("srat_empty", seed(randoms=R, srat=[])))
    s.append(("memmap_avoid", seed(randoms=R, line=[
        ("memmap=", [("64M", "$", "0x10000000"), ("1G", "!", "4G"), ("2M", "#", "512M"), ("3", "@", "0")])])))
    s.append(("memmap_limit", seed(randoms=R, line=[("memmap=", ["1024M"]), ("memmap=", [("4G", "@", "0")])])))
    s.append(("memmap_exactmap", seed(randoms=R, line=["memmap=exactmap", ("memmap=", [("512M", "@", "1G")])])))
    s.append(("memmap_many", seed(randoms=R, line=[("memmap=", [(("64M", "@", "1G")), ("2M", "x", "2G"),
                                                                ("1G", "$", "2G"), ("1", "$", "3"),
                                                                ("16E", "$", "0"), ("0", "!", "16E")])] * 5)))
    s.append(("memmap_numbers", seed(randoms=R, line=[("memmap=", [((4096, True, "K"), "$", (7, False, "G")),
                                                                   ((0xffffffffffffffff, False, "E"), "@",
                                                                    (1 << 40, True, "")),
                                                                   (12345, False, "m")])])))
    s.append(("mem_limit", seed(randoms=R, line=[("mem=", ["512M"]), "quiet"])))
    s.append(("mem_zero", seed(randoms=R, line=[("mem=", ["0"]), ("memmap=", [("64M", "$", "1G")])])))
    s.append(("mem_nopentium", seed(randoms=R, line=["mem=nopentium", ("mem=", [(1 << 63, True, "")])])))
    s.append(("hugepages", seed(randoms=R, e820=dict(high_mib=3072, entries=[(4 * GiB, 8 * GiB, 1)]),
                                line=[("hugepagesz=", ["1G"]), ("hugepages=", [(4, False, "")]),
                                      ("hugepagesz=", ["2M"]), ("hugepagesz=", ["1G"]), ("hugepages=", ["3"])])))
    s.append(("hugepages_bad", seed(randoms=R, line=[("hugepagesz=", ["1G"]), "hugepages=x",
                                                     ("default_hugepagesz=", ["1G"])])))
    s.append(("end_of_options", seed(randoms=R, line=["quiet", "--", ("memmap=", [("1G", "$", "0")]),
                                                      "nokaslr"])))
    s.append(("quotes", seed(randoms=R, line=['"', ("memmap=", [("64M", "$", "1G")]), '"', "memmap", "mem",
                                              'memmap="1G$2G 3G"', "console=ttyS0"])))
    s.append(("raw_words", seed(randoms=R, line=["memmap=1G@0x100000000", "mem=0x7fffffffffffffff",
                                                 "memmap=%-2G", "memmap=18446744073709551615$0",
                                                 "acpi=rsdt", "acpi=off"])))
    return s


# --- acpi_tables: the SRAT, another table, the list, the root pointer, its source

class Acpi:
    """Feeds the acpi_tables target's LLVMFuzzerTestOneInput in its order.

    Table addresses are named by what they point at: "zero", "other" (the
    FACP), "srat", or ("far", k): the k-th address the loader must refuse
    (its reach, just past it, a header crossing it, the upper half, all ones).
    """

    ADDRESS = {"zero": 0, "other": 1, "srat": 3}

    def __init__(self):
        self.p = Provider()

    def far(self, k):
        self.p.range(0, 4, k)

    def address(self, what, wide=True):
        p = self.p
        if isinstance(what, tuple):
            p.range(0, 7, 2, 32)
            if wide:
                self.far(what[1])
        else:
            p.range(0, 7, self.ADDRESS[what], 32)

    def srat(self, entries, claimed=None):
        """entries: ("mem", base, size, flags[, length]) or ("raw", bytes)."""
        p = self.p
        size = 48
        for entry in entries:
            p.boolean(True)
            if entry[0] == "mem":
                length = entry[4] if len(entry) > 4 else 40
                p.boolean(True)
                p.boolean(length == 40)
                if length != 40:
                    p.integral(length, 8)
                p.integral(entry[1], 64)
                p.integral(entry[2], 64)
                p.integral(entry[3], 32)
                size += length
            else:
                raw = bytes(entry[1])
                p.boolean(False)
                p.range(1, 48, len(raw))
                p.raw(raw)
                size += len(raw)
        p.boolean(False)
        p.boolean(claimed is None)
        if claimed is not None:
            p.range(0, size, claimed, 32)

    def other(self, claimed):
        p = self.p
        if claimed <= 60:
            p.range(0, 3, 0, 32)
            p.range(0, 60, claimed, 32)
        elif claimed >= 48 and claimed % 8 == 0 and (claimed - 48) // 8 <= 12:
            p.range(0, 3, 1, 32)
            p.range(0, 12, (claimed - 48) // 8, 32)
        else:
            p.range(0, 3, 2, 32)
            p.range(0, 0x2000, claimed, 32)
        p.raw(bytes(claimed))

    def seed(self, five_level=False, srat=(("mem", 0, 1 * GiB, 1),), srat_claimed=None, other=36,
             revision=2, wide=True, entries=("other", "srat"), list_claimed=None, xsdt_far=None,
             source=("block",), option=None):
        """source: ("block",), ("line", far index or None), ("bios", revision, slot, checksums),
        ("uefi", uefi64, config entries, array address, system-table address) where a config
        entry is (ACPI 2.0 GUID, flipped byte or None, address or "root")."""
        p = self.p
        p.boolean(not five_level)
        self.srat(srat, srat_claimed)
        self.other(other)
        p.range(0, 3, revision, 8)
        p.boolean(wide)
        p.range(0, 6, len(entries), 32)
        for entry in entries:
            self.address(entry, wide)
        p.boolean(list_claimed is None)
        if list_claimed is not None:
            size = 36 + (8 if wide else 4) * len(entries)
            p.range(0, size, list_claimed, 32)
        if revision > 1 and not wide:
            p.boolean(xsdt_far is None)
            if xsdt_far is not None:
                self.far(xsdt_far)
        kind = source[0]
        if kind == "block":
            p.range(0, 3, 0, 32)
        elif kind == "line":
            p.range(0, 3, 1, 32)
            p.boolean(source[1] is None)
            if source[1] is not None:
                self.far(source[1])
        elif kind == "uefi":
            _, uefi64, config, array, systab = source
            p.range(0, 3, 2, 32)
            p.boolean(uefi64)
            p.range(0, 4, len(config), 32)
            for acpi20, flipped, at in config:
                p.boolean(acpi20)
                p.boolean(flipped is not None)
                if flipped is not None:
                    p.range(0, 15, flipped)
                if uefi64:
                    p.boolean(at == "root")
                    if at != "root":
                        self.address(at)
            if uefi64:
                p.boolean(array == "config")
                if array != "config":
                    self.address(array)
            p.range(0, 7, 0 if systab is not None else 1, 32)
            if systab is not None:
                self.address(systab)
        else:
            _, bios_revision, slot, checksums = source
            candidate = bytearray(36)
            candidate[0:8] = b"RSD PTR "
            candidate[9:15] = b"SEEDS "
            candidate[15] = bios_revision
            # "good", "bad" (the first 20 bytes) or "bad_extended" (all 36).
            candidate[8] = (-sum(candidate[0:20]) + (checksums == "bad")) & 0xff
            candidate[32] = (-sum(candidate[0:36]) + (checksums == "bad_extended")) & 0xff
            p.range(0, 3, 3, 32)
            p.raw(bytes(candidate))
            p.range(0, 0x1fff, slot)
        p.boolean(option is not None)
        if option is not None:
            p.range(0, 2, ["acpi=rsdt", "acpi=off", "acpi=force"].index(option))
        return p.bytes()


def acpi_seeds():
    def seed(**kwargs):
        return Acpi().seed(**kwargs)

    ranges = [("mem", 0, 2 * GiB, 1), ("mem", 4 * GiB, 4 * GiB, 1), ("mem", 8 * GiB, 8 * GiB, 3),
              ("mem", 16 * GiB, 0, 1), ("mem", 1 << 40, 1 * GiB, 5)]
    s = []
    # Root-pointer revisions and the lists they lead to.
    for revision in range(4):
        s.append(("revision%d_rsdt" % revision, seed(revision=revision, wide=False, srat=ranges)))
    for revision in (2, 3):
        s.append(("revision%d_xsdt" % revision, seed(revision=revision, srat=ranges)))
    s.append(("revision1_xsdt", seed(revision=1, srat=ranges)))
    s.append(("revision0_xsdt", seed(revision=0, srat=ranges)))
    s.append(("rsdt_requested", seed(revision=2, srat=ranges, option="acpi=rsdt")))
    s.append(("rsdt_requested_rsdt", seed(revision=2, wide=False, srat=ranges, option="acpi=rsdt")))
    s.append(("acpi_off", seed(srat=ranges, option="acpi=off")))
    s.append(("acpi_force", seed(wide=False, srat=ranges, option="acpi=force")))
    s.append(("rsdt_far_xsdt", seed(revision=2, wide=False, xsdt_far=0, srat=ranges)))
    s.append(("rsdt_upper_xsdt", seed(revision=2, wide=False, xsdt_far=3, srat=ranges)))
    s.append(("rsdt_far_xsdt_requested", seed(revision=2, wide=False, xsdt_far=4, option="acpi=rsdt")))
    # List contents and lengths.
    s.append(("no_entries", seed(entries=())))
    s.append(("zero_entries", seed(entries=("zero", "other", "zero"))))
    s.append(("srat_last", seed(wide=False, entries=("zero", "other", "other", "zero", "other", "srat"))))
    s.append(("short_list", seed(entries=("other", "srat"), list_claimed=40)))
    s.append(("short_rsdt", seed(wide=False, entries=("srat",), list_claimed=39)))
    s.append(("tiny_list", seed(wide=False, entries=("srat",), list_claimed=4)))
    s.append(("odd_list", seed(entries=("srat", "other"), list_claimed=50)))
    s.append(("short_other", seed(other=4, entries=("other", "srat"))))
    s.append(("list_sized_other", seed(other=64, entries=("other", "srat"))))
    s.append(("long_other", seed(other=0x400, entries=("other", "srat"))))
    # Addresses the loader must refuse, in the XSDT.
    for k in range(5):
        s.append(("far_entry%d" % k, seed(entries=("other", ("far", k), "srat"))))
    s.append(("far_entry_five_level", seed(five_level=True, entries=(("far", 2), "srat"))))
    s.append(("five_level", seed(five_level=True, srat=ranges)))
    # SRAT contents.
    s.append(("srat_hot_pluggable", seed(srat=[("mem", 0, 1 * GiB, 3), ("mem", 4 * GiB, 4 * GiB, 2),
                                               ("mem", 8 * GiB, 4 * GiB, 1), ("mem", 12 * GiB, 4 * GiB, 7)])))
    s.append(("srat_all_hot_pluggable", seed(srat=[("mem", 0, 1 * GiB, 2), ("mem", 4 * GiB, 4 * GiB, 3)])))
    s.append(("srat_empty", seed(srat=[])))
    s.append(("srat_other_types", seed(srat=[("raw", bytes([0, 16]) + bytes(14)), ("mem", 0, 1 * GiB, 1),
                                             ("raw", bytes([2, 24]) + bytes(22)), ("mem", 4 * GiB, 1 * GiB, 1)])))
    s.append(("srat_short_affinity", seed(srat=[("mem", 0, 1 * GiB, 1), ("mem", 4 * GiB, 1 * GiB, 1, 24)])))
    s.append(("srat_long_affinity", seed(srat=[("mem", 0, 1 * GiB, 1, 48), ("mem", 4 * GiB, 1 * GiB, 1, 32)])))
    s.append(("srat_zero_length", seed(srat=[("mem", 0, 1 * GiB, 1), ("raw", bytes([1, 0]) + bytes(38))])))
    s.append(("srat_overlong_entry", seed(srat=[("mem", 0, 1 * GiB, 1), ("mem", 4 * GiB, 1 * GiB, 1, 255)])))
    s.append(("srat_truncated", seed(srat=ranges, srat_claimed=48 + 40 * 2 + 20)))
    s.append(("srat_header_only", seed(srat=ranges, srat_claimed=20)))
    s.append(("srat_tail_bytes", seed(srat=[("mem", 0, 1 * GiB, 1), ("raw", bytes([1, 40]))])))
    s.append(("srat_full", seed(srat=[("mem", i * GiB, GiB, 1) for i in range(64)])))
    s.append(("srat_nearly_full", seed(srat=[("mem", i * GiB, GiB, 1) for i in range(63)])))
    s.append(("srat_wrapping", seed(srat=[("mem", (1 << 64) - GiB, 2 * GiB, 1), ("mem", 1 << 63, 1 << 63, 1)])))
    # Where the root pointer is learnt.
    s.append(("line_root", seed(source=("line", None), srat=ranges)))
    for k in range(5):
        s.append(("line_far%d" % k, seed(source=("line", k))))
    s.append(("line_far_five_level", seed(five_level=True, source=("line", 1))))
    s.append(("line_rsdt", seed(source=("line", None), wide=False, option="acpi=rsdt")))
    for revision, checksums in ((0, "good"), (2, "good"), (2, "bad"), (2, "bad_extended"), (0, "bad_extended")):
        s.append(("bios_revision%d%s" % (revision, "" if checksums == "good" else "_" + checksums),
                  seed(source=("bios", revision, 0x123, checksums), srat=ranges)))
    s.append(("bios_last_slot", seed(source=("bios", 0, 0x1fff, "good"))))
    s.append(("bios_none", seed(source=("bios", 0, 0, "bad"))))
    root = (True, None, "root")
    legacy = (False, None, "root")
    s.append(("uefi64", seed(source=("uefi", True, [root], "config", None), srat=ranges)))
    s.append(("uefi64_legacy_guid", seed(source=("uefi", True, [legacy], "config", None))))
    s.append(("uefi64_guid_order", seed(source=("uefi", True, [(True, 3, "zero"), legacy, root], "config",
                                                                None))))
    s.append(("uefi64_damaged_guids", seed(source=("uefi", True, [(True, 0, "root"), (False, 15, "root")],
                                                                   "config", None))))
    s.append(("uefi64_zero_table", seed(source=("uefi", True, [(True, None, "zero"), legacy], "config", None))))
    s.append(("uefi64_far_table", seed(source=("uefi", True, [(True, None, ("far", 1))], "config", None))))
    s.append(("uefi64_no_tables", seed(source=("uefi", True, [], "config", None))))
    s.append(("uefi64_zero_array", seed(source=("uefi", True, [root], "zero", None))))
    s.append(("uefi64_far_array", seed(source=("uefi", True, [root], ("far", 3), None))))
    s.append(("uefi64_zero_systab", seed(source=("uefi", True, [root], "config", "zero"))))
    s.append(("uefi64_far_systab", seed(source=("uefi", True, [root], "config", ("far", 2)))))
    s.append(("uefi32", seed(source=("uefi", False, [root], "config", None), wide=False, srat=ranges)))
    s.append(("uefi32_guids", seed(source=("uefi", False, [(True, 7, "root"), legacy, root, legacy],
                                             "config", None))))
    s.append(("uefi32_no_tables", seed(source=("uefi", False, [], "config", None))))
    s.append(("uefi32_far_systab", seed(source=("uefi", False, [root], "config", ("far", 0)))))
    s.append(("uefi32_zero_systab", seed(source=("uefi", False, [root], "config", "zero"))))
    return s

# --- unaccepted_memory: the table (unit, size, base, bitmap), then steps -----

TOP = (1 << 64) - 1


class TableSeed:
    """One table and the steps run on it, in the target's order of reading."""

    def __init__(self, unit_shift=21, unit=None, size=13, base=("grid", 0), bitmap=b""):
        self.p = Provider()
        self.p.boolean(unit is not None)
        if unit is not None:
            self.p.range(1, 0x80000000, unit, 32)
            self.unit = unit
        else:
            self.p.range(12, 31, unit_shift, 32)
            self.unit = 1 << unit_shift
        self.size = size
        self.p.range(1, 64, size)
        self.span = self.unit * size * 8
        kind, value = base
        if kind == "grid":
            self.p.range(0, 2, 0, 8)
            self.p.range(0, 1 << 40, value)
            self.base = value // self.unit * self.unit
        elif kind == "top":  # TOP minus value
            self.p.range(0, 2, 1, 8)
            self.p.range(0, 2 * self.span, value)
            self.base = TOP - value
        else:
            self.p.range(0, 2, 2, 8)
            self.p.integral(value, 64)
            self.base = value
        self.p.raw(bytes(bitmap).ljust(size, b"\0")[:size])

    def bits(self, set_, first, count):
        self.p.range(0, 4, 0 if set_ else 1, 8)
        self.p.range(0, self.size * 8, first)
        self.p.range(0, self.size * 8 - first, count)
        return self

    def search(self, limit, start):
        self.p.range(0, 4, 2, 8)
        self.p.range(0, self.size * 8, limit)
        self.p.range(0, self.size * 8 + 65, start)
        return self

    def address(self, where, offset):
        """Near the base, near the span's end, below the top, or anywhere."""
        kind = ["base", "span_end", "top", "any"].index(where)
        self.p.range(0, 3, kind, 8)
        if where == "base":
            self.p.range(-self.span, 2 * self.span, offset)
        elif where == "span_end":
            self.p.range(-self.span, self.span, offset)
        elif where == "top":
            self.p.range(0, 2 * self.span, offset)
        else:
            self.p.integral(offset, 64)

    def note(self, start, end=None, length=None):
        self.p.range(0, 4, 3, 8)
        self.address(*start)
        self.p.boolean(end is not None)
        if end is not None:
            self.address(*end)
        else:
            self.p.range(0, self.span, length)
        return self

    def accept(self, start, size):
        self.p.range(0, 4, 4, 8)
        self.address(*start)
        self.p.range(0, 2 * self.span, size)
        return self

    def seed(self):
        return self.p.bytes()


def unaccepted_memory_seeds():
    u = 1 << 21
    s = []
    s.append(("bit_runs_13_bytes", TableSeed(size=13, bitmap=b"\xa5" * 13)
              .bits(True, 3, 90).bits(False, 64, 40).bits(True, 103, 1).bits(False, 0, 104)
              .search(104, 0).search(100, 97).search(104, 104).seed()))
    s.append(("searches_in_the_last_word", TableSeed(size=9, bitmap=b"\0" * 8 + b"\x80")
              .search(71, 0).search(72, 64).bits(True, 0, 72).search(72, 0).seed()))
    s.append(("marked_and_unaligned", TableSeed(size=2).note(("base", 1 << 20), length=8 << 20)
              .note(("base", 4 * u), ("base", 4 * u + (3 << 20))).seed()))
    s.append(("below_the_base", TableSeed(size=2, base=("grid", 64 << 20))
              .note(("base", -(4 << 20)), length=12 << 20).seed()))
    s.append(("past_the_span", TableSeed(size=1).note(("span_end", -(6 << 20)), length=14 << 20).seed()))
    s.append(("wholly_above_the_span", TableSeed(size=1).note(("span_end", 16 << 20), length=8 << 20)
              .note(("span_end", 0), length=4 << 20).seed()))
    s.append(("wrapping_past_the_top", TableSeed(size=2, base=("top", 32 << 20))
              .note(("top", 16 << 20), ("any", 0)).note(("top", 8 << 20), ("top", 12 << 20)).seed()))
    s.append(("marked_runs_accepted", TableSeed(size=2, bitmap=b"\xe8\x82")
              .accept(("base", 2 * u + (1 << 20)), 6 * u).accept(("base", 0), 32 * u)
              .accept(("any", TOP), 2 * u).seed()))
    s.append(("base_off_the_grid", TableSeed(unit=3 << 20, size=3, base=("any", (1 << 32) + 12345))
              .note(("base", -100), length=40 << 20).accept(("base", 7 << 20), 10 << 20).seed()))
    return s


def main():
    write("instruction_decoder", decoder_seeds())
    write("command_line", command_line_seeds())
    write("load_options", load_options_seeds())
    write("placement", placement_seeds())
    write("acpi_tables", acpi_seeds())
    write("unaccepted_memory", unaccepted_memory_seeds())


if __name__ == "__main__":
    main()
