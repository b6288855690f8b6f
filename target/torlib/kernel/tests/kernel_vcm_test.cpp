// Version registry: the firmware's registry as the image finds it, registration into the
// tree and the chain, lookup, status, versions, data blocks, names, the change counter,
// and building an empty registry.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "init3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vtmem.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

// The counter is the single word in the registry entry's own data block. It is looked up anew on
// each call and read as volatile, and a missing entry gives 0.
uint32_t change_counter() {
  vcm_module_descriptor_struct* own = vcm_module_find(VCM_ID_REGISTRY, nullptr);
  return own ? *static_cast<volatile uint32_t*>(vcm_memory_ptr_get(own)) : 0;
}

// The search for the end stops at 32 bytes, so a name field without a terminator is not read
// beyond its end.
std::string name_of(const vcm_module_descriptor_struct* e) {
  return std::string(const_cast<const char*>(e->name), strnlen(const_cast<const char*>(e->name), 32));
}

// Registers version 1.0.0 of type 15 with number, patch, user word and kind all 0, for tests that
// care only about ids, parents and names.
vcm_module_descriptor_struct* reg(int32_t id, vcm_module_descriptor_struct* parent, const char* name) {
  return vcm_module_register(id, parent, name, 1, 0, 0, 15, 0, 0, 0, 0);
}

// Nothing is removed between tests, so entries pile up in one registry. Tests therefore compare
// with counts taken at their own start and use ids of their own.
class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(Registry, TheFirmwaresRegistryIsInPlace) {
  vcm_header_struct* h = vcm_header();
  EXPECT_EQ(h->valid, VCM_VALID);
  EXPECT_EQ(h->format_word, VCM_FORMAT_WORD);
  EXPECT_EQ(h->name_length, 32u);
  // Entries refer to each other by offsets, with 0 for none; vcm_entry_at() turns an offset into a
  // pointer.
  vcm_module_descriptor_struct* own = vcm_entry_at(h->root_offset);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->id, VCM_ID_REGISTRY);
  EXPECT_EQ(name_of(own), "Version Control Module");
  EXPECT_EQ(own->entry_kind, static_cast<uint32_t>(VCM_KIND_REGISTRY));
  // These four bytes are the change counter that change_counter() reads.
  EXPECT_EQ(own->data_size, 4u);
  vcm_module_descriptor_struct* firmware = vcm_module_find(VCM_ID_FIRMWARE, nullptr);
  ASSERT_NE(firmware, nullptr);
  EXPECT_EQ(firmware->version_word, SIM_FW_VERSION_WORD);
  EXPECT_EQ(vcm_entry_at(own->next_sibling), firmware);
  // The board library sits at the top level too, with its modules below it.
  vcm_module_descriptor_struct* torlib = vcm_module_find(VCM_ID_TORLIB, nullptr);
  ASSERT_NE(torlib, nullptr);
  EXPECT_NE(vcm_module_find(4369, nullptr), nullptr);
  EXPECT_EQ(vcm_entry_at(torlib->first_child)->id, 4403);
}

