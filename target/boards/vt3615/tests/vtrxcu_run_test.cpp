// The services of a running unit against its firmware: CPU load, simulation state, sleep,
// power-down, the reset at exit, diagnosis and alive monitoring.
#include "vtrxcu_fixture.hpp"

namespace {

using rxcu::kBase;
using rxcu::Units;

class Services : public Units {};

// Covers both ends of each range: periods from 0.4 us to 2 s, thresholds from 50 to 100 and
// protocol 1.4 as the oldest accepted. A value just outside each ends the application with its own
// message.
TEST_F(Services, LoadInitChecksPeriodThresholdAndProtocolAt40MHz) {
  struct Row {
    double period, threshold;
    uint16_t minor;
    int number;  // 0: accepted
  } rows[] = {
      {0.4e-6, 50, 11, 0},     {2.0, 100, 11, 0},      {0.001, 75, 4, 0},       {2.001, 75, 11, 30784},
      {0.3e-6, 75, 11, 30784}, {1.0, 49.9, 11, 30787}, {1.0, 100.1, 11, 30787}, {1.0, 75, 3, 30788},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.period << " " << r.threshold << " 1." << r.minor);
    SetUp();
    // The protocol version belongs to the description, so it is set before the power-up and
    // reaches the board during the init.
    desc[0].protocol[0] = 1;
    desc[0].protocol[1] = r.minor;
    power_up();
    VtRxcuHandle* h = nullptr;
    ASSERT_EQ(init(&h), -1) << last_text();
    VtRxcuServiceHandle *rd = nullptr, *wr = nullptr;
    const int rc = run([&] { vtrxcu_cpu_load_init(h, &rd, &wr, r.period, r.threshold); });
    if (r.number) {
      EXPECT_EQ(rc, 1);
      EXPECT_TRUE(has(r.number)) << last_text();
    } else {
      EXPECT_EQ(rc, -1) << last_text();
      // The load command is only queued until the list is closed; the unit has it after this call.
      ASSERT_EQ(run([&] { vtrxcu_init_cmd_finished(h); }), -1) << last_text();
      ASSERT_EQ(unit[0].init_count, 1u);
      const sim_rendix_cmd& c = unit[0].init[0];
      EXPECT_EQ(c.code, 112u);
      // The period travels as two 16-bit words, low word first, in units of 16 clock cycles. At 40
      // MHz, 0.4 us is 1 tick and 2 s is 5000000 ticks, which needs the high word.
      const uint32_t ticks = c.values[4] | static_cast<uint32_t>(c.values[5]) << 16;
      EXPECT_EQ(ticks, static_cast<uint32_t>(40e6 * 0.0625 * r.period + 0.5));
      EXPECT_EQ(c.values[6], static_cast<uint16_t>(r.threshold + 0.5));
      // A fixed figure beside the formula: 40000000 / 16 x 0.001 s = 2500.
      if (r.period == 0.001) { EXPECT_EQ(ticks, 2500u); }
    }
    TearDown();
  }
}

