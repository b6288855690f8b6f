// The version registry read by a host process from the configuration block alone, with
// its own reader of the layout, while the board registers and once it is done.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>

#include <dlfcn.h>

#include "ProcessorBoardAccessHelper/VTCVCMReader.hpp"
#include "kernel_board.hpp"
#include "kernel_probe.h"
#include "vtp32/vtp32.h"

namespace {

namespace fs = std::filesystem;

// The registry as a host reads it: a 24-byte header at configuration offset 0x458, then
// entries of 14 words and a 32-byte name, walked depth first. Offsets are relative to
// the configuration block, which the host reaches through the uncached window.
struct Entry {
  std::uint32_t offset = 0;
  std::int32_t id = 0;
  std::uint32_t status = 0, version = 0, version2 = 0, next = 0, child = 0, chain = 0, user = 0;
  std::uint32_t data_offset = 0, data_size = 0, kind = 0;
  std::string name;
  bool name_terminated = false;
  std::vector<std::uint32_t> data;
  int depth = 0;
  int parent = -1;  // index into the walk
};

class RegistryReader {
 public:
  static constexpr std::uint32_t kBase = 0x27FF0000u;
  explicit RegistryReader(const zpr::BoardMemory& m) : m_(m) {}

  bool header(std::uint32_t* count) const {
    if (m_.loadAcquire32(kBase + 0x458 + 0x10) != 0xA56BDCE7u) return false;
    if (m_.read32(kBase + 0x458) != 0x0107000Fu || m_.read32(kBase + 0x458 + 0x0C) != 32) return false;
    *count = m_.read32(kBase + 0x458 + 0x08);
    return true;
  }

  enum class Walk { Whole, Grew, Broken };

  // Every entry reachable from the root, a module before its sub-modules. Grew: more
  // entries than the header announced (the board registered meanwhile; read again).
  // Broken: no valid header, or a link that leaves board memory or repeats.
  Walk walk(std::vector<Entry>* out) const {
    std::uint32_t count;
    if (!header(&count)) return Walk::Broken;
    out->clear();
    std::set<std::uint32_t> seen;
    return visit(m_.read32(kBase + 0x458 + 0x14), 0, -1, count + 1, &seen, out);
  }

  // As the host's registry readers do: read again while the registry grows under them.
  Walk walkSettled(std::vector<Entry>* out) const {
    Walk w = Walk::Grew;
    for (int tries = 0; tries < 100 && w == Walk::Grew; ++tries) w = walk(out);
    return w;
  }

 private:
  Walk visit(std::uint32_t offset, int depth, int parent, std::uint32_t limit, std::set<std::uint32_t>* seen,
             std::vector<Entry>* out) const {
    while (offset) {
      std::uint32_t at = kBase + offset;
      if (!m_.contains(at, 88) || !seen->insert(offset).second) return Walk::Broken;
      if (out->size() >= limit) return Walk::Grew;
      Entry e;
      e.offset = offset;
      std::uint32_t w[22];  // 14 words, then the name
      m_.read(at, std::as_writable_bytes(std::span<std::uint32_t>(w)));
      e.id = static_cast<std::int32_t>(w[0]);
      e.status = w[1];
      e.version = w[2];
      e.version2 = w[3];
      e.next = w[6];
      e.child = w[7];
      e.chain = w[8];
      e.user = w[9];
      e.data_offset = w[10];
      e.data_size = w[11];
      e.kind = w[12];
      const char* name = reinterpret_cast<const char*>(&w[14]);
      for (int i = 0; i < 32; ++i) {
        char c = name[i];
        if (!c) {
          e.name_terminated = true;
          break;
        }
        e.name.push_back(c);
      }
      if (e.data_offset && e.data_size <= 0x10000 && m_.contains(kBase + e.data_offset, e.data_size)) {
        e.data.resize(e.data_size / 4);
        m_.read(kBase + e.data_offset, std::as_writable_bytes(std::span<std::uint32_t>(e.data)));
      }
      e.depth = depth;
      e.parent = parent;
      out->push_back(e);
      int self = static_cast<int>(out->size()) - 1;
      if (e.child) {
        Walk w = visit(e.child, depth + 1, self, limit, seen, out);
        if (w != Walk::Whole) return w;
      }
      offset = e.next;
    }
    return Walk::Whole;
  }
  const zpr::BoardMemory& m_;
};

std::string cut(const std::string& s) { return s.substr(0, 31); }

class KernelRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-kreg-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  fs::path runtime_;
};

