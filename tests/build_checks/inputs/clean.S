/* Passes every check: position-independent code, a constant from an absolute symbol. */
	.text
	.globl fixture_entry
fixture_entry:
	leaq	value(%rip), %rax
	movl	$fixture_constant, %ecx
	ret
	.data
	.globl five_level_enabled
five_level_enabled:
	.quad	0
	.set	fixture_constant, 0x1234
	.globl	fixture_constant
	.section .note.GNU-stack, "", @progbits
	.data
value:	.quad 1