TEST_F(Services, LoadValuesSilenceSleepAndTheTwoValuesAfterWakeUp) {
  power_up();
  VtRxcuServiceHandle *rd = nullptr, *wr = nullptr;
  VtRxcuHandle* h = ready(1, [&](VtRxcuHandle* u) {
    vtrxcu_cpu_load_init(u, &rd, &wr, 0.01, 90);
    vtrxcu_sleep_init(u, 1, 0);
  });
  ASSERT_NE(h, nullptr);
  int16_t load = -1, fresh = -1;
  // With nothing received the read still succeeds; only the fresh flag tells that there is no new
  // value.
  EXPECT_EQ(vtrxcu_cpu_load_read(h, rd, &load, &fresh), 0);
  EXPECT_EQ(fresh, 0);
  ASSERT_EQ(sim_rendix_load_put(&unit[0], 37), 1);
  EXPECT_EQ(vtrxcu_cpu_load_read(h, rd, &load, &fresh), 0);
  EXPECT_EQ(load, 37);
  EXPECT_EQ(fresh, 1);
  // Silent for more than 8 s: fully loaded.
  const double t0 = ts_time_read();
  // Each reading of the time moves the simulated clock on, so the empty loop ends without any real
  // waiting.
  while (ts_time_read() - t0 < 8.1) {}
  EXPECT_EQ(vtrxcu_cpu_load_read(h, rd, &load, &fresh), 0);
  EXPECT_EQ(load, 100);
  // The substituted 100 counts as a new value, so a caller that looks only at fresh values notices
  // the silence.
  EXPECT_EQ(fresh, 1);

  // The load is sent as a whole number, rounded: 41.6 arrives as 42.
  EXPECT_EQ(vtrxcu_cpu_load_update(h, wr, 41.6), 0);
  serve();
  EXPECT_EQ(unit[0].last_load, 42u);

  // A refused sleep leaves the unit awake, so the next call sends it.
  powered[0] = false;
  // With the unit no longer served nothing empties the command ring, so filler commands go in
  // until one is refused.
  while (vtmsc_cmd_send(h->channel, 1, 0) == 0) {}
  EXPECT_EQ(vtrxcu_sleep(h), VTMSC_CMD_RING_FULL);
  EXPECT_EQ(h->sleeping, 0u);
  powered[0] = true;
  serve();
  EXPECT_EQ(vtrxcu_sleep(h), 0);
  serve();
  EXPECT_EQ(unit[0].sleeping, 1);
  // A value that arrives during sleep is reported as 0 and not new.
  sim_rendix_load_put(&unit[0], 55);
  EXPECT_EQ(vtrxcu_cpu_load_read(h, rd, &load, &fresh), 0);
  EXPECT_EQ(load, 0);
  EXPECT_EQ(fresh, 0);
  EXPECT_EQ(vtrxcu_wake_up(h), 0);
  serve();
  EXPECT_EQ(unit[0].sleeping, 0);
  for (uint16_t v : {60, 61}) {  // dropped
    sim_rendix_load_put(&unit[0], v);
    EXPECT_EQ(vtrxcu_cpu_load_read(h, rd, &load, &fresh), 0);
    EXPECT_EQ(load, 0);
    EXPECT_EQ(fresh, 0);
  }
  // The third value after the wake-up is the first one passed on.
  sim_rendix_load_put(&unit[0], 62);
  EXPECT_EQ(vtrxcu_cpu_load_read(h, rd, &load, &fresh), 0);
  EXPECT_EQ(load, 62);
  EXPECT_EQ(fresh, 1);
}

TEST_F(Services, SimulationStateIsSentOnceAndOnlyChangesWhenTheUnitTookIt) {
  power_up();
  VtRxcuHandle* h = ready(1, [](VtRxcuHandle* u) { vtrxcu_sim_state_init(u, 0); });
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(unit[0].init[0].code, 22u);
  uint32_t mark = unit[0].cmd_count;
  // Neither call may send a command: 3 is not a state, and 0 is the state already set. The one
  // check of the command log after them covers both.
  EXPECT_EQ(vtrxcu_sim_state_update(h, 3), VTRXCU_SIM_STATE_ILLEGAL);
  EXPECT_EQ(vtrxcu_sim_state_update(h, 0), 0);
  serve();
  EXPECT_EQ(commands_since(mark), std::vector<uint16_t>{});
  EXPECT_EQ(h->simState, 0u);
  // A full ring refuses the command: the state stays, and the next call sends it.
  powered[0] = false;
  int rc = 0;
  while ((rc = vtmsc_cmd_send(h->channel, 1, 0)) == 0) {}
  EXPECT_EQ(vtrxcu_sim_state_update(h, 2), VTMSC_CMD_RING_FULL);
  // If the refused state were kept, the next call with 2 would count as a repeat and the unit
  // would never hear of it.
  EXPECT_EQ(h->simState, 0u);
  powered[0] = true;
  serve();
  // The mark is taken after the filler commands have been served, so that only the state command
  // 25 follows it.
  mark = unit[0].cmd_count;
  EXPECT_EQ(vtrxcu_sim_state_update(h, 2), 0);
  serve();
  EXPECT_EQ(commands_since(mark), std::vector<uint16_t>{25});
  EXPECT_EQ(unit[0].sim_state, 2u);
  EXPECT_EQ(h->simState, 2u);
  // A second sleep init ends the application; a second sim-state init is ignored.
  EXPECT_EQ(run([&] { vtrxcu_sim_state_init(h, 1); }), -1);
}

