// DAQ objects as the host's calls reach them: the handle database under bucket collisions,
// servers and lists with their parameters, the codes of a refused apply, and how large a
// list's ring comes out of its configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "hsvc_test.hpp"
#include "mpipe.h"
#include "torlib_cfg.h"
#include "vtdaq.h"
#include "vtmem.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

using Handle = VtDaq_ObjectHandle;

// Model variables a list records; the application's address base is 0, so offsets are
// board addresses.
alignas(8) uint8_t model[0x41000];
uint32_t at(size_t offset) { return sim_ptr_to_board(model + offset); }

// Every test starts with this, so objects and parameters from an earlier test do not carry over.
vtdaq_manager* boot() {
  hsvc_test_boot();
  return static_cast<vtdaq_manager*>(VtDaq_Init(0, 32, 1));
}

// The module allocates the handle and returns a pointer to it. A list can be created only under an
// applied server, so applied = false is for tests that look at the state before that.
Handle* server(bool applied = true) {
  Handle* h = nullptr;
  EXPECT_EQ(VtDaq_CreateObject(0, 0, VTDAQ_KIND_SERVER, nullptr, &h), 0);
  if (applied) {
    const void* rec = nullptr;
    uint32_t value = 0;
    EXPECT_EQ(VtDaq_ApplyConfiguration(0, 0, h, &rec, &value), 0);
  }
  return h;
}

Handle* list(Handle* parent) {
  Handle* h = nullptr;
  EXPECT_EQ(VtDaq_CreateObject(0, 0, VTDAQ_KIND_LIST, parent, &h), 0);
  return h;
}

// Lays the variables one behind the other from the start of model: sizes {8, 8} give descriptors
// for offsets 0 and 8, each direct, with no pointer levels.
void add(Handle* l, const std::vector<uint32_t>& sizes) {
  std::vector<uint32_t> d;
  size_t off = 0;
  for (uint32_t s : sizes) {
    d.insert(d.end(), {at(off), s, 0, 0, 0, 0});
    off += s;
  }
  ASSERT_EQ(VtDaq_AddVariables(0, 0, l, static_cast<uint32_t>(sizes.size()), d.data()), 0);
}

// For tests that need just the code; those that look at the returned record and value call
// VtDaq_ApplyConfiguration themselves.
int apply(Handle* h) {
  const void* rec = nullptr;
  uint32_t value = 0;
  return VtDaq_ApplyConfiguration(0, 0, h, &rec, &value);
}

TEST(DaqObjects, ManagerIsRegisteredAndReturnedAgain) {
  vtdaq_manager* m = boot();
  ASSERT_NE(m, nullptr);
  // A second init ignores its arguments and returns the existing manager, so it is harmless to
  // call again.
  EXPECT_EQ(VtDaq_Init(0, 0, 0), m);
  EXPECT_EQ(m->version, VTDAQ_VERSION_WORD);
  EXPECT_EQ(m->ready, 1u);
  vcm_module_descriptor_struct* e = vcm_module_find(VTDAQ_ID_DAQ, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "Data Acquisition Module");
  // The module entry's memory gives a reader its way in: word 1 is the manager's board address,
  // which also serves as the object word of a handle of type 1.
  auto* block = static_cast<const uint32_t*>(vcm_memory_ptr_get(e));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0xFFFFFFFFu);
  EXPECT_EQ(block[1], sim_ptr_to_board(m));
  EXPECT_EQ(block[2], 1u);
  Handle mh = {0, block[1], 0};
  EXPECT_EQ(VtDaq_GetObjectType(&mh), 1u);
  ASSERT_NE(m->applications, nullptr);
  // Init has already created an application with id -1, the one the other tests' objects belong
  // to.
  EXPECT_EQ(m->applications->id, -1);
  // The call channel: entry 4623 under 4404 holds the pipe's address record.
  vcm_module_descriptor_struct* rpc = vcm_module_find(VTDAQ_ID_RPC_CHANNEL, nullptr);
  ASSERT_NE(rpc, nullptr);
  EXPECT_STREQ(const_cast<const char*>(rpc->name), "RPC Channel");
  EXPECT_EQ(vcm_entry_at(e->first_child), rpc);
  ASSERT_NE(m->pipe, nullptr);
  mpipe_address_record want{};
  // Saves the pipe's address again and compares it with the published record, so a host that reads
  // the entry can open the very pipe the manager uses.
  ASSERT_EQ(mpipe_save_address(static_cast<mpipe_struct*>(m->pipe), &want), 12);
  EXPECT_EQ(rpc->data_size, sizeof want);
  EXPECT_EQ(std::memcmp(vcm_memory_ptr_get(rpc), &want, sizeof want), 0);
}

