/*
 * Runs submitted jobs on a fixed number of detached threads, which share one queue, its mutex and
 * two condition variables through a shared_ptr. Submitting queues a job and wakes one thread.
 * Shutdown drops what is still queued, wakes the idle threads and waits a limited time for the
 * count of running threads to reach zero.
 */
#include "zpr/win32/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zpr::win32 {

// Shared with the threads, so that a thread outliving shutdown still finds it.
struct ThreadPool::State {
  std::mutex m;
  std::condition_variable work, ended;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  unsigned running = 0;
  std::function<void()> onStart, onEnd;
};

ThreadPool::ThreadPool(unsigned threads, std::function<void()> onThreadStart, std::function<void()> onThreadEnd)
    : state_(std::make_shared<State>()) {
  state_->onStart = std::move(onThreadStart);
  state_->onEnd = std::move(onThreadEnd);
  for (unsigned i = 0; i < threads; ++i) {
    {
      std::lock_guard lock(state_->m);
      // Counted before the thread exists, so a shutdown that comes before its first instruction
      // still waits for it.
      ++state_->running;
    }
    std::thread([s = state_] {
      if (s->onStart) s->onStart();
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(s->m);
          s->work.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
          if (s->stopping) break;
          job = std::move(s->jobs.front());
          s->jobs.pop_front();
        }
        // Runs without the lock, so jobs can overlap and may submit others.
        job();
      }
      if (s->onEnd) s->onEnd();
      std::lock_guard lock(s->m);
      --s->running;
      s->ended.notify_all();
    }).detach();
  }
}

ThreadPool::~ThreadPool() { shutdown(std::chrono::milliseconds(0)); }

bool ThreadPool::submit(std::function<void()> job) {
  std::lock_guard lock(state_->m);
  if (state_->stopping) return false;
  state_->jobs.push_back(std::move(job));
  state_->work.notify_one();
  return true;
}

bool ThreadPool::shutdown(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->m);
  state_->stopping = true;
  state_->jobs.clear();
  state_->work.notify_all();
  // False when a thread is still running after the wait; with 0 ms, as from the destructor, a busy
  // thread is simply left behind.
  return state_->ended.wait_for(lock, wait, [&] { return state_->running == 0; });
}

}  // namespace zpr::win32