// The unit is served on each load the board makes of the channel, so it can acknowledge while
// vtrxcu_power_down is still waiting.
TEST_F(Services, PowerDownWaitsForTheAcknowledgeAtMostOneSecond) {
  power_up();
  VtRxcuHandle* h = ready(1, [](VtRxcuHandle* u) { vtrxcu_power_down_init(u); });
  ASSERT_NE(h, nullptr);
  double t0 = ts_time_read();
  EXPECT_EQ(vtrxcu_power_down(h), 0);
  EXPECT_LT(ts_time_read() - t0, 1.0);
  EXPECT_EQ(commands_since(0).back(), 2307u);
  // Changed in the unit itself, as it is already running. The call then waits out its second and
  // still returns 0: a missing acknowledge is no error.
  unit[0].desc.no_power_down_ack = 1;
  t0 = ts_time_read();
  EXPECT_EQ(vtrxcu_power_down(h), 0);
  EXPECT_GE(ts_time_read() - t0, 1.0);
  // The returned word holds the interrupt state from before the call; afterwards interrupts are
  // off.
  EXPECT_EQ(vtrxcu_power_down_prepare() & 0x8000u, 0x8000u);  // init had switched them on
  EXPECT_EQ(vt3615_get_interrupt_status(), 0u);
}

TEST_F(Services, ResetAtExitReportsThePendingErrorThenRestartsEachUnit) {
  desc[0].pending_error = 0xF808;
  power_up();
  VtRxcuHandle* a = ready(1);
  VtRxcuHandle* b = ready(2);
  ASSERT_TRUE(a && b);
  // The messages of the start are dropped, so the text found below comes from the reset.
  vt6421_svc_msg_clear();
  log_stores = true;
  stores.clear();
  vtrxcu_board_reset();
  EXPECT_EQ(text_of(63496), "(0x50) Slave Init: timeout during check connection");
  std::vector<std::pair<unsigned, uint32_t>> seen;
  // A store is packed into one number, word above value, for comparing. The list is not filtered:
  // an extra store on either channel would fail the test, as would beginning channel 2 before
  // channel 1 is finished.
  for (const rxcu::Store& s : stores) seen.push_back({s.channel, s.word << 16 | s.value});
  const std::vector<std::pair<unsigned, uint32_t>> expected = {
      {1, VTRXCU_DPM_TRIGGER << 16},     {1, VTRXCU_DPM_COMMAND << 16 | 0xD54B}, {1, VTRXCU_DPM_CONTROL << 16 | 2},
      {1, VTRXCU_DPM_CONTROL << 16 | 3}, {2, VTRXCU_DPM_TRIGGER << 16},          {2, VTRXCU_DPM_COMMAND << 16 | 0xD54B},
      {2, VTRXCU_DPM_CONTROL << 16 | 2}, {2, VTRXCU_DPM_CONTROL << 16 | 3}};
  EXPECT_EQ(seen, expected);
  // The unit notices the control words only when it is served.
  serve(1);
  EXPECT_EQ(unit[0].restarts[SIM_RENDIX_APPLICATION], 2u);
}

// ---- diagnosis and alive monitoring ------------------------------------------------------

