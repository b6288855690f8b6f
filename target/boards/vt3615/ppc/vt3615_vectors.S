/* VT3615 image header, exception vectors and start-up, from address 0 of the image.
 * The words of the vector area that no vector uses are zero (an illegal instruction),
 * 0x1760-0x2FFF run into the start-up at 0x3000. */

#define CFG 0x27FF0000
#define BOOT_STATE(n) li 4, n; lis 5, CFG@h; stw 4, 0(5)
#define SPRG3 275
#define L2CR 1017
#define MMCR0 952
#define PMC1 953
#define PMC2 954
#define PMC3 957
#define PMC4 958
#define THRM1 1020
#define THRM3 1022
#define IABR 1010
/* A vector that enters the exception handler with its code. */
#define EXCEPTION(code) mtspr SPRG3, 3; li 3, code; b vt3615_exception_handler

  .section .vectors, "ax"
  .globl _vt3615_image_header
_vt3615_image_header:
  .ascii "Appl"
  .long 0x0208000F            /* library 2.8.0, release */
  .long 0, 0, 0
  .fill 0x100 - 0x14, 1, 0xFF

  .org 0x100                  /* system reset */
  mfmsr 3
  ori 3, 3, 0x3900            /* FP available, machine check, precise FP exceptions */
  rlwinm 3, 3, 0, 26, 24      /* vectors at 0 */
  mtmsr 3
  isync
  b _vt3615_reset
  .org 0x200
  EXCEPTION(0x200)
  .org 0x300
  EXCEPTION(0x300)
  .org 0x400
  EXCEPTION(0x400)
  .org 0x500
  b vt3615_external_entry
  .org 0x600
  EXCEPTION(0x600)
  .org 0x700
  b vt3615_program_entry
  .org 0x800
  EXCEPTION(0x800)
  .org 0x900
  b vt3615_decrementer_entry
  .org 0xC00
  b vt3615_syscall_entry
  .org 0xF00
  b vt3615_pm_entry_asm
  .org 0x1300
  EXCEPTION(0x1300)
  .org 0x1700
  b vt3615_thermal_entry
  .org 0x1760
  .rept (0x3000 - 0x1760) / 4
  b .+4
  .endr

  .org 0x3000
  .globl _vt3615_reset
_vt3615_reset:
  BOOT_STATE(33)
  /* L2 cache: the code, then a global invalidate until done, then enabled. */
  lis 5, CFG@h
  lwz 6, 0xA8(5)
  mtspr L2CR, 6
  oris 7, 6, 0x0020
  mtspr L2CR, 7
1: mfspr 7, L2CR
  andi. 7, 7, 1
  bne 1b
  oris 7, 6, 0x8000
  mtspr L2CR, 7
  BOOT_STATE(34)
  /* f0-f31 = 0.0 */
  lis 5, zero_double@ha
  la 5, zero_double@l(5)
  .irp f, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
  lfd \f, 0(5)
  .endr
  BOOT_STATE(35)
  /* Every vector slot to the default handler; the table pointers. */
  lis 5, VecTable@ha
  la 5, VecTable@l(5)
  lis 6, vt3615_default_int_handler@ha
  la 6, vt3615_default_int_handler@l(6)
  li 7, 20
  mtctr 7
  addi 8, 5, -4
2: stwu 6, 4(8)
  bdnz 2b
  lis 6, ptVecTable@ha
  stw 5, ptVecTable@l(6)
  /* Performance monitor frozen, counters 0. */
  lis 6, 0x8000
  ori 6, 6, 0xC000
  mtspr MMCR0, 6
  li 6, 0
  mtspr PMC1, 6
  mtspr PMC2, 6
  mtspr PMC3, 6
  mtspr PMC4, 6
  /* Stack: below the host memory's local address, 512 KB, filled with "STAC". */
  lis 5, CFG@h
  lwz 6, 0x78(5)
  addi 6, 6, -1
  addis 6, 6, -0x2000
  rlwinm 1, 6, 0, 0, 27
  lis 7, vt3615_stack_pointer_init@ha
  stw 1, vt3615_stack_pointer_init@l(7)
  addis 8, 1, -8              /* - 0x80000 */
  addi 8, 8, 3
  rlwinm 8, 8, 0, 0, 29
  lis 7, vt3615_stack_bottom@ha
  stw 8, vt3615_stack_bottom@l(7)
  lis 9, 0x5354
  ori 9, 9, 0x4143
  lis 10, 2                   /* 0x20000 words */
  mtctr 10
  addi 7, 8, -4
