/* The master commands: memory writes and copies, host-service program loading and
 * removal, trigger acknowledge, time stamp and control commands. A command whose address
 * is not board memory is dropped with a warning; the next acknowledge (command 2) then
 * answers with the failure code, so the host's wait sees it. */
#include <string.h>

#include "hostsvc.h"
#include "mastserv.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "zpr_sim.h"

/* Runs the host's commands through a table indexed by command number. The handlers take no
   arguments and read their operands from the record at CmdPtr, so that must be set before the
   call; the meaning of its fields changes with the command. Writes and copies turn board addresses
   into pointers through vtserver_board_ptr, whose failures collect in one flag until an
   acknowledge reports them, while program and control commands answer in an acknowledge word
   themselves. vtserver_init_table has to run before the first dispatch, as the entries are null
   until then. */
vtcmd_handler VtMCmdFunction[VTCMD_COMMANDS];

/* Set by vtserver_board_ptr and cleared only by VTCMD_Acknowledge, so one failure marks the whole
   batch of commands between two acknowledges. */
static int address_failed; /* a command since the last acknowledge had a bad address */

void vtserver_answer(uint32_t index, int code) {
  if (!vtcmd_ack || index >= VTCMD_ACK_WORDS) return;
  /* A failure puts the low 16 bits of the code in the upper half: index 4 with code -2 gives
     0xFFFE0004. Success is the bare index. */
  uint32_t word = code < 0 ? index + ((uint32_t)code << 16) : index;
  /* The release order makes the command's earlier writes visible to a reader that acquires this
     word. */
  __atomic_store_n((uint32_t *)&vtcmd_ack[index], word, __ATOMIC_RELEASE);
}

void *vtserver_board_ptr(uint32_t address, uint64_t length) {
  void *p = sim_board_to_ptr(address);
  /* A length of 0 is tested as one byte, so even an empty copy needs a valid address. Lengths
     beyond 32 bits are refused before the narrowing cast. */
  if (length <= 0xFFFFFFFFu && sim_mem_is_board(p, length ? (size_t)length : 1)) return p;
  msg_warning_printf(5, 0, "vtserver: Invalid address 0x%08x (%u bytes) in command %u", address, (unsigned)length,
                     CmdPtr ? CmdPtr->command_id : 0u);
  address_failed = 1;
  return NULL;
}

/* The target of a pointer-variable command: the 32-bit board address stored at `variable`
 * plus `offset`. */
static void *through_pointer(uint32_t variable, uint32_t offset, uint64_t length) {
  /* Two checks are needed: one for the pointer variable itself, one for the range it leads to. The
     sum wraps at 32 bits, so an offset of 0xFFFFFFFC steps back 4 bytes. */
  const volatile uint32_t *v = vtserver_board_ptr(variable, 4);
  return v ? vtserver_board_ptr(*v + offset, length) : NULL;
}