TEST_F(Services, AliveCountersStepByOneAndSilenceLosesTheLayer) {
  // Layers 2 to 5 each take one row of counters; layer 6 is left for the silence. A handle lies at
  // its layer less 2.
  power_up();
  VtRxcuServiceHandle* alive[5] = {};
  VtRxcuHandle* h = ready(1, [&](VtRxcuHandle* u) {
    for (uint16_t layer = 2; layer <= 6; ++layer) vtrxcu_diag_alive_init(u, &alive[layer - 2], 3772, layer);
  });
  ASSERT_NE(h, nullptr);
  // The first counter is taken as the starting point and each later one must be one higher, modulo
  // 256: 255 to 0 is a step of one, 255 to 1 has skipped one.
  struct Row {
    std::vector<uint16_t> counters;
    bool lost;
  } rows[] = {{{5, 6, 7}, false}, {{5, 7}, true}, {{255, 0}, false}, {{255, 1}, true}};
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    int16_t lost = -1, fresh = -1;
    for (uint16_t c : rows[i].counters) {
      ASSERT_EQ(sim_rendix_alive_put(&unit[0], 2 + i, c), 1);
      EXPECT_EQ(vtrxcu_diag_alive_read(h, alive[i], &lost, &fresh), 0);
      EXPECT_EQ(fresh, 1);
    }
    EXPECT_EQ(lost, rows[i].lost);
  }
  // Layer 6: one value, then silence.
  int16_t lost = -1, fresh = -1;
  // The layer is lost after 2 s without a value. The checks at 1.9 s and 2.1 s leave a margin,
  // because t0 is read slightly after the timing began.
  sim_rendix_alive_put(&unit[0], 6, 9);
  vtrxcu_diag_alive_read(h, alive[4], &lost, &fresh);
  vtrxcu_diag_alive_read(h, alive[4], &lost, &fresh);  // the first empty read starts the timing
  EXPECT_EQ(fresh, 0);
  const double t0 = ts_time_read();
  while (ts_time_read() - t0 < 1.9) vtrxcu_diag_alive_read(h, alive[4], &lost, &fresh);
  EXPECT_EQ(lost, 0);
  while (ts_time_read() - t0 < 2.1) vtrxcu_diag_alive_read(h, alive[4], &lost, &fresh);
  vtrxcu_diag_alive_read(h, alive[4], &lost, &fresh);
  EXPECT_EQ(lost, 1);
}

// The unit answers each request with its layer's next counter; a skipped step or a layer
// that falls silent is lost.
TEST_F(Services, AliveRequestsAreAnsweredAndSkipsOrSilencesLoseTheLayer) {
  // In turn: a unit that answers correctly, one whose counter skips a step, and one that stops
  // after two answers.
  struct Row {
    uint32_t skip, silent_after;
    bool lost;
  } rows[] = {{0, 0, false}, {3, 0, true}, {0, 2, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "skip " << r.skip << " silent after " << r.silent_after);
    SetUp();
    desc[0].alive_skip = r.skip;
    desc[0].alive_silent_after = r.silent_after;
    power_up();
    VtRxcuServiceHandle* alive = nullptr;
    VtRxcuHandle* h = ready(1, [&](VtRxcuHandle* u) { vtrxcu_diag_alive_init(u, &alive, 3772, 2); });
    ASSERT_NE(h, nullptr);
    int16_t lost = -1, fresh = -1;
    int answers = 0;
    const double t0 = ts_time_read();
    // 2.5 s is longer than the silence limit, so the unit that stops answering is found lost
    // within the loop.
    while (ts_time_read() - t0 < 2.5) {  // requests all along: only the unit's knobs lose it
      ASSERT_EQ(vtrxcu_diag_alive_request(h, alive), 0);
      serve();
      EXPECT_EQ(vtrxcu_diag_alive_read(h, alive, &lost, &fresh), 0);
      answers += fresh;
    }
    // At least four answers show that the counters went far enough for the skip to take effect;
    // the silent unit gives exactly its two.
    EXPECT_GE(answers, r.silent_after ? 2 : 4);
    if (r.silent_after) { EXPECT_EQ(answers, 2); }
    EXPECT_EQ(lost, r.lost);
    TearDown();
  }
}

