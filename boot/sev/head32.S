/* The memory-encryption routines of the 32-bit head: the encryption-bit
 * position, a one-gate exception table whose communication-exception handler
 * answers CPUID through the GHCB MSR protocol, and the check that the new page
 * tables carry the platform's encryption bit.
 *
 * They run in protected mode with paging off, wherever the image was loaded:
 * every data reference is formed from the run-time address of a local label
 * (call/pop), never from a link-time address. Unless stated otherwise a routine
 * preserves every register but its result: the head keeps EBP (part start),
 * EBX (relocated base) and ESI (block) live across these calls. */

#define MSR_GHCB       0xc0010130
#define MSR_SEV_STATUS 0xc0010131

#define GHCB_CPUID_REQUEST  0x004
#define GHCB_CPUID_RESPONSE 0x005
#define GHCB_TERMINATE      0x100   /* reason set 0, reason code 0 */

#define CPUID_EXTENDED_MAX  0x80000000
#define CPUID_SEV_LEAF      0x8000001f
#define SEV_SUPPORTED_BIT   1
#define EXIT_CPUID          0x72
#define VC_VECTOR           29
#define SELECTOR_CODE32     0x08

/* REP VMMCALL is VMGEXIT's encoding; older assemblers lack the mnemonic. */
#define VMGEXIT .byte 0xf3, 0x0f, 0x01, 0xd9

	.section .text.head32, "ax"
	.code32

/* EAX = the encryption-bit position, or 0 when the guest runs unencrypted. */
	.globl encryption_bit_position32
	.type encryption_bit_position32, @function
encryption_bit_position32:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	movl	$CPUID_EXTENDED_MAX, %eax
	xorl	%ecx, %ecx
	cpuid
	cmpl	$CPUID_SEV_LEAF, %eax
	jb	.Lno_encryption
	movl	$CPUID_SEV_LEAF, %eax
	xorl	%ecx, %ecx
	cpuid
	btl	$SEV_SUPPORTED_BIT, %eax
	jnc	.Lno_encryption
	/* Supported is not enough: the status register says whether SEV is on. */
	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	btl	$0, %eax
	jnc	.Lno_encryption
	movl	%ebx, %eax
	andl	$0x3f, %eax
	jmp	1f
.Lno_encryption:
	xorl	%eax, %eax
1:	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size encryption_bit_position32, . - encryption_bit_position32

/* One register of a CPUID leaf from the hypervisor, by the MSR protocol.
 * In: EAX = register (0 EAX, 1 EBX, 2 ECX, 3 EDX), EDX = leaf.
 * Out: EAX = 0 and EDX = the value, or EAX = -1 (EDX undefined). */
	.globl ghcb_cpuid_request32
	.type ghcb_cpuid_request32, @function
ghcb_cpuid_request32:
	pushl	%ecx
	shll	$30, %eax
	orl	$GHCB_CPUID_REQUEST, %eax
	movl	$MSR_GHCB, %ecx
	wrmsr
	VMGEXIT
	rdmsr
	/* Reserved bits 29:12 must be clear and the code must be the answer. */
	testl	$0x3ffff000, %eax
	jnz	1f
	andl	$0xfff, %eax
	cmpl	$GHCB_CPUID_RESPONSE, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$-1, %eax
	popl	%ecx
	ret
	.size ghcb_cpuid_request32, . - ghcb_cpuid_request32

/* Vector 29 through a 32-bit interrupt gate: the processor pushed EFLAGS, CS,
 * EIP and the exit code. Only CPUID can be served; anything else ends the
 * guest. The answers of the two SEV leaves are checked, since a hypervisor
 * that denies SEV here would have the head build unencrypted tables. */
	.globl vc_handler32
	.type vc_handler32, @function
vc_handler32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	/* 0 EDX, 4 ECX, 8 EBX, 12 EAX, 16 exit code, 20 EIP, 24 CS, 28 EFLAGS */
	cmpl	$EXIT_CPUID, 16(%esp)
	jne	.Lvc_terminate
	movl	12(%esp), %ebx              /* EBX = leaf; the sub-leaf is not passed on */

	xorl	%eax, %eax
	movl	%ebx, %edx
	call	ghcb_cpuid_request32
	testl	%eax, %eax
	jnz	.Lvc_terminate
	movl	%edx, 12(%esp)

	movl	$1, %eax
	movl	%ebx, %edx
	call	ghcb_cpuid_request32
	testl	%eax, %eax
	jnz	.Lvc_terminate
	movl	%edx, 8(%esp)

	movl	$2, %eax
	movl	%ebx, %edx
	call	ghcb_cpuid_request32
	testl	%eax, %eax
	jnz	.Lvc_terminate
	movl	%edx, 4(%esp)

	movl	$3, %eax
	movl	%ebx, %edx
	call	ghcb_cpuid_request32
	testl	%eax, %eax
	jnz	.Lvc_terminate
	movl	%edx, 0(%esp)

	cmpl	$CPUID_EXTENDED_MAX, %ebx
	jne	1f
	cmpl	$CPUID_SEV_LEAF, 12(%esp)
	jb	.Lvc_terminate
