// The engine's registry entries as a host reads them: the module entry with its global
// pipes, sequence entries with their three pipes and the queue sizes, withdrawal and
// reuse (first in, first out, with emptied pipes, a new name and a new generation), the
// entries that are never handed out, and a host that scribbles on withdrawn entries and
// on the module entry's child links.
#include <chrono>
#include <cstring>
#include <functional>

#include "server_fixture.hpp"
#include "vtzprmalloc.h"
#include "vtzprsequencelist.h"

namespace {

using namespace server_test;

vtzpr_sequence* record(const std::string& name, int priority = 0) {
  auto* s = static_cast<vtzpr_sequence*>(vtzpr_malloc(sizeof(vtzpr_sequence)));
  std::memset(s, 0, sizeof *s);
  std::snprintf(s->name, sizeof s->name, "%s", name.c_str());
  s->priority = priority;
  s->state = sesNew;
  return s;
}

uint32_t capacity(const mqueue_struct* q) { return q->region->end - q->region->start; }

// The layout's reserved words (offsets 0x10, 0x14, 0x34).
void expect_reserved_zero(const vcm_module_descriptor_struct* e) {
  EXPECT_EQ(e->reserved1, 0u);
  EXPECT_EQ(e->reserved2, 0u);
  EXPECT_EQ(e->reserved3, 0u);
}

class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    boot();
    ASSERT_EQ(vtzpr_mpipe_create_global(), 0);
    ASSERT_EQ(vtzpr_vcm_add_zpr(), 0);
  }
  void TearDown() override {
    // Listed records go as at RESET (withdrawn, freed); others are the test's.
    vtzpr_sequencelist_delete_all();
    for (auto* s : loose_) vtzpr_free(s);
    loose_.clear();
  }
  // A record with its entries, in the list.
  vtzpr_sequence* created(const std::string& name, int priority = 0) {
    vtzpr_sequence* s = record(name, priority);
    int error = 0;
    EXPECT_EQ(vtzpr_vcm_create_sequence(s, &error), 1);
    EXPECT_EQ(error, 0);
    vtzpr_sequencelist_insert(s);
    return s;
  }
  // Off the list and withdrawn, as a removal does; the record stays the test's.
  void removed(vtzpr_sequence* s) {
    vtzpr_sequencelist_remove(s);
    EXPECT_EQ(vtzpr_vcm_remove_sequence(vtzpr_vcm_handle_of(s)), 1);
    loose_.push_back(s);
  }
  // Withdrawn entries left by earlier tests are given out (their records stay off the
  // list), so that a test starts with none.
  void use_up_withdrawn() {
    while (withdrawn() > 0) {
      vtzpr_sequence* s = created("ZPRSequence_99");
      vtzpr_sequencelist_remove(s);
      loose_.push_back(s);
    }
  }
  static int withdrawn() {
    static int n;
    n = 0;
    vtzpr_vcm_for_each_withdrawn_pipe([](mpipe_struct*) { ++n; });
    return n;
  }
  std::vector<vtzpr_sequence*> loose_;
};

TEST_F(Registry, ModuleEntryAndGlobalPipesAtStart) {
  vcm_module_descriptor_struct* module = zpr_mod_vcm_entry;
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(vcm_module_find(VTZPR_VCM_ID_MODULE, nullptr), module);
  EXPECT_EQ(module->id, VTZPR_VCM_ID_MODULE);
  EXPECT_EQ(name_of(module), "Zephrun Module");
  EXPECT_EQ(module->version_word, 0x0108000Fu);
  EXPECT_EQ(module->version_word2, 0u);
  EXPECT_EQ(module->entry_kind, 0u);
  EXPECT_EQ(module->status, 0u);
  EXPECT_EQ(module->data_offset, 0u);
  vcm_module_descriptor_struct* torlib = vcm_module_find(VCM_ID_TORLIB, nullptr);
  auto under_torlib = children(torlib);
  EXPECT_NE(std::find(under_torlib.begin(), under_torlib.end(), module), under_torlib.end());

  auto kids = children(module);
  ASSERT_GE(kids.size(), 2u);
  struct Want {
    int32_t id;
    const char* name;
    const mpipe_struct* pipe;
    uint32_t capacity;
  } want[] = {{5648, "Global Control", global_sequence_control, 64992}, {5652, "HostCalls", hostcall_mpipe, 15968}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(kids[i]->id, want[i].id);
    EXPECT_EQ(name_of(kids[i]), want[i].name);
    EXPECT_EQ(kids[i]->version_word, 0x01000000u);
    EXPECT_EQ(kids[i]->entry_kind, 2u);
    EXPECT_EQ(kids[i]->status, 1u);
    EXPECT_EQ(kids[i]->data_size, 16u);
    EXPECT_EQ(block_of(kids[i]), block_for(want[i].pipe));
    EXPECT_EQ(capacity(want[i].pipe->in_queue), want[i].capacity);
    EXPECT_EQ(capacity(want[i].pipe->out_queue), want[i].capacity);
  }
  EXPECT_EQ(vtzpr_vcm_add_zpr(), 0);  // once only
  EXPECT_EQ(children(module).size(), kids.size());
}

