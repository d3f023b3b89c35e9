/* Layout of the protected-mode part. Linked at 0, so a symbol's value is its part
 * offset. The head code and the payload come first: unpacking overwrites the start
 * of the loader's copy, so everything that runs after unpacking lies behind the
 * payload. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_head)

PHDRS {
  part PT_LOAD FLAGS(7);
}

SECTIONS {
  . = 0;
  .head.text : {
    KEEP(*(.head.text))
  } :part
  ASSERT(entry64 == 0x200, "entry64 must lie at part offset 0x200")

  .payload : {
    KEEP(*(.payload))
  } :part

  .text : {
    *(.text.relocated)
    /* The UEFI entries: nothing in the image calls them. */
    KEEP(*(.text.efi_entries))
    KEEP(*(.text.efi_handover))
    *(.text .text.*)
  } :part
  ASSERT(handover_entry64 == handover_entry32 + 0x200,
         "handover_entry64 must lie 0x200 bytes after handover_entry32")

  .rodata : {
    KEEP(*(.rodata.image_info))
    *(.rodata .rodata.*)
  } :part

  /* The PE/COFF .data section starts here: its address equals its file offset,
   * and sections are page-aligned in memory. */
  . = ALIGN(4096);
  _data_start = .;
  .data : {
    *(.data.survives_copy)
    *(.data .data.*)
  } :part
  _file_end = .;

  /* Everything above is copied by the head; its end is rounded to 4 KiB. */
  . = ALIGN(4096);
  _copy_end = .;

  .bss (NOLOAD) : {
    _bss_start = .;
    KEEP(*(.bss.boot_stack))
    boot_stack_end = .;
    *(.bss .bss.*)
    *(COMMON)
    /* Six pages of mixed-mode tables right below page_table_area, inside the
     * range the hand-over entries clear. */
    . = ALIGN(4096);
    KEEP(*(.bss.mixed_mode_page_tables))
    . = ALIGN(4096);
    _bss_end = .;
  } :part

  .page_tables (NOLOAD) : {
    page_table_area = .;
    . += 0x20000;
    top_table_page = .;
    . += 0x1000;
  } :part
  _loader_end = .;

  ASSERT(_bss_start == _copy_end, "zero-initialised data must start at the copied length")
  ASSERT(mixed_mode_page_tables + 0x6000 == page_table_area,
         "the mixed-mode tables are the six pages right below page_table_area")
  ASSERT(boot_stack_end - _bss_start == 0x4000, "the boot stack is the first 16 KiB of zero-initialised data")

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note.GNU-stack .note.gnu.property .comment)
    *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
  }
}