/* A full fence: stores made before it are ordered ahead of the loads and stores that follow. */
static inline void store_fence(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

/* Copies upwards in 4-byte units and then the tail: 7 bytes go as a word at 0, a halfword at 4 and
   a byte at 6. The fixed-size memcpy calls allow any alignment. A destination overlapping the
   source from above would reread bytes already overwritten. */
void vtcmd_copy_units(void *destination, const void *source, uint32_t bytes) {
  uint8_t *d = destination;
  const uint8_t *s = source;
  uint32_t i = 0;
  for (; i + 4 <= bytes; i += 4) {
    uint32_t w;
    memcpy(&w, s + i, 4);
    memcpy(d + i, &w, 4);
  }
  /* The loop consumed a multiple of 4, so bits 1 and 0 of the length describe exactly what is
     left. */
  if (bytes & 2u) {
    uint16_t h;
    memcpy(&h, s + i, 2);
    memcpy(d + i, &h, 2);
    i += 2;
  }
  if (bytes & 1u) d[i] = s[i];
}

/* Moves one 8-byte element per step, where vtcmd_copy_units would split it into two words. */
static void copy_doubles(void *destination, const void *source, uint32_t count) {
  uint8_t *d = destination;
  const uint8_t *s = source;
  for (uint32_t i = 0; i < count; ++i) {
    double v;
    memcpy(&v, s + 8u * i, 8);
    memcpy(d + 8u * i, &v, 8);
  }
}

/* ---- simple commands --------------------------------------------------------------------- */

void VTCMD_None(void) {}

void VTCMD_Acknowledge(void) {
  /* For this command the address field carries the index of the acknowledge word, not a board
     address. */
  vtserver_answer(CmdPtr->address, address_failed ? HSVC_BAD_ADDRESS : 0);
  /* Cleared only after it was reported, so that the next batch is judged on its own commands. */
  address_failed = 0;
  store_fence();
}

/* The cast keeps the low bits of the operand (0x12345678 stored as uint16_t is 0x5678), and memcpy
   permits a target that is not aligned. */
#define STORE(type, p, v)                \
  do {                                   \
    type value_ = (type)(v);             \
    memcpy((p), &value_, sizeof value_); \
  } while (0)

void VTCMD_WriteAdr32(void) {
  void *p = vtserver_board_ptr(CmdPtr->address, 4);
  if (p) STORE(uint32_t, p, CmdPtr->value);
  store_fence();
}

void VTCMD_WritePtr32(void) {
  void *p = through_pointer(CmdPtr->address, CmdPtr->offset, 4);
  if (p) STORE(uint32_t, p, CmdPtr->value);
  store_fence();
}

/* Accepts the null pointer of a failed address check, so both 64-bit commands can pass their
   lookup straight in. */
static void write64(uint8_t *p) {
  if (!p) return;
  /* The extra field is the upper half: extra 1 and value 2 store 0x0000000100000002. */
  STORE(uint32_t, p + 4, CmdPtr->extra); /* high word first */
  STORE(uint32_t, p, CmdPtr->value);
}

void VTCMD_WriteAdr64(void) {
  write64(vtserver_board_ptr(CmdPtr->address, 8));
  store_fence();
}

void VTCMD_WritePtr64(void) {
  write64(through_pointer(CmdPtr->address, CmdPtr->offset, 8));
  store_fence();
}

void VTCMD_WriteAdr16(void) {
  void *p = vtserver_board_ptr(CmdPtr->address, 2);
  if (p) STORE(uint16_t, p, CmdPtr->value);
  store_fence();
}

void VTCMD_WritePtr16(void) {
  void *p = through_pointer(CmdPtr->address, CmdPtr->offset, 2);
  if (p) STORE(uint16_t, p, CmdPtr->value);
  store_fence();
}

void VTCMD_WriteAdr8(void) {
  void *p = vtserver_board_ptr(CmdPtr->address, 1);
  if (p) STORE(uint8_t, p, CmdPtr->value);
}

void VTCMD_WritePtr8(void) {
  void *p = through_pointer(CmdPtr->address, CmdPtr->offset, 1);
  if (p) STORE(uint8_t, p, CmdPtr->value);
}

/* ---- copies ------------------------------------------------------------------------------ */

/* Source and destination of a copy of n bytes, each direct or through a pointer variable
 * (with the command's offset); false when either is not board memory. */
static int copy_ends(int source_indirect, int destination_indirect, uint64_t n, void **dst, const void **src) {
  *src = source_indirect ? through_pointer(CmdPtr->address, CmdPtr->offset, n) : vtserver_board_ptr(CmdPtr->address, n);
  /* A bad source ends the lookup before the destination is examined, so a command logs one warning
     at most. */
  if (!*src) return 0;
  *dst =
      destination_indirect ? through_pointer(CmdPtr->value, CmdPtr->offset, n) : vtserver_board_ptr(CmdPtr->value, n);
  return *dst != NULL;
}

static void copy_bytes(int source_indirect, int destination_indirect, int word_safe) {
  void *dst;
  const void *src;
  /* In the copy commands address names the source, value the destination and extra the size. Both
     ends are checked over the full length before a byte moves, so a refused copy leaves the
     destination untouched. */
  const uint32_t n = CmdPtr->extra;
  if (!copy_ends(source_indirect, destination_indirect, n, &dst, &src)) return;
  if (word_safe) vt_memcpyx(dst, src, n);
  else vtcmd_copy_units(dst, src, n);
}

static void copy_double_array(int source_indirect, int destination_indirect) {
  void *dst;
  const void *src;
  const uint32_t count = CmdPtr->extra;
  /* The byte count is formed in 64 bits: 0x20000000 elements would wrap to 0 in 32 bits and pass
     as an empty copy, but here are refused as too long. */
  if (copy_ends(source_indirect, destination_indirect, (uint64_t)count * 8u, &dst, &src)) copy_doubles(dst, src, count);
}

/* The flags are, in order: source through a pointer, destination through a pointer, copy with
   vt_memcpyx instead of vtcmd_copy_units. */
void VTCMD_CopyArrayDirect(void) { copy_bytes(0, 0, 0); }
void VTCMD_CopyArrayIndirect(void) { copy_bytes(1, 0, 0); }
void VTCMD_CopyArrayDstIndirect(void) { copy_bytes(0, 1, 0); }
void VTCMD_CopyArrayDirectMisAlg(void) { copy_bytes(0, 0, 1); }
void VTCMD_CopyArrayIndirectMisAlg(void) { copy_bytes(1, 0, 1); }
void VTCMD_CopyArrayDstIndirectMisAlg(void) { copy_bytes(0, 1, 1); }
void VTCMD_CopyDoubleArrayDirect(void) { copy_double_array(0, 0); }
void VTCMD_CopyDoubleArrayIndirect(void) { copy_double_array(1, 0); }
void VTCMD_CopyDoubleArrayDstInd(void) { copy_double_array(0, 1); }

/* ---- host-service programs ----------------------------------------------------------------- */

void VTCMD_AddServiceTable(void) {
  uint32_t instance = 0;
  const uint32_t index = CmdPtr->value;
  int st = hsvc_program_add(CmdPtr->extra, CmdPtr->address, CmdPtr->offset, (int32_t)index, &instance);
  /* This failure is logged here and answered in the command's own word; it does not set
     address_failed, so a later acknowledge is unaffected. */
  if (st == HSVC_BAD_ADDRESS)
    msg_warning_printf(5, 0, "vtserver: Invalid address 0x%08x (%u bytes) in command %u", CmdPtr->address,
                       CmdPtr->offset, CmdPtr->command_id);
  /* On success the upper half carries the instance number: instance 5 at index 4 gives 0x00050004. */
  if (st < 0) vtserver_answer(index, st);
  else __atomic_store_n((uint32_t *)&vtcmd_ack[index], (instance << 16) + index, __ATOMIC_RELEASE);
}

void VTCMD_RemoveServiceTable(void) {
  /* The removal's return value goes straight into the answer: a negative one appears as a failure
     code, any other as plain success. */
  vtserver_answer(CmdPtr->value, hsvc_program_remove(CmdPtr->extra, CmdPtr->address));
}

void VTCMD_RemoveAllServiceTables(void) {
  vtserver_answer(CmdPtr->value, master_RemoveAllServiceTables((int)CmdPtr->extra));
}

/* ---- triggers, time and control ------------------------------------------------------------ */

void VTCMD_TriggerAcknowledge(void) { hsvc_trigger_acknowledge(CmdPtr->address, CmdPtr->offset); }

void VTCMD_GetTimeStamp(void) {
  /* The destination is checked before the clock is read. The result is built in locals and copied
     out at the end, so the target needs no particular alignment. */
  ts_timestamp_struct *out = vtserver_board_ptr(CmdPtr->value, sizeof *out);
  if (!out) return;
  ts_timestamp_struct now, result;
  ts_timestamp_read(&now);
  ts_timestamp_offset(&hsvc_ts_hsvc_soft_time, &hsvc_ts_hsvc_hard_time, &now, &result);
  memcpy(out, &result, sizeof result);
}

void VTCMD_GetFRTimeStruct(void) {
  /* The whole record size is checked up front, as the call below receives only a pointer. */
  void *record = vtserver_board_ptr(CmdPtr->value, VTFLEXRAY_TIMESTRUCT_SIZE);
  if (record) vtflexray_timestruct_get(record);
}

void VTCMD_torlib_control(void) {
  /* Here address is a selector, not a board address, so it is not checked against board memory. */
  switch (CmdPtr->address) {
    case 1:
      msg_mode_set(MSG_MODE_BLOCKING);
      msg_info_set(5, 0, "Message module set to BLOCKING mode.");
      break;
    case 2:
      msg_mode_set(MSG_MODE_OVERWRITE);
      msg_info_set(5, 0, "Message module set to OVERWRITE mode.");
      break;
    /* An unknown selector changes nothing but is still answered with success below, so a host
       waiting on the word is released. */
    default: break;
  }
  vtserver_answer(CmdPtr->value, 0);
}

void VTCMD_xpb_control(void) {
  switch (CmdPtr->address) {
    case 1: xpb_bus_info(); break;
    case 2: xpb_basetable_info(); break;
    case 3: xpbint_info(); break;
    case 4: vt583_print_board_state_all(); break;
    default: break;
  }
  vtserver_answer(CmdPtr->value, 0);
}

/* ---- table --------------------------------------------------------------------------------- */

unsigned vtserver_ack_word(uint32_t command_id) {
  /* The add, remove and control handlers write to the index the command itself carries, so this
     mapping and that index must agree; 0 stands for commands without an acknowledge word of their
     own. */
  switch (command_id) {
    case 2: return 2;
    case 17:
    case 18:
    case 30:
    case 34:
    case 35: return 4;
    default: return 0;
  }
}

void vtserver_init_table(void) {
  /* Filling every entry first lets an unassigned number, such as 3, run the empty handler instead
     of calling a null pointer. VTCMD_COMMANDS must exceed 35, the highest index set below. */
  for (unsigned i = 0; i < VTCMD_COMMANDS; ++i) VtMCmdFunction[i] = VTCMD_None;
  VtMCmdFunction[2] = VTCMD_Acknowledge;
  VtMCmdFunction[7] = VTCMD_WriteAdr32;
  VtMCmdFunction[8] = VTCMD_WritePtr32;
  VtMCmdFunction[9] = VTCMD_WriteAdr64;
  VtMCmdFunction[10] = VTCMD_WritePtr64;
  VtMCmdFunction[15] = VTCMD_CopyArrayDirect;
  VtMCmdFunction[16] = VTCMD_CopyArrayIndirect;
  VtMCmdFunction[17] = VTCMD_AddServiceTable;
  VtMCmdFunction[18] = VTCMD_RemoveServiceTable;
  VtMCmdFunction[19] = VTCMD_WriteAdr16;
  VtMCmdFunction[20] = VTCMD_WritePtr16;
  VtMCmdFunction[21] = VTCMD_WriteAdr8;
  VtMCmdFunction[22] = VTCMD_WritePtr8;
  VtMCmdFunction[23] = VTCMD_CopyArrayDstIndirect;
  VtMCmdFunction[24] = VTCMD_CopyArrayDirectMisAlg;
  VtMCmdFunction[25] = VTCMD_CopyArrayIndirectMisAlg;
  VtMCmdFunction[26] = VTCMD_CopyArrayDstIndirectMisAlg;
  VtMCmdFunction[27] = VTCMD_CopyDoubleArrayDirect;
  VtMCmdFunction[28] = VTCMD_CopyDoubleArrayIndirect;
  VtMCmdFunction[29] = VTCMD_CopyDoubleArrayDstInd;
  VtMCmdFunction[30] = VTCMD_RemoveAllServiceTables;
  VtMCmdFunction[31] = VTCMD_TriggerAcknowledge;
  VtMCmdFunction[32] = VTCMD_GetTimeStamp;
  VtMCmdFunction[33] = VTCMD_GetFRTimeStruct;
  VtMCmdFunction[34] = VTCMD_torlib_control;
  VtMCmdFunction[35] = VTCMD_xpb_control;
}
