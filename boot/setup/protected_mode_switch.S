/* protected_mode_switch(entry: EAX, block: EDX), regparm(3): sets CR0.PE and
 * far-jumps to pm32_landing through selector 0x10 of the setup descriptor table,
 * which the caller has loaded. Interrupts are off (or as the boot loader's hook
 * left them).
 */
	.code16
	.section .text.protected_mode_switch, "ax"
	.globl	protected_mode_switch
	.type	protected_mode_switch, @function
protected_mode_switch:
	movl	%edx, %esi			/* the block, for the 32-bit entry */

	/* The landing's offset becomes its linear address; EBX keeps CS * 16. */
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, landing_address
	jmp	1f				/* fetch the patched jump afresh */
1:
	movw	$0x18, %cx			/* data selector */
	movw	$0x20, %di			/* task-state selector */
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0

	.byte	0x66, 0xea			/* ljmpl $0x10, $landing_address */
landing_address:
	.long	pm32_landing
	.word	0x10
	.size	protected_mode_switch, . - protected_mode_switch

	.code32
	.type	pm32_landing, @function
pm32_landing:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp			/* the real-mode stack, as a linear address */
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax				/* ESI = block */
	.size	pm32_landing, . - pm32_landing
