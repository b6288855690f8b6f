/* The VT3615 image from address 0: header and vectors, the start-up at 0x3000, then the
 * program. */
ENTRY(_vt3615_reset)
SECTIONS
{
  . = 0;
  .vectors : { KEEP(*(.vectors)) }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .sdata .sdata.*) }
  __bss_start = .;
  .bss : { *(.sbss .sbss.* .bss .bss.* COMMON) }
  _end = .;
  /DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame) }
}