1:	cmpl	$CPUID_SEV_LEAF, %ebx
	jne	2f
	testl	$(1 << SEV_SUPPORTED_BIT), 12(%esp)
	jz	.Lvc_terminate
2:	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp                    /* the exit code */
	addl	$2, (%esp)                  /* past the two bytes of CPUID */
	iret

.Lvc_terminate:
	movl	$MSR_GHCB, %ecx
	movl	$GHCB_TERMINATE, %eax
	xorl	%edx, %edx
	wrmsr
	VMGEXIT
	hlt
	jmp	.Lvc_terminate
	.size vc_handler32, . - vc_handler32

/* Writes a present 32-bit interrupt gate (privilege 0, selector 0x08).
 * In: EAX = handler, EDX = vector, ECX = table. */
	.globl set_idt_gate32
	.type set_idt_gate32, @function
set_idt_gate32:
	pushl	%ebx
	pushl	%ecx
	leal	(%ecx, %edx, 8), %ecx
	movl	%eax, %ebx
	andl	$0x0000ffff, %ebx
	orl	$(SELECTOR_CODE32 << 16), %ebx
	movl	%ebx, 0(%ecx)
	movl	%eax, %ebx
	andl	$0xffff0000, %ebx
	orl	$0x8e00, %ebx
	movl	%ebx, 4(%ecx)
	popl	%ecx
	popl	%ebx
	ret
	.size set_idt_gate32, . - set_idt_gate32

/* Installs vc_handler32 at vector 29 of boot_idt32 and loads the table; the
 * other gates stay not present. */
	.globl load_idt32
	.type load_idt32, @function
load_idt32:
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	call	1f
1:	popl	%esi
	leal	(vc_handler32 - 1b)(%esi), %eax
	movl	$VC_VECTOR, %edx
	leal	(boot_idt32 - 1b)(%esi), %ecx
	call	set_idt_gate32
	movl	%ecx, (boot_idt32_descriptor + 2 - 1b)(%esi)
	lidt	(boot_idt32_descriptor - 1b)(%esi)
	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%eax
	ret
	.size load_idt32, . - load_idt32

/* Called with the new tables in CR3 and EFER.LME set, paging still off: stores
 * a random word with paging off (always encrypted on an SEV guest), turns paging
 * on (compatibility mode, since CS is the 32-bit segment) and reads the word
 * back through the new tables. A difference means their encryption bit is not
 * the platform's: nothing can go on, so the processor halts for ever. */
	.globl check_encryption_bit32
	.type check_encryption_bit32, @function
check_encryption_bit32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	call	1f
1:	popl	%esi
	cmpl	$0, (guest_encryption_status - 1b)(%esi)
	je	.Lcheck_done

2:	rdrand	%eax
	jnc	2b
3:	rdrand	%edx
	jnc	3b
	movl	%eax, (cbit_probe_word - 1b)(%esi)
	movl	%edx, (cbit_probe_word + 4 - 1b)(%esi)

	movl	%cr0, %ebx
	movl	$0x80000001, %ecx           /* protection and paging */
	movl	%ecx, %cr0
	jmp	4f
4:	cmpl	%eax, (cbit_probe_word - 1b)(%esi)
	jne	.Lcheck_mismatch
	cmpl	%edx, (cbit_probe_word + 4 - 1b)(%esi)
	jne	.Lcheck_mismatch
	movl	%ebx, %cr0
	jmp	.Lcheck_done

.Lcheck_mismatch:
	hlt
	jmp	.Lcheck_mismatch

.Lcheck_done:
	popl	%esi
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	ret
	.size check_encryption_bit32, . - check_encryption_bit32

/* Carried by the copy like every value written before it, though only the
 * image as loaded uses them. */
	.section .data.survives_copy, "aw"
	.balign 8
	.globl boot_idt32
boot_idt32:
	.fill	32, 8, 0
	.size boot_idt32, . - boot_idt32
	.balign 8
	.globl boot_idt32_descriptor
boot_idt32_descriptor:
	.word	32 * 8 - 1
	.long	0
	.size boot_idt32_descriptor, . - boot_idt32_descriptor

	.section .note.GNU-stack, "", @progbits