TEST(DaqObjects, KeysThatShareABucketAreAllFound) {
  boot();
  vtdaq_database* db = VtDaq_CreateDatabase(VTDAQ_BUCKETS);
  ASSERT_NE(db, nullptr);
  const uint32_t base = 0x1000;
  // The distances suit a hash that drops the low three bits and takes the remainder by 59: 0x1000
  // / 8 = 512 leaves 40, and one step of 8 * 59 adds 59 and leaves 40 again.
  const std::vector<uint32_t> keys = {base, base + 8 * 59, base + 2 * 8 * 59, base + 4};  // +4: same bucket too
  for (uint32_t k : keys) {
    EXPECT_EQ(VtDaq_Hash(k), VtDaq_Hash(base));
    auto* e = static_cast<vtdaq_entry*>(torlib_malloc(sizeof(vtdaq_entry)));
    auto* h = static_cast<Handle*>(torlib_malloc(sizeof(Handle)));
    *h = {0, k, 3};
    *e = {k, 3, h};
    ASSERT_EQ(VtDaq_InsertKey(db, k, e), 0);
  }
  EXPECT_EQ(db->count, keys.size());
  for (uint32_t k : keys) {
    // The lookup fills a caller's entry; a null pointer, as used below, asks just whether the key
    // exists. Code 2 means not found.
    vtdaq_entry got{};
    ASSERT_EQ(VtDaq_FindKey(db, k, &got), 0) << k;
    EXPECT_EQ(got.object, k);
    EXPECT_EQ(got.handle->object, k);
  }
  EXPECT_EQ(VtDaq_FindKey(db, base + 8, nullptr), 2);
  // Removes a key inserted between others of the same bucket. The last loop then checks that the
  // remaining keys can still be reached, which a badly relinked chain would break.
  EXPECT_EQ(VtDaq_DeleteKey(db, keys[1]), 0);
  EXPECT_EQ(VtDaq_FindKey(db, keys[1], nullptr), 2);
  EXPECT_EQ(VtDaq_DeleteKey(db, keys[1]), 2);
  for (uint32_t k : {keys[0], keys[2], keys[3]}) EXPECT_EQ(VtDaq_FindKey(db, k, nullptr), 0);
}

TEST(DaqObjects, CreateAndDeleteByKind) {
  boot();
  // A non-null start value shows that a refused create sets the out pointer to null.
  Handle* out = reinterpret_cast<Handle*>(1);
  EXPECT_EQ(VtDaq_CreateObject(0, 0, 7, nullptr, &out), VTDAQ_E_KIND);
  EXPECT_EQ(out, nullptr);

  Handle* s = server(false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(VtDaq_GetObjectType(s), 2u);
  EXPECT_EQ(VtDaq_CreateObject(0, 0, VTDAQ_KIND_LIST, s, &out), VTDAQ_E_NULL) << "server not applied";
  const void* rec = nullptr;
  uint32_t value = 0;
  ASSERT_EQ(VtDaq_ApplyConfiguration(0, 0, s, &rec, &value), 0);
  // The value returned by the first apply is 1, and the record describes the server's shared
  // memory, 0x8000 bytes unless a parameter says otherwise.
  EXPECT_EQ(value, 1u);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(static_cast<const vtdaq_shm_record*>(rec)->size, 0x8000u);

  Handle* c = nullptr;
  ASSERT_EQ(VtDaq_CreateObject(0, 0, VTDAQ_KIND_CLIENT, nullptr, &c), 0);
  // A client has no body of its own, as its object word of all ones shows, and it cannot be a
  // list's parent.
  EXPECT_EQ(c->object, 0xFFFFFFFFu);
  EXPECT_EQ(VtDaq_CreateObject(0, 0, VTDAQ_KIND_LIST, c, &out), VTDAQ_E_OBJECT);

  Handle* l = list(s);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(VtDaq_GetObjectType(l), 3u);
  vtdaq_list* body = VtDaq_ListOf(l);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->status, 0x44000000u);
  EXPECT_EQ(body->host_status, 0x40000000u);
  // Activation needs an applied configuration: the list has none yet, and a server that was
  // applied is refused with the same code.
  EXPECT_EQ(VtDaq_ActivateObject(0, 0, l), VTDAQ_E_NEVER_CONFIGURED);
  EXPECT_EQ(VtDaq_ActivateObject(0, 0, s), VTDAQ_E_NEVER_CONFIGURED);

  // Deleting works from a copy because the object is found by the handle's words, not by the
  // handle's address. The copy also remains readable afterwards for checking that the object is
  // gone.
  Handle copy = *l;
  EXPECT_EQ(VtDaq_DeleteObject(0, 0, &copy), 0);
  EXPECT_EQ(VtDaq_GetObjectType(&copy), 0u);
  EXPECT_EQ(VtDaq_DeleteObject(0, 0, &copy), VTDAQ_E_OBJECT);
  EXPECT_EQ(VtDaq_DeleteObject(0, 0, c), 0);
  Handle scopy = *s;
  EXPECT_EQ(VtDaq_DeleteObject(0, 0, &scopy), 0);
  EXPECT_EQ(VtDaq_GetObjectType(&scopy), 0u);
}

