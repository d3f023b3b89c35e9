/* bios_call(vector: AL, input: EDX, output: ECX or 0), regparm(3).
 * Loads every register from the 44-byte input record, issues INT vector, and
 * stores every register as the BIOS left it into the output record. The
 * caller's general registers, FS, GS and flags are kept; DS = ES = CS after.
 * It sits with the early code: the entry's signature message needs it.
 */
	.code16
	.section .text.early.bios_call, "ax"
	.globl	bios_call
	.type	bios_call, @function
bios_call:
	cmpb	%al, int_vector
	je	1f
	movb	%al, int_vector		/* the code patches its own INT */
	jmp	1f			/* ... and fetches it afresh */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* Input record onto the stack (ES = DS = SS here), then into the registers. */
	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep; movsl
	popal				/* skips the ESP slot */
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd			/* INT imm8 */
int_vector:
	.byte	0

	/* The registers as the BIOS left them form the output record. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp		/* a BIOS may leave the upper half set */
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	movl	68(%esp), %edi		/* the caller's ECX: 44-byte record + 24 */
	testl	%edi, %edi
	jz	2f
	movw	%sp, %si
	movw	$11, %cx
	rep; movsl
2:
	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	bios_call, . - bios_call
