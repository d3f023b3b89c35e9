/* A pointer stored at link time: wrong wherever the image actually runs. */
	.text
	.globl fixture_entry
fixture_entry:
	ret
	.data
pointer_table:
	.quad	fixture_entry
	.section .note.GNU-stack, "", @progbits