TEST(DaqObjects, ListParameters) {
  boot();
  Handle* l = list(server());
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct C32 {
    uint32_t id, value;
    int rc;
  };
  // Rows run in order on one list and mostly come in pairs around a limit: 64 is refused and 63
  // taken, 5 is refused and 4 taken. Accepted values are read back; the refused ones just have to
  // give their code.
  for (const C32& c : std::vector<C32>{{0x06003003, 0, -160},
                                       {0x06003003, 5, 0},
                                       {0x06003009, 64, -160},
                                       {0x06003009, 63, 0},
                                       {0x06003004, 5, -160},
                                       {0x06003004, 4, 0},
                                       {0x06003001, 2, -160},
                                       {0x06003013, 1, 0},
                                       {0x06003005, 0xDEADBEEF, 0},
                                       {0x06003077, 0, -150}}) {
    EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, l, c.id, c.value), c.rc) << std::hex << c.id << " = " << c.value;
    uint32_t got = 0;
    if (c.rc == 0) {
      EXPECT_EQ(VtDaq_Get32BitParameter(0, 0, l, c.id, &got), 0);
      EXPECT_EQ(got, c.value);
    }
  }
  struct C64 {
    uint32_t id;
    double value;
    int rc;
    double stored;
  };
  // The last column is what a read gives after the set, so refused rows show the earlier value:
  // 2.0 survives the attempt with -1.0, and 0x12003104 keeps its default -1.0. For 0x12003105 the
  // value -7.0 is accepted but stored as -1.0. NaN and infinity are refused.
  for (const C64& c : std::vector<C64>{{0x12003101, 2.0, 0, 2.0},
                                       {0x12003101, -1.0, -160, 2.0},
                                       {0x12003103, -1.0, -160, 0.0},
                                       {0x12003104, -0.5, -160, -1.0},
                                       {0x12003104, nan, -160, -1.0},
                                       {0x12003102, inf, -160, 0.0},
                                       {0x12003105, -7.0, 0, -1.0},
                                       {0x12003106, 0.25, 0, 0.25}}) {
    EXPECT_EQ(VtDaq_Set64BitParameter(0, 0, l, c.id, c.value), c.rc) << std::hex << c.id << " = " << c.value;
    double got = 99;
    EXPECT_EQ(VtDaq_Get64BitParameter(0, 0, l, c.id, &got), 0);
    EXPECT_EQ(got, c.stored) << std::hex << c.id;
  }
  // Generic forms: sizes checked, the needed size reported.
  uint32_t four = 3;
  // The size must match exactly, so 8 bytes for a 4-byte parameter are refused although they would
  // suffice. The getter writes the right size back, which is why the same call succeeds the second
  // time.
  EXPECT_EQ(VtDaq_SetParameter(0, 0, l, 0x06003003, &four, 8), -162);
  EXPECT_EQ(VtDaq_SetParameter(0, 0, l, 0x06003003, &four, 4), 0);
  uint64_t buf = 0;
  uint32_t size = 8;
  EXPECT_EQ(VtDaq_GetParameter(0, 0, l, 0x06003003, &buf, &size), -162);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(VtDaq_GetParameter(0, 0, l, 0x06003003, &buf, &size), 0);
  EXPECT_EQ(static_cast<uint32_t>(buf), 3u);
  // The high digits of an id belong to it too: the same low part with another prefix is an unknown
  // parameter.
  EXPECT_EQ(VtDaq_SetParameter(0, 0, l, 0x33003003, &four, 4), -150);
  EXPECT_EQ(VtDaq_SetParameter(0, 0, l, 0x22003003, &four, 4), -150);
}

