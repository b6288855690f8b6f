// Trigger routing: the spanning tree, links and via matrix built from connection matrices
// of several shapes, the set-up errors with their texts, and trigger words read from one
// link window and forwarded to the others. The link windows are the test's own memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostsvc.h"
#include "hsvc_capture.h"
#include "hsvc_routing.h"
#include "hsvc_test.hpp"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

using hsvctest::Capture;

alignas(8) uint8_t windows[4][0x2000];
uint32_t window_of(unsigned port, unsigned channel) {
  EXPECT_EQ(channel, 8u);
  return sim_ptr_to_board(windows[port]);
}
uint32_t& word_at(unsigned port, uint32_t processor) {
  return *reinterpret_cast<uint32_t*>(windows[port] + 0x1E00 + 8 * processor);
}

struct Shape {
  const char* what;
  int n, id;
  std::vector<int32_t> matrix;  // row j: the port of j toward k, -1 none
  int status;
  int32_t links_used, master;
  std::vector<int32_t> links;
  int32_t existing;
  std::vector<std::pair<int, int>> via;  // {j * n + k, neighbour}
  const char* error;                     // text of the error reported, if any
  std::vector<int> unconnected;          // processors named by 1006 lines
  bool optional_members;                 // registry entry 4620 present
};

TEST(Routing, SetUpOverShapes) {
  hsvc_test_boot();
  hsvc_routing_windows_set(window_of, window_of);
  // Line 0-1-2: 0 uses port 0 toward 1; 1 uses port 1 toward 0 and port 2 toward 2; 2 port 3.
  const std::vector<int32_t> line = {-1, 0, -1, 1, -1, 2, -1, 3, -1};
  // Star around 0 on its ports 0, 1, 2; each leaf uses port 0.
  const std::vector<int32_t> star = {-1, 0, 1, 2, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1};
  // Ring 0-1-2-3-0: the tree from 0 takes 0-1, 0-3 and 1-2; 2-3 is no tree link.
  const std::vector<int32_t> ring = {-1, 0, -1, 1, 0, -1, 1, -1, -1, 0, -1, 1, 1, -1, 0, -1};
  // Line 0-1-2 and processor 3 without any link.
  const std::vector<int32_t> isolated = {-1, 0, -1, -1, 1, -1, 2, -1, -1, 3, -1, -1, -1, -1, -1, -1};
  const std::vector<Shape> shapes = {
      {"single processor", 1, 0, {-1}, 0, 0, -2, {0, 0, 0, 0}, 1, {}, nullptr, {}, false},
      {"line, middle processor forwards",
       3,
       1,
       line,
       0,
       2,
       1,
       {0, 2, 1, 0},
       3,
       {{2 * 3 + 0, 1}, {0 * 3 + 2, 1}},
       nullptr,
       {},
       false},
      {"line, far end", 3, 2, line, 0, 1, 3, {0, 0, 0, 2}, 3, {{2 * 3 + 0, 1}}, nullptr, {}, false},
      {"line, processor 0", 3, 0, line, 0, 1, -2, {1, 0, 0, 0}, 3, {{0 * 3 + 2, 1}}, nullptr, {}, false},
      {"star, leaf", 4, 2, star, 0, 1, 0, {2, 0, 0, 0}, 4, {{2 * 4 + 3, 0}, {1 * 4 + 2, 0}}, nullptr, {}, false},
      {"star, centre", 4, 0, star, 0, 3, -2, {1, 1, 1, 0}, 4, {{0 * 4 + 3, 3}}, nullptr, {}, false},
      {"ring",
       4,
       2,
       ring,
       0,
       1,
       0,
       {2, 0, 0, 0},
       4,
       {{2 * 4 + 0, 1}, {2 * 4 + 3, 1}, {3 * 4 + 2, 0}},
       nullptr,
       {},
       false},
      {"asymmetric",
       2,
       0,
       {-1, 0, -1, -1},
       1004,
       0,
       -2,
       {0, 0, 0, 0},
       0,
       {},
       "hsvc_init_trigger_dispatching(): The connections array has to be symmentrical!",
       {},
       false},
      {"invalid processor id",
       2,
       2,
       {-1, 0, 0, -1},
       1003,
       0,
       -2,
       {0, 0, 0, 0},
       0,
       {},
       "Processor ID 2 is invalid in a 2 processor system!",
       {},
       false},
      {"isolated processor",
       4,
       1,
       isolated,
       1005,
       2,
       1,
       {0, 1, 1, 0},
       0,
       {},
       "hsvc_init_trigger_dispatching(): The specified MP topology is not connected!",
       {3},
       false},
      // Last: the registry entry cannot be taken back.
      {"isolated processor, optional members",
       4,
       1,
       isolated,
       0,
       2,
       1,
       {0, 2, 1, 0},
       3,
       {{2 * 4 + 0, 1}},
       nullptr,
       {},
       true},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.what);
    if (s.optional_members)
      vcm_module_register(HSVC_OPTIONAL_MP_VCM_ID, nullptr, "Optional MP Members", 1, 0, 0, 0, 0, 0, 0, 0);
    Capture cap;
    hsvc_master_link = -1;
    const int status = hsvc_routing_build(s.n, s.id, s.matrix.data());
    EXPECT_EQ(status, s.status);
    size_t errors = cap.count(MSG_CLASS_ERROR);
    EXPECT_EQ(errors, s.error ? 1u : 0u);
    if (s.error) { EXPECT_TRUE(cap.has(MSG_CLASS_ERROR, 5, s.error)); }
    size_t lines = 0;
    for (const auto& m : cap.all()) lines += m.number == 1006;
    EXPECT_EQ(lines, s.unconnected.size());
    for (int j : s.unconnected) {
      EXPECT_TRUE(cap.has(
          MSG_CLASS_INFO, 5,
          "hsvc_init_trigger_dispatching(): CPU " + std::to_string(j) + " ist not connected to the MP system!"));
    }
    if (status == 1003) continue;
    EXPECT_EQ(hsvc_links_used, s.links_used);
    EXPECT_EQ(std::vector<int32_t>(hsvc_links, hsvc_links + 4), s.links);
    if (status != 0) continue;
    EXPECT_EQ(hsvc_master_link, s.master);
    EXPECT_EQ(hsvc_num_existing_cpus, s.existing);
    for (const auto& [at, neighbour] : s.via) { EXPECT_EQ(hsvc_via_matrix[at], neighbour) << "via " << at; }
    EXPECT_EQ(hsvc_trigger_ptr, &hsvc_trigger_array[s.id]);
  }
  hsvc_routing_build(1, 0, std::vector<int32_t>{-1}.data());
  hsvc_routing_windows_set(nullptr, nullptr);
}