TEST_F(Registry, RegistrationLinksTreeAndChainAndCountsEveryChange) {
  vcm_header_struct* h = vcm_header();
  uint32_t count = h->entry_count, changes = change_counter();
  vcm_module_descriptor_struct* p = reg(9001, nullptr, "Parent");
  vcm_module_descriptor_struct* c1 = reg(9002, p, "Child one");
  vcm_module_descriptor_struct* c2 = reg(9003, p, "Child two");
  vcm_module_descriptor_struct* g = reg(9004, c1, "Grandchild");
  // Uses id 9002 a second time: this makes a further entry instead of failing or returning the
  // first one.
  vcm_module_descriptor_struct* c3 = reg(9002, p, "Child one again");
  for (auto* e : {p, c1, c2, g, c3}) {
    ASSERT_NE(e, nullptr);
    // A new entry starts with status 0 and without a data block; both are set by later calls.
    EXPECT_EQ(e->status, 0u);
    EXPECT_EQ(e->data_offset, 0u);
  }
  EXPECT_EQ(h->entry_count, count + 5);
  // One change for each registration, whatever its depth in the tree.
  EXPECT_EQ(change_counter(), changes + 5);

  // Tree: children in registration order; the parent is the last top-level entry.
  EXPECT_EQ(vcm_entry_at(p->first_child), c1);
  EXPECT_EQ(vcm_entry_at(c1->next_sibling), c2);
  EXPECT_EQ(vcm_entry_at(c2->next_sibling), c3);
  EXPECT_EQ(c3->next_sibling, 0u);
  EXPECT_EQ(vcm_entry_at(c1->first_child), g);
  EXPECT_EQ(p->next_sibling, 0u);
  vcm_module_descriptor_struct* top = vcm_entry_at(h->root_offset);
  while (top->next_sibling) top = vcm_entry_at(top->next_sibling);
  // A null parent puts the entry at the end of the top level, so walking the siblings from the
  // root must stop at p.
  EXPECT_EQ(top, p);
  // Chain of all entries: registration order.
  EXPECT_EQ(vcm_entry_at(p->chain_next), c1);
  EXPECT_EQ(vcm_entry_at(c1->chain_next), c2);
  // The grandchild stands between two children here, since the chain ignores the tree and follows
  // only the order of the calls.
  EXPECT_EQ(vcm_entry_at(c2->chain_next), g);
  EXPECT_EQ(vcm_entry_at(g->chain_next), c3);

  EXPECT_EQ(vcm_module_find(9002, nullptr), c1);
  // Given an entry, the search goes on behind it, so repeated calls find all entries with the same
  // id until the result is null.
  EXPECT_EQ(vcm_module_find(9002, c1), c3);
  EXPECT_EQ(vcm_module_find(9002, c3), nullptr);
  EXPECT_EQ(vcm_module_find(777777, nullptr), nullptr);
}

TEST_F(Registry, StatusVersionAndDataBlockOperations) {
  vcm_module_descriptor_struct* e = vcm_module_register(9100, nullptr, "Ops", 2, 3, 4, 11, 5, 6, 0x55, 4);
  ASSERT_NE(e, nullptr);
  // The first word packs major, minor, sub-version and type as bytes 02 03 04 0B, the second one
  // number 5 and patch 6 as two 16-bit halves.
  EXPECT_EQ(e->version_word, 0x0203040Bu);
  EXPECT_EQ(e->version_word2, 0x00050006u);
  EXPECT_EQ(e->version_major, 2);
  EXPECT_EQ(e->version_type_number, 5);
  EXPECT_EQ(e->user_word, 0x55u);
  EXPECT_EQ(e->entry_kind, 4u);

  // Taken after the registration, so the difference of 4 below stands for the status, the version,
  // the data block and the one successful update.
  uint32_t changes = change_counter();
  EXPECT_EQ(vcm_module_status_set(e, 1), 0);
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  EXPECT_EQ(vcm_version_update(e, 1, 9, 0, 15, 0, 2), 0);
  vcm_version_struct v = vcm_version_get(e);
  EXPECT_EQ(v.version_word, 0x0109000Fu);
  EXPECT_EQ(v.version_word2, 2u);

  uint32_t* block = static_cast<uint32_t*>(malloc_global(8));
  block[0] = 0x11111111u;
  block[1] = 0x22222222u;
  EXPECT_EQ(vcm_memory_ptr_set(e, block, 8), 0);
  EXPECT_EQ(vcm_memory_ptr_get(e), block);
  EXPECT_EQ(e->data_offset, sim_ptr_to_board(block) - VT3626_CFG_BASE);
  const uint32_t src[3] = {0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu};
  // Nine bytes exceed the block of eight, so the call refuses them all: nothing is copied and no
  // change is counted.
  EXPECT_EQ(vcm_memory_update(e, src, 9), -3);
  EXPECT_EQ(block[0], 0x11111111u);
  // Six bytes hold one whole word, so the first word is copied, the other two bytes are ignored
  // and block[1] keeps its value.
  EXPECT_EQ(vcm_memory_update(e, src, 6), 0);  // whole words only
  EXPECT_EQ(block[0], 0xAAAAAAAAu);
  EXPECT_EQ(block[1], 0x22222222u);
  EXPECT_EQ(change_counter(), changes + 4);

  // On a null entry the setters return -1 and the getters zero or null, and the change counter
  // stays as it was.
  EXPECT_EQ(vcm_module_status_set(nullptr, 1), -1);
  EXPECT_EQ(vcm_module_status_get(nullptr), 0u);
  EXPECT_EQ(vcm_version_update(nullptr, 1, 0, 0, 15, 0, 0), -1);
  EXPECT_EQ(vcm_version_get(nullptr).version_word, 0u);
  EXPECT_EQ(vcm_memory_ptr_set(nullptr, block, 8), -1);
  EXPECT_EQ(vcm_memory_ptr_get(nullptr), nullptr);
  EXPECT_EQ(vcm_memory_update(nullptr, src, 4), -1);
  EXPECT_EQ(change_counter(), changes + 4);
}