TEST_F(Registry, SequenceEntryWithItsThreePipes) {
  vtzpr_sequence* s = created("ZPRSequence_7");
  auto* e = static_cast<vcm_module_descriptor_struct*>(s->vcm_entry);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vtzpr_vcm_handle_of(s), address_of(e) | 0x20000000u);
  EXPECT_EQ(children(zpr_mod_vcm_entry).back(), e);
  EXPECT_EQ(e->id, VTZPR_VCM_ID_SEQUENCE);
  EXPECT_EQ(name_of(e), "ZPRSequence_7");
  EXPECT_EQ(e->version_word, 0x01000000u);
  EXPECT_EQ(e->entry_kind, 2u);
  EXPECT_EQ(e->status, 1u);
  EXPECT_EQ(e->data_offset, 0u);
  EXPECT_EQ(vtzpr_vcm_generation_of(s), 1u);
  expect_reserved_zero(e);
  auto kids = children(e);
  ASSERT_EQ(kids.size(), 3u);
  const mpipe_struct* pipes[] = {s->command_pipe, s->stdout_pipe, s->backannotation_pipe};
  const int32_t ids[] = {5651, 5649, 5650};
  const char* names[] = {"Script Control", "Standard Out", "Backannotation"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kids[size_t(i)]->id, ids[i]);
    EXPECT_EQ(name_of(kids[size_t(i)]), names[i]);
    EXPECT_EQ(kids[size_t(i)]->status, 1u);
    EXPECT_EQ(block_of(kids[size_t(i)]), block_for(pipes[i]));
  }
  // Capacities per direction, board to host first.
  EXPECT_EQ(capacity(s->command_pipe->out_queue), 4064u);
  EXPECT_EQ(capacity(s->command_pipe->in_queue), 131040u);
  EXPECT_EQ(capacity(s->stdout_pipe->out_queue), 4096u);
  EXPECT_EQ(capacity(s->stdout_pipe->in_queue), 4064u);
  EXPECT_EQ(capacity(s->backannotation_pipe->out_queue), 0u);
  EXPECT_EQ(capacity(s->backannotation_pipe->in_queue), 0u);
  // The largest standard-output message (4087 characters and "~") fits the queue.
  std::vector<uint8_t> message(VTZPR_STDOUT_MESSAGE_MAX, 'x');
  EXPECT_EQ(mpipe_send(s->stdout_pipe, message.data(), int(message.size())), int(message.size()));
  PeerPipe out = PeerPipe::of_entry(kids[1]);
  std::vector<uint8_t> got(8192);
  EXPECT_EQ(mpipe_receive(out.get(), got.data(), int(got.size())), int(message.size()));
  EXPECT_EQ(mpipe_send(s->backannotation_pipe, "x", 1), MQUEUE_NEVER_FITS);
}