TEST(DaqObjects, EquationsAreTriedWhenSet) {
  boot();
  Handle* l = list(server());
  // Words are in postfix order: 769 puts the word after it on the stack, so 7 and 5 are pushed and
  // 1046 compares them.
  const uint32_t good[] = {769, 7, 769, 5, 1046};  // 7 > 5
  const uint32_t bad[] = {1025};                   // an addition with nothing to add
  EXPECT_EQ(VtDaq_SetRpnEqnParameter(0, 0, l, 0xA1003201, 257, 257, sizeof good, good), 0);
  // The equation is run once when it is set, so one that lacks operands is refused here and not
  // later in the running model.
  EXPECT_EQ(VtDaq_SetRpnEqnParameter(0, 0, l, 0xA1003202, 257, 257, sizeof bad, bad), -160);
  EXPECT_EQ(VtDaq_SetRpnEqnParameter(0, 0, l, 0xA1003202, 300, 300, sizeof good, good), -160);
  EXPECT_EQ(VtDaq_SetRpnEqnParameter(0, 0, l, 0xA1003203, 257, 257, sizeof good, good), -150);
  vtdaq_list* body = VtDaq_ListOf(l);
  // Only the accepted equation has left its bit; the refused sets must not mark anything as given.
  EXPECT_EQ(body->pending.options & 0xC0000000u, 0x80000000u);
  // Generic form: {type, code word, bytes, 0} then the words; the getter reports its size.
  std::vector<uint32_t> block = {266, 266, sizeof good, 0};
  block.insert(block.end(), std::begin(good), std::end(good));
  EXPECT_EQ(VtDaq_SetParameter(0, 0, l, 0xA1003202, block.data(), 4 * static_cast<uint32_t>(block.size())), 0);
  // One word short of what the header announces. The read below still returns the whole block, so
  // the earlier equation was kept.
  EXPECT_EQ(VtDaq_SetParameter(0, 0, l, 0xA1003202, block.data(), 4 * static_cast<uint32_t>(block.size()) - 4), -162);
  std::vector<uint32_t> out(6);
  // The full form takes four header words and five equation words, 9 * 4 = 36 bytes; the 24
  // offered are too few, and size is raised to 36 for the next try.
  uint32_t size = 24;
  EXPECT_EQ(VtDaq_GetParameter(0, 0, l, 0xA1003202, out.data(), &size), -162);
  EXPECT_EQ(size, 36u);
  out.resize(9);
  EXPECT_EQ(VtDaq_GetParameter(0, 0, l, 0xA1003202, out.data(), &size), 0);
  EXPECT_EQ(out, block);
  // The default of a new list.
  Handle* fresh = list(server());
  uint32_t t, w, b, words[2];
  ASSERT_EQ(VtDaq_GetRpnEqnParameter(0, 0, fresh, 0xA1003201, &t, &w, &b, words, sizeof words), 0);
  EXPECT_EQ(t, 261u);
  EXPECT_EQ(w, 261u);
  EXPECT_EQ(b, 8u);
  EXPECT_EQ(words[0], 773u);
}

