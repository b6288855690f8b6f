// A bus slave interrupt on the VT3615: the bus interrupt module binds the master service on
// the controller's bus line, the controller names the slot and slave interrupt, and the
// installed handler runs; removing it gives the line back to the default handler.
#include <gtest/gtest.h>

#include "vt3615.h"
#include "xpb.h"
#include "xpbint.h"
#include "zpr_board.h"
#include "zpr_sim.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

namespace {

int handled;
void handler() { ++handled; }

TEST(Vt3615BusInterrupts, ASlaveRequestReachesItsHandlerThroughTheBusLine) {
  constexpr unsigned kSlot = 4, kSlave = 2;
  for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
  int32_t type = 0;
  uint32_t id = 0;
  ASSERT_EQ(sim_xpb_catalogue_find("VT6430S", &type, &id), 0);
  sim_xpb_slot_set(kSlot, id, type);
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
  xpbint_avoid_exit = 1;
  const uint32_t base = xpb_basetbl[XPB_VT6430S][0];
  ASSERT_NE(base, 0u);

  ASSERT_EQ(xpbint_install_slave_int_vector(base, kSlave, handler), 0);
  const int line = 3 + sim_xpb_icu_line(kSlot);
  EXPECT_EQ(vt3615_get_interrupt_vector(line), XPBINT_BOARD_HANDLER(xpbint_master_interrupt_service));

  sim_xpb_slave_request(kSlot, kSlave);
  for (int i = 0; i < 100000 && !handled; ++i) sim_irq_enable();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(xpbint_illegal_int_counter, 0);
  EXPECT_EQ(xpbint_lost_int_counter, 0);
  struct sim_xpb_icu_view v;
  sim_xpb_icu_view(kSlot, &v);
  EXPECT_EQ(v.pending, 0u);

  ASSERT_EQ(xpbint_deinstall_slave_int_vector(base, kSlave), 0);
  EXPECT_EQ(vt3615_get_interrupt_vector(line), XPBINT_BOARD_HANDLER(vt3615_default_int_handler));
  sim_irq_disable();
}

}  // namespace