TEST_F(Registry, LookupsIgnoreBit29AndOnlySequencesAreWithdrawn) {
  vtzpr_sequence* a = created("ZPRSequence_1");
  const uint32_t h = vtzpr_vcm_handle_of(a);
  EXPECT_EQ(vtzpr_vcm_find_sequence(h), a);
  EXPECT_EQ(vtzpr_vcm_find_sequence(h & ~0x20000000u), a);
  EXPECT_EQ(vtzpr_vcm_find_sequence(VTZPR_NO_HANDLE), nullptr);
  vtzpr_sequence copy;
  EXPECT_EQ(vtzpr_vcm_get_sequence(h & ~0x20000000u, &copy), 0);
  EXPECT_STREQ(copy.name, "ZPRSequence_1");
  EXPECT_EQ(vtzpr_vcm_get_sequence(h, nullptr), -1);

  auto before = children(zpr_mod_vcm_entry);
  for (auto* e : {before[0], before[1], zpr_mod_vcm_entry}) {
    SCOPED_TRACE(name_of(e));
    EXPECT_EQ(vtzpr_vcm_remove_sequence(address_of(e) | 0x20000000u), 0);
    EXPECT_EQ(vtzpr_vcm_remove_sequence(address_of(e)), 0);
  }
  EXPECT_EQ(vtzpr_vcm_remove_sequence(0), 0);
  EXPECT_EQ(children(zpr_mod_vcm_entry), before);
  EXPECT_EQ(before[1]->status, 1u);
  EXPECT_EQ(name_of(before[1]), "HostCalls");
}

TEST_F(Registry, WithdrawnEntriesAreReusedFirstInFirstOutWithEmptyPipes) {
  use_up_withdrawn();
  vtzpr_sequence* a = created("ZPRSequence_20");
  vtzpr_sequence* b = created("ZPRSequence_21");
  auto* ea = static_cast<vcm_module_descriptor_struct*>(a->vcm_entry);
  auto* eb = static_cast<vcm_module_descriptor_struct*>(b->vcm_entry);
  const uint32_t handle_a = vtzpr_vcm_handle_of(a), generation_a = vtzpr_vcm_generation_of(a);
  mpipe_struct* pipes_a[] = {a->command_pipe, a->stdout_pipe, a->backannotation_pipe};

  // Left behind by the first sequence: a command for it and output for the host.
  PeerPipe command = PeerPipe::of_entry(children(ea)[0]);
  ASSERT_GE(command.send({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), 0);
  ASSERT_GE(mpipe_send(a->command_pipe, "reply", 5), 0);
  ASSERT_GE(mpipe_send(a->stdout_pipe, "output", 6), 0);

  removed(a);
  EXPECT_EQ(ea->status, 2u);
  for (auto* c : children(ea)) EXPECT_EQ(c->status, 2u);
  EXPECT_EQ(ea->name[0], 0);
  auto kids = children(zpr_mod_vcm_entry);
  EXPECT_EQ(std::find(kids.begin(), kids.end(), ea), kids.end());
  EXPECT_EQ(vtzpr_vcm_find_sequence(handle_a), nullptr);
  EXPECT_FALSE(vtzpr_vcm_is_current(handle_a, generation_a));
  EXPECT_EQ(vtzpr_vcm_remove_sequence(handle_a), 0);  // not twice
  removed(b);
  EXPECT_EQ(withdrawn(), 2);
  // The host sees the withdrawn entries chained through next_sibling.
  EXPECT_EQ(ea->next_sibling, vcm_offset_of(eb));
  EXPECT_EQ(eb->next_sibling, 0u);

  vtzpr_sequence* c = created("ZPRSequence_22");
  EXPECT_EQ(c->vcm_entry, ea);
  EXPECT_EQ(vtzpr_vcm_handle_of(c), handle_a);
  EXPECT_EQ(vtzpr_vcm_generation_of(c), generation_a + 1);
  expect_reserved_zero(ea);  // the generation is the board's alone
  EXPECT_FALSE(vtzpr_vcm_is_current(handle_a, generation_a));
  EXPECT_TRUE(vtzpr_vcm_is_current(handle_a, generation_a + 1));
  EXPECT_EQ(name_of(ea), "ZPRSequence_22");
  EXPECT_EQ(ea->status, 1u);
  EXPECT_EQ(children(zpr_mod_vcm_entry).back(), ea);
  EXPECT_EQ(ea->next_sibling, 0u);
  mpipe_struct* pipes_c[] = {c->command_pipe, c->stdout_pipe, c->backannotation_pipe};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pipes_c[i], pipes_a[i]);
    mpipe_properties p{};
    mpipe_get_properties(pipes_c[i], &p);
    EXPECT_EQ(p.in_queue.used, 0u) << i;
    EXPECT_EQ(p.out_queue.used, 0u) << i;
    EXPECT_EQ(children(ea)[size_t(i)]->status, 1u);
  }
  vtzpr_sequence* d = created("ZPRSequence_23");
  EXPECT_EQ(d->vcm_entry, eb);
  vtzpr_sequence* e = created("ZPRSequence_24");
  EXPECT_NE(e->vcm_entry, ea);
  EXPECT_NE(e->vcm_entry, eb);
}

