/* A setup program in miniature: code, data and zero-initialised data that fit. */
	.code16
	.section .text.setup_start, "ax"
	.globl	setup_start
setup_start:
	movw	message, %ax
	movw	word, %ax
	movw	area, %ax
	hlt
	jmp	setup_start
	.section .rodata.message, "a"
message:
	.asciz	"fits"
	.section .data.word, "aw"
word:
	.long	1
	.section .bss.area, "aw", @nobits
area:
	.zero	0x1380
