// The unit's small board services: the external memory area's limits, the word copy,
// queues opened in memory, and the master command server against a queue, routes and
// mailboxes the host could have damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sys3741.h"
#include "vt3741.h"
#include "zpr_sim.h"

namespace {

TEST(Sys3741, ExternalMemoryIsABoundedBumpArea) {
  reset_extmem();
  // A one-byte request takes a whole word, so the next block starts 4 bytes on.
  EXPECT_EQ(sim_ptr_to_board(vt3741_malloc_extmem(1)), VT3741_EXTMEM_BASE);
  EXPECT_EQ(sim_ptr_to_board(vt3741_malloc_extmem(1)), VT3741_EXTMEM_BASE + 4);
  reset_extmem();
  ASSERT_NE(vt3741_malloc_extmem(VT3741_EXTMEM_SIZE - 0x1000), nullptr);
  ASSERT_NE(vt3741_malloc_extmem(0x1000), nullptr) << "exactly full";
  EXPECT_EQ(vt3741_malloc_extmem(1), nullptr);
  EXPECT_EQ(gu32Allocated, VT3741_EXTMEM_SIZE);
  reset_extmem();
  ASSERT_NE(vt3741_malloc_extmem(8), nullptr);
  // Rounding 0xFFFFFFFF up to a multiple of 4 gives 0 in 32 bits, which would look like a request
  // that always fits.
  EXPECT_EQ(vt3741_malloc_extmem(0xFFFFFFFFu), nullptr) << "a size whose rounding wraps";
  EXPECT_EQ(vt3741_malloc_extmem(0xFFFFFFF0u), nullptr) << "a sum that wraps";
  EXPECT_EQ(gu32Allocated, 8u) << "unchanged by refusals";
  reset_extmem();
}

TEST(Sys3741, WordCopyRoundsUpToWholeWords) {
  uint32_t src[3] = {0x11111111u, 0x22222222u, 0x33333333u}, dst[3] = {};
  memcpy32(dst, src, 0);
  EXPECT_EQ(dst[0], 0u);
  // Five bytes round up to 8, so two words arrive and the third keeps its zero. The destination
  // therefore needs room for the rounded length.
  memcpy32(dst, src, 5);
  EXPECT_EQ(std::vector<uint32_t>(dst, dst + 3), (std::vector<uint32_t>{0x11111111u, 0x22222222u, 0}));
}

struct Header {
  uint32_t words[8];
  uint8_t ring[256];
};
Header queue_a, queue_b;

TEST(Sys3741, PipesOpenTheirQueuesCrosswise) {
  for (Header* h : {&queue_a, &queue_b}) {
    std::memset(h, 0, sizeof *h);
    // Both offsets count from the start of the header, so the end is the size of the whole struct:
    // 32 bytes of words plus the 256 of the ring, 288.
    h->words[3] = MQUEUE_START, h->words[2] = sizeof *h;  // start, end
  }
  mpipe_struct* p = nullptr;
  ASSERT_EQ(mpipe_open_mem(sim_ptr_to_board(&queue_a), sim_ptr_to_board(&queue_b), &p), 0);
  ASSERT_NE(p, nullptr);
  // The second address becomes the outgoing queue and the first the incoming one, so two peers
  // passing the same pair in opposite order would each send into the queue the other reads.
  EXPECT_EQ(p->out_queue->region, reinterpret_cast<mqueue_header_struct*>(&queue_b)) << "first handle on b";
  EXPECT_EQ(p->in_queue->region, reinterpret_cast<mqueue_header_struct*>(&queue_a));
  EXPECT_EQ(p->out_queue->access1, MQUEUE_CREATED_MAGIC);
  EXPECT_EQ(p->out_queue->end, sizeof(Header));
  EXPECT_EQ(p->channel_id, -1);
  // The pipe and its two handles are separate heap blocks, and the handles are reached through the
  // pipe, so it goes last. The queue memory itself is static and stays.
  free(p->out_queue), free(p->in_queue), free(p);

  mqueue_struct* q = nullptr;
  queue_a.words[2] = 0x7FFFFFF0u;  // a ring past board memory
  // Opening still returns 0 for a damaged header. The zero start offset in the handle is what
  // marks it unusable, so the return code alone doesn't prove a working queue.
  ASSERT_EQ(mqueue_open_mem(sim_ptr_to_board(&queue_a), &q), 0);
  EXPECT_EQ(q->start, 0u) << "refuses everything";
  free(q);
}

TEST(Sys3741, QueuesAskedForItTakeTheirBufferFromTheExternalArea) {
  reset_extmem();
  // Moves the area off its base, so that the queue must land at the next free position and not
  // merely at the beginning.
  ASSERT_NE(vt3741_malloc_extmem(4), nullptr);
  mqueue_struct* q = nullptr;
  const int marker = 1;
  // The non-null fourth argument picks the external area here; the same call with null further
  // down gets heap memory.
  ASSERT_EQ(mqueue_create(64, 4, MQUEUE_KIND_OUT, &marker, 0, 0, &q), 0);
  EXPECT_EQ(sim_ptr_to_board(q->region), VT3741_EXTMEM_BASE + 4);
  // 64 * 4 is 256, plus 63 is 319, cut to a multiple of 32 is 288. With 32 more and the 4 bytes
  // taken before, the area stands at 324.
  EXPECT_EQ(gu32Allocated, 4u + ((64u * 4u + 63u) & ~31u) + 32u);
  uint8_t msg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(mqueue_send(q, msg, 8), 8);
  uint32_t in[2] = {0x11223344u, 0x55667788u}, out[2] = {};
  EXPECT_EQ(shm_buf_write_block_admin_data(q, 8, 8, in), 0);  // the header's reserved words
  EXPECT_EQ(shm_buf_read_block_admin_data(q, 8, 8, out), 0);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 2), std::vector<uint32_t>(in, in + 2));
  mqueue_destroy(q);  // the area's buffer stays where it is
  mqueue_struct* h = nullptr;
  ASSERT_EQ(mqueue_create(64, 4, MQUEUE_KIND_OUT, nullptr, 0, 0, &h), 0);
  EXPECT_FALSE(sim_ptr_to_board(h->region) >= VT3741_EXTMEM_BASE &&
               sim_ptr_to_board(h->region) < VT3741_EXTMEM_BASE + VT3741_EXTMEM_SIZE)
      << "the heap otherwise";
  mqueue_destroy(h);
  reset_extmem();
  // Leaves 16 bytes, far below the 320 this queue needs, so the creation must report the failure
  // instead of falling back to the heap.
  ASSERT_NE(vt3741_malloc_extmem(VT3741_EXTMEM_SIZE - 16), nullptr);
  EXPECT_EQ(mqueue_create(64, 4, MQUEUE_KIND_OUT, &marker, 0, 0, &q), MQUEUE_NO_MEMORY) << "the area is full";
  reset_extmem();
}