TEST_F(Registry, NamesAreCutAndNeverReadBeyondTheirEnd) {
  vcm_module_descriptor_struct* e = reg(9200, nullptr, "0123456789012345678901234567890123456789");
  ASSERT_NE(e, nullptr);
  // Of 40 characters 31 are kept, as the last of the 32 bytes is needed for the terminator.
  EXPECT_EQ(name_of(e), "0123456789012345678901234567890");
  EXPECT_EQ(e->name[31], 0);

  // A short name right before an unmapped page.
  long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  // The second page allows no access and the name ends exactly at its border. Copying a fixed 32
  // bytes from the name would crash here.
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  char* name = area + page - 4;
  memcpy(name, "RTK", 4);
  vcm_module_descriptor_struct* f = reg(9201, nullptr, name);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(name_of(f), "RTK");
  // The rest of the field is filled with zeros, so nothing left from before stands behind a short
  // name.
  for (int i = 3; i < 32; ++i) EXPECT_EQ(f->name[i], 0);
  munmap(area, 2 * page);
}

TEST_F(Registry, VersionsCompareAsTheirPackedWords) {
  struct Case {
    unsigned major, minor, sub, type;
    int flags;
    unsigned w_major, w_minor, w_sub, w_type;
    int want;
  };
  // Flags and result use the same bits: 1 for older, 2 for equal, 4 for newer. The result is the
  // true relation if it was asked for, otherwise 0: equal versions with flags 3 give 2, a newer
  // one gives 0. In the last row 0x0203000F is above 0x0202090F, so the minor version outweighs
  // the sub-version.
  const Case cases[] = {
      {1, 0, 2, 15, 3, 1, 0, 2, 15, 2},  // equal, asked "older or equal"
      {2, 3, 0, 15, 3, 1, 0, 2, 15, 0},  // newer
      {2, 2, 0, 15, 1, 2, 3, 0, 15, 1},  // older, asked "older"
      {2, 2, 0, 15, 2, 2, 3, 0, 15, 0},  // older, asked "equal"
      {1, 0, 0, 10, 7, 1, 0, 0, 11, 1},  // alpha before beta
      {1, 0, 0, 15, 7, 1, 0, 0, 11, 4},  // release after beta
      {2, 3, 0, 15, 4, 2, 2, 9, 15, 4},  // firmware 2.3.0 against 2.2.9
  };
  for (const Case& c : cases) {
    // The id repeats in each round, which does no harm because the comparison works on the
    // returned entry and not on a lookup.
    vcm_module_descriptor_struct* e =
        vcm_module_register(9300, nullptr, "V", c.major, c.minor, c.sub, c.type, 0, 0, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(vcm_version_compare(e, c.flags, c.w_major, c.w_minor, c.w_sub, c.w_type, 0, 0), c.want)
        << c.major << "." << c.minor << "." << c.sub << " vs " << c.w_major << "." << c.w_minor << "." << c.w_sub;
  }
  vcm_module_descriptor_struct* p = vcm_module_register(9301, nullptr, "P", 1, 0, 0, 15, 0, 3, 0, 0);
  EXPECT_EQ(vcm_version_compare(p, 7, 1, 0, 0, 15, 0, 2), 4);  // the patch decides when all else is equal
  // Flags 7 ask for all three relations, so 0 can only mean that there was no entry to compare.
  EXPECT_EQ(vcm_version_compare(nullptr, 7, 1, 0, 0, 15, 0, 0), 0);
}

TEST_F(Registry, VersionTexts) {
  struct Case {
    unsigned major, minor, sub, type, number, patch;
    const char* text;
  };
  // A sub-version of 0 is left out, types 10 and 11 add a or b with the number, and a patch other
  // than 0 adds p: 1, 0, 3, 10, 2, 1 gives 1.0.3a2p1.
  const Case cases[] = {
      {2, 3, 0, 15, 0, 0, "2.3"},     {10, 0, 0, 15, 0, 0, "10.0"},
      {1, 2, 3, 11, 4, 0, "1.2.3b4"}, {1, 0, 3, 10, 2, 1, "1.0.3a2p1"},
      {0, 0, 0, 0, 0, 0, "0.0"},      {255, 255, 255, 10, 65535, 65535, "255.255.255a65535p65535"},
  };
  for (const Case& c : cases) {
    char text[VCM_VERSION_TEXT_MAX];
    // Filled with x so that a missing terminator shows up as extra characters.
    memset(text, 'x', sizeof text);
    int n = vcm_version_print(text, c.major, c.minor, c.sub, c.type, c.number, c.patch);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    // The same version printed from an entry must give the same text and length as from single
    // values.
    vcm_module_descriptor_struct* e =
        vcm_module_register(9400, nullptr, "T", c.major, c.minor, c.sub, c.type, c.number, c.patch, 0, 0);
    char again[VCM_VERSION_TEXT_MAX];
    EXPECT_EQ(vcm_module_version_print(again, e), n);
    EXPECT_STREQ(again, c.text);
  }
  char text[VCM_VERSION_TEXT_MAX] = "unchanged";
  // Without an entry the result is 0 and the buffer is not touched, not even with an empty text.
  EXPECT_EQ(vcm_module_version_print(text, nullptr), 0);
  EXPECT_STREQ(text, "unchanged");
}

TEST(EmptyRegistry, DISABLED_Child) {
  ktest_boot();
  // Builds a new registry in place of the firmware's, whose entries can then no longer be found.
  // The other tests need them, so this runs in a child process.
  vcm_init();
  vcm_header_struct* h = vcm_header();
  EXPECT_EQ(h->valid, VCM_VALID);
  EXPECT_EQ(h->entry_count, 1u);
  EXPECT_EQ(h->format_word, VCM_FORMAT_WORD);
  EXPECT_EQ(h->format_word2, 0u);
  vcm_module_descriptor_struct* own = vcm_entry_at(h->root_offset);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->id, VCM_ID_REGISTRY);
  EXPECT_EQ(own->version_word, 0x0107000Fu);
  EXPECT_EQ(own->status, 1u);
  // No link leads on from the registry's own entry, so it is alone in both the chain and the top
  // level.
  EXPECT_EQ(own->chain_next, 0u);
  EXPECT_EQ(own->next_sibling, 0u);
  EXPECT_EQ(change_counter(), 2u);  // its data block, then its status
  EXPECT_EQ(vcm_module_find(VCM_ID_FIRMWARE, nullptr), nullptr);
  vcm_module_descriptor_struct* e = reg(5, nullptr, "After");
  // The first entry added to the new registry becomes the next sibling of the registry's own and
  // counts as the third change.
  EXPECT_EQ(vcm_entry_at(own->next_sibling), e);
  EXPECT_EQ(change_counter(), 3u);
}

// The child exits with 0 only if all its checks passed; otherwise its error output is shown.
TEST(EmptyRegistry, IsBuiltWithOnlyItsOwnEntry) {
  ktest::ChildResult r = ktest::run_disabled_test("EmptyRegistry.DISABLED_Child");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
