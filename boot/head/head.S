/* The protected-mode part's two entries: _head (32-bit, part offset 0) and entry64
 * (64-bit, part offset 0x200), the self-copy and relocated_start.
 *
 * Every address is formed relative to where the code runs: rva(x) is x's part
 * offset, a link-time constant. Register state between the steps:
 *   _head:                  EBP = run-time part start, EBX = relocated base
 *   entry64/relocated_start: RBP = output address, RBX = relocated base, R15 = block
 */

#define rva(x) ((x) - _head)

#define BLOCK_LOADER_SCRATCH_END 0x1e8
#define BLOCK_LOAD_ALIGNMENT     0x230
#define BLOCK_REQUIRED_MEMORY    0x260
#define OUTPUT_FLOOR             0x1000000

#define SELECTOR_CODE32 0x08
#define SELECTOR_CODE64 0x10
#define SELECTOR_DATA   0x18
#define SELECTOR_TSS    0x20

#define MSR_EFER     0xc0000080
#define EFER_LME_BIT 8
#define CR4_PAE      0x20
#define CR4_KEEP     0x1060   /* PAE, MCE, LA57 */
#define CR0_LONG     0x80050033

	.section .head.text, "ax"
	.code32
	.globl _head
	.type _head, @function
_head:
	cld
	cli
	/* One stack slot: the return address lands in the block's loader_scratch. */
	leal	BLOCK_LOADER_SCRATCH_END(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$rva(1b), %ebp

	/* head_gdt's slot 0 doubles as its own table pointer. */
	leal	rva(head_gdt)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SELECTOR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	rva(boot_stack_end)(%ebp), %esp
	pushl	$SELECTOR_CODE32
	leal	rva(2f)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	load_idt32
	call	check_cpu_features
	testl	%eax, %eax
	jnz	head_halt

	call	compute_relocated_base32

	/* Nothing is written to a working area that the block's memory map does not
	 * show as usable RAM: the first tables then go to the image as loaded, so
	 * that the 64-bit entry can still run and refuse the area with a message
	 * (a halt without one when not even those pages are RAM). */
	movl	BLOCK_REQUIRED_MEMORY(%esi), %edx
	leal	rva(_loader_end)(%ebx), %eax      /* EAX = output */
	subl	%edx, %eax
	call	ram_range_usable32
	testl	%eax, %eax
	jnz	4f
	leal	rva(page_table_area)(%ebp), %eax
	movl	$(6 * 4096), %edx
	call	ram_range_usable32
	testl	%eax, %eax
	jz	head_halt
	movl	%ebp, %ebx
4:
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* EDX = high-half mask of every table entry (the memory-encryption bit). */
	call	encryption_bit_position32
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	3f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, rva(guest_encryption_status)(%ebp)
3:
	call	build_initial_identity_map32

	leal	rva(page_table_area)(%ebx), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$SELECTOR_TSS, %eax
	ltr	%ax

	call	check_encryption_bit32

	pushl	$SELECTOR_CODE64
	leal	rva(entry64)(%ebp), %eax
	pushl	%eax
	movl	$CR0_LONG, %eax
	movl	%eax, %cr0
	lret
	.size _head, . - _head

/* 32-bit helpers of _head; they stay in this section, where rva() is a constant. */
/* EBX = output + required_memory - loader_image_size (ESI = block, EBP = start). */
compute_relocated_base32:
	movl	BLOCK_LOAD_ALIGNMENT(%esi), %eax
	decl	%eax
	leal	(%ebp, %eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$OUTPUT_FLOOR, %ebx
	jae	1f
	movl	$OUTPUT_FLOOR, %ebx
1:	addl	BLOCK_REQUIRED_MEMORY(%esi), %ebx
	subl	$rva(_loader_end), %ebx
	ret

/* Six pages at the copy's page_table_area: PML4, one PDPT, four page directories
 * of 2 MiB pages: the identity map of 0-4 GiB. EDX = high half of every entry. */
build_initial_identity_map32:
	pushl	%esi
	leal	rva(page_table_area)(%ebx), %edi
	movl	%edi, %esi
	xorl	%eax, %eax
	movl	$(6 * 4096 / 4), %ecx
	rep stosl

	leal	0x1007(%esi), %eax          /* PML4[0] = PDPT | present, writable, user */
	movl	%eax, 0(%esi)
	movl	%edx, 4(%esi)

	leal	0x2007(%esi), %eax          /* PDPT[0..3] = the four directories */
	leal	0x1000(%esi), %edi
	movl	$4, %ecx
1:	movl	%eax, (%edi)
	movl	%edx, 4(%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	1b

	leal	0x2000(%esi), %edi          /* 2048 large pages: present, writable, large, global */
	movl	$0x183, %eax
	movl	$2048, %ecx
2:	movl	%eax, (%edi)
	movl	%edx, 4(%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	2b
	popl	%esi
	ret


	.org 0x200
	.code64
	.globl entry64
	.type entry64, @function
entry64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* RBP = output address, RBX = relocated base. */
	leaq	_head(%rip), %rbx
	movl	BLOCK_LOAD_ALIGNMENT(%rsi), %eax
	decl	%eax
	leaq	(%rbx, %rax), %rbp
	notq	%rax
	andq	%rax, %rbp
	movl	$OUTPUT_FLOOR, %eax
	cmpq	%rax, %rbp
	cmovbq	%rax, %rbp
	movl	BLOCK_REQUIRED_MEMORY(%rsi), %ebx
	addq	%rbp, %rbx
	leaq	_loader_end(%rip), %rax
	leaq	_head(%rip), %rcx
	subq	%rcx, %rax
	subq	%rax, %rbx

	/* Nothing is written to a working area that the block's memory map does not
	 * show as usable RAM. The check runs on the boot stack of the image as
	 * loaded, which stays in use when it fails (R14 = 0); the 32-bit entry's
	 * tables in the image as loaded say that it failed there. */
	leaq	boot_stack_end(%rip), %rsp
	movq	%rsi, %r15
	movq	%rsi, %rdi
	movq	%rbp, %rsi
	call	working_area_usable
	movzbl	%al, %r14d
	movq	%cr3, %rax
	andq	$-4096, %rax
	leaq	page_table_area(%rip), %rcx
	cmpq	%rcx, %rax
	jne	2f
	xorl	%r14d, %r14d
2:	movq	%r15, %rsi
	testl	%r14d, %r14d
	jz	3f
	/* The copy's boot stack lies above the bytes to be copied. */
	leaq	rva(boot_stack_end)(%rbx), %rsp
3:

	leaq	head_gdt64_pointer(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SELECTOR_CODE64
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	movq	%rsi, %r15
	call	install_early_idt
	movq	%r15, %rdi
	call	sev_detect_and_init
	testl	%r14d, %r14d
	jnz	4f
	movq	%r15, %rdi
	call	refuse_working_area
4:

	movq	%cr4, %rax
	andl	$CR4_KEEP, %eax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	rva(top_table_page)(%rbx), %rsi
	call	configure_paging_levels

	pushq	$0
	popfq

	/* Copy the loader backwards, eight bytes at a time: the destination lies
	 * above the source, so an overlap is harmless. */
	leaq	_copy_end(%rip), %rsi
	leaq	_head(%rip), %rcx
	movq	%rsi, %rdx
	subq	%rcx, %rdx
	movq	%rdx, %rcx
	shrq	$3, %rcx
	subq	$8, %rsi
	leaq	-8(%rbx, %rdx), %rdi
	std
	rep movsq
	cld

	leaq	rva(head_gdt)(%rbx), %rax
	movq	%rax, rva(head_gdt64_pointer) + 2(%rbx)
	lgdt	rva(head_gdt64_pointer)(%rbx)

	leaq	rva(relocated_start)(%rbx), %rax
	jmp	*%rax
	.size entry64, . - entry64

/* Runs in the copy; lies behind the payload, which unpacking overwrites. */
	.section .text.relocated, "ax"
	.globl relocated_start
	.type relocated_start, @function
relocated_start:
	/* Clear the zero-initialised data up to the page-table area. */
	leaq	_bss_start(%rip), %rdi
	leaq	_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	install_boot_idt
	movq	%r15, %rdi
	call	setup_identity_tables
	movq	%r15, %rdi
	movq	%rbp, %rsi
	call	loader_main
	movq	%r15, %rsi
	jmp	*%rax
	.size relocated_start, . - relocated_start

	.globl head_halt
	.type head_halt, @function
head_halt:
	hlt
	jmp	head_halt
	.size head_halt, . - head_halt

/* The CPU check runs in the image as loaded. */
	.section .text.head32, "ax"
	.code32

/* Returns 0 in EAX when the processor can run the image, 1 when it cannot;
 * preserves the flags and every other register. */
	.globl check_cpu_features
	.type check_cpu_features, @function
check_cpu_features:
	pushfl
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%edi
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcpu_unfit
	cmpl	$0x756e6547, %ebx           /* "GenuineIntel" */
	jne	.Lcpu_features
	cmpl	$0x49656e69, %edx
	jne	.Lcpu_features
	cmpl	$0x6c65746e, %ecx
	jne	.Lcpu_features

	/* Family 6 model 0xd and later may boot with execute-disable turned off
	 * (MSR 0x1a0 bit 34); turn it back on. */
	movl	$1, %eax
	cpuid
	movl	%eax, %ecx                  /* ECX = family */
	shrl	$8, %ecx
	andl	$0xf, %ecx
	movl	%eax, %edx
	shrl	$20, %edx
	andl	$0xff, %edx
	shll	$4, %edx
	orl	%edx, %ecx
	movl	%eax, %edx                  /* EDX = model */
	shrl	$4, %edx
	andl	$0xf, %edx
	movl	%eax, %edi
	shrl	$16, %edi
	andl	$0xf, %edi
	shll	$4, %edi
	orl	%edi, %edx
	cmpl	$6, %ecx
	ja	1f
	jb	.Lcpu_features
	cmpl	$0xd, %edx
	jb	.Lcpu_features
1:	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx
	jnc	.Lcpu_features
	wrmsr

.Lcpu_features:
	movl	$1, %eax
	cpuid
	andl	$0x07008161, %edx           /* FPU MSR PAE CX8 CMOV FXSR SSE SSE2 */
	cmpl	$0x07008161, %edx
	jne	.Lcpu_unfit
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcpu_unfit
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx                   /* long mode */
	jnc	.Lcpu_unfit
	xorl	%eax, %eax
	jmp	1f
.Lcpu_unfit:
	movl	$1, %eax
1:	popl	%edi
	popl	%edx
	popl	%ecx
	popl	%ebx
	popfl
	ret
	.size check_cpu_features, . - check_cpu_features

/* The head's descriptor table. Slot 0 (never loaded) is the 32-bit entry's table
 * pointer; the 64-bit pointer in front of the table holds, in the file, the
 * table's distance from itself. */
	.data
	.balign 16
head_gdt64_pointer:
	.word	0x2f
	.quad	head_gdt - head_gdt64_pointer
	.balign 16
	.globl head_gdt
head_gdt:
	.word	0x2f
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff          /* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff          /* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff          /* 0x18: data */
	.quad	0x0080890000000000          /* 0x20: task-state segment */
	.quad	0
	.size head_gdt, . - head_gdt

	.section .bss.boot_stack, "aw", @nobits
	.balign 16
	.globl boot_stack
boot_stack:
	.skip	0x4000
	.size boot_stack, . - boot_stack

	.section .note.GNU-stack, "", @progbits