int exited = -1;
// Unlike the real exit this returns, so the allocator runs on and its null result can be checked.
void take_exit(int status) { exited = status; }

TEST(Sys3741, RpcAllocationFailureEndsTheApplication) {
  vt3741_exit = take_exit;
  void* p = vtrpc_xmalloc(16);
  EXPECT_NE(p, nullptr);
  free(p);
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(vtrpc_xmalloc(static_cast<size_t>(1) << 62), nullptr);
  EXPECT_EQ(exited, 1);
  // Without this, a fatal end in a later test would only set the variable and carry on.
  vt3741_exit = exit;
}

// ---- master command server ----

vtcmd_queue_struct queue;
// Indexed by a command's table id. A value of -1 keeps the command local, and 0 or more names an
// entry of the service table.
int32_t routes[4];
service_table_entry_struct tables[2];
uint32_t mailbox[6];
std::vector<uint32_t> served;  // command id and first parameter of every call

// Reads the command through the pointer the server sets before the call, so it also checks that
// the pointer names the right slot.
void record() {
  served.push_back(static_cast<uint32_t>(CmdPtr->command_id));
  served.push_back(static_cast<uint32_t>(CmdPtr->address));
}

}  // namespace

// Defined outside the unnamed namespace because the server refers to this table by its external
// name.
vtcmd_handler VtMCmdFunction[VT3741_CMD_FUNCTIONS];