TEST_F(Registry, AfterResetTheFirstWithdrawnEntryGetsTheShortNameAlone) {
  use_up_withdrawn();
  vtzpr_sequence* a = created("ZPRSequence_12345", 1);
  created("ZPRSequence_12346", 2);
  auto* first = static_cast<vcm_module_descriptor_struct*>(a->vcm_entry);
  vtzpr_sequencelist_delete_all();
  EXPECT_EQ(vtzpr_sequencelist_get(), nullptr);
  EXPECT_EQ(first->status, 2u);
  vtzpr_sequence* n = created("ZPRSequence_0");
  EXPECT_EQ(n->vcm_entry, first);
  char raw[VCM_NAME_LENGTH];
  for (int i = 0; i < VCM_NAME_LENGTH; ++i) raw[i] = first->name[i];
  char want[VCM_NAME_LENGTH] = "ZPRSequence_0";
  EXPECT_EQ(std::memcmp(raw, want, sizeof raw), 0);
}

TEST_F(Registry, AHostScribblingOnWithdrawnEntriesChangesNothingTheBoardUses) {
  use_up_withdrawn();
  vtzpr_sequence* a = created("ZPRSequence_30");
  auto* ea = static_cast<vcm_module_descriptor_struct*>(a->vcm_entry);
  mpipe_struct* command = a->command_pipe;
  auto kids = children(ea);
  removed(a);
  // Pipe handles and the recycled chain as a careless host might leave them.
  auto* block = static_cast<volatile uint32_t*>(vcm_memory_ptr_get(kids[0]));
  block[3] = 0x00401000u;
  block[0] = 0x12345678u;
  ea->next_sibling = 0x00000008u;
  vtzpr_sequence* b = created("ZPRSequence_31");
  EXPECT_EQ(b->vcm_entry, ea);
  EXPECT_EQ(b->command_pipe, command);
  EXPECT_EQ(block_of(kids[0]), block_for(command));
  EXPECT_EQ(ea->next_sibling, 0u);
  // The next creation makes a fresh entry: no withdrawn one is left, whatever the chain said.
  vtzpr_sequence* c = created("ZPRSequence_32");
  EXPECT_NE(c->vcm_entry, ea);
}

