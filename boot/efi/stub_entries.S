/* The UEFI entries: the PE/COFF entry, the two hand-over entries, the .compat
 * entry for 32-bit firmware, the mixed-mode start-up that takes 32-bit firmware's
 * protected mode into long mode, and the thunk through which the 64-bit stub
 * calls 32-bit firmware afterwards.
 *
 * Every entry ends in stub_start(image handle, system table, block or 0) with a
 * 16-byte-aligned stack, called in the System V convention the stub is compiled
 * for. It returns only when it was given no valid system table; the entries
 * other than the PE/COFF one cannot hand a status back then and halt. The 32-bit code
 * finds its own run-time address with call/pop: label differences within a
 * section are link-time constants, and a difference against another section is
 * a PC-relative word, so nothing needs relocating.
 */

#define MSR_EFER          0xc0000080
#define EFER_LME_BIT      8
#define CR0_PG_BIT        31
#define CR4_PAE           0x20
#define CODE64_DESCRIPTOR_LOW  0x0000ffff
#define CODE64_DESCRIPTOR_HIGH 0x00af9b00
#define EFI_UNSUPPORTED_32     0x80000003
#define PAGE_LARGE_RW_PRESENT  0x83
#define TABLE_RW_PRESENT       0x3

	.section .text.efi_entries, "ax"
	.code64

/* Entered by 64-bit firmware: RCX = image handle, RDX = system table (Microsoft
 * x64). The firmware's loader has zeroed the zero-initialised data. stub_start
 * comes back only without a valid system table, which rules out Exit: the
 * status then goes back to the caller in RAX, with the registers the Microsoft
 * convention preserves (RDI and RSI are not preserved by stub_start). */
	.globl pe_image_entry
	.type pe_image_entry, @function
pe_image_entry:
	cld
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rdi
	pushq	%rsi
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	xorl	%edx, %edx
	andq	$-16, %rsp
	call	stub_start
	leaq	-16(%rbp), %rsp
	popq	%rsi
	popq	%rdi
	popq	%rbp
	ret
	.size pe_image_entry, . - pe_image_entry

/* Far-jump target of mixed_mode_startup32: the first instruction in 64-bit mode.
 * EDI, ESI, EDX = handle, system table, block; the upper halves of the registers
 * are whatever the switch left, so every value is zero-extended first. */
	.type mixed_mode_landing64, @function
mixed_mode_landing64:
	movl	%esp, %esp
	movl	%edi, %edi
	movl	%esi, %esi
	movl	%edx, %edx
	andq	$-16, %rsp
	cld
	call	stub_start
1:	hlt
	jmp	1b
	.size mixed_mode_landing64, . - mixed_mode_landing64

/* uint32_t call_firmware_32(function, a1, ..., a8): a call into 32-bit firmware.
 * RDI = function, RSI/RDX/RCX = a1-a3, R8/R9 = a4/a5, a6-a8 on the stack. The
 * 32-bit half reads a4/a5 from EBX/EAX and a6-a8 through the frame pointer. A trip
 * through legacy mode leaves the upper register halves and R8-R15 undefined, so
 * every register the caller may rely on is kept on the stack (which lies below
 * 4 GiB on 32-bit firmware, so ESP and EBP carry it across). */
	.globl call_firmware_32
	.type call_firmware_32, @function
call_firmware_32:
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%r8d, %ebx
	movl	%r9d, %eax
	lcall	*firmware_call_gate(%rip)
	movl	%esp, %esp
	movl	%ebp, %ebp
	movl	%eax, %eax
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	cld
	ret
	.size call_firmware_32, . - call_firmware_32

	.code32
/* The gate's target, entered in compatibility mode by a far call (4-byte return
 * address and selector on the stack). Pushes the eight words cdecl-style, leaves
 * long mode (the firmware runs with paging off), calls the function with the
 * firmware's own GDT loaded, and comes back into long mode with interrupts off.
 * The stub's GDT copy lives on the firmware's stack: a call that never comes back
 * (Exit) must leave the firmware on its own table, not on stack memory it reuses. */
	.globl firmware_call_32bit_half
	.type firmware_call_32bit_half, @function
