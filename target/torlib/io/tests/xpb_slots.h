// The start of every board test of this process's bus: all sixteen slots empty, no
// device models, and a fatal bus error recorded in xpb_exit_val instead of ending the
// process.
#ifndef ZPR_XPB_SLOTS_H
#define ZPR_XPB_SLOTS_H

#include "xpb.h"
#include "zpr_xpb_sim.h"

inline void xpb_test_empty_slots() {
  for (unsigned s = 0; s < 16; ++s) {
    sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
    sim_xpb_model_set(s, nullptr, nullptr, nullptr);
  }
  xpb_avoid_exit = 1;
  xpb_exit_val = 0;
  xpb_peripheral_init = 0;
}

#endif
