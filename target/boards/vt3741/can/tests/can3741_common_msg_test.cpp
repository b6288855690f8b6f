// The CAN driver in an image that links the board library's message module: a module's start
// reports through it (class, module, number and text as the driver composed them), and the
// driver's own record keeps them too.
#include <string>
#include <vector>

#include "can3741_fixture.hpp"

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
// The message module's names (the driver's sources see them renamed).
extern "C" {
typedef int (*hook_fn)(int, int, int, int, const char *);
hook_fn msg_debug_hook_set(hook_fn hook);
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

}  // namespace