TEST(DaqObjects, ServerParameters) {
  vtdaq_manager* m = boot();
  // Left unapplied on purpose, since the memory parameters can be set only until the first apply.
  Handle* s = server(false);
  EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, s, 0x06002003, 0), -160);
  EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, s, 0x06002003, 0x100), 0);
  EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, s, 0x06002002, 4096), 0);
  // This one can be set a single time, even before the apply: the second value gets -165.
  EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, s, 0x06002007, 9), 0);
  EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, s, 0x06002007, 10), -165);
  EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, s, 0x06002099, 1), -150);
  EXPECT_EQ(VtDaq_Set64BitParameter(0, 0, s, 0x12002001, 1.0), -150);
  // The apply turns the parameters into real memory: 0x100 becomes the shared block's size and
  // 4096 the budget that lists draw on.
  ASSERT_EQ(apply(s), 0);
  EXPECT_EQ(VtDaq_ServerOf(s)->shm->size, 0x100u);
  EXPECT_EQ(VtDaq_ServerOf(s)->budget_left, 4096u);
  // From now on these are fixed, and a set is refused with -165 whatever the value; reading them
  // still works.
  for (uint32_t id : {0x06002002u, 0x06002003u, 0x06002004u, 0x06002005u})
    EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, s, id, 1), -165) << std::hex << id;
  uint32_t v = 0;
  EXPECT_EQ(VtDaq_Get32BitParameter(0, 0, s, 0x06002001, &v), 0);
  EXPECT_EQ(v, 0x00010001u);
  EXPECT_EQ(VtDaq_Get32BitParameter(0, 0, s, 0x06002003, &v), 0);
  EXPECT_EQ(v, 0x100u);
  double p = 0;
  EXPECT_EQ(VtDaq_Get64BitParameter(0, 0, s, 0x12002001, &p), 0);
  EXPECT_EQ(p, torlib_tick_period());
  // Clears the flag by hand to reach the not-ready answer, and sets it again because the calls
  // below use the same manager.
  m->ready = 0;
  EXPECT_EQ(VtDaq_Get64BitParameter(0, 0, s, 0x12002003, &p), -160);
  m->ready = 1;
  // Managers and clients take any parameter and give 0.
  Handle* c = nullptr;
  ASSERT_EQ(VtDaq_CreateObject(0, 0, VTDAQ_KIND_CLIENT, nullptr, &c), 0);
  EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, c, 0x06003003, 0), 0);
  // Starts at 5 to show that the getter really writes the 0.
  v = 5;
  EXPECT_EQ(VtDaq_Get32BitParameter(0, 0, c, 0x06003003, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(VtDaq_SetPtrParameter(0, 0, s, 0x22002001, 0), -150);
  EXPECT_EQ(VtDaq_SetPtrParameter(0, 0, c, 0x22002001, 0), 0);
}

TEST(DaqObjects, ApplyCodes) {
  boot();
  Handle* s = server();
  Handle* l = list(s);
  // Each refusal is followed by the one setting it asked for, so the next apply gets as far as the
  // next check: variables, then the period, then the delays.
  EXPECT_EQ(apply(l), -167) << "no variables";
  add(l, {8});
  EXPECT_EQ(apply(l), -167) << "no sample period";
  ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, l, 0x12003104, 0.001), 0);
  ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, l, 0x12003101, 0.5), 0);
  // The start delay has to be strictly less than the duration; 0.5 against 0.5 is refused, 0.1
  // passes.
  ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, l, 0x12003102, 0.5), 0);
  EXPECT_EQ(apply(l), -167) << "start delay not below the duration";
  ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, l, 0x12003102, 0.1), 0);
  const void* rec = nullptr;
  uint32_t value = 0;
  ASSERT_EQ(VtDaq_ApplyConfiguration(0, 0, l, &rec, &value), 0);
  vtdaq_list* body = VtDaq_ListOf(l);
  EXPECT_EQ(value, 1u);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(static_cast<const uint32_t*>(rec)[0], sim_ptr_to_board(body->block)) << "status block in front";
  // The delay is turned into samples at apply: 0.1 s at a period of 0.001 s is 100.
  EXPECT_EQ(body->start.delay_samples, 100);
  EXPECT_EQ(body->active.options & 0x30000000u, 0u);

  // A second list on the same service with another period.
  Handle* other = list(s);
  add(other, {4});
  ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, other, 0x12003104, 0.002), 0);
  // Lists on one service share its sample period, 0.001 s here, so 0.002 s is refused until the
  // list moves to a service of its own.
  EXPECT_EQ(apply(other), -167);
  ASSERT_EQ(VtDaq_Set32BitParameter(0, 0, other, 0x06003009, 2), 0);
  EXPECT_EQ(apply(other), 0) << "another service number is free";

  // Needs-stop parameters while the list runs; a buffer switch in flight.
  ASSERT_EQ(VtDaq_Set32BitParameter(0, 0, l, 0x06003006, 1), 0);
  add(l, {8});
  // The run state is set by hand, as no service runs in this test; the pending changes include
  // some that a running list may not take.
  body->run_state = VTDAQ_RUN_RUNNING;
  EXPECT_EQ(apply(l), -230);
  // With a stop requested, such a change becomes acceptable, unless the read buffer is still a
  // different one, which gives -168 for a switch not yet finished.
  body->request = VTDAQ_REQ_DEACTIVATE;
  vtdaq_list_buffer* saved = body->read_buf;
  vtdaq_list_buffer other_buf{};
  body->read_buf = &other_buf;
  EXPECT_EQ(apply(l), -168);
  // Must be restored before the next apply and before the test ends, since other_buf lives on this
  // function's stack.
  body->read_buf = saved;
  EXPECT_EQ(apply(l), 0);
  body->run_state = VTDAQ_RUN_STOPPED;
  body->request = VTDAQ_REQ_NONE;
  // What may change while running (d, duration) applies while running.
  add(l, {8});
  ASSERT_EQ(apply(l), 0);
  body->run_state = VTDAQ_RUN_RUNNING;
  ASSERT_EQ(VtDaq_Set32BitParameter(0, 0, l, 0x06003003, 5), 0);
  add(l, {8});
  // Adding variables also raises the needs-stop mark, which would hide what is tested here: that a
  // new downsampling factor alone does not ask for a stop.
  body->pending.needs_stop_changed = 0;  // what the added variables set
  EXPECT_EQ(apply(l), 0);
  body->run_state = VTDAQ_RUN_STOPPED;
}