// Links a host wrote into the module entry's children: the board neither follows them nor
// writes where they point, and after each change the chain is the one the board keeps.
TEST_F(Registry, ChildLinksAHostWroteNeitherSteerNorHoldTheBoard) {
  using Chain = std::vector<vcm_module_descriptor_struct*>;
  struct Case {
    const char* what;
    std::function<void(const Chain& chain, uint32_t buffer, uint32_t record)> scribble;
    uint32_t count_added;  // to the registry's entry count meanwhile
  } cases[] = {
      {"a cycle between the global entries and a huge entry count",
       [](const Chain& chain, uint32_t, uint32_t) { chain[1]->next_sibling = vcm_offset_of(chain[0]); }, 0x20000000u},
      {"the last sibling link pointing at a board buffer",
       [](const Chain& chain, uint32_t buffer, uint32_t) { chain.back()->next_sibling = buffer; }, 0},
      {"first_child pointing at a sequence record",
       [](const Chain&, uint32_t, uint32_t record) { zpr_mod_vcm_entry->first_child = record; }, 0},
  };
  // Board memory whose words read as an entry without links (the record's short name
  // leaves its word 0x18 zero); none of their bytes may change.
  auto* buffer = static_cast<uint8_t*>(vtzpr_malloc(256));
  std::memset(buffer, 0, 256);
  vtzpr_sequence* bystander = record("Bystander");
  loose_.push_back(bystander);
  const std::vector<uint8_t> buffer_was(buffer, buffer + 256);
  const std::vector<uint8_t> record_was(reinterpret_cast<uint8_t*>(bystander),
                                        reinterpret_cast<uint8_t*>(bystander) + sizeof *bystander);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_up_withdrawn();
    vtzpr_sequence* first = created("ZPRSequence_50");
    Chain chain = children(zpr_mod_vcm_entry);
    ASSERT_GE(chain.size(), 3u);
    ASSERT_EQ(name_of(chain[0]), "Global Control");
    ASSERT_EQ(name_of(chain[1]), "HostCalls");
    auto scribbled = [&](const std::function<void()>& change) {
      c.scribble(chain, vcm_offset_of(buffer), vcm_offset_of(bystander));
      vcm_header()->entry_count = vcm_header()->entry_count + c.count_added;
      const auto t0 = std::chrono::steady_clock::now();
      change();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      vcm_header()->entry_count = vcm_header()->entry_count - c.count_added;
      // A walk over the scribbled links would hold the interrupt lock for seconds.
      EXPECT_LT(seconds, 1.0);
    };
    auto expect_chain = [&](const char* after) {
      SCOPED_TRACE(after);
      EXPECT_EQ(children(zpr_mod_vcm_entry), chain);
      EXPECT_EQ(chain.back()->next_sibling, 0u);
      EXPECT_EQ(std::memcmp(buffer, buffer_was.data(), buffer_was.size()), 0);
      EXPECT_EQ(std::memcmp(bystander, record_was.data(), record_was.size()), 0);
    };

    scribbled([&] { removed(first); });
    auto* withdrawn_entry = static_cast<vcm_module_descriptor_struct*>(first->vcm_entry);
    chain.erase(std::find(chain.begin(), chain.end(), withdrawn_entry));
    expect_chain("removal");

    vtzpr_sequence* reused = nullptr;
    scribbled([&] { reused = created("ZPRSequence_51"); });
    EXPECT_EQ(reused->vcm_entry, withdrawn_entry);
    chain.push_back(withdrawn_entry);
    expect_chain("creation by reuse");

    vtzpr_sequence* made = nullptr;
    scribbled([&] { made = created("ZPRSequence_52"); });
    chain.push_back(static_cast<vcm_module_descriptor_struct*>(made->vcm_entry));
    expect_chain("fresh creation");
  }
  vtzpr_free(buffer);
}

TEST_F(Registry, TheListKeepsPriorityOrderWithTheLaterFirstAmongEquals) {
  vtzpr_sequence* a = created("ZPRSequence_40", 5);
  vtzpr_sequence* b = created("ZPRSequence_41", 5);
  vtzpr_sequence* c = created("ZPRSequence_42", 9);
  vtzpr_sequence* d = created("ZPRSequence_43", 1);
  vtzpr_sequence* e = created("ZPRSequence_44", 7);
  std::vector<vtzpr_sequence*> order;
  for (vtzpr_sequence* s = vtzpr_sequencelist_get(); s; s = s->next) order.push_back(s);
  EXPECT_EQ(order, (std::vector<vtzpr_sequence*>{d, b, a, e, c}));
  removed(a);
  vtzpr_sequencelist_remove(a);  // not listed any more: a warning, nothing changes
  order.clear();
  for (vtzpr_sequence* s = vtzpr_sequencelist_get(); s; s = s->next) order.push_back(s);
  EXPECT_EQ(order, (std::vector<vtzpr_sequence*>{d, b, e, c}));
}

TEST_F(Registry, InitializedStatus) {
  EXPECT_EQ(zpr_mod_vcm_entry->status, 0u);
  vtzpr_vcm_set_initialized();
  EXPECT_EQ(zpr_mod_vcm_entry->status, 1u);
  vcm_module_status_set(zpr_mod_vcm_entry, 0);
}

}  // namespace
