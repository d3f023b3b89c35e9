	.text
	.globl fixture_entry
fixture_entry:
	pxor	%xmm0, %xmm0
	ret
	.section .note.GNU-stack, "", @progbits
