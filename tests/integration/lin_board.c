/* A board image with a VT6450 LIN board in slot 5: it starts the board, registers it with
 * the LIN layer through the board's LIN driver, sets the board time, and reports through
 * its message ring what the bus brings: the first frame of each id received, the first
 * error of each id, and a memory write and read round trip through the firmware. The
 * board's clock is stepped by the image itself, 100 us per pass. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vt6450.h"
#include "vtlin.h"
#include "vtlin_vt6450.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "xpbscan.h"
#include "xpb.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6450.h"

void hsvc_test_boot(void);

#define SLOT 5u
#define MEM_ADDRESS 0x1000u

static uint8_t seen_rx[64], seen_error[64];

static void received(void *user, void *argument) {
  (void)user;
  const uint8_t *r = argument;
  const uint8_t id = r[1] & 63u;
  if (seen_rx[id]++) return;
  char data[8 * 3 + 1] = "";
  for (unsigned i = 0; i < r[3] && i < 8; ++i) snprintf(data + 3 * i, 4, " %02X", r[16 + i]);
  msg_info_printf(VTLIN_MODULE, 0, "LIN rx ch %u id 0x%02X pid 0x%02X len %u data%s sum 0x%02X", r[0], id, r[2], r[3],
                  data, r[4]);
}

static void failed(void *user, void *argument) {
  (void)user;
  const uint8_t *r = argument;
  const uint8_t id = r[1] & 63u;
  if (seen_error[id]++) return;
  msg_info_printf(VTLIN_MODULE, 0, "LIN error ch %u id 0x%02X code %u", r[0], id, r[5]);
}

int main(void) {
  hsvc_test_boot();
  const uint32_t base = xpb_fast_form_base(SLOT);
  struct sim_vt6450_firmware fw = {0x0B11, 4, 0, getenv("ZPR_LIN_BUS"), getenv("ZPR_LIN_TRACE")};
  sim_xpb_slot_set(SLOT, VT6450_ID | 2u << 9 | 1u << 1, XPB_VT6450);
  if (sim_xpb_vt6450_set(SLOT, &fw) != 0) {
    msg_error_set(VTLIN_MODULE, 1, "LIN test: the bus description was refused");
    return 1;
  }
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
  /* The scan's entries of the board, which the driver's firmware record goes into. */
  vcm_module_descriptor_struct *scanner = vcm_module_find(XPB_SCANNER_VCM_ID, NULL);
  if (scanner)
    vIoBoardInitOrVcmRegister(1, SLOT * 16u, (uint32_t)(uintptr_t)vcm_memory_ptr_get(scanner),
                              (uint32_t)(uintptr_t)scanner);
  vt6450_init(base);
  vtlin_board_struct *board = vtlin_vt6450_board_new(base, "LIN test board");
  if (!board) return 1;
  for (unsigned ch = 0; ch < VTLIN_VT6450_CHANNELS; ++ch) {
    os_signal_connect(board->channel_signals[VTLIN_SIG_FRAME_RX][ch], NULL, received);
    os_signal_connect(board->channel_signals[VTLIN_SIG_FRAME_RX_ERROR][ch], NULL, failed);
  }
  const char *offset = getenv("ZPR_LIN_OFFSET");
  vtlin_board_time_set(board, ts_time_read() + (offset ? atof(offset) : 0.0));

  uint8_t pattern[257];
  for (unsigned i = 0; i < sizeof pattern; ++i) pattern[i] = (uint8_t)(i * 13u + 7u);
  msg_info_printf(VTLIN_MODULE, 0, "LIN mem write 256: %d", vtlin_board_mem_write(board, MEM_ADDRESS, 256, pattern));
  msg_info_printf(VTLIN_MODULE, 0, "LIN mem write 257: %d", vtlin_board_mem_write(board, MEM_ADDRESS, 257, pattern));
  vtlin_mem_read_struct *m = NULL;
  int reading =
      vtlin_board_mem_read_create(board, 0, &m) == 0 && vtlin_board_mem_read_request(m, MEM_ADDRESS, 256) == 0;

  for (;;) {
    if (sim_stop_requested()) {
      sim_stop_answer();
      break;
    }
    sim_clock_advance(100000);
    vtlin_board_update(board);
    if (reading && m->valid) {
      uint8_t back[256];
      double at = 0;
      const int st = vtlin_board_mem_read(m, back, &at);
      msg_info_printf(VTLIN_MODULE, 0, "LIN mem read 256: %d same %d", st, memcmp(back, pattern, 256) == 0);
      reading = 0;
    }
  }
  sim_board_shutdown();
  return 0;
}
