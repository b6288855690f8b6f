/* Processor exception handling of the VT3626 image: the vector entries over the base
 * module's exception vectors, the standard, page-fault and division handlers, and the
 * record for the host (dump area at 0x00700000, configuration words 0x244, 0x290, 0x2CC,
 * 0x410). */
#define _GNU_SOURCE
#include "x86exc.h"

#include <pthread.h>
#include <string.h>

#include "init3626.h"
#include "vtfmt.h"
#include "vtmsg.h"
#include "zpr_base.h"
#include "zpr_linux.h"
#include "zpr_sim.h"
#include "zpr_sim_board.h"

/* Turns a processor exception into messages, counters and a record the host can read. A vector
   entry copies the current exception context into a frame and hands it to the standard, page-fault
   or division handler. The first two print their findings, record them through dump_exc_info and
   call vt3626_exit, while the division handler moves the instruction pointer on so that the
   program continues. vt_exception_handling_init has to run first, on the thread whose stack a dump
   may copy, because it sets the stack bounds, the modes and the vectors. The tables are indexed by
   exception ID, which is the vector number plus one. */
volatile uint32_t ptExcModeTable[VT_EXC_IDS];
volatile uint32_t ptExcCounterTable[VT_EXC_IDS];
/* Shared by all IDs: an exception of one ID suppresses the later record of another whose mode has
   VT_EXC_MODE_FIRST_ONLY. */
volatile int ptExcOccuredFlag;

/* Indexed by exception ID, so vector 14 finds its page-fault text at index 15. Index 16, vector
   15, has an empty text. */
static const char *const texts[21] = {
    "no exception",
    "division by zero exception",
    "data/instruction breakpoint exception",
    "non maskable int exception",
    "breakpoint exception",
    "debugger breakpoint / INT 3 exception",
    "bound exception caused by BOUND",
    "invalid opcode exception",
    "FPU or SSE unit not available exception",
    "double fault exception",
    "FPU segment overrun",
    "invalid Task Switch Segment exception",
    "segment not present exception",
    "stack fault exception",
    "general protection fault exception",
    "page fault exception",
    "",
    "FPU arithmetical exception",
    "alignment exception",
    "machine check exception",
    "SSE floating point exception",
};

const char *vt_exception_text(unsigned id) { return id < 21 ? texts[id] : "unknwon exception"; }

/* The CPU thread's stack, the one place besides board memory that a dump may copy from. */
static uintptr_t stack_low, stack_high;

/* Returns how many of the wanted bytes may be read at an address. A stack range is cut at the
   stack's end: with 100 bytes left, a request for 4096 gives 100. Board memory is all or nothing,
   and any other address gives 0. Until the bounds are set both are 0, and no address counts as
   stack. */
static uintptr_t readable_from(uintptr_t at, uintptr_t want) {
  if (at >= stack_low && at < stack_high) return want < stack_high - at ? want : stack_high - at;
  if (want && sim_mem_is_board((const void *)at, want)) return want;
  return 0;
}

/* ---- record -------------------------------------------------------------------------------- */

static void host_frame(const vt_exc_frame *f, vt_exc_host_frame *h) {
  /* The host's record has 32-bit registers, so only the low half of each 64-bit register is kept. */
  h->ebx = (uint32_t)f->rbx;
  h->ecx = (uint32_t)f->rcx;
  h->edx = (uint32_t)f->rdx;
  h->esi = (uint32_t)f->rsi;
  h->edi = (uint32_t)f->rdi;
  h->ebp = (uint32_t)f->rbp;
  h->eax = (uint32_t)f->rax;
  h->ds = f->ds;
  h->es = f->es;
  h->orig_eax = (uint32_t)f->orig_eax;
  h->eip = (uint32_t)f->rip;
  h->cs = f->cs;
  h->eflags = (uint32_t)f->rflags;
  h->esp = (uint32_t)f->rsp;
  h->ss = f->ss;
}

