// A pool of worker threads for the servers' host calls: each thread runs an init hook when
// it starts and a term hook when it ends (the apartment set-up of its calls); shutdown
// waits a bounded time for the jobs still running. There is no way to kill a thread: one
// stuck in a job is left to finish on its own (it runs its term hook then) while shutdown
// returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zpr::win32 {

class ThreadPool {
 public:
  ThreadPool(unsigned threads, std::function<void()> onThreadStart = {}, std::function<void()> onThreadEnd = {});
  ~ThreadPool();  // shutdown(0) if not done
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False once shutdown has begun.
  bool submit(std::function<void()> job);
  // Jobs not yet started are dropped; true when every thread ended within wait.
  bool shutdown(std::chrono::milliseconds wait);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zpr::win32