3: stwu 9, 4(7)
  dcbf 0, 7
  bdnz 3b
  BOOT_STATE(36)
  /* Heaps behind the program: the small heap of 64 KB, then the rest up to the stack. */
  lis 5, CFG@h
  lwz 6, 0x70(5)
  addi 6, 6, 16
  rlwinm 6, 6, 0, 0, 27
  lis 7, _VT_HEAP@ha
  stw 6, _VT_HEAP@l(7)
  lis 7, _VT_HEAP_START@ha
  stw 6, _VT_HEAP_START@l(7)
  addi 6, 6, 0x7FFF
  addi 6, 6, 0x7FFF
  addi 6, 6, 1
  rlwinm 6, 6, 0, 0, 27
  lis 7, _VT_HEAP_END@ha
  stw 6, _VT_HEAP_END@l(7)
  addi 6, 6, 16
  rlwinm 6, 6, 0, 0, 27
  lis 7, _HEAP@ha
  stw 6, _HEAP@l(7)
  lis 7, _HEAP_START@ha
  stw 6, _HEAP_START@l(7)
  lis 6, 8
  stw 6, 0x74(5)              /* __cfg_stacksize */
  addis 6, 1, -8
  addi 6, 6, -1
  rlwinm 6, 6, 0, 0, 27
  lis 7, _HEAP_END@ha
  stw 6, _HEAP_END@l(7)
  BOOT_STATE(37)
  /* Zero-initialised data. */
  lis 6, __bss_start@ha
  la 6, __bss_start@l(6)
  lis 7, _end@ha
  la 7, _end@l(7)
  li 8, 0
4: cmplw 6, 7
  bge 5f
  stw 8, 0(6)
  addi 6, 6, 4
  b 4b
5: BOOT_STATE(39)
  BOOT_STATE(40)
  /* Thermal monitor: threshold = level - correction (0 when the correction is above). */
  lis 5, CFG@h
  lis 6, 0xFFFF
  stw 6, 0x260(5)             /* __cfg_cpu_temp */
  lwz 6, 0x204(5)
  addis 7, 5, 0
  lwz 7, 0x7054(7)
  subf. 6, 7, 6
  bge 6f
  li 6, 0
6: rlwinm 6, 6, 23, 2, 8
  ori 6, 6, 3
  mtspr THRM1, 6
  li 6, 0x3FFF
  mtspr THRM3, 6
  li 3, 0
  li 4, -1
  bl vt3615_cache_load
  BOOT_STATE(41)
  /* The host's breakpoint keyword: each matching word consumed, armed when all four match. */
  lis 5, CFG@h
  addi 5, 5, 0x1F4
  lis 6, vt3615_keyword_words@ha
  la 6, vt3615_keyword_words@l(6)
  lis 9, 0xA5A5
  ori 9, 9, 0xA5A5
  li 10, 4
  mtctr 10
7: lwz 7, 0(5)
  lwz 8, 0(6)
  cmplw 7, 8
  bne 8f
  stw 9, 0(5)
  addi 5, 5, 4
  addi 6, 6, 4
  bdnz 7b
  lis 5, CFG@h
  lwz 7, 0x1F0(5)
  ori 7, 7, 3
  mtspr IABR, 7
8: bl _START
  .globl _exit
_exit:
  BOOT_STATE(43)
9: b 9b

  .globl vt3615_thermal_entry
vt3615_thermal_entry:
  mfmsr 3
  ori 3, 3, 0x30              /* address translation */
  mtmsr 3
  isync
  lis 5, CFG@h
  li 4, 1
  stw 4, 0x248(5)             /* __cfg_sc_overtemp_flag */
  bl vt3615_cpu_temperature
  BOOT_STATE(42)
  lis 5, vt3615_stack_pointer_init@ha
  lwz 1, vt3615_stack_pointer_init@l(5)
  b exit

  .section .rodata
  .align 3
zero_double:
  .long 0, 0

  .section .note.GNU-stack, "", @progbits