TEST(DaqObjects, VariablesOffBoardAreRefused) {
  boot();
  Handle* l = list(server());
  const uint32_t low[] = {0x10, 4, 0, 0, 0, 0};
  EXPECT_EQ(VtDaq_AddVariables(0, 0, l, 1, low), -160);
  const uint32_t deep[] = {at(0), 4, 4, 0, 0, 0};
  EXPECT_EQ(VtDaq_AddVariables(0, 0, l, 1, deep), -160) << "more than three pointer levels";
  EXPECT_EQ(VtDaq_AddVariables(0, 0, l, 1, nullptr), -100);
  // None of the refused calls may leave a partly added variable behind.
  EXPECT_EQ(VtDaq_ListOf(l)->pending.var_count, 0u);
  // The first descriptor goes through a pointer at offset 0 that is null at this time and is still
  // accepted; adding checks the descriptor, not what the pointer holds.
  const uint32_t ok[] = {at(0), 4, 1, 8, 0, 0, at(8), 2, 0, 0, 0, 0};
  EXPECT_EQ(VtDaq_AddVariables(0, 0, l, 2, ok), 0);
  EXPECT_EQ(VtDaq_ListOf(l)->pending.var_count, 2u);
  EXPECT_EQ(VtDaq_ListOf(l)->pending.vars[0].offset[0], 8u);
}

TEST(DaqObjects, RingSizes) {
  boot();
  Handle* s = server();
  struct Case {
    const char* what;
    uint32_t d;
    double period, start_delay;
    std::vector<uint32_t> sizes;
    uint32_t n;
  };
  // The ring aims at 0.4 s of records: 0.4 / 0.001 = 400, or with d = 4 at 0.0001 s, 0.4 / 0.0004
  // = 1000. At 0.1 s that would be 4, so 100 is used. The 128 KiB limit cuts 1000-byte records to
  // 131072 / 1000 = 131 and outranks the 100, but not the minimum of 4. A start delay of -0.05 s
  // adds 50 records to the 400.
  const std::vector<Case> cases = {
      {"0.4 s at 1 ms of 16-byte records", 1, 0.001, 0, {8, 8}, 400},
      {"128 KiB of 1000-byte records", 1, 0.001, 0, {1000}, 131},
      {"never fewer than 4", 1, 0.001, 0, {0x40000}, 4},
      {"50 records ahead of the trigger", 1, 0.001, -0.05, {8, 8}, 450},
      {"at least 100", 1, 0.1, 0, {8}, 100},
      {"downsampled by 4", 4, 0.0001, 0, {8}, 1000},
      {"period 0 takes the lower bound", 1, 0.0, 0, {8}, 100},
  };
  uint32_t service = 10;
  for (const Case& c : cases) {
    Handle* l = list(s);
    add(l, c.sizes);
    // The periods differ from case to case, so each list gets its own service number; on a shared
    // one the apply would be refused.
    ASSERT_EQ(VtDaq_Set32BitParameter(0, 0, l, 0x06003009, service++), 0);
    ASSERT_EQ(VtDaq_Set32BitParameter(0, 0, l, 0x06003003, c.d), 0);
    ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, l, 0x12003104, c.period), 0);
    ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, l, 0x12003102, c.start_delay), 0);
    ASSERT_EQ(apply(l), 0) << c.what;
    vtdaq_list* body = VtDaq_ListOf(l);
    ASSERT_NE(body->new_buf, nullptr) << c.what;
    // The size is read from new_buf, the buffer the apply has just built.
    EXPECT_EQ(body->new_buf->n, c.n) << c.what;
    Handle copy = *l;
    EXPECT_EQ(VtDaq_DeleteObject(0, 0, &copy), 0);
  }
  Handle* big = list(s);
  // Together 0x100001 bytes, one more than 1 MiB, which is too large for a record and gives -220.
  add(big, {0x80000, 0x80001});
  ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, big, 0x12003104, 0.001), 0);
  EXPECT_EQ(apply(big), -220);
}

