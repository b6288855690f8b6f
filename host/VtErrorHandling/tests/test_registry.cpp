// Message codes: the module registry rows, text lookup and registration.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <thread>
#include <vector>

#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtErrorCodes.h"

namespace {

// The registry written out slot by slot, independently of the compact row table in the library.
struct Expected {
  std::uint32_t module, sub;
};

// Builds one entry for each registered module. A rising run pairs consecutive modules with
// consecutive sub-module numbers, while a flat group gives its modules the same number. In the run
// from 0x11D, which starts at 45, module 0x120 gets 45 + 3 = 48 and module 0x135 gets 45 + 24 =
// 69.
std::vector<Expected> expectedSlots() {
  std::vector<Expected> slots;
  auto rising = [&](std::uint32_t first, std::uint32_t last, std::uint32_t sub) {
    for (std::uint32_t m = first; m <= last; ++m) slots.push_back({m, sub++});
  };
  auto flat = [&](std::initializer_list<std::uint32_t> modules, std::uint32_t sub) {
    for (std::uint32_t m : modules) slots.push_back({m, sub});
  };
  rising(0x000, 0x003, 1);
  rising(0x004, 0x00D, 4);
  flat({0x00E, 0x00F}, 13);
  // Numbers can repeat: these three modules share 4 with module 0x004, so a sub-module number
  // alone does not identify a module.
  flat({0x010, 0x011, 0x012}, 4);
  rising(0x013, 0x013, 14);
  rising(0x014, 0x015, 14);
  rising(0x016, 0x016, 14);
  rising(0x017, 0x019, 16);
  rising(0x100, 0x119, 19);
  flat({0x11A, 0x11B}, 4);
  rising(0x11C, 0x11C, 45);
  rising(0x11D, 0x140, 45);
  flat({0x141, 0x142}, 80);
  rising(0x143, 0x14D, 80);
  // The runs leave 0x01A to 0x0FF and 0x14E to 0x17F without entries; the edge cases below take
  // their unregistered modules from these gaps and from just past 0x1B1.
  rising(0x180, 0x1B1, 91);
  return slots;
}

TEST(ModuleRegistry, EveryRowMapsToItsSubModule) {
  const auto slots = expectedSlots();
  // Checks the expected list itself before it judges the library: the runs hold 26 + 26 + 2 + 1 +
  // 36 + 2 + 11 + 50 = 154 modules, and the last one ends at 91 + 49 = 140.
  ASSERT_EQ(slots.size(), 154u);
  EXPECT_EQ(slots.back().sub, 140u);
  for (const Expected& e : slots) {
    std::uint32_t main = 0, sub = 0;
    // Any code of the module: its group and number bits take no part.
    lookupModuleNumbers((e.module << 20) | 0x5A5A5, main, sub);
    EXPECT_EQ(main, 128u) << std::hex << e.module;
    EXPECT_EQ(sub, e.sub) << std::hex << e.module;
  }
  const VtCErrorHandlingResourceImport& d = VtCErrorHandlingResourceImport::instance();
  // The library reports one slot more than the modules listed here, so this number and the 154
  // above are not interchangeable.
  EXPECT_EQ(d.slotCount(), 155u);
  EXPECT_GE(d.slotSize(), 16u);
}

// Probes the first module after a run (0x01A, 0x14E, 0x1B2), where both numbers must be 0, and
// codes inside the runs, where the main number is 128.
TEST(ModuleRegistry, ModuleNumberLookupEdges) {
  struct Case {
    std::uint32_t code, main, sub;
  } cases[] = {
      {0x13500003, 128, 69}, {0x00000000, 128, 1}, {0x100800, 128, 2},
      {0x01A00000, 0, 0},    {0x1B200000, 0, 0},   {0x80100000, 128, 2},  // bit 31 ignored
      {0x01B00000, 0, 0},    {0x14E00000, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting from 99 proves that the lookup writes both outputs even for an unregistered module,
    // instead of leaving the caller's values in place.
    std::uint32_t main = 99, sub = 99;
    lookupModuleNumbers(c.code, main, sub);
    EXPECT_EQ(main, c.main) << std::hex << c.code;
    EXPECT_EQ(sub, c.sub) << std::hex << c.code;
  }
}

// A code holds its module from bit 20 up, its group from bit 11 and the text number in the low 11
// bits. 0x102006 is module 1, group 4, number 6: group 4 starts at text 11 and has 7 texts, so
// this is text 17, its last, and number 7 yields the empty string. Numbers 0x400 to 0x409 select
// the common texts whatever the group, as 0x105C01 (group 11, number 0x401) shows.
TEST(MessageTexts, LookupTable) {
  const std::string memory = "Memory allocation failed. Probably not enough memory available for requested operation.";
  struct Case {
    std::uint32_t code;
    std::string text;
  } cases[] = {
      {0x400,
       "Internal error. Vantor Support information: NULL pointer error. Pointer '%1' should point to a valid memory address."},
      {0x401, memory},
      {0x402, "Internal error. Vantor Support information: Mutex initialization failed."},
      {0x403, "Internal error. Vantor Support information: Mutex lock operation failed"},
      {0x404, "Internal error. Vantor Support information: Mutex unlock operation failed."},
      {0x405, "Internal error. Vantor Support information: Parameter '%1' has the invalid value '%2'."},
      {0x406, "Internal error. Vantor Support information: Could not read memory position \"%1\"."},
      {0x407, "Internal error. Vantor Support information: Could not write memory position '%1'."},
      {0x408, "Internal error. Vantor Support information: Parameter \"%1\" could not be set."},
      {0x409, "Internal error. Vantor Support information: Parameter \"%1\" could not be read."},
      {0x40A, ""},
      {0x101401, memory},
      {0x105C01, memory},
      {0x1A00401, memory},  // common texts need no registered module
      {0x100000 + 0, "Message cannot be sent due to a message buffer underflow. All %1 message(s) already in use."},
      {0x100000 + 1, "Log file could not be created."},
      {0x100000 + 3, "The generic master error list used during program/process initialization contained at errors."},
      {0x100000 + 4, ""},
      {0x100800, ""},
      {0x101000 + 3, "Could not deserialize message from buffer at %1: detected a superflous fixed string at index %2"},
      {0x101000 + 5, ""},
      {0x101800, ""},
      {0x102000 + 6, "Error while deserializing buffer at %1 into an ErrorList: termination bytes mismatch"},
      {0x102000 + 7, ""},
      {0x104800, ""},
      {0x105000 + 1, "'Unexpected ''%1'' exception signalled. Process will be terminated.'"},
      {0x105000 + 3, "Maximum number of terminate handler installed. Could not register the additional handler."},
      {0x105800 + 3, "ErrorList buffer could not be created."},
      {0x105800 + 4, ""},
      {0x106000, ""},  // group 12: beyond module 1's groups
      {0x01A00000, ""},
      {0x80100001, ""},  // bit 31 set: no slot in the text lookup
  };
  for (const Case& c : cases) EXPECT_EQ(lookupMessageText(c.code), c.text) << std::hex << c.code;
  EXPECT_NE(std::string(lookupMessageText(0x105000)), "");
}

TEST(MessageTexts, ModuleOneTableHasItsShape) {
  const VtResText& t = errorLibraryTexts();
  EXPECT_EQ(t.textCount, 31u);
  EXPECT_EQ(t.groupCount, 12u);
  EXPECT_EQ(t.moduleCode, 0x100000u);
  // The groups lie end to end: each first index is the previous first index plus its count, up to
  // 27 + 4 = 31, the table's text count. Adding a text to one group therefore shifts the first
  // index of all later groups.
  const VtResTextGroup groups[] = {{0, 4},  {4, 1},  {5, 5},  {10, 1}, {11, 7}, {18, 1},
                                   {19, 1}, {20, 1}, {21, 1}, {22, 1}, {23, 4}, {27, 4}};
  for (std::uint32_t g = 0; g < 12; ++g) {
    EXPECT_EQ(t.groups[g].firstText, groups[g].firstText) << g;
    EXPECT_EQ(t.groups[g].textCount, groups[g].textCount) << g;
  }
}

const char* const kTextsA[] = {"first A", "second A"};
const char* const kTextsB[] = {"only B"};
const VtResTextGroup kGroupsA[] = {{0, 2}};
// Group 0 is empty and group 1 owns the single text, so this table answers at 0x12000800 and not
// at 0x12000000.
const VtResTextGroup kGroupsB[] = {{0, 0}, {0, 1}};
const VtResText kTableA = {kTextsA, 2, kGroupsA, 1, 0x12000000};
const VtResText kTableB = {kTextsB, 1, kGroupsB, 2, 0x12000000};
// Module 0x01A has no registry slot, so registering and unregistering this table must both return
// false.
const VtResText kNoSlot = {kTextsA, 2, kGroupsA, 1, 0x01A00000};
// The group claims two texts while the table has none and a null array; a lookup must still yield
// the empty string.
const VtResText kNoTexts = {nullptr, 0, kGroupsA, 1, 0x12100000};

TEST(MessageTexts, RegisterReplaceUnregister) {
  EXPECT_FALSE(VtCErrorManager::registerMessages(nullptr));
  EXPECT_FALSE(VtCErrorManager::unregisterMessages(nullptr));
  EXPECT_FALSE(VtCErrorManager::registerMessages(&kNoSlot));
  EXPECT_FALSE(VtCErrorManager::unregisterMessages(&kNoSlot));
  // Module 0x120 has a slot but no table yet, which reads the same as a missing text.
  EXPECT_EQ(std::string(lookupMessageText(0x12000001)), "");

  ASSERT_TRUE(VtCErrorManager::registerMessages(&kTableA));
  EXPECT_EQ(std::string(lookupMessageText(0x12000001)), "second A");
  EXPECT_EQ(std::string(lookupMessageText(0x12000002)), "");
  ASSERT_TRUE(VtCErrorManager::registerMessages(&kTableB));  // replaces A
  EXPECT_EQ(std::string(lookupMessageText(0x12000000)), "") << "group 0 of B holds no text";
  EXPECT_EQ(std::string(lookupMessageText(0x12000800)), "only B");
  EXPECT_TRUE(VtCErrorManager::unregisterMessages(&kTableA));  // clears whatever the slot holds
  EXPECT_EQ(std::string(lookupMessageText(0x12000800)), "");

  ASSERT_TRUE(VtCErrorManager::registerMessages(&kNoTexts));
  EXPECT_EQ(std::string(lookupMessageText(0x12100000)), "");
  EXPECT_TRUE(VtCErrorManager::unregisterMessages(&kNoTexts));
}

// Libraries register their texts from load constructors; several threads may load at once.
TEST(MessageTexts, LibrariesRegisterWhileLoadedFromSeveralThreads) {
  const std::vector<std::string> modules = {VTERR_TEXT_MODULES};
  ASSERT_FALSE(modules.empty());
  // Repeating the cycle shows that a slot cleared by an unload can be filled again by the next
  // load.
  for (int round = 0; round < 3; ++round) {
    // Sized up front so that each loader thread writes only its own element and the vector never
    // reallocates under them.
    std::vector<void*> handles(modules.size(), nullptr);
    std::vector<std::thread> loaders;
    for (std::size_t i = 0; i < modules.size(); ++i)
      loaders.emplace_back([&, i] { handles[i] = dlopen(modules[i].c_str(), RTLD_NOW | RTLD_LOCAL); });
    for (auto& t : loaders) t.join();
    for (std::size_t i = 0; i < modules.size(); ++i) ASSERT_NE(handles[i], nullptr) << dlerror();
    for (std::size_t i = 0; i < modules.size(); ++i) {
      // Group 1, number 2 of the module: for the first library this is 0x18000802, which selects
      // the third entry of its text array.
      const std::uint32_t code = ((0x180u + static_cast<std::uint32_t>(i)) << 20) | (1u << 11) | 2u;
      EXPECT_EQ(std::string(lookupMessageText(code)), "text of module " + std::to_string(0x180 + i));
    }
    std::vector<std::thread> unloaders;
    // Closing the last handle runs the library's destructor function, which unregisters its table
    // before the memory holding the texts is unmapped.
    for (void* h : handles) unloaders.emplace_back([h] { dlclose(h); });
    for (auto& t : unloaders) t.join();
    for (std::size_t i = 0; i < modules.size(); ++i) {
      // The same codes must now give the empty string; a slot still pointing at the table would
      // lead into unloaded memory.
      const std::uint32_t code = ((0x180u + static_cast<std::uint32_t>(i)) << 20) | (1u << 11) | 2u;
      EXPECT_EQ(std::string(lookupMessageText(code)), "");
    }
  }
}

}  // namespace
