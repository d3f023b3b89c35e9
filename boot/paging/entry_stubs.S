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

/* The rest of the boot_regs frame once RDI is in place (r15 ends lowest). */
	.macro PUSH_FRAME_AFTER_RDI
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
	.endm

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
	PUSH_FRAME_AFTER_RDI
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

/* Every vector without a handler of its own: a 16-byte stub per vector, at
 * unexpected_exception_stubs + 16 * vector, so that the table can be filled
 * without a table of addresses. Each stub gives the frame an error-code slot
 * (the processor pushes one only for some vectors), saves RDI in the frame and
 * hands the vector over in EDI. The common part completes the frame and calls
 * report_unexpected_exception(frame, error code, vector), which does not return. */
#define UNEXPECTED_STUB_SIZE 16

	.section .text.unexpected_exception_stubs, "ax"
	.code64
	.balign UNEXPECTED_STUB_SIZE
	.globl unexpected_exception_stubs
	.hidden unexpected_exception_stubs
	.type unexpected_exception_stubs, @function
unexpected_exception_stubs:
	.irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	.balign UNEXPECTED_STUB_SIZE, 0xcc
	.if (\vector - 8) && (\vector - 10) && (\vector - 11) && (\vector - 12) && (\vector - 13) && (\vector - 14) && (\vector - 17) && (\vector - 21) && (\vector - 29) && (\vector - 30)
	pushq	$0
	.endif
	pushq	%rdi
	movl	$\vector, %edi
	jmp	unexpected_exception_common
	.endr
	.size unexpected_exception_stubs, . - unexpected_exception_stubs

unexpected_exception_common:
	PUSH_FRAME_AFTER_RDI
	movl	%edi, %edx
	movq	%rsp, %rdi
	movq	FRAME_ERROR_CODE(%rsp), %rsi
	/* The frame may sit anywhere on a faulting stack: align the call. */
	andq	$-16, %rsp
	cld
	call	report_unexpected_exception
	ud2

	.section .note.GNU-stack, "", @progbits