/* The first 324 bytes of the FXSAVE image, each x87 register as a double in its slot. */
static void fxsave_for_host(const vt_exc_frame *f, uint8_t out[VT_EXC_FXSAVE_BYTES]) {
  memset(out, 0, VT_EXC_FXSAVE_BYTES);
  /* Without an FXSAVE image the host gets zeros. */
  if (!f->fxsave) return;
  memcpy(out, f->fxsave, VT_EXC_FXSAVE_BYTES);
  /* The x87 registers start at byte 32 of the image, 16 bytes apart, and each value takes 10
     bytes; register 7 is at 32 + 16 * 7 = 144. The copies go through memcpy because the byte
     buffer promises no alignment for a long double. */
  for (unsigned i = 0; i < 8; ++i) {
    long double value = 0;
    memcpy(&value, out + 32 + 16 * i, 10);
    double d = (double)value;
    memcpy(out + 32 + 16 * i, &d, sizeof d);
  }
}

static void fill_dump(unsigned id, const vt_exc_frame *f) {
  volatile uint32_t *hdr = (volatile uint32_t *)(uintptr_t)VT_EXC_DUMP_AREA;
  uint8_t *area = (uint8_t *)(uintptr_t)VT_EXC_DUMP_AREA;
  vt_exc_host_frame h;
  host_frame(f, &h);
  memcpy(area + VT_EXC_DUMP_REGS, &h, sizeof h);
  const char *text = vt_exception_text(id);
  /* Leaves room for the terminator written below, however long the text is. */
  size_t len = strnlen(text, VT_EXC_TEXT_MAX - 1);
  memcpy(area + VT_EXC_DUMP_TEXT, text, len);
  area[VT_EXC_DUMP_TEXT + len] = 0;
  uintptr_t at = (uintptr_t)f->rsp;
  /* Asks for the bytes from the stack pointer up to the next multiple of VT_EXC_STACK_MAX. If that
     were 0x1000, a pointer ending in 0xF80 would ask for 0x80 bytes. A bad stack pointer gives 0,
     so the dump itself does not fault on it. */
  uintptr_t stack = readable_from(at, VT_EXC_STACK_MAX - (at % VT_EXC_STACK_MAX));
  if (stack) memcpy(area + VT_EXC_DUMP_STACK, (const void *)at, stack);
  /* The header holds three pairs of address and length: registers, stack, text. A stack length of
     0 tells the reader that no stack was copied. */
  hdr[0] = VT_EXC_DUMP_AREA + VT_EXC_DUMP_REGS;
  hdr[1] = VT_EXC_FRAME_BYTES;
  hdr[2] = VT_EXC_DUMP_AREA + VT_EXC_DUMP_STACK;
  hdr[3] = (uint32_t)stack;
  hdr[4] = VT_EXC_DUMP_AREA + VT_EXC_DUMP_TEXT;
  /* The length counts the terminator: the uncut text "page fault exception" has 20 characters and
     is given as 21. */
  hdr[5] = (uint32_t)len + 1;
  memcpy((void *)vt3626_cfg_word(VT3626_CFG_EXC_FRAME), &h, sizeof h);
  uint8_t fx[VT_EXC_FXSAVE_BYTES];
  fxsave_for_host(f, fx);
  memcpy((void *)vt3626_cfg_word(VT3626_CFG_EXC_FXSAVE), fx, sizeof fx);
}

void dump_exc_info(unsigned id, const vt_exc_frame *frame) {
  /* An ID outside the table has no mode of its own and gets the full treatment, but it is not
     counted. */
  uint32_t mode = id < VT_EXC_IDS ? ptExcModeTable[id] : (VT_EXC_MODE_REPORT | VT_EXC_MODE_RECORD | VT_EXC_MODE_DUMP);
  if (id < VT_EXC_IDS) ptExcCounterTable[id]++;
  /* VT_EXC_MODE_FIRST_ONLY holds back only the dump and the configuration words; the counter above
     and the report below still apply. The flag is set even when the mode asks for neither dump nor
     record. */
  if (!((mode & VT_EXC_MODE_FIRST_ONLY) && ptExcOccuredFlag)) {
    ptExcOccuredFlag = 1;
    if (mode & VT_EXC_MODE_DUMP) fill_dump(id, frame);
    if (mode & VT_EXC_MODE_RECORD) {
      *vt3626_cfg_word(VT3626_CFG_EXC_IP) = (uint32_t)frame->rip;
      *vt3626_cfg_word(VT3626_CFG_EXCEPTION_ID) = id;
    }
  }
  if (mode & VT_EXC_MODE_REPORT) {
    msg_error_printf(5, 0, "An exception occured: (Exception ID = %d, Instruction Pointer = 0x%08X)", (int)id,
                     (uint32_t)frame->rip);
    vt3626_exit();
  }
}

