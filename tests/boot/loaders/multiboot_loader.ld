/* The test loader lies at 256 MiB, far above every range the image it starts may
 * use (tests run with 1 GiB of memory). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS {
  . = 0x10000000;
  __loader_start = .;
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  __loader_end = .;

  /DISCARD/ : { *(.eh_frame .note.GNU-stack .note.gnu.property .comment) }
}
