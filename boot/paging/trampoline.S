/* paging_switch_trampoline: the template of the code that changes the paging
 * depth. It is never run in place: a copy below 4 GiB (identity-mapped) is
 * entered by a near call with RDI = the new top-level table, after the 32-bit
 * offset of its closing far jump has been patched by adding the copy's address.
 *
 * The depth (CR4.LA57) can change only while paging is off, which takes 32-bit
 * code: 64-bit half -> 32-bit half (paging off, CR3, EFER.LME, flip LA57, paging
 * on) -> far jump back to the 64-bit return point. It needs a descriptor table
 * with a flat 32-bit code segment at 0x08 and a 64-bit code segment at 0x10. The
 * 32-bit half touches no memory and no stack.
 *
 * The layout is fixed and shared with every user of the template:
 *   0x00  64-bit half; return point at 0x1d
 *   0x2f  32-bit half, up to the far jump's opcode byte at 0x5f
 *   0x60  u32 far-jump offset (0x1d; the copy's address is added)
 *   0x64  u16 far-jump selector 0x10
 *   0x66  u16 0x0060: where the field to patch lies
 *   0x68  zero up to 0xa0 */

#define SELECTOR_CODE32 0x08
#define SELECTOR_CODE64 0x10
#define MSR_EFER        0xc0000080
#define EFER_LME_BIT    8
#define CR0_PG_BIT      31
#define CR4_LA57_BIT    12

	.section .rodata.paging_switch_trampoline, "a"
	.balign 16
	.globl paging_switch_trampoline
	.hidden paging_switch_trampoline
	.type paging_switch_trampoline, @object
paging_switch_trampoline:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	/* The 32-bit half cannot keep the stack pointer's upper half. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	pushq	$SELECTOR_CODE32
	leaq	.Lhalf32(%rip), %rax
	pushq	%rax
	lretq
.Lreturn64:
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.code32
.Lhalf32:
	/* Paging off: long mode becomes inactive. */
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	/* jc over the WRMSR, in its 2-byte form so that the layout is fixed */
	.byte	0x72, .Lefer_written - .Lefer_write
.Lefer_write:
	wrmsr
.Lefer_written:
	movl	%cr4, %eax
	btcl	$CR4_LA57_BIT, %eax
	movl	%eax, %cr4
	/* Paging on: long mode at the other depth. */
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
.Lfar_jump:
	.byte	0xea
.Lfar_jump_offset:
	.long	.Lreturn64 - paging_switch_trampoline
	.word	SELECTOR_CODE64
.Lpatch_field:
	.word	.Lfar_jump_offset - paging_switch_trampoline
	.fill	0xa0 - (. - paging_switch_trampoline), 1, 0
	.size paging_switch_trampoline, . - paging_switch_trampoline

	/* The layout above is a fixed format. */
	.if (.Lreturn64 - paging_switch_trampoline) != 0x1d
	.error "the trampoline's return point must lie at offset 0x1d"
	.endif
	.if (.Lhalf32 - paging_switch_trampoline) != 0x2f
	.error "the trampoline's 32-bit half must start at offset 0x2f"
	.endif
	.if (.Lfar_jump - paging_switch_trampoline) != 0x5f
	.error "the trampoline's far jump must lie at offset 0x5f"
	.endif
	.if (.Lpatch_field - paging_switch_trampoline) != 0x66
	.error "the trampoline's patch-offset field must lie at offset 0x66"
	.endif
	.if (. - paging_switch_trampoline) != 0xa0
	.error "the trampoline template must be 0xa0 bytes"
	.endif

	.section .note.GNU-stack, "", @progbits