// Processor 1 in the line: the word of processor 0 arrives on port 1, is recorded with its
// toggled bits pending and forwarded on port 2 toward processor 2, and the other way round.
TEST(Routing, MiddleProcessorForwardsWords) {
  hsvc_test_boot();
  std::memset(windows, 0, sizeof windows);
  hsvc_routing_windows_set(window_of, window_of);
  const std::vector<int32_t> line = {-1, 0, -1, 1, -1, 2, -1, 3, -1};
  ASSERT_EQ(hsvc_routing_build(3, 1, line.data()), 0);
  struct Step {
    uint32_t from0, from2, own;
    uint32_t pending0, pending2;
  };
  const Step steps[] = {
      {0x5, 0, 0, 0x5, 0},        // processor 0 toggled bits 0 and 2
      {0x5, 0, 0, 0x5, 0},        // unchanged: nothing new
      {0x4, 0x8, 0x3, 0x5, 0x8},  // bit 0 toggled back: still pending until consumed
  };
  for (const Step& s : steps) {
    word_at(1, 0) = s.from0;
    word_at(2, 2) = s.from2;
    hsvc_trigger_ptr->trigger_word = s.own;
    hsvc_remote_trigger_dispatch();
    hsvc_local_trigger_dispatch();
    EXPECT_EQ(hsvc_trigger_array[0].pending, s.pending0);
    EXPECT_EQ(hsvc_trigger_array[2].pending, s.pending2);
    EXPECT_EQ(hsvc_trigger_array[0].trigger_word, s.from0);
    EXPECT_EQ(word_at(2, 0), s.from0);  // forwarded toward processor 2
    EXPECT_EQ(word_at(1, 2), s.from2);  // and toward processor 0
    EXPECT_EQ(word_at(1, 1), s.own);    // the own word on both tree links
    EXPECT_EQ(word_at(2, 1), s.own);
  }
  hsvc_trigger_acknowledge(0, 0x1);
  EXPECT_EQ(hsvc_trigger_array[0].pending, 0x4u);
  hsvc_trigger_acknowledge(7, 0xFFFFFFFFu);  // beyond the processors: ignored
  hsvc_routing_build(1, 0, std::vector<int32_t>{-1}.data());
  hsvc_routing_windows_set(nullptr, nullptr);
}

