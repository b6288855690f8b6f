#include "pipe_sync.hpp"

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "vtrpc_internal.hpp"

namespace vtzpr {
namespace {

// A pipe is known by the queues it joins, whichever descriptor a caller attached.
using Key = std::tuple<int, int, std::uint32_t, std::uint32_t>;

Key keyOf(const mpipe_struct& pipe) {
  const mqueue_host_struct* in = pipe.in_queue.get();
  const mqueue_host_struct* out = pipe.out_queue.get();
  return {in ? in->board : -1, in ? in->type : -1, in ? in->address : 0, out ? out->address : 0};
}

struct Debts {
  std::mutex guard;
  std::map<Key, PipeDebt> owed;
};

Debts& debts() {
  static Debts d;
  return d;
}

void store(const Key& key, const PipeDebt& debt) {
  std::lock_guard g(debts().guard);
  if (debt.upload_bytes == 0 && debt.reply_messages <= 0)
    debts().owed.erase(key);
  else
    debts().owed[key] = debt;
}

void discard(std::vector<std::uint8_t>& buffer, int length) {
  vtrpc::tap(vtrpc_direction::discarded, buffer.data(), static_cast<std::uint32_t>(length));
}

}  // namespace

void pipe_owe(const mpipe_struct& pipe, const PipeDebt& debt) {
  const Key key = keyOf(pipe);
  std::lock_guard g(debts().guard);
  PipeDebt& d = debts().owed[key];
  d.upload_bytes += debt.upload_bytes;
  d.reply_messages += debt.reply_messages;
}

PipeDebt pipe_debt(const mpipe_struct& pipe) {
  std::lock_guard g(debts().guard);
  auto it = debts().owed.find(keyOf(pipe));
  return it == debts().owed.end() ? PipeDebt{} : it->second;
}

int pipe_settle(mpipe_struct& pipe) {
  if (!pipe.in_queue || !pipe.out_queue) return MQUEUE_OUT_OF_RANGE;
  const Key key = keyOf(pipe);
  PipeDebt debt = pipe_debt(pipe);

  if (debt.upload_bytes) {
    std::uint64_t sent = 0;
    const int st = vtrpc::upload_zeros(pipe, debt.upload_bytes, sent);
    debt.upload_bytes -= sent;
    store(key, debt);
    if (st < 0) return st;
  }

  // Any message fits: the largest is what the queue can hold.
  std::vector<std::uint8_t> buffer(pipe.in_queue->end_offset + 4);
  const int size = static_cast<int>(buffer.size());
  while (debt.reply_messages > 0) {
    vtrpc::Wait wait;
    int st;
    while ((st = mpipe_receive(pipe, buffer.data(), size)) == MQUEUE_EMPTY_OR_FULL && !wait.expired()) {
    }
    if (st < 0) {
      // Not coming (the engine dropped the request) or the queue is unreadable: whatever
      // arrives from now on is left to the drain below and to the next call's.
      debt.reply_messages = 0;
      break;
    }
    discard(buffer, st);
    --debt.reply_messages;
  }
  store(key, debt);

  for (;;) {
    const int st = mpipe_receive(pipe, buffer.data(), size);
    if (st < 0) break;
    discard(buffer, st);
  }
  return 0;
}

}  // namespace vtzpr
