/* Zero-initialised data that passes 0x5a00 by one byte. */
	.code16
	.section .text.setup_start, "ax"
	.globl	setup_start
setup_start:
	movw	area, %ax
	hlt
	.section .bss.area, "aw", @nobits
area:
	.zero	0x1381