/* Returns the previous mode so that a caller can restore it, or 0xFFFFFFFF for an ID outside the
   table, which changes nothing. */
uint32_t x86_exception_mode_set(unsigned id, uint32_t mode) {
  if (id >= VT_EXC_IDS) return 0xFFFFFFFFu;
  uint32_t old = ptExcModeTable[id];
  ptExcModeTable[id] = mode;
  return old;
}

uint32_t x86_exception_mode_get(unsigned id) { return id < VT_EXC_IDS ? ptExcModeTable[id] : 0xFFFFFFFFu; }

/* ---- handlers -------------------------------------------------------------------------------- */

static void both(int warning, const char *line) {
  /* The text goes in as an argument, not as the format, so a percent sign in it is printed as it
     stands. */
  if (warning) msg_warning_printf(5, 0, "%s", line);
  else msg_error_printf(5, 0, "%s", line);
  printk("%s\n", line);
}

/* All messages go out before dump_exc_info, which calls vt3626_exit itself when the mode has
   VT_EXC_MODE_REPORT. The call at the end covers the modes without it. */
void vt_standard_exception_common(vt_exc_frame *frame, uint64_t error_code, unsigned id) {
  char line[4][96];
  vt_snprintf(line[0], sizeof line[0], "(vt_standard_exception_handler) cr2: 0x%lx", (unsigned long)frame->cr2);
  vt_snprintf(line[1], sizeof line[1], "(vt_standard_exception_handler) cr0: 0x%lx", (unsigned long)sim_exc_cr0());
  vt_snprintf(line[2], sizeof line[2], "(vt_standard_exception_handler) error_code: 0x%lx", (unsigned long)error_code);
  vt_snprintf(line[3], sizeof line[3], "(vt_standard_exception_handler) instruction pointer at: 0x%lx",
              (unsigned long)frame->rip);
  both(0, "(vt_standard_exception_handler) Caught exception!");
  for (int i = 0; i < 4; ++i) both(0, line[i]);
  dump_exc_info(id, frame);
  vt3626_exit();
}

void vt_page_fault_handler(vt_exc_frame *frame, uint64_t error_code) {
  char line[96];
  const uint32_t address = (uint32_t)frame->cr2, eip = (uint32_t)frame->rip;
  printk("(vt_page_fault_handler) Caught exception! Error Code = 0x%lx\n", (unsigned long)error_code);
  *vt3626_cfg_word(VT3626_CFG_EXCEPTION_ID) = 15;
  both(1, " A page-fault exception occured: ");
  vt_snprintf(line, sizeof line, " The instruction at 0x%08lX accessed an invalid memory address. ",
              (unsigned long)eip);
  both(1, line);
  /* Only the exact codes 2 and 0 are worded as a write and a read. Any other combination of bits,
     such as 6, is printed raw. */
  if (error_code == 2)
    vt_snprintf(line, sizeof line, " The instruction performed a write operation to the memory address 0x%08X. ",
                address);
  else if (error_code == 0)
    vt_snprintf(line, sizeof line, " The instruction performed a read operation to the memory address 0x%08X. ",
                address);
  else vt_snprintf(line, sizeof line, " Exception ErrCode: 0x%lX, address: %08X ", (unsigned long)error_code, address);
  both(1, line);
  /* A fault address equal to the instruction pointer means that fetching the instruction itself
     failed, as after a jump to a bad address. */
  if (frame->cr2 == frame->rip) {
    /* A call through the pointer left its return address on the stack. */
    uint32_t word = 0;
    /* The stack pointer may be bad too, so it is checked before the read; the word stays 0 if four
       bytes cannot be read. */
    if (readable_from((uintptr_t)frame->rsp, 4) == 4) word = *(const uint32_t *)(uintptr_t)frame->rsp;
    vt_snprintf(line, sizeof line, " This was probably caused by invalid function pointer at 0x%08X ", word);
    both(1, line);
  } else if (frame->cr2 < 0x400000u) {
    /* An address below 4 MiB is typical of a null pointer plus a member or index offset. */
    both(1, " This exception was probably caused by an uninitialized pointer.");
  }
  both(1, " See 'Handling Exceptions' in the Vantor Guidepost for further information.");
  msg_error_printf(5, 0, "An exception occured: (Exception ID = %d, Instruction Pointer = 0x%lX)", 15,
                   (unsigned long)eip);
  dump_exc_info(15, frame);
  vt3626_exit();
}