namespace {

struct MasterCmd : testing::Test {
  void SetUp() override {
    std::memset(&queue, 0, sizeof queue);
    queue.capacity = 4;
    for (int32_t& r : routes) r = -1;
    routes[2] = 1;  // table 2 goes to the service of entry 1
    std::memset(tables, 0, sizeof tables);
    tables[1].mailbox_words = 6;
    tables[1].mailbox = sim_ptr_to_board(mailbox);
    std::memset(mailbox, 0, sizeof mailbox);
    __VtCmdQueue = &queue;
    ServiceTableRoute = routes;
    ServiceTableRouteCount = 4;
    ServiceTable = tables;
    ServiceTableCount = 2;
    // Each slot gets the recorder, so a command dispatched by mistake shows up in the served list
    // whatever its id.
    for (auto& f : VtMCmdFunction) f = record;
    served.clear();
  }
  void TearDown() override { __VtCmdQueue = nullptr; }
  // Queues a command as the host would, with four consecutive parameters so that swapped fields
  // show. It doesn't check for a full queue, and the write index must be valid beforehand.
  static void push(uint32_t id, uint32_t table, uint32_t p0) {
    auto& c = queue.commands[queue.write_index];
    c.command_id = id;
    c.route = table;
    c.address = p0;
    c.offset = p0 + 1;
    c.value = p0 + 2;
    c.extra = p0 + 3;
    queue.write_index = (queue.write_index + 1) % queue.capacity;
  }
};

TEST_F(MasterCmd, LocalCommandsRunOneAPassAndTheReadIndexWraps) {
  // Equal indexes mean empty. Starting at the last slot puts the first command in slot 3 and the
  // second in slot 0, leaving the write index at 1.
  queue.read_index = 3;
  queue.write_index = 3;
  push(5, 0, 50);
  push(6, 1, 60);
  master_cmd_server();
  EXPECT_EQ(served, (std::vector<uint32_t>{5, 50}));
  EXPECT_EQ(queue.read_index, 0u) << "wrapped at the slot count";
  master_cmd_server();
  master_cmd_server();  // empty
  EXPECT_EQ(served, (std::vector<uint32_t>{5, 50, 6, 60}));
}

TEST_F(MasterCmd, RoutedCommandsWaitForAFreeMailbox) {
  // Word 0 holds the command id and doubles as the busy mark: nonzero means occupied, zero means
  // free.
  mailbox[0] = 9;  // the service has not taken its last command
  push(7, 2, 70);
  master_cmd_server();
  EXPECT_EQ(queue.read_index, 0u) << "left queued";
  mailbox[0] = 0;
  master_cmd_server();
  EXPECT_EQ(queue.read_index, 1u);
  EXPECT_EQ(std::vector<uint32_t>(mailbox, mailbox + 6), (std::vector<uint32_t>{7, 2, 70, 71, 72, 73}));
  EXPECT_TRUE(served.empty());
}

TEST_F(MasterCmd, HostileCommandsAreConsumedWithoutEffect) {
  const struct {
    const char* what;
    void (*damage)();
    uint32_t id, table;
  } rows[] = {
      {"command id 34", [] {}, 34, 0},
      {"command id far out", [] {}, 0xFFFFFFFFu, 0},
      {"table id past the routes", [] {}, 5, 4},
      {"table id huge", [] {}, 5, 0x80000000u},
      {"route to a missing entry", [] { routes[3] = 2; }, 5, 3},
      {"route to a negative entry", [] { routes[3] = -7; }, 5, 3},
      {"mailbox outside memory", [] { tables[1].mailbox = 0xF0000000u; }, 5, 2},
      {"mailbox at address 0", [] { tables[1].mailbox = 0; }, 5, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Sets everything up afresh, since the previous row may have damaged a route or a mailbox
    // address. The limits are tested at their edge: table 4 is the first past four routes, and
    // entry 2 the first past two services.
    SetUp();
    r.damage();
    push(r.id, r.table, 1);
    master_cmd_server();
    // A bad command has to be skipped, because one left at the head would block all those behind
    // it.
    EXPECT_EQ(queue.read_index, 1u) << "consumed";
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(mailbox[0], 0u);
  }
}

TEST_F(MasterCmd, DamagedIndexesLeaveTheQueueAlone) {
  for (const auto& idx : {std::pair<uint32_t, uint32_t>{0, 4}, {9, 0}, {0xFFFFFFFFu, 1}}) {
    SetUp();
    // Slot 0 holds a runnable command, so a server that trusted a write index of 4, equal to the
    // capacity, would serve it and be caught.
    push(5, 0, 1);
    queue.read_index = idx.first;
    queue.write_index = idx.second;
    master_cmd_server();
    // A bad index isn't repaired or advanced, in contrast to a bad command, which is consumed.
    EXPECT_EQ(queue.read_index, idx.first);
    EXPECT_TRUE(served.empty());
  }
  SetUp();
  queue.capacity = 1000;  // more slots than the queue holds
  // 70 lies within the claimed 1000 slots and differs from the read index, so only a check of the
  // capacity against the real array can stop the server here.
  queue.write_index = 70;
  master_cmd_server();
  EXPECT_EQ(queue.read_index, 0u);
  EXPECT_TRUE(served.empty());
}

}  // namespace