// Serving a slot on a multiprocessor system: the words that arrived are taken in before the
// run, so a remote trigger fires in the same run, and what the run toggled in the own word
// leaves on the tree links after it.
TEST(Routing, ServingASlotDispatchesAroundItsRun) {
  hsvc_test_boot();
  std::memset(windows, 0, sizeof windows);
  hsvc_routing_windows_set(window_of, window_of);
  const std::vector<int32_t> line = {-1, 0, -1, 1, -1, 2, -1, 3, -1};
  ASSERT_EQ(hsvc_routing_build(3, 1, line.data()), 0);
  hsvc_serve_slot(0, nullptr);  // the slot takes programs once served
  hsvc_slot_clear(0);

  alignas(8) static uint8_t buffer[64];
  // Linear buffer; fire on bit 0 of processor 0; then toggle bit 4 of the own word once.
  std::vector<uint32_t> w = {1, 0, 73, 0, 0, 0x1, 0, 0, 72, 0, 0, 0x10, 0};
  const uint32_t d = static_cast<uint32_t>(w.size());
  for (uint32_t e : {0u, 2u, 8u}) w[e + 1] = d - (e + 1);
  hsvc_buffer_struct desc{};
  desc.buffer_start = sim_ptr_to_board(buffer);
  desc.write_position = desc.buffer_start;
  desc.buffer_end = desc.buffer_start + sizeof buffer;
  desc.sample_size = 8;
  desc.trigger_state = 1;
  w.resize(d + sizeof desc / 4);
  std::memcpy(&w[d], &desc, sizeof desc);
  uint32_t instance = 99;
  ASSERT_EQ(hsvc_program_add(0, sim_ptr_to_board(w.data()), static_cast<uint32_t>(w.size() * 4), 1, &instance), 0);
  auto* loaded = static_cast<uint32_t*>(sim_board_to_ptr(hsvc_instance(0, instance)->program));
  const auto* buf = reinterpret_cast<const hsvc_buffer_struct*>(loaded + d);

  hsvc_serve_slot(0, nullptr);  // nothing from processor 0 yet
  EXPECT_EQ(buf->trigger_state, 1u);
  EXPECT_EQ(word_at(1, 1), 0u);

  word_at(1, 0) = 0x1;  // processor 0 toggled bit 0
  hsvc_serve_slot(0, nullptr);
  EXPECT_EQ(buf->trigger_state, 0u);
  EXPECT_EQ(hsvc_trigger_array[0].pending, 0u);  // consumed by the remote trigger
  EXPECT_EQ(word_at(2, 0), 0x1u);                // forwarded toward processor 2
  EXPECT_EQ(hsvc_trigger_ptr->trigger_word, 0x10u);
  EXPECT_EQ(word_at(1, 1), 0x10u);  // sent on both tree links in the same serve
  EXPECT_EQ(word_at(2, 1), 0x10u);

  hsvc_slot_clear(0);
  hsvc_routing_build(1, 0, std::vector<int32_t>{-1}.data());
  hsvc_routing_windows_set(nullptr, nullptr);
}

}  // namespace
