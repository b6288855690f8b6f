// Producers on several threads and one draining message manager share the queues.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ManagerProbe.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {

// Each producer keeps one message in flight, so the pool never runs short and the
// messages of one producer must arrive exactly as sent: each once, in its order.
TEST(ProducersAndDrainer, ShareTheQueues) {
  drainMessages();
  VtCErrorManager& em = manager();
  em.setMessageManagerThreadState(true);
  constexpr int kProducers = 6, kEach = 300;
  std::atomic<bool> stop{false};
  std::atomic<unsigned> listEntries{0};
  std::array<std::atomic<int>, kProducers> delivered{};  // messages of each producer taken so far
  std::vector<std::vector<int>> received(kProducers);    // drainer only, read after the join
  std::vector<std::uint32_t> strays;
  std::thread drainer([&] {
    for (;;) {
      VtNRtosAbstraction::condWait(em.getMessageManagerCond(), em.getMessageManagerMutex(), 10);
      VtCErrorListPool sink(1, 20, 4, 300, 0);
      em.getToBeSentMessages(sink);
      // A drained batch comes newest first.
      for (std::uint32_t n = sink.getNumberOfUsedEntries(); n >= 1; --n) {
        const VtCError* e = sink.getError(n);
        const std::uint32_t code = e->getErrorCode();
        long i = -1;
        e->getAdditionalParameter(1, i);
        const std::uint32_t p = (code - 0x12000000u) / kEach;
        if (code < 0x12000000u || p >= kProducers || (code - 0x12000000u) % kEach != static_cast<std::uint32_t>(i)) {
          strays.push_back(code);
          continue;
        }
        received[p].push_back(static_cast<int>(i));
        delivered[p].fetch_add(1, std::memory_order_release);
      }
      VtCErrorListPool lists(1, 20, 4, 300, 0);
      em.getToBeSentErrorLists(lists);
      listEntries += lists.getNumberOfUsedEntries();
      if (stop && em.getNumberOfMessages() == 0 && em.getNumberOfErrorListEntries() == 0) return;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&em, &delivered, p] {
      VtCErrorListPool* pool = em.createErrorList(0, 3, 20, 4, 300);
      for (int i = 0; i < kEach; ++i) {
        const auto code = 0x12000000u + static_cast<std::uint32_t>(p * kEach + i);
        em.sendInfo(VtCErrorManager::Queue, code, 1, "producer", "%d", i);
        if (i % 20 == 0) {
          pool->setError(code, 2, "listed");
          em.sendErrorList(*pool, VtCErrorManager::Queue);
        }
        // Bounded only so that a lost message fails the comparison below instead of hanging.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (delivered[p].load(std::memory_order_acquire) <= i && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      }
      em.deleteErrorList(pool);
    });
  for (auto& t : producers) t.join();
  stop = true;
  drainer.join();
  em.setMessageManagerThreadState(false);
  std::vector<int> all(kEach);
  for (int i = 0; i < kEach; ++i) all[i] = i;
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(received[p], all) << "producer " << p;
  EXPECT_TRUE(strays.empty()) << strays.size() << " messages that no producer sent";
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
