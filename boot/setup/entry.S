/* setup_start: the boot loader jumps here (file offset 0x26c, through the jump at
 * 0x200) with DS = the setup segment. The C++ code wants CS = DS = ES = SS, so
 * the stack is chosen first, on a few scratch words in the boot sector's unused
 * tail below the image header.
 */
	.code16
	.section .text.setup_start, "ax"
	.globl	setup_start
	.type	setup_start, @function
setup_start:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	movw	%ss, %dx
	movzwl	%sp, %ecx
	movw	%ax, %ss			/* no interrupt before ESP is set */
	movl	$entry_scratch_stack_top, %esp
	movzwl	%ax, %eax
	movzwl	%dx, %edx
	calll	choose_stack_top		/* (DS, entry SS, entry SP) -> stack top */
	movl	%eax, %esp

	sti
	/* CS = DS, so that code and data offsets coincide. */
	pushw	%ds
	pushw	$1f
	lretw
1:
	calll	setup_start_continue
	.size	setup_start, . - setup_start

	/* Bytes 0x198-0x1f0 of the boot sector are filler that nothing reads. */
	.set	entry_scratch_stack_top, 0x1f0
