// The host of the initialisation tests' children: once the exit loop has flushed the
// memory it prints what it reads of the board (ring messages, flush passes, the boot
// firmware's data block, the backtrace block), then asks the board to stop, as a host does.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <thread>

#include "init3615.h"
#include "ppcexc.h"
#include "msg_ring_reader.hpp"
#include "vt3615.h"
#include "vtvcm.h"
#include "zpr_board_abi.h"
#include "zpr_sim.h"

namespace init3615_host {

inline void host_after_exit() {
  std::thread([] {
    while (__atomic_load_n(&vt3615_cfg_section->data_cache_flushed, __ATOMIC_ACQUIRE) != 1) sched_yield();
    // The loop flushes round after round: the passes of the first are read at once.
    const unsigned passes = vt3615_flush_passes;
    ktest::MessageRingReader<ktest::LocalMemory> reader{ktest::LocalMemory{}};
    if (reader.attach())
      for (const ktest::RingMessage& m : reader.poll())
        std::fprintf(stderr, "ring %d %d %d %s\n", m.message_class, m.dialog, m.number, m.text.c_str());
    std::fprintf(stderr, "passes %u mem %u\n", passes, vt3615_cfg_section->mem_size);
    if (vcm_module_descriptor_struct* fw = vcm_module_find(VT3615_VCM_FIRMWARE, nullptr))
      if (const auto* r = static_cast<const uint32_t*>(vcm_memory_ptr_get(fw)))
        std::fprintf(stderr, "block %u %08x %08x %08x %08x %08x\n", fw->data_size, r[0], r[1], r[2], r[3], r[4]);
    if (vcm_module_descriptor_struct* exc = vcm_module_find(VT3615_VCM_EXCEPTIONS, nullptr))
      if (const auto* b = static_cast<const uint8_t*>(vcm_memory_ptr_get(exc))) {
        const auto exit_at = reinterpret_cast<uintptr_t>(&vt3615_exit), ra = uintptr_t{ppc_bt_word(b, PPC_BT_RETURNS)};
        std::fprintf(stderr, "backtrace in exit %d first %08x count %u\n", ra > exit_at && ra < exit_at + 0x1000,
                     static_cast<unsigned>(ra), ppc_bt_word(b, PPC_BT_COUNT));
      }
    std::fflush(stderr);
    __atomic_store_n(sim_cfg_word(ZPR_CFG_STOP_WORD), ZPR_STOP_REQUEST, __ATOMIC_RELEASE);
    __atomic_add_fetch(&sim_ctl()->doorbell, 1u, __ATOMIC_RELEASE);  // as the host rings it
    syscall(SYS_futex, &sim_ctl()->doorbell, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }).detach();
}

inline bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

}  // namespace init3615_host
