// The remote-variable protocol between processors over link memory: nodes joined port to
// port through a fixture in which each side writes its own memory and reads its
// partner's, as the fibre does; the background passes and model steps are driven by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "vtzprmpmanager.h"
}

namespace {

struct Net;

struct Port {
  int partner = -1, partner_port = -1;
};

struct Node {
  Net *net = nullptr;
  int id = 0;
  Port ports[VTZPR_MP_PORTS];
  std::vector<uint32_t> send[VTZPR_MP_PORTS];
  std::map<std::string, double> vars;
  vtzpr_mp_node mp{};
  unsigned slot_word_accesses = 0;  // 32-bit accesses to value slots (must stay 0)
};

struct Net {
  std::vector<std::unique_ptr<Node>> nodes;
  uint32_t *recv(Node *n, unsigned port, unsigned w) {
    const Port &p = n->ports[port];
    if (p.partner < 0) return nullptr;
    return &nodes[p.partner]->send[p.partner_port][w];
  }
};

constexpr unsigned kChannelWords = 2048;  // the board's channel window

bool slot_word(unsigned w) {
  if (w >= VTZPR_MP_WORDS) ADD_FAILURE() << "word " << w << " lies outside the service's words";
  return w >= VTZPR_MP_SLOT_FIRST && w < VTZPR_MP_SLOT_FIRST + 2 * VTZPR_MP_SLOTS;
}

uint32_t rd32(void *ctx, unsigned port, unsigned w) {
  auto *n = static_cast<Node *>(ctx);
  if (slot_word(w)) n->slot_word_accesses++;
  uint32_t *p = n->net->recv(n, port, w);
  return p ? *p : 0;
}
void wr32(void *ctx, unsigned port, unsigned w, uint32_t v) {
  auto *n = static_cast<Node *>(ctx);
  if (slot_word(w)) n->slot_word_accesses++;
  if (n->ports[port].partner >= 0) n->send[port][w] = v;
}
uint64_t rd64(void *ctx, unsigned port, unsigned w) {
  auto *n = static_cast<Node *>(ctx);
  slot_word(w + 1);
  uint32_t *p = n->net->recv(n, port, w);
  if (!p) return 0;
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void wr64(void *ctx, unsigned port, unsigned w, uint64_t v) {
  auto *n = static_cast<Node *>(ctx);
  slot_word(w + 1);
  if (n->ports[port].partner >= 0) std::memcpy(&n->send[port][w], &v, 8);
}

int lookup(void *ctx, const char *name, int *type, void **address, unsigned *size, unsigned *flags) {
  auto *n = static_cast<Node *>(ctx);
  auto it = n->vars.find(name);
  if (it == n->vars.end()) return -1;
  *type = 8;  // double
  *address = &it->second;
  *size = 8;
  *flags = 4;  // writable
  return 0;
}

// Processors in a chain 0 - 1 - 2 ...: port 0 of each towards the next, port 1 towards
// the previous.
struct Chain {
  Net net;
  explicit Chain(int count, uint32_t reply_wait = 1000) {
    for (int i = 0; i < count; ++i) {
      auto n = std::make_unique<Node>();
      n->net = &net;
      n->id = i;
      for (auto &s : n->send) s.assign(kChannelWords, 0);
      if (i + 1 < count) n->ports[0] = {i + 1, 1};
      if (i > 0) n->ports[1] = {i - 1, 0};
      net.nodes.push_back(std::move(n));
    }
    for (int i = 0; i < count; ++i) {
      Node *n = net.nodes[i].get();
      int via[VTZPR_MP_MAX_CPUS];
      for (int t = 0; t < count; ++t) via[t] = t > i ? 0 : t < i ? 1 : -1;
      int neighbour[VTZPR_MP_PORTS] = {i + 1 < count ? i + 1 : -1, i - 1, -1, -1};
      vtzpr_mp_link link{rd32, wr32, rd64, wr64, nullptr, n, nullptr};
      std::string path = "/srv/boards/APP" + std::to_string(i) + ".elf";
      vtzpr_mp_node_init(&n->mp, i, count, via, neighbour, path.c_str(), &link, lookup, n);
      n->mp.reply_wait_passes = reply_wait;
    }
  }
  Node &operator[](int i) { return *net.nodes[i]; }
  void passes(int count, std::vector<int> silent = {}) {
    for (int k = 0; k < count; ++k)
      for (auto &n : net.nodes)
        if (std::find(silent.begin(), silent.end(), n->id) == silent.end()) vtzpr_mp_server_pass(&n->mp);
  }
  // One model step on every processor: read before the sequences, write after.
  void step() {
    for (auto &n : net.nodes) vtzpr_mp_vl_read(&n->mp);
    for (auto &n : net.nodes) vtzpr_mp_vl_write(&n->mp);
  }
  // A creation on processor i, served by passes of all but the silent ones.
  int create(int i, const char *path, vtzpr_mp_element **e, std::vector<int> silent = {}) {
    int posted = vtzpr_mp_request_post(&(*this)[i].mp, path);
    if (posted != VTZPR_MP_OK) return posted;
    int result = VTZPR_MP_PENDING;
    for (int k = 0; k < 100000; ++k) {
      if (vtzpr_mp_request_done(&(*this)[i].mp, &result, e)) return result;
      passes(1, silent);
    }
    return VTZPR_MP_PENDING;
  }
};

double as_double(uint64_t v) {
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}
uint64_t bits(double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  return v;
}

int count(vtzpr_mp_element *e) {
  int k = 0;
  for (; e; e = e->next) ++k;
  return k;
}

TEST(MpApplicationName, FromThePathWithoutItsExtension) {
  struct Case {
    const char *path, *name;
  } cases[] = {
      {"/srv/boards/PT1_3626_SL.elf", "pt1_3626_sl"},
      {"C:\\work\\Pi_3626_sl.x86", "pi_3626_sl"},
      {"plain.abc", "plain"},
      {"/dir/abc", ""},  // not longer than an extension
      {"/dir/", ""},
  };
  for (const Case &c : cases) {
    char out[VTZPR_MP_NAME];
    vtzpr_mp_application_name(c.path, out);
    EXPECT_STREQ(out, c.name) << c.path;
  }
}

TEST(MpProtocol, ValuesFlowBothWaysOneStepLate) {
  Chain c(2);
  c[1].vars["Model/y"] = 2.5;
  vtzpr_mp_element *e = nullptr;
  ASSERT_EQ(c.create(0, "App1/Model/y", &e), VTZPR_MP_OK);  // name unknown: asked by name
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(as_double(e->read_value), 2.5);
  EXPECT_STREQ(c[0].mp.learned[1], "app1");
  EXPECT_EQ(c[0].mp.state, 0);
  EXPECT_EQ(c[1].mp.state, 0);

  // The model changes its variable right after the creation: the creation's value is
  // not sent back over it.
  c[1].vars["Model/y"] = 7.0;
  c.step();
  EXPECT_EQ(as_double(e->read_value), 2.5) << "read one step late";
  c.step();
  EXPECT_EQ(as_double(e->read_value), 7.0);
  for (int k = 0; k < 3; ++k) c.step();
  EXPECT_EQ(c[1].vars["Model/y"], 7.0);

  e->write_back = bits(-1.25);
  e->changed = 1;
  c.step();  // written after this step's sequences, seen at the owner's next read
  EXPECT_EQ(c[1].vars["Model/y"], 7.0);
  c.step();
  EXPECT_EQ(c[1].vars["Model/y"], -1.25);
  c[1].vars["Model/y"] = 3.0;  // a write is taken once, not again each step
  c.step();
  c.step();
  EXPECT_EQ(c[1].vars["Model/y"], 3.0);
  EXPECT_EQ(c[0].slot_word_accesses + c[1].slot_word_accesses, 0u) << "slots move as 8-byte transfers";

  // The learned name addresses the processor directly; upper case reaches it too.
  c[1].vars["Model/z"] = 1.0;
  vtzpr_mp_element *z = nullptr;
  ASSERT_EQ(c.create(0, "APP1/Model/z", &z), VTZPR_MP_OK);
  EXPECT_EQ(as_double(z->read_value), 1.0);
  EXPECT_NE(z->source_slot, e->source_slot);
}

TEST(MpProtocol, FailedCreationsGiveTheirResults) {
  struct Case {
    const char *path;
    int result;
  } cases[] = {
      {"app1/Model/missing", VTZPR_MP_NOT_FOUND},
      {"nobody/Model/y", VTZPR_MP_NO_PROCESSOR},
      {"app1", VTZPR_MP_FAILED},
      {"app1/", VTZPR_MP_FAILED},
  };
  for (const Case &k : cases) {
    Chain c(2);
    c[1].vars["Model/y"] = 1;
    vtzpr_mp_element *e = nullptr;
    EXPECT_EQ(c.create(0, k.path, &e), k.result) << k.path;
    EXPECT_EQ(e, nullptr) << k.path;
    EXPECT_EQ(c[0].mp.state, 0) << k.path;
  }
  Chain c(2);
  std::string long_app(512, 'a'), long_short = "app1/" + std::string(2048, 'b');
  vtzpr_mp_element *e = nullptr;
  EXPECT_EQ(c.create(0, (long_app + "/x").c_str(), &e), VTZPR_MP_NAME_LONG);
  EXPECT_EQ(c.create(0, long_short.c_str(), &e), VTZPR_MP_SHORT_LONG);
  char text[256];
  vtzpr_mp_result_text(VTZPR_MP_NO_PROCESSOR, "nobody/x", text, sizeof text);
  EXPECT_NE(std::string(text).find("nobody/x"), std::string::npos);
}

TEST(MpProtocol, SilentPartnerEndsTheCreationAndTheServerServesAgain) {
  Chain c(2, 50);
  c[1].vars["Model/y"] = 3.0;
  vtzpr_mp_element *e = nullptr;
  EXPECT_EQ(c.create(0, "app1/Model/y", &e, {1}), VTZPR_MP_NO_REPLY);
  EXPECT_EQ(c[0].mp.state, 0);
  // The partner comes alive: its late reply to the abandoned request is not taken for
  // the next one, which succeeds.
  c.passes(3);
  ASSERT_EQ(c.create(0, "app1/Model/y", &e), VTZPR_MP_OK);
  EXPECT_EQ(as_double(e->read_value), 3.0);
}

// A sequence that stops waiting (its import overran) at any point of the request: what
// the server still makes for it is given back on both sides, and the next creation works.
TEST(MpProtocol, AbandonedCreationLeavesNothingBehind) {
  struct Case {
    const char *when;
    int passes;  // before the abandon; -1: until the server is done
  } cases[] = {{"before the server took it", 0}, {"while it is asked", 2}, {"after the reply", -1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.when);
    Chain c(2);
    c[1].vars["Model/y"] = 4.0;
    ASSERT_EQ(vtzpr_mp_request_post(&c[0].mp, "app1/Model/y"), VTZPR_MP_OK);
    int result = VTZPR_MP_PENDING;
    vtzpr_mp_element *e = nullptr;
    if (k.passes < 0)
      for (int i = 0; i < 100 && c[0].mp.fg_flag; ++i) c.passes(1);
    else c.passes(k.passes);
    vtzpr_mp_request_abandon(&c[0].mp);
    EXPECT_EQ(vtzpr_mp_request_post(&c[0].mp, "app1/Model/y"), c[0].mp.fg_flag ? VTZPR_MP_BUSY : VTZPR_MP_OK);
    c.passes(40);
    // Whatever the second post found, nothing of the first stays.
    if (vtzpr_mp_request_done(&c[0].mp, &result, &e) && e) vtzpr_mp_dealloc(e);
    c.passes(40);
    EXPECT_EQ(count(c[0].mp.sequence_list), 0);
    EXPECT_EQ(count(c[1].mp.variable_list), 0);
    ASSERT_EQ(c.create(0, "app1/Model/y", &e), VTZPR_MP_OK);
    EXPECT_EQ(as_double(e->read_value), 4.0);
    EXPECT_EQ(count(c[1].mp.variable_list), 1);
  }
}

TEST(MpProtocol, PartnersCreatingAtTheSameTimeBothSucceed) {
  Chain c(2);
  c[0].vars["Ctl/u"] = 11.0;
  c[1].vars["Model/y"] = 22.0;
  // Both learn each other's name first, then both ask at once by id and by name.
  for (bool by_name : {true, false}) {
    ASSERT_EQ(vtzpr_mp_request_post(&c[0].mp, "app1/Model/y"), VTZPR_MP_OK);
    ASSERT_EQ(vtzpr_mp_request_post(&c[1].mp, "app0/Ctl/u"), VTZPR_MP_OK);
    int r0 = VTZPR_MP_PENDING, r1 = VTZPR_MP_PENDING;
    vtzpr_mp_element *e0 = nullptr, *e1 = nullptr;
    bool d0 = false, d1 = false;
    for (int k = 0; k < 200 && !(d0 && d1); ++k) {
      c.passes(1);
      d0 = d0 || vtzpr_mp_request_done(&c[0].mp, &r0, &e0);
      d1 = d1 || vtzpr_mp_request_done(&c[1].mp, &r1, &e1);
    }
    ASSERT_EQ(r0, VTZPR_MP_OK) << by_name;
    ASSERT_EQ(r1, VTZPR_MP_OK) << by_name;
    EXPECT_EQ(as_double(e0->read_value), 22.0);
    EXPECT_EQ(as_double(e1->read_value), 11.0);
    // Neither side's values and write-backs mix.
    EXPECT_NE(e0->source_slot, e1->source_slot);
    for (int k = 0; k < 3; ++k) c.step();
    c[0].vars["Ctl/u"] = 12.0;
    e0->write_back = bits(23.0);
    e0->changed = 1;
    for (int k = 0; k < 3; ++k) c.step();
    EXPECT_EQ(c[1].vars["Model/y"], 23.0);
    EXPECT_EQ(c[0].vars["Ctl/u"], 12.0);
    EXPECT_EQ(as_double(e0->read_value), 23.0);
    EXPECT_EQ(as_double(e1->read_value), 12.0);
    vtzpr_mp_dealloc(e0);
    vtzpr_mp_dealloc(e1);
    c.passes(10);
    c[0].vars["Ctl/u"] = 11.0;
    c[1].vars["Model/y"] = 22.0;
  }
}

TEST(MpProtocol, SharedElementIsDeletedOnceWhenItsLastUserGoes) {
  Chain c(2);
  c[1].vars["Model/y"] = 1.0;
  c[1].vars["Model/w"] = 2.0;
  vtzpr_mp_element *a = nullptr, *b = nullptr, *w = nullptr;
  ASSERT_EQ(c.create(0, "app1/Model/y", &a), VTZPR_MP_OK);
  ASSERT_EQ(c.create(0, "app1/Model/y", &b), VTZPR_MP_OK);
  ASSERT_EQ(c.create(0, "app1/Model/w", &w), VTZPR_MP_OK);
  ASSERT_EQ(a, b);
  EXPECT_EQ(a->ref_count, 2);
  ASSERT_EQ(count(c[1].mp.variable_list), 2);
  int slot = a->source_slot, other = w->source_slot;

  const uint32_t del_before = c[0].send[0][VTZPR_MP_W_DEL_REQ];
  vtzpr_mp_dealloc(a);
  c.passes(5);
  EXPECT_EQ(c[0].send[0][VTZPR_MP_W_DEL_REQ], del_before) << "one user left: no delete";
  EXPECT_EQ(count(c[0].mp.sequence_list), 2);
  vtzpr_mp_dealloc(b);
  vtzpr_mp_dealloc(b);  // a release too many changes nothing
  c.passes(5);
  EXPECT_EQ(c[0].send[0][VTZPR_MP_W_DEL_REQ], del_before + 1) << "one delete for both users";
  EXPECT_EQ(count(c[0].mp.sequence_list), 1);
  EXPECT_EQ(count(c[1].mp.variable_list), 1);
  // Only the freed slot is given back; the neighbour in the same bit word stays taken.
  EXPECT_EQ(vtzpr_mp_get_free_vl_offset(&c[1].mp, 1), slot);
  EXPECT_NE(vtzpr_mp_get_free_vl_offset(&c[1].mp, 1), other);
  c[1].vars["Model/w"] = 5.0;
  c.step();
  c.step();
  EXPECT_EQ(as_double(w->read_value), 5.0);
}

TEST(MpProtocol, ReleaseRacingAReuseKeepsTheElementHandedOut) {
  Chain c(2);
  c[1].vars["Model/y"] = 4.0;
  vtzpr_mp_element *a = nullptr, *b = nullptr;
  ASSERT_EQ(c.create(0, "app1/Model/y", &a), VTZPR_MP_OK);
  // The only user goes while a new creation for the same variable is on its way: the
  // owner reuses its element for the reply before the delete arrives.
  ASSERT_EQ(vtzpr_mp_request_post(&c[0].mp, "app1/Model/y"), VTZPR_MP_OK);
  vtzpr_mp_server_pass(&c[0].mp);  // request sent
  vtzpr_mp_server_pass(&c[0].mp);
  vtzpr_mp_server_pass(&c[1].mp);  // owner replies (reuse)
  vtzpr_mp_dealloc(a);
  int r = VTZPR_MP_PENDING;
  for (int k = 0; k < 20 && !vtzpr_mp_request_done(&c[0].mp, &r, &b); ++k) c.passes(1);
  ASSERT_EQ(r, VTZPR_MP_OK);
  c.passes(10);
  ASSERT_EQ(count(c[1].mp.variable_list), 1) << "the owner's element outlives the delete";
  ASSERT_EQ(count(c[0].mp.sequence_list), 1);
  c[1].vars["Model/y"] = 9.0;
  c.step();
  c.step();
  EXPECT_EQ(as_double(c[0].mp.sequence_list->read_value), 9.0);
}

// A server in its error state says so once, as a report of the board, and counts its
// passes.
TEST(MpProtocol, TheErrorStateIsReportedOnceAndItsPassesCounted) {
  Chain c(2);
  static std::vector<std::string> said;
  said.clear();
  c[0].mp.link.warn = [](void *, const char *text) { said.push_back(text); };
  c[0].mp.state = 7;
  c.passes(3);
  EXPECT_EQ(said, std::vector<std::string>{"MP-Server in state ERROR."});
  EXPECT_EQ(c[0].mp.error_passes, 3u);
}

TEST(MpProtocol, FiveHundredSlotsPerPort) {
  Chain c(2);
  for (int i = 0; i < VTZPR_MP_SLOTS + 1; ++i) c[1].vars["v" + std::to_string(i)] = i;
  vtzpr_mp_element *e = nullptr;
  for (int i = 0; i < VTZPR_MP_SLOTS; ++i)
    ASSERT_EQ(c.create(0, ("app1/v" + std::to_string(i)).c_str(), &e), VTZPR_MP_OK) << i;
  EXPECT_EQ(c.create(0, "app1/v500", &e), VTZPR_MP_NO_SPACE);
  char text[256];
  vtzpr_mp_result_text(VTZPR_MP_NO_SPACE, "app1/v500", text, sizeof text);
  EXPECT_STREQ(text, "Could not create remote variable 'app1/v500'. There is no free space in any Velolink buffer.");
}

TEST(MpProtocol, RelayForwardsBothWaysOneStepLater) {
  Chain c(3);
  c[2].vars["Model/y"] = 1.0;
  vtzpr_mp_element *e = nullptr;
  ASSERT_EQ(c.create(0, "app2/Model/y", &e), VTZPR_MP_OK);
  ASSERT_EQ(count(c[1].mp.routing_list), 1);
  c[1].vars["Model/n"] = 1.0;  // a direct neighbour's variable alongside
  vtzpr_mp_element *direct = nullptr;
  ASSERT_EQ(c.create(0, "app1/Model/n", &direct), VTZPR_MP_OK);
  c[2].vars["Model/y"] = 6.0;
  c[1].vars["Model/n"] = 6.0;
  c.step();
  c.step();
  EXPECT_EQ(as_double(direct->read_value), 6.0);
  EXPECT_EQ(as_double(e->read_value), 1.0) << "a relay adds one step";
  c.step();
  EXPECT_EQ(as_double(e->read_value), 6.0);
  for (int k = 0; k < 4; ++k) c.step();
  EXPECT_EQ(c[2].vars["Model/y"], 6.0) << "the creation's value is not sent back";
  e->write_back = bits(8.0);
  e->changed = 1;
  for (int k = 0; k < 4; ++k) c.step();
  EXPECT_EQ(c[2].vars["Model/y"], 8.0);
  vtzpr_mp_dealloc(e);
  c.passes(10);
  EXPECT_EQ(count(c[0].mp.sequence_list), 1);
  EXPECT_EQ(count(c[1].mp.routing_list), 0);
  EXPECT_EQ(count(c[2].mp.variable_list), 0);
}


std::vector<std::string> lines;
void keep_line(void *, const char *line) { lines.emplace_back(line); }

std::string slot_line(int port, int slot, const char *value) {
  return "VL " + std::to_string(port) + ", Offset " + std::to_string(slot) + ", Value " + value;
}

// Each processor of a chain prints its own part of one remote variable: the user its
// source, the relay both its slots, the owner its destination, with the words there now.
TEST(MpDiagnostics, EachProcessorPrintsItsPartOfAVariable) {
  Chain c(3);
  c[2].vars["Model/y"] = 1.0;  // 0x3ff0000000000000
  vtzpr_mp_element *e = nullptr;
  ASSERT_EQ(c.create(0, "app2/Model/y", &e), VTZPR_MP_OK);
  e->write_back = bits(-2.0);  // 0xc000000000000000, sent back by the next step
  e->changed = 1;
  c.step();
  c.step();
  vtzpr_mp_element *relay = c[1].mp.routing_list, *owner = c[2].mp.variable_list;
  ASSERT_TRUE(relay && owner);
  const std::string seq = "Remote variables with corresponding sequence on local node.",
                    routed = "Remote variables which are routed via local node.",
                    owned = "Remote variables with corresponding variables on local node.";
  const char *one = "00000000 3ff00000", *back = "00000000 c0000000";
  const std::vector<std::string> expected[3] = {
      {seq, slot_line(e->source_port, e->source_slot, one), routed, owned},
      {seq, routed, slot_line(relay->source_port, relay->source_slot, one),
       slot_line(relay->dest_port, relay->dest_slot, back), owned},
      {seq, routed, owned, slot_line(owner->dest_port, owner->dest_slot, back)},
  };
  for (int i = 0; i < 3; ++i) {
    lines.clear();
    vtzpr_mp_print_remote_variable_info(&c[i].mp, keep_line, nullptr);
    EXPECT_EQ(lines, expected[i]) << "processor " << i;
  }
  EXPECT_EQ(c[0].slot_word_accesses, 0u);

  // The first slots of each port; a count beyond the slots prints them all and no more.
  lines.clear();
  vtzpr_mp_print_velolink_info(&c[0].mp, 2, keep_line, nullptr);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Print first 2 offsets from all velolinks", "VL 0 used", "00000000 00000000",
                                      "00000000 00000000", "VL 1 not used", "VL 2 not used", "VL 3 not used"}));
  lines.clear();
  vtzpr_mp_print_velolink_info(&c[0].mp, 100000, keep_line, nullptr);
  ASSERT_EQ(lines.size(), 1u + 4u + VTZPR_MP_SLOTS);
  EXPECT_EQ(lines[2 + (e->source_slot - VTZPR_MP_SLOT_FIRST) / 2], one);
  EXPECT_EQ(c[0].slot_word_accesses, 0u);
}

}  // namespace