firmware_call_32bit_half:
	subl	$8, %esp
	sgdt	(%esp)			/* the stub's GDT, for the way back */
	pushl	32(%ebp)		/* a8 */
	pushl	24(%ebp)		/* a7 */
	pushl	16(%ebp)		/* a6 */
	pushl	%eax			/* a5 */
	pushl	%ebx			/* a4 */
	pushl	%ecx			/* a3 */
	pushl	%edx			/* a2 */
	pushl	%esi			/* a1 */
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME_BIT, %eax
	wrmsr
	call	2f
2:	popl	%ecx
	lgdt	(firmware_gdt_descriptor - 2b)(%ecx)
	cld
	call	*%edi
	movl	%eax, %esi
	lgdt	32(%esp)
	call	enable_long_mode
	movl	%esi, %eax
	addl	$40, %esp
	lret
	.size firmware_call_32bit_half, . - firmware_call_32bit_half

/* CR3 must already hold a valid four-level table. */
	.globl enable_long_mode
	.type enable_long_mode, @function
enable_long_mode:
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	cli
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	ret
	.size enable_long_mode, . - enable_long_mode

/* Entered by 32-bit firmware through the .compat record, cdecl:
 * [ESP] = return address, [ESP+4] = image handle, [ESP+8] = system table. */
	.globl compat_pe_entry32
	.type compat_pe_entry32, @function
compat_pe_entry32:
	pushl	%ebx
	/* A processor whose highest extended leaf is below 0x80000001 may answer
	 * anything for that leaf: ask for the highest leaf first. */
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	1f
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	1f
	addl	$8, %esp		/* the saved EBX and the return address */
	xorl	%esi, %esi		/* no block */
	jmp	mixed_mode_startup32
1:	popl	%ebx
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size compat_pe_entry32, . - compat_pe_entry32

/* Hand-over entries. handover_entry64 lies exactly 0x200 bytes after
 * handover_entry32; the mixed-mode start-up fills the space between them. */
	.section .text.efi_handover, "ax"
	.balign 16
	.code32
/* [ESP] = return address, then image handle, system table, block (cdecl). */
	.globl handover_entry32
	.type handover_entry32, @function
handover_entry32:
	cld
	call	1f
