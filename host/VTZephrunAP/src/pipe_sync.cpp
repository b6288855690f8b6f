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
  if (!debt.upload_open && debt.reply_messages <= 0) debts().owed.erase(key);
  else debts().owed[key] = debt;
}

void discard(std::vector<std::uint8_t>& buffer, int length) {
  vtrpc::tap(vtrpc_direction::discarded, buffer.data(), static_cast<std::uint32_t>(length));
}

}  // namespace

void pipe_owe(const mpipe_struct& pipe, const PipeDebt& debt) {
  const Key key = keyOf(pipe);
  std::lock_guard g(debts().guard);
  PipeDebt& d = debts().owed[key];
  d.upload_open = d.upload_open || debt.upload_open;
  d.reply_messages += debt.reply_messages;
  d.reply_may_be_late = d.reply_may_be_late || debt.reply_may_be_late;
}

void pipe_forgive(const mpipe_struct& pipe) {
  if (!pipe.in_queue || !pipe.out_queue) return;
  std::lock_guard g(debts().guard);
  debts().owed.erase(keyOf(pipe));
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

  if (debt.upload_open) {
    if (int st = vtrpc::end_transfer(pipe); st < 0) return st;
    debt.upload_open = false;
    store(key, debt);
  }

  // Any message fits: the largest is what the queue can hold.
  std::vector<std::uint8_t> buffer(pipe.in_queue->end_offset + 4);
  const int size = static_cast<int>(buffer.size());
  while (debt.reply_messages > 0) {
    vtrpc::Wait wait;
    int st;
    while ((st = mpipe_receive(pipe, buffer.data(), size)) == MQUEUE_EMPTY_OR_FULL && debt.reply_may_be_late &&
           !wait.expired()) {}
    if (st == MQUEUE_EMPTY_OR_FULL && debt.reply_may_be_late) {
      store(key, debt);
      return VTRPC_TIMEOUT;
    }
    if (st < 0) {
      // Refused without a reply, or the queue is unreadable: nothing more is owed.
      debt.reply_messages = 0;
      break;
    }
    discard(buffer, st);
    --debt.reply_messages;
  }
  debt.reply_may_be_late = false;
  store(key, debt);

  for (;;) {
    const int st = mpipe_receive(pipe, buffer.data(), size);
    if (st < 0) break;
    discard(buffer, st);
  }
  return 0;
}

}  // namespace vtzpr