TEST(DaqObjects, ActivationPublishesTheHostStatus) {
  boot();
  Handle* s = server();
  Handle* l = list(s);
  add(l, {8});
  ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, l, 0x12003104, 0.001), 0);
  ASSERT_EQ(apply(l), 0);
  vtdaq_list* body = VtDaq_ListOf(l);
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, l), 0);
  // Activation just leaves a request for the service; the host status changes at once and is
  // copied to the block that the host reads.
  EXPECT_EQ(body->request, 1u);
  EXPECT_EQ(body->host_status, 0x80000000u) << "active, no longer stopped";
  EXPECT_EQ(body->block->host_status, 0x80000000u);
  EXPECT_EQ(body->activation_count, 1u);
  body->host_status = 0x88000000u;  // as the service leaves a recording list
  // Both the active and the recording bit go, and the stopped bit returns, without waiting for the
  // service to act.
  ASSERT_EQ(VtDaq_DeactivateObject(0, 0, l), 0);
  EXPECT_EQ(body->request, 2u);
  EXPECT_EQ(body->host_status, 0x40000000u);
  EXPECT_EQ(body->block->host_status, 0x40000000u);
  body->host_status = 0x70010000u;  // stopped, start and stop events, new data
  uint32_t state = 0;
  // The mask names the bits to clear after reading. The caller gets the state from before the
  // clearing, 0x70010000, and of the bits it tried to clear just 0x40000000 remains.
  EXPECT_EQ(VtDaq_GetObjectState(0, 0, l, 0xFFFFFFFF, &state), 0);
  EXPECT_EQ(state, 0x70010000u);
  EXPECT_EQ(body->host_status, 0x40000000u) << "the stopped bit is never cleared by the host";
  EXPECT_EQ(VtDaq_GetObjectState(0, 0, s, 0, &state), -130);
}

// The host's request block: {answered, request word, result, data area}.
alignas(8) uint32_t request_block[3 + 256];
alignas(8) uint32_t shm_vars[4];  // [0] value, [1] pointer to [2]

