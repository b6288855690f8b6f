// A recorder's DATA chain on a fresh flash model with a fast erase, the command queues
// made afresh for the engine under test, and the background machine at the test's hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flash3615.h"
#include "vt3615.h"
#include "vtflash.h"
#include "vtflash_cmd.h"
#include "vtflrec.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

namespace flrectest {

constexpr uint32_t kBlock = SIM_FLASH_BLOCK;
constexpr uint32_t kUnitsPerBlock = (kBlock - VTFLREC_FIRST_OFFSET) / VTFLREC_UNIT_BYTES;

inline void commandsReset() {
  VTFlashGlobalInit = 0;
  VTFlashState = 1;
  VTFlashCommandRequest = 0;
  VTFlashGlobalExitFlag = 0;
  VTFlashStateMachineSafe = 0;
  VTFlashWriteDataFlag = VTFlashEraseBufferFlag = VTFlashEraseSuspendFlag = VTFlashEraseResumeFlag = 0;
  VTFlashQueueHandleNum = 0;
  VTFlashStateHandleNum = 0;
}

struct Recorder : testing::Test {
  VtFlRecState s{};
  void SetUp() override {
    sim_flash_reset_knobs();
    sim_flash_format();
    sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);
    sim_flash_timing(20000, 2000, 1000);
    flash3615_max_erase_timeout = 4.0;
    flash3615_max_write_buffer_timeout = 0.001;
    commandsReset();
    vt3615_cfg_section->bs_appl_location = 2;
    vtflash_init(&vt3615_flash_handle);
  }
  void TearDown() override {
    commandsReset();
    sim_clock_set_read_increment(0);
    sim_flash_reset_knobs();
  }

  // A HEAD block with slot 4's mode, and a DATA chain of `blocks`.
  static void chain(uint16_t mode, uint32_t blocks) {
    vtflash_handle_type* h = &vt3615_flash_handle;
    ASSERT_NE(vtflash_chain_malloc(h, h->payload, VTFLASH_TAG_HEAD, 0, 0), 0u);
    ASSERT_EQ(flash3615_write32(h->flrec_head + VTFLREC_CONFIG_OFFSET + 0x1C, mode), 0);
    ASSERT_NE(vtflash_chain_malloc(h, blocks * h->payload, VTFLASH_TAG_DATA, VTFLREC_SLOT, 0), 0u);
  }

  // The engine started on the chain as after a restart, with the queues for `demand`.
  void open(uint16_t demand) {
    commandsReset();
    s = VtFlRecState{};
    ASSERT_EQ(vtflash_flight_rec_init(&vt3615_flash_handle, &s), &s) << vt3615_cfg_section->vtflash_error_state;
    s.demand = demand;
    vtflash_command_init();
  }

  void serve() {
    vtflash_background_service();
    ASSERT_EQ(vtflash_flight_rec_exec_check(&s), 0);
  }
  // Serves until the machine is idle and every unit and recycle is confirmed.
  void drain() {
    for (int i = 0; i < 2000000; ++i) {
      serve();
      if (VTFlashState == 1 && VTFlashCommandRequest == 0 && s.pending == 0 && s.recycles_pending == 0 &&
          s.stop == VTFLREC_RUNNING)
        return;
    }
    ADD_FAILURE() << "the engine did not settle, state " << VTFlashState;
  }
  // Whole units of records (word 0 a running count), served so that none is lost.
  void units(uint32_t n, uint32_t& counter) {
    for (uint32_t u = 0; u < n * 8; ++u) {
      for (int i = 0; i < 2000000 && (s.stop != VTFLREC_RUNNING || s.pending + 1u >= s.unit_count); ++i) serve();
      const uint32_t w[2] = {counter++, 0x01000000u};
      ASSERT_EQ(vtflash_flight_rec_write32(&s, 2, w), 0);
    }
  }
  static uint32_t word(uint32_t address) { return sim_flash_word(address - SIM_FLASH_BASE); }
  static bool unitEmpty(uint32_t unit) { return word(unit) == VTFLASH_NONE && word(unit + 4) == VTFLASH_NONE; }
  uint32_t block(uint32_t position) const { return s.blocks[position]; }
};

}  // namespace flrectest