TEST_F(KernelRegistry, HostWalksEveryEntryWhileAndAfterTheBoardRegisters) {
  kprobe::ProbeBoard board("registry", runtime_);
  ASSERT_TRUE(board.ready());
  RegistryReader reader(board.memory());

  // While the board registers: every walk is a consistent tree.
  int walks = 0;
  std::size_t largest = 0;
  while (board.probe(4) != KPROBE_DONE) {
    std::vector<Entry> tree;
    ASSERT_EQ(reader.walkSettled(&tree), RegistryReader::Walk::Whole);
    for (const Entry& e : tree) {
      ASSERT_TRUE(e.name_terminated) << e.id;
      if (e.id >= 7100 && e.id < 7100 + 100 * static_cast<int>(KPROBE_GROUPS)) {
        unsigned g = (e.id - 7100) / 100, c = (e.id - 7100) % 100;
        ASSERT_EQ(e.name, cut("Probe module " + std::to_string(g) + "." + std::to_string(c) + " with a long name"));
      }
    }
    largest = std::max(largest, tree.size());
    walks++;
  }
  EXPECT_GT(walks, 5);

  std::vector<Entry> tree;
  ASSERT_EQ(reader.walk(&tree), RegistryReader::Walk::Whole);
  std::uint32_t count;
  ASSERT_TRUE(reader.header(&count));
  EXPECT_EQ(tree.size(), count);
  EXPECT_GE(tree.size(), largest);

  std::map<std::int32_t, int> first;  // id -> index of its first entry
  for (int i = 0; i < static_cast<int>(tree.size()); ++i) first.emplace(tree[i].id, i);
  ASSERT_TRUE(first.count(1001));
  const Entry& vcm = tree[first[1001]];
  EXPECT_EQ(vcm.name, "Version Control Module");
  EXPECT_EQ(vcm.version, 0x0107000Fu);
  EXPECT_EQ(vcm.kind, 1u);
  ASSERT_EQ(vcm.data.size(), 1u);
  EXPECT_GE(vcm.data[0], count);  // at least one change per registration
  ASSERT_TRUE(first.count(4160));
  ASSERT_TRUE(first.count(4359));
  EXPECT_EQ(tree[first[4359]].name, "Torlib3626");
  EXPECT_EQ(tree[first[4359]].depth, 0);
  ASSERT_TRUE(first.count(4369));
  EXPECT_EQ(tree[first[4369]].name, "Message Module");
  EXPECT_EQ(tree[first[4369]].data_size, 26896u);
  EXPECT_EQ(tree[first[4369]].parent, first[4359]);

  std::uint32_t probe_entries = 0;
  for (unsigned g = 0; g < KPROBE_GROUPS; ++g) {
    ASSERT_TRUE(first.count(kprobe_group_id(g))) << g;
    int gi = first[kprobe_group_id(g)];
    const Entry& group = tree[gi];
    EXPECT_EQ(group.name, "Probe group " + std::to_string(g));
    EXPECT_EQ(group.kind, 6u);
    EXPECT_EQ(group.status, 1u);
    EXPECT_EQ(group.user, g);
    EXPECT_EQ(group.parent, first[4359]);
    probe_entries++;
    int previous = -1;
    for (unsigned c = 0; c < KPROBE_CHILDREN; ++c) {
      kprobe_child want = kprobe_child_of(g, c);
      ASSERT_TRUE(first.count(want.id)) << want.id;
      int ci = first[want.id];
      const Entry& e = tree[ci];
      EXPECT_EQ(e.parent, gi);
      EXPECT_GT(ci, previous);  // siblings in registration order
      previous = ci;
      EXPECT_EQ(e.version, want.major << 24 | want.minor << 16 | want.sub << 8 | want.type) << want.id;
      EXPECT_EQ(e.version2, want.type_number << 16 | want.patch) << want.id;
      EXPECT_EQ(e.status, want.status) << want.id;
      EXPECT_EQ(e.kind, 0u);
      ASSERT_EQ(e.data.size(), want.data_words) << want.id;
      for (std::uint32_t k = 0; k < want.data_words; ++k) EXPECT_EQ(e.data[k], kprobe_data_word(want.id, k));
      probe_entries++;
    }
  }
  EXPECT_EQ(probe_entries, board.probe(8));
  EXPECT_EQ(board.stop(), 0);
}

