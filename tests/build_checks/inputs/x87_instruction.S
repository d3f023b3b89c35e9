	.text
	.globl fixture_entry
fixture_entry:
	fninit
	ret
	.section .note.GNU-stack, "", @progbits
