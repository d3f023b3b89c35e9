/* Entry of the multiboot test loader and the two ways it leaves: into the image's
 * 32-bit entry with paging off, or into its 64-bit entry through a long mode of
 * the loader's own making. Runs in 32-bit protected mode as multiboot starts it. */

#define MULTIBOOT_HEADER_MAGIC 0x1badb002
/* Modules page-aligned, memory information wanted. */
#define MULTIBOOT_HEADER_FLAGS 0x00000003

#define SELECTOR_CODE32 0x08
#define SELECTOR_DATA   0x10
#define SELECTOR_CODE64 0x18

#define CR4_PAE      0x20
#define CR0_PG       0x80000000
#define MSR_EFER     0xc0000080
#define EFER_LME_BIT 8

#define DEBUG_EXIT_PORT 0xf4

	.section .multiboot, "a"
	.balign 4
	.long	MULTIBOOT_HEADER_MAGIC
	.long	MULTIBOOT_HEADER_FLAGS
	.long	-(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_HEADER_FLAGS)

	.text
	.code32
	.globl _start
	.type _start, @function
_start:
	cli
	cld
	/* EAX = boot magic, EBX = multiboot information; keep them across the clear. */
	movl	%eax, %edx
	movl	%ebx, %ebp
	leal	__bss_start, %edi
	movl	$__bss_end, %ecx
	subl	%edi, %ecx
	xorl	%eax, %eax
	rep stosb
	leal	loader_stack_top, %esp
	pushl	%ebp
	pushl	%edx
	call	test_loader_main
	pushl	$1
	call	exit_qemu
	.size _start, . - _start

/* void enter_head32(uint32_t entry, uint32_t block): flat 4 GiB segments of our
 * own, paging off, interrupts off, ESI = block. */
	.globl enter_head32
	.type enter_head32, @function
enter_head32:
	cli
	movl	4(%esp), %edi
	movl	8(%esp), %esi
	call	load_flat_segments
	jmp	*%edi
	.size enter_head32, . - enter_head32

/* void enter_head64(const long_mode_entry* e): PAE (and LA57 when asked),
 * EFER.LME and paging with the given identity map, a far jump into a 64-bit code
 * segment, then the staged copies (they may reach above 4 GiB), then the image's
 * entry64 with RSI = block. Offsets as in long_mode_entry.h. */
#define ENTRY_TARGET     0x00
#define ENTRY_BLOCK      0x08
#define ENTRY_TOP_TABLE  0x10
#define ENTRY_CR4_LA57   0x14
#define ENTRY_COPIES     0x18
#define ENTRY_COPY_COUNT 0x1c
#define COPY_SIZE        16

	.globl enter_head64
	.type enter_head64, @function
enter_head64:
	cli
	movl	4(%esp), %ebx
	call	load_flat_segments
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	orl	ENTRY_CR4_LA57(%ebx), %eax
	movl	%eax, %cr4
	movl	ENTRY_TOP_TABLE(%ebx), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$CR0_PG, %eax
	movl	%eax, %cr0
	ljmp	$SELECTOR_CODE64, $1f
	.code64
1:	/* Upper halves are undefined after the mode switch. */
	movl	%ebx, %ebx
	movl	ENTRY_COPIES(%rbx), %edx
	movl	ENTRY_COPY_COUNT(%rbx), %r8d
	cld
2:	testl	%r8d, %r8d
	jz	3f
	movq	0(%rdx), %rdi
	movl	8(%rdx), %esi
	movl	12(%rdx), %ecx
	movl	%ecx, %r9d
	shrl	$3, %ecx
	rep movsq
	movl	%r9d, %ecx
	andl	$7, %ecx
	rep movsb
	addq	$COPY_SIZE, %rdx
	decl	%r8d
	jmp	2b
3:	movq	ENTRY_BLOCK(%rbx), %rsi
	jmp	*ENTRY_TARGET(%rbx)
	.code32
	.size enter_head64, . - enter_head64

load_flat_segments:
	lgdt	loader_gdt_pointer
	movl	$SELECTOR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	ljmp	$SELECTOR_CODE32, $1f
1:	ret

/* void exit_qemu(uint32_t value): isa-debug-exit ends QEMU with status
 * value * 2 + 1; without that device the processor stops here. */
	.globl exit_qemu
	.type exit_qemu, @function
exit_qemu:
	movl	4(%esp), %eax
	outb	%al, $DEBUG_EXIT_PORT
	cli
1:	hlt
	jmp	1b
	.size exit_qemu, . - exit_qemu

	.section .rodata
	.balign 8
loader_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff          /* 0x08: 32-bit code, base 0, 4 GiB */
	.quad	0x00cf92000000ffff          /* 0x10: data, base 0, 4 GiB */
	.quad	0x00af9a000000ffff          /* 0x18: 64-bit code */
loader_gdt_end:
	.balign 4
	.word	0
loader_gdt_pointer:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.section .bss.stack, "aw", @nobits
	.balign 16
	.skip	0x4000
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