/* ---- division ---------------------------------------------------------------------------------- */

void vt_ignore_zero_divide_handler(vt_exc_frame *frame) {
  uint8_t op = 0;
  /* The saved instruction pointer names the division itself, not the instruction after it. A
     length of 0 means the bytes were not recognised as a division. */
  unsigned len = vt_exc_division_length((const uint8_t *)(uintptr_t)frame->rip, &op);
  if (!len) {
    /* Resuming inside an instruction of unknown length would run garbage: end instead. */
    msg_error_printf(5, 0, "got an divide by zero exception caused by an unknow opcode %02X", op);
    vt_standard_exception_common(frame, frame->orig_eax, 1);
    return;
  }
  /* Without this step the same division would fault again on return. A two-byte division at 0x1000
     resumes at 0x1002, with the result registers left as they were. */
  frame->rip += len;
  /* Runs after the step, so a mode that records shows the address of the next instruction. With
     the mode 0 set at the start, only the counter and the flag change. */
  dump_exc_info(1, frame);
}

/* ---- vector entries ------------------------------------------------------------------------------ */

static void frame_of(const sim_exc_context *c, vt_exc_frame *f) {
  memset(f, 0, sizeof *f);
  /* With no current context the handlers work on a frame of zeros. */
  if (!c) return;
  f->rbx = c->rbx;
  f->rcx = c->rcx;
  f->rdx = c->rdx;
  f->rsi = c->rsi;
  f->rdi = c->rdi;
  f->rbp = c->rbp;
  f->rax = c->rax;
  f->ds = c->ds;
  f->es = c->es;
  /* The frame has no field for the error code; it travels in orig_eax, where the entries pick it
     up again. */
  f->orig_eax = c->error_code;
  f->rip = c->rip;
  f->cs = c->cs;
  f->rflags = c->rflags;
  f->rsp = c->rsp;
  f->ss = c->ss;
  f->cr2 = c->cr2;
  f->fxsave = c->fxsave;
}

/* Only the instruction pointer goes back to the context. A handler's change to any other register
   of the frame is lost. */
static void resume_at(sim_exc_context *c, const vt_exc_frame *f) {
  if (c) c->rip = f->rip;
}

static void standard(unsigned id) {
  sim_exc_context *c = sim_exc_current();
  vt_exc_frame f;
  frame_of(c, &f);
  vt_standard_exception_common(&f, f.orig_eax, id);
  resume_at(c, &f);
}

/* A vector entry takes no arguments, so each ID needs a function of its own that carries the
   number. */
#define STANDARD_HANDLER(n) \
  void vt_standard_exception_handler_##n(void) { standard(n); }
