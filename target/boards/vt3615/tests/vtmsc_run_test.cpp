// The run-time exchange: rings, parameter sets and FIFOs against the slave's side, with
// edge cases set up by hand, calls nested through the reservation hook, and properties
// held over random schedules of the slave's steps between and inside the master's accesses.
#include <algorithm>

#include "vtmsc_fixture.hpp"

namespace {

using msc::Channel;

// Drives the master's run-time calls against a simulated slave on one channel, first with cells
// set by hand and calls nested in one another, then under seeded random schedules. For a set or
// FIFO the test creates it through h, builds a slave view of the same cells, and lets the slave
// read or write through that view while the master works. The random tests put the slave's step in
// random_slave, number their values from 1, and compare what arrived with what the return codes
// accepted. Clear random_slave before the final check and before the locals it captures go out of
// scope.
class Run : public Channel {
 protected:
  // The base set-up comes first because running() works on the channel it prepares. A null handle
  // fails the set-up fatally, so GoogleTest skips the test body and h is not dereferenced.
  void SetUp() override {
    Channel::SetUp();
    h = running();
    ASSERT_NE(h, nullptr);
  }
  // A failed creation is recorded but does not end the caller, so a loop that may exhaust the
  // channel's memory has to check the returned pointer itself.
  VtMscParamHandle* set(uint16_t type, uint16_t direction, uint16_t sets, uint16_t words, uint16_t form = VTMSC_FIXED) {
    VtMscParamHandle* p = nullptr;
    EXPECT_EQ(vtmsc_param_handle_get(h, &p, type, direction, form, sets, words), 0);
    return p;
  }
  // Copies the cell offsets out of the master's handle so that both sides work on the same memory.
  // A set without semaphores gets 0 in that place. Build the view once per set and keep it, as the
  // slave calls take it by pointer from one step to the next.
  sim_ecuslave_set slave_view(const VtMscParamHandle* p) {
    return {p->first, p->writer_cell, p->reader_cell, p->marker_cell, p->semaphore ? p->semaphore[0] : 0,
            p->type, p->sets, p->words, 0};
  }
  VtMscFifoHandle* fifo(uint16_t type, uint16_t size) {
    VtMscFifoHandle* f = nullptr;
    EXPECT_EQ(vtmsc_fifo_handle_get(h, &f, type, 0, size), 0);
    return f;
  }
  sim_ecuslave_fifo slave_view(const VtMscFifoHandle* f) {
    return {f->ring, f->write_cell, f->read_cell, f->semaphore_cell, f->size, 0};
  }
  VtMscHandle* h = nullptr;
};

// Static, so that the reservation hook (a plain function) reaches the case's objects.
VtMscHandle* nest_h;
VtMscParamHandle* nest_p;
VtMscFifoHandle* nest_f;
int nest_result;
// The write cell as the slave would see it just after the nested send, while the interrupted one
// is still unfinished.
uint16_t nest_cell_after;
// Clears the hook before sending, because the nested send passes through the same reservation
// point and would otherwise call itself without end.
void nested_send() {
  vtmsc_reserved_hook = nullptr;
  const uint16_t v[2] = {0xBBBB, 0xBBBB};
  nest_result = vtmsc_send(nest_h, nest_p, 0, 0, v);
}
// Besides the result, records the write cell before control returns to the outer send; afterwards
// the outer send has published and the difference can no longer be seen.
void nested_fifo_send() {
  vtmsc_reserved_hook = nullptr;
  const uint16_t v[2] = {0xB1, 0xB2};
  nest_result = vtmsc_fifo_send(nest_h, nest_f, 0, 0, 2, v);
  nest_cell_after = vtmsc_word_read(nest_h, nest_f->write_cell);
}

TEST_F(Run, NewestValueSetsEdgeCases) {
  VtMscParamHandle* p = set(VTMSC_NEWEST, VTMSC_TO_SLAVE, 4, 2);
  const uint16_t v[2] = {0xA1, 0xA2};
  // The reader's marker on set 2 and set 1 busy: a send from counter 0 takes set 3.
  set_cell(p->marker_cell, 3);
  // The marker holds the set number plus one, so 3 means set 2 and 0 means none. From counter 0
  // the candidates are 1 (busy), 2 (being read) and then 3, which is free.
  p->busy[1] = 1;
  EXPECT_EQ(vtmsc_send(h, p, 0, 0, v), 0);
  EXPECT_EQ(p->counter, 3u);
  EXPECT_EQ(cell(p->set[3]), 0xA1u);
  EXPECT_EQ(cell(p->writer_cell), 3u);
  // Frees both sets again, so that the wrap and the nesting below take the very next set instead
  // of skipping.
  p->busy[1] = 0;
  set_cell(p->marker_cell, 0);
  // The 65536th send moves the cell from 0xFFFF to 0.
  p->counter = 0xFFFF;
  set_cell(p->writer_cell, 0xFFFF);
  EXPECT_EQ(vtmsc_send(h, p, 0, 0, v), 0);
  EXPECT_EQ(cell(p->writer_cell), 0u);
  // A send nested in another takes another set; the outer one, completing later, does not
  // move the cell back.
  nest_h = h;
  nest_p = p;
  vtmsc_reserved_hook = nested_send;
  const uint16_t outer[2] = {0xAAAA, 0xAAAA};
  EXPECT_EQ(vtmsc_send(h, p, 0, 0, outer), 0);
  EXPECT_EQ(nest_result, 0);
  // After the wrap the counter is 0, so the outer send reserves 1 and the nested one 2. The nested
  // send publishes 2 first, and the outer one must not put the cell back to 1, or the slave would
  // be sent to the older value.
  EXPECT_EQ(cell(p->set[1]), 0xAAAAu);
  EXPECT_EQ(cell(p->set[2]), 0xBBBBu);
  EXPECT_EQ(cell(p->writer_cell), 2u);
  // All sets busy or read: 9, nothing moves.
  for (int i = 0; i < 4; ++i) p->busy[i] = 1;
  EXPECT_EQ(vtmsc_send(h, p, 0, 0, v), VTMSC_NO_FREE_SET);
  EXPECT_EQ(p->counter, 2u);
}

TEST_F(Run, VariableLengthsAreBoundedBothWays) {
  VtMscParamHandle* out = set(VTMSC_NEWEST, VTMSC_TO_SLAVE, 2, 3, VTMSC_VARIABLE);
  uint16_t v[8] = {1, 2, 3, 4};
  // Four words do not fit a set of three. The refusal comes before a set is taken, so the counter
  // stays 0.
  EXPECT_EQ(vtmsc_var_send(h, out, 0, 0, 4, v), VTMSC_NO_DPM_SPACE);
  EXPECT_EQ(out->counter, 0u);
  EXPECT_EQ(vtmsc_var_send(h, out, 0, 0, 3, v), 0);
  VtMscParamHandle* in = set(VTMSC_NEWEST, VTMSC_TO_MASTER, 2, 3, VTMSC_VARIABLE);
  sim_ecuslave_set sv = slave_view(in);
  const uint16_t long_set[4] = {9, 5, 6, 7};  // a length word above the capacity
  ASSERT_EQ(sim_ecuslave_set_write(&slave, &sv, long_set), 1);
  // length goes in as the room in got and comes out as the words delivered.
  uint16_t got[8] = {}, pending = 0, length = 2;
  // The delivered length is the smallest of the slave's length word, the caller's room and the
  // set's capacity: here min(9, 2, 3) = 2, so got[2] stays untouched. The code still reports that
  // the set was longer.
  EXPECT_EQ(vtmsc_var_read(h, in, &pending, &length, got), VTMSC_SET_OVERRUN);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(got[1], 6u);
  EXPECT_EQ(got[2], 0u);
  // With room for 8 the set's capacity is the limit, min(9, 8, 3) = 3. Without that bound the read
  // would run past the set into neighbouring memory.
  length = 8;
  EXPECT_EQ(vtmsc_var_read(h, in, &pending, &length, got), VTMSC_SET_OVERRUN);
  EXPECT_EQ(length, 3u);
}

// A stable read interrupted by another: each keeps its own previous value, so the outer
// one still needs two equal reads of its own cell.
TEST_F(Run, AnInterruptingStableReadDoesNotSettleTheInterruptedOne) {
  constexpr uint32_t kA = 0x6000, kB = 0x6002;
  set_cell(kA, 5);
  set_cell(kB, 7);
  // The slave must not step in during the loads, as the test counts them and changes the cell at
  // exact points.
  serving = false;
  int loads = 0;
  random_slave = nullptr;
  static std::function<void()> on_load;
  // The observer runs after the loaded value is taken, so a change made here shows at the next
  // load. The outer read sees 5, 7, 9, 9 and ends on the two nines. If the nested read of kB left
  // its 7 behind as a shared previous value, the outer read would accept its second load, 7, too
  // early.
  on_load = [&] {
    ++loads;
    if (loads == 1) {
      set_cell(kA, 7);
      EXPECT_EQ(vtmsc_stable_read(h, kB), 7u);  // nested: its loads come through here too
    } else if (loads == 2) {
      set_cell(kA, 9);
    }
  };
  sim_vt6421_observe(
      [](void*, unsigned slot, unsigned channel, int kind, uint32_t word, uint32_t) {
        // The observer is a plain function pointer and can capture nothing, hence the static
        // on_load. Offsets are in bytes and the observer reports 16-bit words, hence kA / 2. The
        // filter also keeps the nested loads of kB out of the count.
        if (slot == msc::kSlot && channel == 1 && kind == 'l' && word == kA / 2) on_load();
      },
      nullptr);
  EXPECT_EQ(vtmsc_stable_read(h, kA), 9u);
  // A cell that never settles ends the read with its last value.
  static uint16_t flicker;
  sim_vt6421_observe(
      [](void*, unsigned slot, unsigned channel, int kind, uint32_t word, uint32_t) {
        if (slot == msc::kSlot && channel == 1 && kind == 'l' && word == kA / 2)
          sim_vt6421_words(msc::kSlot, 1)[kA / 2] = ++flicker;
      },
      nullptr);
  // Each load returns the value stored by the load before it and then raises the cell again, so
  // the last value seen is one behind flicker. That the call returns at all shows that the retries
  // are bounded.
  const uint16_t last = vtmsc_stable_read(h, kA);
  EXPECT_EQ(last, flicker - 1);
  // The fixture's observer goes back in place; the flickering one would otherwise keep rewriting
  // the cell at each load.
  sim_vt6421_observe(observe, nullptr);
}

TEST_F(Run, ErrorRingsAndTheSlavesCommands) {
  SetUp();
  TearDown();
  Channel::SetUp();
  // The 16 is the command ring's size; the error ring keeps 64 entries, which is where the 62
  // below comes from.
  h = running(16);
  serving = false;  // the test is the slave
  VtMscHandle* e = h;
  // Master to slave: E - 2 codes fit while the slave reads none; the next gives 6.
  int written = 0;
  while (vtmsc_error_write(e, static_cast<uint16_t>(0x100 + written)) == 0) ++written;
  EXPECT_EQ(written, 62);
  // Entries are 16-bit words, so entry k lies 2 * k bytes into the ring. Codes 0 to 61 fill the
  // first 62 entries, and the zero after them tells the slave where to stop.
  EXPECT_EQ(cell(e->m2s_err), 0x100u);
  EXPECT_EQ(cell(e->m2s_err + 2 * 61), 0x100u + 61);
  EXPECT_EQ(cell(e->m2s_err + 2 * 62), 0u);  // the end mark
  set_cell(e->m2s_err_read_cell, 10);        // the slave read ten
  EXPECT_EQ(vtmsc_error_write(e, 0x200), 0);
  // Slave to master: the slave's words in ring order, then 0 at the end mark; the master
  // publishes how far it read.
  for (uint16_t k = 0; k < 3; ++k) set_cell(e->s2m_err + 2 * k, static_cast<uint16_t>(0xE0 + k));
  set_cell(e->s2m_cmd, 0x0777);
  uint16_t code;
  for (uint16_t k = 0; k < 3; ++k) {
    vtmsc_error_read(e, &code);
    EXPECT_EQ(code, 0xE0u + k);
  }
  // The fourth read meets the end mark. It returns 0 and does not advance, so the read cell stays
  // at 3 and a code written there later is not missed.
  vtmsc_error_read(e, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(cell(e->s2m_err_read_cell), 3u);
  vtmsc_cmd_read(e, &code);
  EXPECT_EQ(code, 0x0777u);
  EXPECT_EQ(cell(e->s2m_cmd_read_cell), 1u);
}

TEST_F(Run, CommandWordsCarryFourParameterBits) {
  // Only the low four bits of the parameter travel, in bits 12 to 15 above the code: 0x13 gives 3,
  // and 3 << 12 | 0x0AB is 0x30AB.
  EXPECT_EQ(vtmsc_cmd_send(h, 0x0AB, 0x13), 0);
  uint16_t dummy;
  vtmsc_cmd_read(h, &dummy);  // a load: the slave serves
  ASSERT_EQ(slave.commands, 1u);
  EXPECT_EQ(slave.command[0], 0x30ABu);
}

TEST_F(Run, ANestedFifoSendLeavesPublishingToTheSendItInterrupted) {
  VtMscFifoHandle* f = fifo(VTMSC_QUEUED, 16);
  nest_h = h;
  nest_f = f;
  vtmsc_reserved_hook = nested_fifo_send;
  const uint16_t v[3] = {0xA1, 0xA2, 0xA3};
  EXPECT_EQ(vtmsc_fifo_send(h, f, 0, 0, 3, v), 0);
  EXPECT_EQ(nest_result, 0);
  // The nested send has stored its words behind the three reserved ones but leaves the cell at 0.
  // Publishing 5 there would offer the slave the outer send's words before that send is done with
  // them. The outer send then publishes all 5 at once.
  EXPECT_EQ(nest_cell_after, 0u);
  EXPECT_EQ(cell(f->write_cell), 5u);
  sim_ecuslave_fifo sf = slave_view(f);
  uint16_t got[8];
  ASSERT_EQ(sim_ecuslave_fifo_take(&slave, &sf, got, 8), 5u);
  EXPECT_EQ(std::vector<uint16_t>(got, got + 5), (std::vector<uint16_t>{0xA1, 0xA2, 0xA3, 0xB1, 0xB2}));
}

TEST_F(Run, AFullFifoRefusesOrDropsItsOldestWordsByType) {
  VtMscFifoHandle* q = fifo(VTMSC_QUEUED, 8);
  VtMscFifoHandle* o = fifo(VTMSC_QUEUED_OVERWRITE, 8);
  const uint16_t v[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (VtMscFifoHandle* f : {q, o}) ASSERT_EQ(vtmsc_fifo_send(h, f, 0, 0, 5, v), 0);
  // A ring of 8 holds 7 words, one entry staying empty to tell full from empty. With 5 inside, 3
  // more do not fit: the queued type stores none of them and keeps its space of 2.
  EXPECT_EQ(vtmsc_fifo_send(h, q, 0, 0, 3, v + 5), VTMSC_FIFO_NO_SPACE);
  EXPECT_EQ(vtmsc_fifo_space_get(h, q), 2u);
  // Here the overflow code means the words were stored. Of the 8 words the oldest, 1, is dropped,
  // leaving 2 to 8 and no space, and the semaphore is released again.
  EXPECT_EQ(vtmsc_fifo_send(h, o, 0, 0, 3, v + 5), VTMSC_FIFO_OVERFLOW);
  EXPECT_EQ(vtmsc_fifo_space_get(h, o), 0u);
  EXPECT_EQ(cell(o->semaphore_cell), 0u);
  EXPECT_EQ(vtmsc_fifo_send(h, o, 0, 0, 8, v), VTMSC_FIFO_NO_SPACE);  // more than the ring holds
  sim_ecuslave_fifo so = slave_view(o);
  uint16_t got[8];
  ASSERT_EQ(sim_ecuslave_fifo_take(&slave, &so, got, 8), 7u);
  EXPECT_EQ(std::vector<uint16_t>(got, got + 7), (std::vector<uint16_t>{2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Run, QueuedOverwriteSetsKeepTheNewestAndTheReaderSkipsToTheOldestPresent) {
  VtMscParamHandle* p = set(VTMSC_QUEUED_OVERWRITE, VTMSC_TO_SLAVE, 4, 1);
  VtMscParamHandle* q = set(VTMSC_QUEUED, VTMSC_TO_SLAVE, 4, 1);
  // Six sends into four sets overwrite values 1 and 2. The reader, still at 0, is more than four
  // behind and goes to 6 - 4 + 1 = 3.
  for (uint16_t v = 1; v <= 6; ++v) {
    EXPECT_EQ(vtmsc_send(h, p, 0, 0, &v), 0) << v;
  }
  for (uint16_t v = 1; v <= 4; ++v) {
    EXPECT_EQ(vtmsc_send(h, q, 0, 0, &v), 0) << v;
  }
  const uint16_t fifth = 5;
  // Four unread sets fill the queued type, so the fifth value is refused and the first four stay
  // intact.
  EXPECT_EQ(vtmsc_send(h, q, 0, 0, &fifth), VTMSC_SET_OVERRUN);
  sim_ecuslave_set sp = slave_view(p), sq = slave_view(q);
  std::vector<uint16_t> got_p, got_q;
  uint16_t w, n;
  while (sim_ecuslave_set_read(&slave, &sp, &w, &n)) got_p.push_back(w);
  while (sim_ecuslave_set_read(&slave, &sq, &w, &n)) got_q.push_back(w);
  EXPECT_EQ(got_p, (std::vector<uint16_t>{3, 4, 5, 6}));
  EXPECT_EQ(got_q, (std::vector<uint16_t>{1, 2, 3, 4}));
  // Slave to master: a read with nothing new gives the newest again, pending 0.
  VtMscParamHandle* in = set(VTMSC_QUEUED, VTMSC_TO_MASTER, 4, 1);
  sim_ecuslave_set si = slave_view(in);
  for (uint16_t v = 10; v < 12; ++v) {
    ASSERT_EQ(sim_ecuslave_set_write(&slave, &si, &v), 1);
  }
  uint16_t pending = 0, value = 0;
  EXPECT_EQ(vtmsc_read(h, in, &pending, &value), 0);
  EXPECT_EQ(value, 10u);
  // pending counts the set being delivered as well, so two unread sets give 2 on the first read.
  EXPECT_EQ(pending, 2u);
  EXPECT_EQ(vtmsc_read(h, in, &pending, &value), 0);
  EXPECT_EQ(value, 11u);
  EXPECT_EQ(vtmsc_read(h, in, &pending, &value), 0);
  EXPECT_EQ(value, 11u);
  EXPECT_EQ(pending, 0u);
}

// ---- properties over random schedules -------------------------------------------------

TEST_F(Run, CommandRingKeepsOrderAndAtMostCMinus2Outstanding) {
  SetUp();  // a smaller ring
  TearDown();
  Channel::SetUp();
  h = running(16);
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    rng.seed(seed);
    const uint32_t consumed0 = slave.commands;
    std::vector<uint16_t> sent;
    serving = false;
    random_slave = [&] { sim_ecuslave_serve(&slave); };
    for (uint16_t code = 1; code < 200; ++code) {
      const uint16_t before = h->m2s_cmd_write;
      const int rc = vtmsc_cmd_send(h, code, 0);
      ASSERT_TRUE(rc == 0 || rc == VTMSC_CMD_RING_FULL) << rc;
      if (rc == 0) {
        sent.push_back(code);
      } else {
        EXPECT_EQ(h->m2s_cmd_write, before);
      }
      // With 16 entries at most 14 commands may be outstanding. The difference is unsigned, so a
      // slave that had taken more than was accepted would wrap to a huge number and fail here too.
      EXPECT_LE(sent.size() - (slave.commands - consumed0), 14u);
      if (rng() % 4 == 0) random_slave();
    }
    random_slave = nullptr;
    sim_ecuslave_serve(&slave);
    ASSERT_EQ(slave.commands - consumed0, sent.size());
    for (size_t k = 0; k < sent.size() && consumed0 + k < SIM_ECUSLAVE_LOG; ++k)
      EXPECT_EQ(slave.command[consumed0 + k], sent[k]);
    // Starts the slave's log at its first entry again for the next seed; otherwise the log would
    // fill up and later seeds would go uncompared.
    slave.commands = 0;
  }
}

TEST_F(Run, QueuedSetsDeliverEachValueOnceOrReportAnOverrun) {
  int overruns = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    rng.seed(seed);
    VtMscParamHandle* p = set(VTMSC_QUEUED, VTMSC_TO_SLAVE, 4, 2);
    if (!p) break;  // the memory is used up: enough seeds
    sim_ecuslave_set sp = slave_view(p);
    std::vector<uint16_t> accepted, got;
    auto slave_read = [&] {
      uint16_t w[2], n;
      if (sim_ecuslave_set_read(&slave, &sp, w, &n)) {
        // The second word is the complement of the first, so a set mixed from two sends shows up.
        // The cast is needed because ~ works on int: for 1 it yields 0xFFFE.
        EXPECT_EQ(w[1], static_cast<uint16_t>(~w[0]));
        got.push_back(w[0]);
      }
    };
    random_slave = [&] {
      if (rng() % 8 == 0) slave_read();  // a slow reader: the sets run full
    };
    for (uint16_t v = 1; v < 100; ++v) {
      const uint16_t words[2] = {v, static_cast<uint16_t>(~v)};
      const int rc = vtmsc_send(h, p, 0, 0, words);
      ASSERT_TRUE(rc == 0 || rc == VTMSC_SET_OVERRUN || rc == VTMSC_NO_FREE_SET) << rc;
      if (rc == 0) accepted.push_back(v);
      overruns += rc == VTMSC_SET_OVERRUN;
      if (rng() % 3 == 0) slave_read();
    }
    random_slave = nullptr;
    // At most four sets can be unread, so eight reads empty them; a read that finds nothing new
    // adds nothing to got.
    for (int k = 0; k < 8; ++k) slave_read();
    EXPECT_EQ(got, accepted) << "seed " << seed;
  }
  // Guards the test itself: without one overrun the schedules never filled the sets and the
  // refusal path went untested.
  EXPECT_GT(overruns, 0);
}

TEST_F(Run, FifoWordsArriveInOrderWithOverflowCodesByType) {
  for (uint16_t type : {uint16_t{VTMSC_QUEUED}, uint16_t{VTMSC_QUEUED_OVERWRITE}}) {
    int overflows = 0, refused = 0;
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(testing::Message() << "type " << type << " seed " << seed);
      rng.seed(seed);
      VtMscFifoHandle* f = fifo(type, 16);
      if (!f) return;
      sim_ecuslave_fifo sf = slave_view(f);
      std::vector<uint16_t> got;
      auto take = [&] {
        uint16_t w[16];
        const uint32_t n = sim_ecuslave_fifo_take(&slave, &sf, w, 1 + rng() % 8);
        got.insert(got.end(), w, w + n);
      };
      random_slave = [&] {
        if (rng() % 8 == 0) take();  // a slow reader: the ring fills
      };
      uint16_t next = 1;
      std::vector<uint16_t> accepted;
      for (int k = 0; k < 60; ++k) {
        std::vector<uint16_t> v(1 + rng() % 6);
        // Numbers of refused sends are not reused, so accepted may have gaps but stays strictly
        // rising, as the binary searches below need. At most 360 numbers are used, far from a
        // 16-bit wrap.
        for (auto& x : v) x = next++;
        const int rc = vtmsc_fifo_send(h, f, 0, 0, static_cast<uint16_t>(v.size()), v.data());
        if (type == VTMSC_QUEUED) {
          ASSERT_TRUE(rc == 0 || rc == VTMSC_FIFO_NO_SPACE) << rc;
        } else {
          ASSERT_TRUE(rc == 0 || rc == VTMSC_FIFO_OVERFLOW || rc == VTMSC_SEMAPHORE_HELD) << rc;
        }
        if (rc == 0 || rc == VTMSC_FIFO_OVERFLOW) accepted.insert(accepted.end(), v.begin(), v.end());
        refused += rc == VTMSC_FIFO_NO_SPACE;
        if (rc == VTMSC_FIFO_OVERFLOW) {
          ++overflows;
        }
        if (rng() % 4 == 0) take();
      }
      random_slave = nullptr;
      // The all-ones start value forces a first pass. Each take asks for at least one word, so a
      // pass that adds nothing means the ring is empty.
      for (size_t before = ~size_t{0}; before != got.size();) {
        before = got.size();
        take();
      }
      ASSERT_FALSE(got.empty());

      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
      EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());  // none twice
      for (uint16_t x : got) {
        EXPECT_TRUE(std::binary_search(accepted.begin(), accepted.end(), x)) << x;
      }
      if (type == VTMSC_QUEUED) {
        EXPECT_EQ(got, accepted);
      } else {
        // The overwriting type may lose old words, but the last word accepted has to arrive.
        EXPECT_EQ(got.back(), accepted.back());
      }
    }
    EXPECT_GT(type == VTMSC_QUEUED ? refused : overflows, 0);
  }
}

TEST_F(Run, SlaveToMasterFifoWordsArriveInOrder) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    rng.seed(seed);
    VtMscFifoHandle* f = fifo(VTMSC_QUEUED, 16);
    if (!f) return;
    sim_ecuslave_fifo sf = slave_view(f);
    uint16_t next = 1;
    auto put = [&] {
      std::vector<uint16_t> v(1 + rng() % 5);
      for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint16_t>(next + k);
      // Advances by the number of words the ring took, so words that did not fit are offered again
      // next time. The stream then has no gaps, and the k-th word read must be k + 1.
      next = static_cast<uint16_t>(next + sim_ecuslave_fifo_put(&slave, &sf, v.data(), static_cast<uint32_t>(v.size())));
    };
    random_slave = put;
    std::vector<uint16_t> got;
    for (int k = 0; k < 80; ++k) {
      uint16_t v[8];
      const uint16_t n = static_cast<uint16_t>(1 + rng() % 4);
      const int rc = vtmsc_fifo_read(h, f, n, v);
      ASSERT_TRUE(rc == 0 || rc == VTMSC_FIFO_NO_DATA) << rc;
      // A read gives all n words or none. On the no-data code v is ignored, and a read that had
      // consumed part of the words would show up as a gap.
      if (rc == 0) got.insert(got.end(), v, v + n);
      if (rng() % 2) put();
    }
    random_slave = nullptr;
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k], k + 1) << "seed " << seed;
    }
  }
}

}  // namespace
