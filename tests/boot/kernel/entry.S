/* The test kernel's 64-bit entry: RSI = boot parameter block. Runs at its physical
 * address, so only RIP-relative addressing is used. */

	.section .init.text, "ax"
	.globl kernel_entry
	.hidden kernel_entry
	.type kernel_entry, @function
kernel_entry:
	leaq	kernel_stack_top(%rip), %rsp
	movq	%rsi, %rdi		/* block */
	pushfq				/* RFLAGS as the loader left them */
	popq	%rsi
	cld
	call	kernel_main
1:	cli
	hlt
	jmp	1b
	.size kernel_entry, . - kernel_entry

	.section .bss.kernel_stack, "aw", @nobits
	.balign 16
kernel_stack:
	.skip	16384
kernel_stack_top:

	/* The random block; the build generates it on the host. */
	.section .random_data, "a"
	.globl random_data, random_data_end
	.hidden random_data, random_data_end
	.balign 8
random_data:
	.incbin	"random_data.bin"
random_data_end:

	/* A PT_NOTE that the loader is to skip. */
	.section .note.zemri, "a", @note
	.balign 4
	.long	2f - 1f		/* name size */
	.long	4f - 3f		/* descriptor size */
	.long	1		/* type */
1:	.asciz	"zemri"
2:	.balign 4
3:	.asciz	"test-kernel"
4:	.balign 4

	.section .note.GNU-stack, "", @progbits
