/* The setup program, linked at its offsets in the setup segment (offset 0 = the
 * image's first byte). setup.bin is the image of file offsets 0x200 to 0x5000;
 * the image builder owns the header bytes 0x200-0x26b, the .compat record at
 * 0x4000 and the version text at 0x4500, which are placeholders here.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_start)

SECTIONS
{
	.text 0x200 : {
		SHORT(0)			/* entry jump, written by the image builder */
		. = 0x26c - 0x200;		/* rest of the image header */
		KEEP(*(.text.setup_start))
		/* What the entry runs before it knows that all sectors are loaded. */
		*(.text.early .text.early.*)
		*(.rodata.early .rodata.early.*)
		*(.text .text.*)
		setup_code_end = ABSOLUTE(.);
	} =0

	.compat 0x4000 : {
		LONG(0) LONG(0)			/* the .compat record, written by the image builder */
		. = 0x20;
	} =0

	.rodata 0x4020 : {
		*(.rodata .rodata.*)
	}
	.data : {
		*(.data .data.*)
		setup_data_end = ABSOLUTE(.);
	}

	.version 0x4500 : {
		BYTE(0)				/* the version text, written by the image builder */
		. = 0x4678 - 0x4500;
	} =0
	.signature 0x4678 : {
		setup_end_signature = ABSOLUTE(.);
		LONG(0x5a5aaa55)
	}

	.bss 0x4680 (NOLOAD) : {
		*(.bss .bss.*)
		*(COMMON)
		setup_zero_data_end = ABSOLUTE(.);
	}

	/* Nothing would run them before the entry: constructor tables are kept from
	 * the section garbage collection so that the check below sees them. */
	.init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.* .preinit_array)) }
	.fini_array : { KEEP(*(.fini_array .fini_array.* .dtors .dtors.*)) }

	/DISCARD/ : {
		*(.note .note.*)
		*(.comment)
		*(.eh_frame .eh_frame_hdr)
		*(.got .got.plt .plt .rel.* .dynamic .dynsym .dynstr .hash .gnu.hash .interp)
	}
}

ASSERT(setup_code_end <= 0x4000, "setup code reaches the .compat record at 0x4000")
ASSERT(setup_data_end <= 0x4500, "setup data reaches the version text at 0x4500")
ASSERT(setup_end_signature == 0x4678, "setup end signature is not at 0x4678")
ASSERT(setup_zero_data_end <= 0x5a00, "setup zero-initialised data passes 0x5a00")
ASSERT(SIZEOF(.init_array) == 0 && SIZEOF(.fini_array) == 0, "setup has static constructors or destructors")
