/* The places of the protected-mode part that the image's linker script defines,
 * laid out the same way: the part (here only its zero-initialised stand-in),
 * the 128 KiB page-table area, the top-table page, the end. */
	.bss
	.balign 4096
	.globl _head
_head:
	.skip	0x40000
	.globl page_table_area
page_table_area:
	.skip	0x20000
	.globl top_table_page
top_table_page:
	.skip	0x1000
	.globl _loader_end
_loader_end:

	.section .note.GNU-stack, "", @progbits
