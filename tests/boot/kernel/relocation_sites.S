/* Absolute address fields that the loader's relocation list must cover, in both
 * loadable segments and pointing into both. Each field has a PC-relative twin
 * (`.long target - .`) from which the kernel learns the target's run-time address
 * without any absolute knowledge:
 *   site64 record: u64 field, i32 target - ., u32 0
 *   site32 record: i32 target - ., u32 sign-extended 32-bit field
 */

	.macro site64 target
	.quad	\target
	.long	\target - .
	.long	0
	.endm

	.macro site32 target
	.long	\target - .
	.reloc	., R_X86_64_32S, \target
	.long	0
	.endm

	/* The kernel's first byte: a 64-bit field at offset 0. */
	.section .kernel_start_site, "ax"
	.globl start_site64, start_site64_end
	.hidden start_site64, start_site64_end
start_site64:
	site64	data_target
start_site64_end:

	.section .rodata.relocation_sites, "a"
	.balign 8
	.globl rodata_sites64, rodata_sites64_end, rodata_sites32, rodata_sites32_end
	.hidden rodata_sites64, rodata_sites64_end, rodata_sites32, rodata_sites32_end
rodata_sites64:
	site64	_kernel_start
	site64	kernel_main
	site64	random_data
	site64	random_data_end-8
	site64	data_target
	site64	_kernel_end-4
rodata_sites64_end:
rodata_sites32:
	site32	_kernel_start
	site32	kernel_entry
	site32	random_data+0x12345
	site32	data_target
	site32	data_target+0x100
rodata_sites32_end:

	.section .data.relocation_sites, "aw"
	.balign 8
	.globl data_sites64, data_sites64_end, data_sites32, data_sites32_end, data_target
	.hidden data_sites64, data_sites64_end, data_sites32, data_sites32_end, data_target
data_target:
	.quad	0x5a454d5249		/* a target in the second segment */
data_sites64:
	site64	_kernel_start
	site64	random_data
	site64	data_target
	site64	data_sites64
data_sites64_end:
data_sites32:
	site32	kernel_main
	site32	random_data_end-4
	site32	data_target
	site32	data_sites32
data_sites32_end:

	/* The kernel's last four bytes: a 32-bit field at the highest offset a
	 * relocation site can have. */
	.section .kernel_end_site, "aw"
	.balign 8
	.globl end_site32, end_site32_end
	.hidden end_site32, end_site32_end
end_site32:
	site32	_kernel_start
end_site32_end:

	.section .note.GNU-stack, "", @progbits