STANDARD_HANDLER(0)
STANDARD_HANDLER(1)
STANDARD_HANDLER(2) STANDARD_HANDLER(3) STANDARD_HANDLER(4) STANDARD_HANDLER(5) STANDARD_HANDLER(6) STANDARD_HANDLER(
    7) STANDARD_HANDLER(8) STANDARD_HANDLER(9) STANDARD_HANDLER(10) STANDARD_HANDLER(11) STANDARD_HANDLER(12)
    STANDARD_HANDLER(13) STANDARD_HANDLER(14) STANDARD_HANDLER(15) STANDARD_HANDLER(16) STANDARD_HANDLER(17)
        STANDARD_HANDLER(18) STANDARD_HANDLER(19) STANDARD_HANDLER(20)

            static exc_vector_fn const standard_handlers[21] = {
                vt_standard_exception_handler_0,  vt_standard_exception_handler_1,  vt_standard_exception_handler_2,
                vt_standard_exception_handler_3,  vt_standard_exception_handler_4,  vt_standard_exception_handler_5,
                vt_standard_exception_handler_6,  vt_standard_exception_handler_7,  vt_standard_exception_handler_8,
                vt_standard_exception_handler_9,  vt_standard_exception_handler_10, vt_standard_exception_handler_11,
                vt_standard_exception_handler_12, vt_standard_exception_handler_13, vt_standard_exception_handler_14,
                vt_standard_exception_handler_15, vt_standard_exception_handler_16, vt_standard_exception_handler_17,
                vt_standard_exception_handler_18, vt_standard_exception_handler_19, vt_standard_exception_handler_20,
};

/* Nothing is written back, since the page-fault handler leaves the instruction pointer alone. */
static void page_fault_vector(void) {
  sim_exc_context *c = sim_exc_current();
  vt_exc_frame f;
  frame_of(c, &f);
  vt_page_fault_handler(&f, f.orig_eax);
}

static void zero_divide_vector(void) {
  sim_exc_context *c = sim_exc_current();
  vt_exc_frame f;
  frame_of(c, &f);
  vt_ignore_zero_divide_handler(&f);
  resume_at(c, &f);
}

/* ---- installing --------------------------------------------------------------------------------- */

static unsigned own_core(void) { return (apic_read(APIC_ID) >> 24) & 0xFu; }

void vt_exception_handling_init(void) {
  printk("(vt_exception_handling_init): taking the processor exceptions of core %u\n", own_core());
  memset((void *)(uintptr_t)VT_EXC_DUMP_AREA, 0, VT_EXC_DUMP_SIZE);
  pthread_attr_t attr;
  void *low = NULL;
  size_t size = 0;
  /* Asks for the stack of the calling thread. If that fails, the range stays empty and dumps copy
     from board memory alone. */
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
  }
  stack_low = (uintptr_t)low;
  stack_high = stack_low + size;
  /* User space cannot set the task-switched flag: it reads clear. */
  if (sim_exc_cr0() & 8u) {
    printk("\n(vt_exception_handling_init): Failed to clear TS-flag of cr0");
    vt3626_exit();
  }
  vInitExcHandling();
  const unsigned core = own_core();
  for (unsigned v = 0; v < 20; ++v) {
    if (v == 7) continue; /* device not available stays with the kernel */
    const unsigned id = v + 1;
    /* Vectors 0 and 14 get their special entries, so the standard handlers of IDs 1 and 15 are not
       installed here. */
    exc_vector_fn handler = v == 0 ? zero_divide_vector : v == 14 ? page_fault_vector : standard_handlers[id];
    /* The mode is in place before the vector, so the new handler cannot run with an old one. This
       overwrites what x86_exception_mode_set stored earlier for the ID. */
    ptExcModeTable[id] = v == 0 ? 0 : (VT_EXC_MODE_REPORT | VT_EXC_MODE_RECORD | VT_EXC_MODE_DUMP);
    vSetExceptionVector(core, v, handler);
  }
  printk("(vt_exception_handling_init): done\n");
}

/* Gives the same vectors of the calling core back to the kernel's handlers. Modes, counters and
   the flag keep their values. */
void vt_deinstall_exception_handling(void) {
  const unsigned core = own_core();
  for (unsigned v = 0; v < 20; ++v)
    if (v != 7) vSetExceptionVector(core, v, sim_kernel_exception_handler(v));
  msg_warning_printf(5, 0, "(vt_deinstall_exception_handling) .... done");
}
