/* Code that runs into the .compat record at 0x4000. */
	.code16
	.section .text.setup_start, "ax"
	.globl	setup_start
setup_start:
	hlt
	.fill	0x4000 - 0x26c, 1, 0x90