TEST_F(Services, WithoutASlaveTimeoutSilenceNeverLosesAndSimStateSwitchesMonitoring) {
  power_up();
  VtRxcuServiceHandle* alive = nullptr;
  VtRxcuHandle* h = ready(1, [&](VtRxcuHandle* u) {
    vtrxcu_diag_alive_init(u, &alive, 3761, 1);
    vtrxcu_sim_state_init(u, 2);
  });
  ASSERT_NE(h, nullptr);
  // A timeout of -1 switches the silence check off, so the 5 s without a value below do not lose
  // the layer.
  vtrxcu_diag_alive_slave_timeout_set(-1);
  int16_t lost = -1, fresh = -1;
  sim_rendix_alive_put(&unit[0], 1, 1);
  vtrxcu_diag_alive_read(h, alive, &lost, &fresh);
  const double t0 = ts_time_read();
  while (ts_time_read() - t0 < 5.0) vtrxcu_diag_alive_read(h, alive, &lost, &fresh);
  EXPECT_EQ(lost, 0);
  // Simulation state 1 switches monitoring off: no request goes out.
  ASSERT_EQ(vtrxcu_sim_state_update(h, 1), 0);
  serve();
  // Marked after the state command has been served; the request then returns 0 although it sends
  // nothing.
  const uint32_t mark = unit[0].cmd_count;
  EXPECT_EQ(vtrxcu_diag_alive_request(h, alive), 0);
  serve();
  EXPECT_EQ(commands_since(mark), std::vector<uint16_t>{});
  // State 2 again: old values are drained for 2 s and reported as not new.
  ASSERT_EQ(vtrxcu_sim_state_update(h, 2), 0);
  EXPECT_EQ(vtrxcu_diag_alive_request(h, alive), 0);
  // The counter goes from 1 to 40 and later to 41. Neither loses the layer, because the values
  // from before the switch no longer count.
  sim_rendix_alive_put(&unit[0], 1, 40);
  vtrxcu_diag_alive_read(h, alive, &lost, &fresh);
  EXPECT_EQ(fresh, 0);
  // Reading on past the 2 s ends the draining, so the next value is reported as new.
  const double t1 = ts_time_read();
  while (ts_time_read() - t1 < 2.1) vtrxcu_diag_alive_read(h, alive, &lost, &fresh);
  sim_rendix_alive_put(&unit[0], 1, 41);
  vtrxcu_diag_alive_read(h, alive, &lost, &fresh);
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(lost, 0);
}

TEST_F(Services, MasterTimeoutValuesReachEveryUnitAndTheFirstFailureIsReported) {
  power_up();
  VtRxcuServiceHandle *a1 = nullptr, *a2 = nullptr;
  VtRxcuHandle* a = ready(1, [&](VtRxcuHandle* u) { vtrxcu_diag_alive_init(u, &a1, 3761, 1); });
  VtRxcuHandle* b = ready(2, [&](VtRxcuHandle* u) { vtrxcu_diag_alive_init(u, &a2, 3761, 1); });
  ASSERT_TRUE(a && b);
  // The timeout is sent in steps of 10 ms: 0.5 s is 50, and the longest, 600 s, is 60000. -1
  // becomes 0xFFFF, which lies outside that range.
  struct Row {
    double seconds;
    uint16_t value;
  } rows[] = {{0.5, 50}, {-1, 0xFFFF}, {600, 60000}, {0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.seconds);
    EXPECT_EQ(run([&] { vtrxcu_diag_alive_master_timeout_set(r.seconds); }), -1);
    serve(1);
    serve(2);
    EXPECT_EQ(unit[0].last_timeout, r.value);
    EXPECT_EQ(unit[1].last_timeout, r.value);
  }
  // 600.5 s would still fit into 16 bits as 60050, but the limit is 600 s, and exceeding it is
  // fatal.
  EXPECT_EQ(run([&] { vtrxcu_diag_alive_master_timeout_set(600.5); }), 1);
  EXPECT_TRUE(has(0x7547));
  EXPECT_EQ(run([&] { vtrxcu_diag_alive_slave_timeout_set(-2); }), 1);
  EXPECT_TRUE(has(0x7549));
  // The first unit's ring is full: its failure is reported although the last unit's send works.
  vt6421_svc_msg_clear();
  powered[0] = false;
  while (vtmsc_cmd_send(a->channel, 1, 0) == 0) {}
  // A failed send is only reported: run() gives -1 because the call returns, and the message is
  // there all the same.
  EXPECT_EQ(run([&] { vtrxcu_diag_alive_master_timeout_set(1.0); }), -1);
  EXPECT_EQ(text_of(0x7548), "(0x50) DIAG ALIVE master timeout set: error during timeout value setup");
}

