/* Entry stubs of the boot exception table. Each one completes a boot_regs frame
 * on the current stack (fifteen general registers above the error-code slot and
 * the processor's interrupt frame), calls its handler as
 * handler(frame, error code) with the stack 16-byte aligned, then reloads the
 * registers from the frame, drops the error code and returns with IRETQ, so a
 * handler's changes to the frame take effect.
 *
 * The processor aligns RSP to 16 bytes before it pushes the 40-byte interrupt
 * frame; with the error code (its own or the NMI's 0) and the fifteen registers
 * the frame is 168 bytes, so 8 more bytes align the call. */

#define FRAME_ERROR_CODE 120

	.macro ENTRY_STUB name, handler, push_error_code
	.section .text.\name, "ax"
	.code64
	.globl \name
	.hidden \name
	.type \name, @function
\name:
	.if \push_error_code
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	FRAME_ERROR_CODE(%rsp), %rsi
	subq	$8, %rsp
	/* The handlers are compiled code: they expect the direction flag clear. */
	cld
	call	\handler
	addq	$8, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
	.size \name, . - \name
	.endm

	ENTRY_STUB page_fault_entry_stub, handle_boot_page_fault, 0
	ENTRY_STUB nmi_entry_stub, count_spurious_nmi, 1
	ENTRY_STUB early_vc_entry_stub, vc_handler_early, 0
	ENTRY_STUB vc_entry_stub, vc_handler_ghcb, 0

	.section .note.GNU-stack, "", @progbits
