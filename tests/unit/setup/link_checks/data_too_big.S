/* Tables that run from 0x4020 into the version text at 0x4500. */
	.code16
	.section .text.setup_start, "ax"
	.globl	setup_start
setup_start:
	movw	tables, %ax
	movw	more, %ax
	hlt
	.section .rodata.tables, "a"
tables:
	.fill	0x4c0, 1, 0
	.section .data.more, "aw"
more:
	.fill	0x21, 1, 0
