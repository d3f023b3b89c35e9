/* The 32-bit head's look at the block's memory map: does a range lie in usable
 * RAM? It runs in the image as loaded, before paging, and is assembled on its
 * own so that a 32-bit host program can test it. */

#define BLOCK_MEMORY_MAP_COUNT 0x1e8
#define BLOCK_MEMORY_MAP       0x2d0
#define MEMORY_MAP_ENTRY_SIZE  20
#define MEMORY_MAP_CAPACITY    128
#define MEMORY_TYPE_USABLE     1

	.section .text.head32, "ax"
	.code32
/* EAX = 1 when [EAX, EAX + EDX) lies in usable RAM of the block's memory map
 * (ESI = block) or the map is empty, else 0; EAX > 0, EDX > 0. A range reaching
 * past 4 GiB is not usable here. Usable ranges may meet or overlap in any order;
 * each pass extends the covered part by the furthest entry that holds its next
 * byte. Preserves every other register. */
	.globl ram_range_usable32
	.type ram_range_usable32, @function
ram_range_usable32:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%edi
	pushl	%ebp
	movl	%eax, %ecx                  /* ECX = last byte of the range */
	addl	%edx, %ecx
	jnc	1f
	jnz	.Lrange_unusable
1:	decl	%ecx
	movzbl	BLOCK_MEMORY_MAP_COUNT(%esi), %ebp
	cmpl	$MEMORY_MAP_CAPACITY, %ebp
	jbe	2f
	movl	$MEMORY_MAP_CAPACITY, %ebp
2:	testl	%ebp, %ebp
	jz	.Lrange_usable
	leal	(%ebp, %ebp, 4), %ebp       /* EBP = end of the entries */
	leal	BLOCK_MEMORY_MAP(%esi, %ebp, 4), %ebp

.Lrange_pass:                           /* EAX = first byte not yet covered */
	leal	-1(%eax), %edx              /* EDX = last byte covered by the best entry */
	leal	BLOCK_MEMORY_MAP(%esi), %edi
.Lrange_entry:
	cmpl	$MEMORY_TYPE_USABLE, 16(%edi)
	jne	.Lrange_next
	cmpl	$0, 4(%edi)                 /* starts at or above 4 GiB */
	jne	.Lrange_next
	cmpl	%eax, 0(%edi)               /* starts above the next byte */
	ja	.Lrange_next
	movl	0(%edi), %ebx               /* EBX = last byte of the entry, 4 GiB at most */
	addl	8(%edi), %ebx
	jc	3f
	cmpl	$0, 12(%edi)
	jne	3f
	cmpl	%eax, %ebx                  /* ends at or below the next byte */
	jbe	.Lrange_next
	decl	%ebx
	jmp	4f
3:	movl	$0xffffffff, %ebx
4:	cmpl	%edx, %ebx
	jbe	.Lrange_next
	movl	%ebx, %edx
.Lrange_next:
	addl	$MEMORY_MAP_ENTRY_SIZE, %edi
	cmpl	%ebp, %edi
	jb	.Lrange_entry
	cmpl	%eax, %edx                  /* no entry holds the next byte */
	jb	.Lrange_unusable
	cmpl	%ecx, %edx
	jae	.Lrange_usable
	leal	1(%edx), %eax
	jmp	.Lrange_pass

.Lrange_usable:
	movl	$1, %eax
	jmp	5f
.Lrange_unusable:
	xorl	%eax, %eax
5:	popl	%ebp
	popl	%edi
	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size ram_range_usable32, . - ram_range_usable32

	.section .note.GNU-stack, "", @progbits
