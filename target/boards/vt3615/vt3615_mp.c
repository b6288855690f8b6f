/* The VT3615's side of the topology configuration in the multiprocessor start (the rest is
 * the common vtvl_mp.c with this board's roles). A partner on a board with several cores
 * first confirms each physical link of the topology by a handshake at record position -10
 * with the expected processor and port, and waits for this side to answer it; a VT3615
 * answers, so that it can start with such a board. Links to an unchecked external partner
 * need nothing. There is no port lock and no owner word to keep. */
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl_board.h"

#define TOPOLOGY_RECORD (-10)
/* A stepped clock that nobody moves stands still: a trial also ends after this many
 * passes without the clock moving. */
#define STANDSTILL_PASSES 4096u

int vt3615_mp_topology_answer(int own, const int *t, double timeout, int tries) {
  const int *row = t + own * 8;
  int pending[4], left = 0;
  vtvl_partner_struct found[4];
  for (int j = 0; j < 4; j++) {
    const int b = row[2 * j];
    pending[j] = b != VTVL_NONE && b != VTVL_EXT && b != VTVL_EXT_OPT;
    left += pending[j];
  }
  int standing_said = 0;
  while (tries != 0 && left > 0) {
    if (tries > 0) tries--;
    const double start = ts_time_read();
    double last = start;
    for (unsigned still = 0; left > 0;) {
      for (int j = 0; j < 4; j++)
        if (pending[j] &&
            vtvl_synchronized_specific((unsigned)j, &found[j], TOPOLOGY_RECORD, row[2 * j], row[2 * j + 1])) {
          pending[j] = 0;
          left--;
        }
      const double now = ts_time_read();
      still = now == last ? still + 1 : 0;
      last = now;
      if (now - start > timeout || still >= STANDSTILL_PASSES) {
        /* A clock that stands ends a trial every few thousand passes: say it once. */
        if (still < STANDSTILL_PASSES || !standing_said)
          msg_info_printf(5, 0, "Configuring velolink topology in progress...");
        standing_said |= still >= STANDSTILL_PASSES;
        break;
      }
    }
  }
  vcm_entry_changed();
  if (left == 0) return 1;
  msg_warning_printf(5, 0, "Configuring velolink topology failed for CPU_%d.", own);
  char mine[48], expected[48];
  for (int j = 0; j < 4; j++)
    if (pending[j])
      msg_error_printf(5, 0, "Unable to configure velolink from %s to %s", vtvl_cpu_str(mine, own, j),
                       vtvl_cpu_str(expected, row[2 * j], row[2 * j + 1]));
  return 0;
}
