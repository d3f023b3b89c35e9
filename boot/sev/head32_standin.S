/* Stand-in for the 32-bit memory-encryption routines of the head code, until SEV
 * guest support lands: no exception table, no encryption bit, nothing to check. */
	.section .text.head32, "ax"
	.code32
	.globl load_idt32
load_idt32:
	ret
	.globl encryption_bit_position32
encryption_bit_position32:
	xorl	%eax, %eax
	ret
	.globl check_encryption_bit32
check_encryption_bit32:
	ret
	.section .note.GNU-stack, "", @progbits
