/* A tiny layout for the checker's fixtures: linked at 0 like the loader. */
ENTRY(fixture_entry)
SECTIONS {
  . = 0;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : { KEEP(*(.init_array .init_array.*)) }
  .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.eh_frame .note.GNU-stack .note.gnu.property .comment) }
}
