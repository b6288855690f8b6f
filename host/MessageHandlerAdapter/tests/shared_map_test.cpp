// One message map per process: libraries that each link the adapter see each other's
// stacks, and threads that submit, look up and forget the same ids at once see either the
// live message of an id or none.
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>

#include "fixture.hpp"

using namespace adapter_test;

namespace {

// Checks that a process has one message map, first across two libraries loaded at run time, then
// across eight threads with a handler each. Ids submitted through one library must be found and
// forgotten through the other and through handler_. The threads trade ids through a small array of
// atomic slots, so that submits, lookups and deletes often meet on one id. They count failures in
// atomics, which are compared after the join.
struct Client {
  void* handle = nullptr;
  std::int32_t (*submit)(int) = nullptr;
  bool (*knows)(std::int32_t) = nullptr;
  bool (*forget)(std::int32_t) = nullptr;
};

// On a failed dlopen the function pointers stay null, so the caller has to check them before a
// call.
Client load(const char* path) {
  Client c;
  // Both clients export the same names. RTLD_LOCAL keeps them apart, and dlsym finds them through
  // the handle.
  c.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_TRUE(c.handle) << dlerror();
  if (!c.handle) return c;
  c.submit = reinterpret_cast<std::int32_t (*)(int)>(dlsym(c.handle, "zpr_client_submit"));
  c.knows = reinterpret_cast<bool (*)(std::int32_t)>(dlsym(c.handle, "zpr_client_knows"));
  c.forget = reinterpret_cast<bool (*)(std::int32_t)>(dlsym(c.handle, "zpr_client_forget"));
  EXPECT_TRUE(c.submit && c.knows && c.forget);
  return c;
}

TEST_F(Connected, LibrariesLinkingTheAdapterShareOneMap) {
  const char* paths[] = {ZPR_MAP_CLIENTS};
  Client a = load(paths[0]), b = load(paths[1]);
  ASSERT_TRUE(a.submit && b.submit);
  const std::int32_t fromA = a.submit(11);
  EXPECT_TRUE(b.knows(fromA));
  EXPECT_TRUE(handler_.IsMessageOnStack(fromA));
  const std::int32_t fromB = b.submit(12);
  EXPECT_TRUE(a.knows(fromB));
  EXPECT_TRUE(b.forget(fromA));
  EXPECT_FALSE(a.knows(fromA));
  EXPECT_FALSE(handler_.IsMessageOnStack(fromA));
  // fromA was already forgotten through b; fromB is left for TearDown.
  made_.push_back(fromB);
  dlclose(a.handle);
  dlclose(b.handle);
}

TEST_F(Connected, SubmitFindAndEraseFromManyThreads) {
  handler_.GetProductInfo()->SetLogging(false);
  constexpr int kThreads = 8, kRounds = 1500;
  // 0 marks an empty slot; a kept stack has result bits set, so its id is not 0.
  std::array<std::atomic<std::int32_t>, 64> slots{};
  std::atomic<int> wrongObjects{0}, otherFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      VTCMessageGUIHandler h;
      h.InitializeMessageHandler(9, t, u"stress");
      std::mt19937 random(unsigned(t) * 7919u + 1u);
      for (int i = 0; i < kRounds; ++i) {
        auto& slot = slots[random() % slots.size()];
        try {
          switch (random() % 4) {
            case 0: {
              // exchange hands the old id to exactly one thread, which then deletes it.
              const std::int32_t old = slot.exchange(h.SubmitWarningMessage(t, tagDialogFormat(2), nullptr, false));
              if (old) h.DeleteMessage(old);
              break;
            }
            case 1: {
              // Whatever a lookup hands out is alive and is the message of that id.
              const std::int32_t id = slot.load();
              if (!id) break;
              auto m = h.GetMessageObjectFromStackId(id).query<ms::IComMessage>();
              if (!m || serviceId(m.get()) != (id & 0xFFFF)) ++wrongObjects;
              break;
            }
            case 2:
              if (const std::int32_t id = slot.load()) (void)h.GetStackSize(id), (void)h.ErrorOnStack(id);
              break;
            default:
              if (const std::int32_t id = slot.exchange(0)) h.DeleteMessage(id);
          }
        } catch (const VTCMessageHandlerException& e) {
          // Another thread may delete an id between the load and the lookup, so this message is
          // expected.
          if (e.GetErrorMessage() != u"Message not found") ++otherFailures;
        } catch (...) {
          // An exception leaving a thread's function would end the process.
          ++otherFailures;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongObjects.load(), 0);
  EXPECT_EQ(otherFailures.load(), 0);
  // Leftover stacks would fail TearDown's count of live messages.
  for (auto& slot : slots)
    if (const std::int32_t id = slot.exchange(0)) handler_.DeleteMessage(id);
  handler_.GetProductInfo()->SetLogging(true);
}

}  // namespace