1:	popl	%edx
	/* Zero the zero-initialised data up to page_table_area with 32-bit stores. */
	leal	(_bss_start - 1b)(%edx), %edi
	leal	(page_table_area - 1b)(%edx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl
	addl	$4, %esp		/* the return address */
	movl	8(%esp), %esi		/* the block */
	jmp	mixed_mode_startup32
	.size handover_entry32, . - handover_entry32

/* ESP points at the (image handle, system table) pair, ESI = block or 0.
 * Ends in 64-bit mode at mixed_mode_landing64; never returns. */
	.globl mixed_mode_startup32
	.type mixed_mode_startup32, @function
mixed_mode_startup32:
	cld
	call	1f
1:	popl	%ebp			/* EBP = run-time address of 1 */
	movl	%esp, %ebx		/* EBX = the argument pair */

	/* A copy of the firmware's GDT with one 64-bit code descriptor appended. */
	subl	$8, %esp
	sgdt	(%esp)
	sgdt	(firmware_gdt_descriptor - 1b)(%ebp)
	movzwl	(%esp), %ecx
	incl	%ecx
	andl	$~7, %ecx		/* ECX = size of whole descriptors */
	movl	2(%esp), %eax		/* EAX = firmware's GDT base */
	addl	$8, %esp
	subl	%ecx, %esp
	subl	$8, %esp		/* room for the appended descriptor too */
	andl	$~15, %esp
	movl	%esp, %edi		/* EDI = the new GDT */
	pushw	%cx			/* the new descriptor's selector */
	pushl	%edi			/* base */
	leal	7(%ecx), %edx
	pushw	%dx			/* limit */
	movl	$CODE64_DESCRIPTOR_LOW, (%edi,%ecx)
	movl	$CODE64_DESCRIPTOR_HIGH, 4(%edi,%ecx)
	pushl	%esi
	movl	%eax, %esi
	shrl	$2, %ecx
	rep movsl			/* the firmware's descriptors in front of it */
	popl	%esi
	lgdt	(%esp)

	/* Firmware calls go through the thunk from now on. */
	movb	$0, (firmware_is_64bit - 1b)(%ebp)
	leal	(firmware_call_gate - 1b)(%ebp), %eax
	addl	%eax, (%eax)
	movw	%cs, 4(%eax)

	/* The firmware may run with paging on; the tables below replace its own. */
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0

	/* 0-4 GiB in 2 MiB pages: four page directories, the pointer table, the
	 * top-level table. Only the low halves are written: the rest is zero. */
	leal	(mixed_mode_page_tables - 1b)(%ebp), %edi
	movl	$PAGE_LARGE_RW_PRESENT, %eax
	xorl	%ecx, %ecx
2:	movl	%eax, (%edi,%ecx,8)
	addl	$0x200000, %eax
	incl	%ecx
	cmpl	$2048, %ecx
	jb	2b
	leal	0x4000(%edi), %edx	/* the pointer table */
	leal	TABLE_RW_PRESENT(%edi), %eax
	xorl	%ecx, %ecx
3:	movl	%eax, (%edx,%ecx,8)
	addl	$0x1000, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	3b
	leal	TABLE_RW_PRESENT(%edx), %eax
	movl	%eax, 0x5000(%edi)	/* top-level entry 0 */
	leal	0x5000(%edi), %eax
	movl	%eax, %cr3

	call	enable_long_mode

	/* The descriptor on the stack becomes the far pointer {offset, selector}. */
	leal	(mixed_mode_landing64 - 1b)(%ebp), %eax
	movl	%eax, 2(%esp)
	movl	(%ebx), %edi		/* image handle */
	movl	%esi, %edx		/* block */
	movl	4(%ebx), %esi		/* system table */
	ljmp	*2(%esp)
	.size mixed_mode_startup32, . - mixed_mode_startup32

	.org 0x200
	.code64
/* RDI = image handle, RSI = system table, RDX = block, entered by a call. */
	.globl handover_entry64
	.type handover_entry64, @function
handover_entry64:
	cld
	movq	%rdi, %r8
	movq	%rdx, %r9
	leaq	_bss_start(%rip), %rdi
	leaq	page_table_area(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	movq	%r8, %rdi
	movq	%r9, %rdx
	andq	$-16, %rsp
	call	stub_start
1:	hlt
	jmp	1b
	.size handover_entry64, . - handover_entry64

/* In the image: the offset is the distance from the gate to its target and the
 * selector is 0; mixed_mode_startup32 makes the offset absolute and stores the
 * firmware's code selector. */
	.section .data.efi_call_gate, "aw"
	.globl firmware_call_gate
	.type firmware_call_gate, @object
firmware_call_gate:
	.long	firmware_call_32bit_half - firmware_call_gate
	.word	0
	.size firmware_call_gate, . - firmware_call_gate
/* The firmware's GDT pointer as the mixed-mode start-up found it. */
	.balign 8
	.globl firmware_gdt_descriptor
firmware_gdt_descriptor:
	.skip	8
	.size firmware_gdt_descriptor, 8

	.section .bss.mixed_mode_page_tables, "aw", @nobits
	.balign 4096
	.globl mixed_mode_page_tables
mixed_mode_page_tables:
	.skip	6 * 4096
	.size mixed_mode_page_tables, 6 * 4096

	.section .note.GNU-stack, "", @progbits