TEST(DaqObjects, SharedMemoryRequests) {
  boot();
  Handle* s = server();
  vtdaq_server* body = VtDaq_ServerOf(s);
  ASSERT_NE(body->shm, nullptr);
  vtdaq_shm_anchor* anchor = body->shm->anchor;
  // Builds a request as the host would: sequence number in the low 16 bits, variable count from
  // bit 16, write flag in bit 31, so a count must stay below 0x8000. The block is complete before
  // its address goes into the anchor, since a non-zero address there is what announces a request.
  auto post = [&](uint32_t seq, uint32_t count, bool write, std::vector<uint32_t> area, uint32_t size) {
    std::memset(request_block, 0, sizeof request_block);
    request_block[1] = (seq & 0xFFFF) | (count << 16) | (write ? 0x80000000u : 0);
    if (!area.empty()) std::memcpy(&request_block[3], area.data(), 4 * area.size());
    anchor->size = size;
    anchor->request = sim_ptr_to_board(request_block);
  };
  shm_vars[0] = 0x11223344;
  // The stored pointer is 4 too low on purpose: the descriptor's offset of 4 then leads to
  // shm_vars[2], which shows that the offset is added after the pointer is read.
  shm_vars[1] = sim_ptr_to_board(&shm_vars[2]) - 4;  // the level's offset adds 4
  shm_vars[2] = 0xCAFE;
  const uint32_t v0 = sim_ptr_to_board(&shm_vars[0]), v1 = sim_ptr_to_board(&shm_vars[1]);
  const uint32_t last = anchor->last;
  // Read two variables, one through a pointer.
  post(last + 1, 2, false, {v0, 4, 0, 0, 0, 0, v1, 4, 1, 4, 0, 0}, 64);
  EXPECT_EQ(VtDaq_ReadWriteVariables(body), 8);
  // The answer repeats the request's sequence number in word 0, the host's sign that result and
  // data are ready. Taking the request also empties the anchor.
  EXPECT_EQ(request_block[0], (last + 1) & 0xFFFF) << "answered";
  EXPECT_EQ(request_block[2], 8u);
  EXPECT_EQ(request_block[3], 0x11223344u);
  EXPECT_EQ(request_block[4], 0xCAFEu);
  EXPECT_EQ(anchor->last, (last + 1) & 0xFFFF);
  EXPECT_EQ(anchor->request, 0u);
  // Write one.
  post(last + 2, 1, true, {v0, 4, 0, 0, 0, 0, 0x55667788}, 64);
  EXPECT_EQ(VtDaq_ReadWriteVariables(body), 4);
  EXPECT_EQ(shm_vars[0], 0x55667788u);
  // A sequence number that is not the next: untouched.
  post(last + 5, 1, false, {v0, 4, 0, 0, 0, 0}, 64);
  EXPECT_EQ(VtDaq_ReadWriteVariables(body), 0);
  EXPECT_EQ(request_block[0], 0u);
  // More than the data area holds: -220, and the sequence still advances.
  post(last + 3, 2, false, {v0, 4, 0, 0, 0, 0, v0, 48, 0, 0, 0, 0}, 48);
  EXPECT_EQ(VtDaq_ReadWriteVariables(body), -220);
  EXPECT_EQ(request_block[2], static_cast<uint32_t>(-220));
  EXPECT_EQ(anchor->last, (last + 3) & 0xFFFF);
  // 200 descriptors of 24 bytes need 4800 bytes, so the request must be refused before any
  // descriptor beyond the 64-byte area is read.
  post(last + 4, 200, false, {}, 64);  // descriptors past the area
  EXPECT_EQ(VtDaq_ReadWriteVariables(body), -220);
  // A null pointer on the way reads zeros.
  post(last + 5, 1, false, {v1 + 4, 4, 1, 0, 0, 0}, 64);  // shm_vars[2] as a pointer
  shm_vars[2] = 0;
  request_block[3 + 6] = 0xFFFFFFFF;
  EXPECT_EQ(VtDaq_ReadWriteVariables(body), 4);
  // This word held the descriptor's address when the request was posted, so a 0 shows that zeros
  // were really written for the unreachable variable.
  EXPECT_EQ(request_block[3], 0u);
}

TEST(DaqObjects, Applications) {
  vtdaq_manager* m = boot();
  // Application 7 takes the place of the one made at init: once it is cleared, the list of
  // applications is empty.
  ASSERT_EQ(VtDaq_CreateApplication(7, 0x1000, 3, 1), 0);
  ASSERT_NE(m->applications, nullptr);
  EXPECT_EQ(m->applications->id, 7);
  EXPECT_EQ(m->applications->address_base, 0x1000u);
  EXPECT_EQ(m->applications->base_word, 0u);
  // An unknown id is refused and leaves application 7 in place for the next call.
  EXPECT_EQ(VtDaq_ClearApplication(99), -260);
  EXPECT_EQ(VtDaq_ClearApplication(7), 0);
  EXPECT_EQ(m->applications, nullptr);
  // Creates application -1 again with address base 0, the base the offsets in this file's
  // descriptors count on.
  ASSERT_EQ(VtDaq_CreateApplication(-1, 0, 0, 0), 0);
  EXPECT_EQ(VtDaq_enableRemoteStartTrigger(), -450);
  EXPECT_EQ(VtDaq_GetCmdTimeout(), -1);
}

}  // namespace