// The helper library's reader through the board-access library equals this walk: the
// same entries in the same order, with their names, versions, links and data blocks.
TEST_F(KernelRegistry, TheHelpersReaderSeesTheSameTree) {
  setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
  kprobe::ProbeBoard board("registry", runtime_);
  ASSERT_TRUE(board.ready());
  void* lib = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  VTCHlibWrapper wrapper;
  wrapper.SetDllHandle(lib);
  std::uint32_t index = 0;
  std::int32_t word = 0;
  ASSERT_EQ(wrapper.RegisterHostApp(&index, L"vcmread", &word), 0);
  VTCVCMReader vcm;
  vcm.Initialize(&wrapper, 1);
  vcm.SetBoard(std::wstring(board.name().begin(), board.name().end()));

  // While the board registers: whatever a read gives is a consistent tree.
  int reads = 0;
  while (board.probe(4) != KPROBE_DONE) {
    const std::int32_t status = vcm.ReadModules(1);
    ASSERT_TRUE(status == 0 || status == VTCVCMReader::kTooManyModules) << status;
    if (status != 0) continue;
    reads++;
    for (std::int32_t h = 0; h < vcm.GetModuleCount(); ++h) {
      EXPECT_LT(vcm.GetNextModuleHandle(h), vcm.GetModuleCount());
      EXPECT_TRUE(vcm.GetSubModuleHandle(h) == -1 || vcm.GetSubModuleHandle(h) == h + 1);
    }
  }
  EXPECT_GT(reads, 0);

  ASSERT_EQ(vcm.ReadModules(1), 0);
  RegistryReader reader(board.memory());
  std::vector<Entry> tree;
  ASSERT_EQ(reader.walk(&tree), RegistryReader::Walk::Whole);
  ASSERT_EQ(static_cast<std::size_t>(vcm.GetModuleCount()), tree.size());
  for (std::int32_t h = 0; h < vcm.GetModuleCount(); ++h) {
    const Entry& e = tree[static_cast<std::size_t>(h)];
    const _tVCMModule* m = vcm.GetModule(h);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->lId, e.id) << h;
    EXPECT_EQ(m->ulStatus, e.status) << h;
    EXPECT_EQ(m->ulVersion, e.version) << h;
    EXPECT_EQ(m->ulVersion2, e.version2) << h;
    std::wstring name;
    vcm.GetModuleName(h, name);
    EXPECT_EQ(name, std::wstring(e.name.begin(), e.name.end())) << h;
    const std::uint32_t* data = vcm.GetAdditionalModuleMemory(h);
    if (e.data_offset && e.data_size > 0 && (e.data_size + 3) / 4 <= 0x4000) {
      ASSERT_NE(data, nullptr) << h;
      for (std::size_t k = 0; k < e.data.size(); ++k) ASSERT_EQ(data[k], e.data[k]) << h << " word " << k;
    } else {
      EXPECT_EQ(data, nullptr) << h;
    }
    if (e.parent >= 0 && e.parent + 1 == h) { EXPECT_EQ(vcm.GetSubModuleHandle(e.parent), h); }
  }
  EXPECT_EQ(vcm.SearchModule("message module"), vcm.SearchModule(4369));
  EXPECT_EQ(vcm.SearchModule("Message"), -1);
  std::wstring version;
  vcm.GetModuleVersion(vcm.SearchModule(4359), version);
  EXPECT_EQ(version, L"2.4");
  wrapper.UnregisterHostApp(&index);
  dlclose(lib);
  EXPECT_EQ(board.stop(), 0);
}

}  // namespace
