// The CAN driver in an image that links the board library's message module and registry: a
// module's start reports through the message module (class, module, number and text as the
// driver composed them; the driver's own record keeps them too), and its registry entry and the
// record it writes for the host land in the board library's registry.
#include <string>
#include <vector>

#include "can3741_fixture.hpp"
#include "can3741_vcm_common.h"

using namespace can3741_test;

namespace {

struct Seen {
  int message_class, module, number;
  std::string text;
};
std::vector<Seen> seen;
int capture(int message_class, int dialog, int module, int number, const char *text) {
  (void)dialog;
  seen.push_back({message_class, module, number, text});
  return 0;
}
// The message module's and the registry's names (the driver's sources see them renamed).
extern "C" {
typedef int (*hook_fn)(int, int, int, int, const char *);
hook_fn msg_debug_hook_set(hook_fn hook);
void vtmem_init(void);
void vcm_init(void);
}

TEST_F(CanModule, MessagesReachTheBoardLibrarysMessageModule) {
  seen.clear();
  msg_debug_hook_set(capture);
  start(standard(2, 9));
  ASSERT_EQ(exited, -1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].message_class, 1);
  EXPECT_EQ(seen[0].module, 16);
  EXPECT_EQ(seen[0].number, 401);
  EXPECT_EQ(seen[0].text, "CAN_Tp1_M1: Vantor firmware rev. 2.9 detected.");
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(std::string(messages()[0].text), seen[0].text);

  // an old firmware: its error, then the end
  seen.clear();
  can_tp1_slot_forget(address);
  start(standard(2, 7));
  EXPECT_EQ(exited, 1);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().message_class, 3);
  EXPECT_EQ(seen.back().module, 16);
  msg_debug_hook_set(nullptr);
}

TEST_F(CanModule, EntriesLandInTheBoardLibrarysRegistry) {
  vtmem_init();
  vcm_init();
  // what the boot firmware and the board initialisation leave, made through the driver's names
  vcm_module_descriptor_struct *lib = vcm_module_register(4357, nullptr, "Torlib3741", 3, 1, 1, 15, 0, 0, 0, 0);
  vcm_module_register(4129, lib, "units", 1, 0, 0, 15, 0, 0, 0, 0);
  vcm_module_register(12561, lib, "other", 1, 0, 0, 15, 0, 0, 0x123456, 0);
  vcm_module_register(12561, lib, "this", 1, 0, 0, 15, 0, 0, address & 0x1FFFFFFu, 0);
  vcm_module_register(12548, lib, "record", 1, 0, 0, 15, 0, 0, 0, 5);
  sim_can3741_firmware fw = standard();
  fw.ident = 0xBEEF1234u;
  start(fw);
  ASSERT_EQ(exited, -1);
  can3741_common_view v{};
  ASSERT_NE(can3741_common_find(12549, nullptr, &v), nullptr) << "the module's entry";
  EXPECT_STREQ(v.name, "VT3741 CAN_Tp1 Module");
  EXPECT_EQ(v.version_major * 100 + v.version_minor * 10 + v.version_sub, 190);
  EXPECT_EQ(v.status, 1u);
  ASSERT_NE(can3741_common_find(12548, nullptr, &v), nullptr);
  ASSERT_EQ(v.data_words, 5u);
  EXPECT_EQ(v.data[0], 1u);
  EXPECT_EQ(v.data[1], address);
  EXPECT_EQ(v.data[2], 0xBEEF1234u);
  EXPECT_EQ(v.data[3], 0x0208060Fu);
}

}  // namespace
