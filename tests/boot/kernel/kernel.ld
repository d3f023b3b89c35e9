/* The test kernel's layout: linked at virtual 0xffffffff80000000 + physical, with
 * its first byte at physical 0x1000000, but run identity-mapped wherever the loader
 * put it. Two 2 MiB-aligned loadable segments (text and read-only data, then
 * writable data) whose file bytes equal their memory image, and a note. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRTUAL_OFFSET = 0xffffffff80000000;
KERNEL_PHYSICAL_START = 0x1000000;

/* The loader jumps to the physical entry address. */
kernel_entry_physical = kernel_entry - KERNEL_VIRTUAL_OFFSET;
ENTRY(kernel_entry_physical)

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  note PT_NOTE FLAGS(4);
}

SECTIONS {
  . = KERNEL_VIRTUAL_OFFSET + KERNEL_PHYSICAL_START;

  .text : AT(ADDR(.text) - KERNEL_VIRTUAL_OFFSET) {
    _kernel_start = .;
    /* A relocation site at the kernel's very first byte. */
    KEEP(*(.kernel_start_site))
    *(.text .text.*)
  } :text

  .init.text ALIGN(4096) : AT(ADDR(.init.text) - KERNEL_VIRTUAL_OFFSET) {
    KEEP(*(.init.text))
  } :text

  .rodata ALIGN(4096) : AT(ADDR(.rodata) - KERNEL_VIRTUAL_OFFSET) {
    *(.rodata .rodata.*)
  } :text

  .notes : AT(ADDR(.notes) - KERNEL_VIRTUAL_OFFSET) {
    KEEP(*(.note.zemri))
  } :text :note

  .random_data ALIGN(4096) : AT(ADDR(.random_data) - KERNEL_VIRTUAL_OFFSET) {
    KEEP(*(.random_data))
  } :text

  /* Nothing here may need a GOT or PLT: the kernel runs at an address that no
   * table entry would know. */
  .got : AT(ADDR(.got) - KERNEL_VIRTUAL_OFFSET) { *(.got) *(.igot) } :data
  ASSERT(SIZEOF(.got) == 0, "the test kernel must not use a GOT")
  .got.plt : AT(ADDR(.got.plt) - KERNEL_VIRTUAL_OFFSET) { *(.got.plt) *(.igot.plt) } :data
  ASSERT(SIZEOF(.got.plt) == 0, "the test kernel must not use a GOT")
  .plt : AT(ADDR(.plt) - KERNEL_VIRTUAL_OFFSET) { *(.plt) *(.iplt) } :data
  ASSERT(SIZEOF(.plt) == 0, "the test kernel must not use a PLT")

  /* The loader never zero-fills, so the zero-initialised data and the stack are
   * file bytes inside .data. */
  .data ALIGN(0x200000) : AT(ADDR(.data) - KERNEL_VIRTUAL_OFFSET) {
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
    /* A relocation site in the kernel's very last bytes. */
    KEEP(*(.kernel_end_site))
    _kernel_end = .;
  } :data

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note.GNU-stack .note.gnu.property .comment)
    *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
  }
}
