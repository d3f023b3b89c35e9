/* Floating point in the setup program: the check after the link must refuse it. */
	.code16
	.section .text.setup_start, "ax"
	.globl	setup_start
setup_start:
	fninit
	fld1
	hlt