TEST_F(Services, DiagnosisModulesAreCheckedRequestedAndRead) {
  power_up();
  VtRxcuServiceHandle *d = nullptr, *reset = nullptr;
  const uint16_t slots[] = {2, 3}, channels[] = {8, 4};
  VtRxcuHandle* h = ready(1, [&](VtRxcuHandle* u) {
    // Asks for the diagnosis of two modules on layer 3: slot 2 with 8 channels and slot 3 with 4.
    vtrxcu_diag_init(u, &d, 3772, 3, 2, slots, channels, 0, 0, 6, 2);
    vtrxcu_diag_global_reset_init(u);
    vtrxcu_diag_module_reset_init(u, &reset, 3783, 4, 2, 5);
  });
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(unit[0].init_count, 3u);
  const sim_rendix_cmd& c = unit[0].init[0];
  EXPECT_EQ(c.code, 63u);
  EXPECT_EQ(c.count, 15u);
  // The command carries the layer and the number of modules first and ends with one pair per
  // module, slot and channels: 2, 8 and 3, 4.
  const std::vector<uint16_t> tail(c.values + 2, c.values + 11);
  EXPECT_EQ(tail, (std::vector<uint16_t>{3, 2, 6, 2, 2, 2, 8, 3, 4}));
  EXPECT_EQ(d->paramSet->words, 5u);  // (6 + 2 x 2 + 1) & ~1 bytes
  EXPECT_EQ(unit[0].init[2].code, 386u);
  uint16_t data[8] = {};
  int16_t fresh = -1;
  EXPECT_EQ(vtrxcu_diag_read(h, d, data, &fresh), 0);
  EXPECT_EQ(fresh, 0);
  EXPECT_EQ(vtrxcu_diag_request(h, d), 0);
  serve();
  EXPECT_EQ(vtrxcu_diag_read(h, d, data, &fresh), 0);
  EXPECT_EQ(fresh, 1);
  // Checks the first and the last of the five words, so a record cut short would show.
  EXPECT_EQ(data[0], 0xD000u);
  EXPECT_EQ(data[4], 0xD004u);
  // The diagnosis request has been served by now, so only the two resets follow the mark, in the
  // order of the calls.
  const uint32_t mark = unit[0].cmd_count;
  EXPECT_EQ(vtrxcu_diag_global_reset(h), 0);
  EXPECT_EQ(vtrxcu_diag_module_reset(h, reset), 0);
  serve();
  EXPECT_EQ(commands_since(mark), (std::vector<uint16_t>{385, 387}));
}

