// The CAN message update of VT6222, VT6230 and VT6231 over a CAN slave's channels: the
// VT6442 model's channel set is lent to each board's tables, so the records its firmware
// writes reach the twins exactly as a slave of those boards would deliver them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vt62xx_can.h"
#include "vt6442_fixture.h"

namespace {

struct Twin {
  const char* name;
  vtmcom_set* task_list;
  void*** msg_map;
  int (*update_all)(int, uint32_t);
  int (*update_clear)(int, uint32_t);
  void (*bufferwarn)(int);
};

const Twin kTwins[] = {
    {"VT6222", vt6222_can_task_list, vt6222_can_msg_map, vt6222_can_msg_update_all, vt6222_can_msg_update_clear,
     vt6222_can_bufferwarn_handler},
    {"VT6230", vt6230_can_task_list, vt6230_can_msg_map, vt6230_can_msg_update_all, vt6230_can_msg_update_clear,
     vt6230_can_bufferwarn_handler},
    {"VT6231", vt6231_can_task_list, vt6231_can_msg_map, vt6231_can_msg_update_all, vt6231_can_msg_update_clear,
     vt6231_can_bufferwarn_handler},
};

std::vector<std::vector<uint32_t>> handed;
void keep(vt6442_can_msg_struct* m, const uint32_t* r) { handed.emplace_back(r, r + vt6442_record_length(m->flags)); }

class Vt62xxCan : public Vt6442Msg {
 protected:
  void TearDown() override {
    for (const Twin& t : kTwins) {
      t.task_list[kSlot] = nullptr;
      for (unsigned q = 0; q < VT62XX_CAN_QUEUES; ++q) t.msg_map[kSlot * VT62XX_CAN_QUEUES + q] = nullptr;
    }
    Vt6442Msg::TearDown();
  }
  // The twin's map of a queue: a copy of the VT6442's, so entries can be left out.
  static std::vector<void*> lend(uint32_t queue) {
    const unsigned q = kSlot * VT6442_QUEUES + queue;
    return std::vector<void*>(vt6442_msg_map[q], vt6442_msg_map[q] + vt6442_max_idx[q] + 1);
  }
};

void send(uint32_t id, uint8_t first) {
  const sim_vt6442_frame f = frame(id, 2, first);
  ASSERT_EQ(sim_xpb_vt6442_receive(kSlot, 0, &f), 0);
}

TEST_F(Vt62xxCan, EmptyTablesHaveNothingToDrain) {
  for (const Twin& t : kTwins) {
    SCOPED_TRACE(t.name);
    for (int slot : {0, static_cast<int>(kSlot), 15, -1, 16}) {
      EXPECT_EQ(t.update_all(slot, 0), 0);
      EXPECT_EQ(t.update_clear(slot, 5), 0);
      t.bufferwarn(slot);
    }
    // A set without message maps: records are taken and lost, nothing is stored.
    vt6442_can_msg_struct* m = vt6442_can_msg_rx_register(ch0, 1, 0x2A0, 0, kAll, -1);
    ASSERT_NE(m, nullptr);
    t.task_list[kSlot] = vt6442_task_list[kSlot];
    send(0x2A0, 1);
    EXPECT_EQ(t.update_all(static_cast<int>(kSlot), 1), 0);
    EXPECT_EQ(t.update_all(static_cast<int>(kSlot), 6), 0) << "not a message queue";
    EXPECT_EQ(vt6442_can_msg_read(m), 5) << "the record was consumed";
    t.task_list[kSlot] = nullptr;
  }
}

TEST_F(Vt62xxCan, RecordsReachTheirMessagesOnReadsClearsAndWarnings) {
  volatile uint32_t* dp = sim_xpb_vt6442_dpmem(kSlot);
  const uint32_t state0 = 7182;  // channel 0's state cell: the queue to drain
  uint32_t id = 0x300;
  for (const Twin& t : kTwins) {
    SCOPED_TRACE(t.name);
    vt6442_can_msg_struct* listed = vt6442_can_msg_rx_register(ch0, 1, ++id, 0, kAll, -1);
    vt6442_can_msg_struct* called = vt6442_can_msg_rx_register(ch0, 1, ++id, 0, kAll, -1);
    vt6442_can_msg_struct* absent = vt6442_can_msg_rx_register(ch0, 1, ++id, 0, kAll, -1);
    ASSERT_TRUE(listed && called && absent);
    called->callback = keep;
    std::vector<void*> map = lend(1);
    map[static_cast<size_t>(absent->entry)] = nullptr;
    t.task_list[kSlot] = vt6442_task_list[kSlot];
    t.msg_map[kSlot * VT62XX_CAN_QUEUES + 1] = map.data();
    const int slot = static_cast<int>(kSlot);

    struct Step {
      const char* what;
      uint32_t warning;  // 0xFFFF: update_all, 0xFFFE: update_clear, else the warning cell's value
      bool stored;       // the listed message has the record
    };
    const Step steps[] = {
        {"update", 0xFFFF, true}, {"clear", 0xFFFE, false},  {"warning for queue 1", 1, true},
        {"warning for queue 0", 0, false}, {"warning 7 is ignored", 7, false},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      handed.clear();
      send(static_cast<uint32_t>(listed->identifier), 0x10);
      send(static_cast<uint32_t>(called->identifier), 0x20);
      send(static_cast<uint32_t>(absent->identifier), 0x30);
      if (s.warning == 0xFFFF) {
        EXPECT_EQ(t.update_all(slot, 1), 0);
      } else if (s.warning == 0xFFFE) {
        EXPECT_EQ(t.update_clear(slot, 1), 0);
      } else {
        dp[state0] = s.warning;
        t.bufferwarn(slot);
        EXPECT_EQ(dp[state0], 0u) << "the warning is cleared";
      }
      const bool drained = s.warning >= 0xFFFE || s.warning == 1;
      ASSERT_EQ(handed.size(), drained ? 1u : 0u) << "callbacks see their records on every drain";
      if (drained) {
        EXPECT_EQ(handed[0][4] & 0xFFu, 0x20u);
      }
      EXPECT_EQ(vt6442_can_msg_read_from_mem(listed), s.stored ? 0 : 5);
      if (s.stored) {
        EXPECT_EQ(listed->data[0], 0x10);
      }
      // What the twin left in the ring, the VT6442's own update still finds.
      EXPECT_EQ(vt6442_can_msg_read(absent), drained ? 5 : 0) << "a record without its message is lost";
      (void)vt6442_can_msg_read(listed);
      (void)vt6442_can_msg_read_from_mem(called);
    }
    t.task_list[kSlot] = nullptr;
    t.msg_map[kSlot * VT62XX_CAN_QUEUES + 1] = nullptr;
  }
}

}  // namespace
