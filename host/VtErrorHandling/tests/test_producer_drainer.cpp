// Producers on several threads and one draining message manager share the queues.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ManagerProbe.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {

TEST(ProducersAndDrainer, ShareTheQueues) {
  drainMessages();
  VtCErrorManager& em = manager();
  em.setMessageManagerThreadState(true);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> messages{0}, listEntries{0};
  std::thread drainer([&] {
    for (;;) {
      VtNRtosAbstraction::condWait(em.getMessageManagerCond(), em.getMessageManagerMutex(), 10);
      VtCErrorListPool sink(1, 20, 4, 300, 0);
      em.getToBeSentMessages(sink);
      messages += sink.getNumberOfUsedEntries();
      VtCErrorListPool lists(1, 20, 4, 300, 0);
      em.getToBeSentErrorLists(lists);
      listEntries += lists.getNumberOfUsedEntries();
      if (stop && em.getNumberOfMessages() == 0 && em.getNumberOfErrorListEntries() == 0) return;
    }
  });
  constexpr int kProducers = 6, kEach = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&em, p] {
      VtCErrorListPool* pool = em.createErrorList(0, 3, 20, 4, 300);
      for (int i = 0; i < kEach; ++i) {
        const auto code = 0x12000000u + static_cast<std::uint32_t>(p * kEach + i);
        em.sendInfo(VtCErrorManager::Queue, code, 1, "producer", "%d", i);
        if (i % 20 == 0) {
          pool->setError(code, 2, "listed");
          em.sendErrorList(*pool, VtCErrorManager::Queue);
        }
      }
      em.deleteErrorList(pool);
    });
  for (auto& t : producers) t.join();
  stop = true;
  drainer.join();
  em.setMessageManagerThreadState(false);
  EXPECT_GT(messages.load(), 0u);
  EXPECT_GT(listEntries.load(), 0u);
  EXPECT_EQ(em.getNumberOfMessages(), 0u);
  // Every message is back in the pool: 31 reports queue again before the underflow warning.
  for (int i = 0; i < 31; ++i)
    em.sendInfo(VtCErrorManager::Queue, 0x12000001u + static_cast<std::uint32_t>(i), 1, "again");
  const auto q = drainMessages();
  ASSERT_EQ(q.size(), 31u);
  for (const QueuedMessage& m : q) EXPECT_NE(m.code, 0x100000u);
}

}  // namespace