// The last slot of the last layer has a flag of its own, for the module's diagnosis and for
// its reset (a second init of either sends nothing).
TEST_F(Services, DiagnosisOfTheLastSlotOfTheLastLayer) {
  power_up();
  VtRxcuServiceHandle *d = nullptr, *reset = nullptr, *again = nullptr;
  const uint16_t slots[] = {8}, channels[] = {2};
  VtRxcuHandle* h = ready(1, [&](VtRxcuHandle* u) {
    // The second round repeats both inits with the handle again. It must stay null, and the unit
    // must receive two commands instead of four.
    for (int k = 0; k < 2; ++k) {
      vtrxcu_diag_init(u, k ? &again : &d, 3772, 14, 1, slots, channels, 0, 0, 6, 2);
      vtrxcu_diag_module_reset_init(u, k ? &again : &reset, 3772, 14, 1, 8);
    }
  });
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(unit[0].init_count, 2u);
  EXPECT_EQ(again, nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(reset, nullptr);
}

TEST_F(Services, DiagnosisInitRefusals) {
  const uint16_t five[] = {1, 2, 3, 4, 5}, counts[] = {1, 1, 1, 1, 1}, nine[] = {9};
  // The limits, seen from just outside: at most four slots in a call, slots up to 8, 3761 only on
  // layer 1 and 3772 only above it. Two modules from slot 6 are too many for 3783, while two from
  // slot 5 are accepted in the test above.
  struct Row {
    const char* what;
    std::function<void(VtRxcuHandle*)> call;
    int number;
  } rows[] = {
      {"five slots",
       [&](VtRxcuHandle* u) {
         VtRxcuServiceHandle* s;
         vtrxcu_diag_init(u, &s, 3772, 2, 5, five, counts, 0, 0, 4, 1);
       },
       0x7513},
      {"slot 9",
       [&](VtRxcuHandle* u) {
         VtRxcuServiceHandle* s;
         vtrxcu_diag_init(u, &s, 3772, 2, 1, nine, counts, 0, 0, 4, 1);
       },
       0x7514},
      {"3761 on layer 2",
       [&](VtRxcuHandle* u) {
         VtRxcuServiceHandle* s;
         vtrxcu_diag_alive_init(u, &s, 3761, 2);
       },
       0x7521},
      {"3772 on layer 1",
       [&](VtRxcuHandle* u) {
         VtRxcuServiceHandle* s;
         vtrxcu_diag_alive_init(u, &s, 3772, 1);
       },
       0x7521},
      {"type 3700",
       [&](VtRxcuHandle* u) {
         VtRxcuServiceHandle* s;
         vtrxcu_diag_alive_init(u, &s, 3700, 2);
       },
       0x7520},
      {"reset 6 + 2 on 3783",
       [&](VtRxcuHandle* u) {
         VtRxcuServiceHandle* s;
         vtrxcu_diag_module_reset_init(u, &s, 3783, 2, 2, 6);
       },
       0x7544},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    power_up();
    VtRxcuHandle* h = nullptr;
    ASSERT_EQ(init(&h), -1);
    EXPECT_EQ(run([&] { r.call(h); }), 1);
    EXPECT_TRUE(has(r.number)) << last_text();
    // The refused call has left the unit usable: its list can still be closed, and it is empty.
    EXPECT_EQ(run([&] { vtrxcu_init_cmd_finished(h); }), -1);
    EXPECT_EQ(unit[0].init_count, 0u);  // nothing sent
    TearDown();
  }
  // The 48th module of a unit.
  SetUp();
  power_up();
  VtRxcuHandle* h = nullptr;
  ASSERT_EQ(init(&h), -1);
  int rc = -1;
  // Gives 48 different modules, slots 1 to 8 on layers 2 to 7, so that none is passed over as a
  // repeat; k = 47 is slot 8 on layer 7. The loop stops at the first refusal.
  for (uint16_t k = 0; k < 48 && rc == -1; ++k) {
    const uint16_t slot[] = {static_cast<uint16_t>(1 + k % 8)}, count[] = {1};
    const uint16_t layer = static_cast<uint16_t>(2 + k / 8);
    rc = run([&] {
      VtRxcuServiceHandle* s;
      vtrxcu_diag_init(h, &s, 3772, layer, 1, slot, count, 0, 0, 2, 1);
    });
  }
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(has(0x7510)) << last_text();
}

}  // namespace
