// Host side of the message queues: ring buffers in board memory with a four-word header
// {write index, read index, end, start}, messages framed by a length word (payload + 4)
// and padded to 4 bytes. The writer stores its index after the data, the reader its index
// after taking a message, so that neither side ever sees half a message.
#include "VTZephrunAP/mqueue.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "VTZephrunAP/hlib.hpp"

namespace {

constexpr std::uint32_t kPiece = 65536;
constexpr std::uint32_t kMaxEnd = 0x8000000u;
constexpr std::uint32_t kAttachEnd = 33;  // the 32 header bytes may be read

// The one way into board memory of an operation on q: its whole area, taken once.
struct Access : hlib_access {
  // `lasting` for the operations on a queue's area, used again and again; not for a look
  // at a record or a header on the way to attaching.
  Access(const mqueue_host_struct& q, bool lasting)
      : hlib_access(q.board, q.type, q.address, q.end_offset, lasting), queue(q) {}
  const mqueue_host_struct& queue;
};

int readAt(Access& a, std::uint32_t offset, void* data, std::int64_t length);
int writeAt(Access& a, std::uint32_t offset, const void* data, std::int64_t length);

struct Header {
  std::uint32_t write, read, end, start;
  std::uint32_t capacity() const { return end - start; }
};

std::uint64_t slotOf(std::uint64_t payload) { return (payload + 7) & ~std::uint64_t{3}; }

// Positions come from board memory and steer every transfer: a header that does not hold
// together is refused instead of followed.
bool consistent(const Header& h) {
  if (h.start > h.end || h.end > kMaxEnd || h.start % 4 || h.end % 4) return false;
  const std::uint32_t c = h.capacity();
  if (c == 0) return h.write == 0 && h.read == 0;
  return h.write < c && h.read < c && h.write % 4 == 0 && h.read % 4 == 0;
}

int readHeader(Access& a, Header& h) {
  std::uint32_t w[4];
  if (int st = readAt(a, 0, w, sizeof w); st != 0) return st;
  h = {w[0], w[1], w[2], w[3]};
  if (h.end != a.queue.end_offset || !consistent(h)) return MQUEUE_OUT_OF_RANGE;
  return 0;
}

int readIndices(Access& a, Header& h) {
  std::uint32_t w[2];
  if (int st = readAt(a, 0, w, sizeof w); st != 0) return st;
  h.write = w[0];
  h.read = w[1];
  return consistent(h) ? 0 : MQUEUE_OUT_OF_RANGE;
}

int writeIndex(Access& a, std::uint32_t offset, std::uint32_t value) { return writeAt(a, offset, &value, 4); }

// Whether payload bytes must have each 4-byte group reversed on their way: the board
// keeps its memory in the other byte order than this host.
bool payloadSwapped(const Access& a) {
  if (int big = a.big_endian(); big >= 0) return big != 0;
  std::uint16_t type = 0;
  if (hlib_board_type(a.queue.board, a.queue.type, &type) != 0) return false;
  return type == 9 || type == 10;
}

void swapGroups(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::swap(p[i], p[i + 3]);
    std::swap(p[i + 1], p[i + 2]);
  }
}

// Ring transfers from a position of the data area, continued at `start` past `end`.
int ringRead(Access& a, const Header& h, std::uint32_t pos, void* out, std::uint32_t len) {
  const std::uint32_t c = h.capacity();
  pos %= c;
  const std::uint32_t first = std::min(len, c - pos);
  auto* dst = static_cast<std::uint8_t*>(out);
  if (int st = readAt(a, h.start + pos, dst, first); st != 0) return st;
  return len > first ? readAt(a, h.start, dst + first, len - first) : 0;
}

int ringWrite(Access& a, const Header& h, std::uint32_t pos, const void* in, std::uint32_t len) {
  const std::uint32_t c = h.capacity();
  pos %= c;
  const std::uint32_t first = std::min(len, c - pos);
  const auto* src = static_cast<const std::uint8_t*>(in);
  if (int st = writeAt(a, h.start + pos, src, first); st != 0) return st;
  return len > first ? writeAt(a, h.start, src + first, len - first) : 0;
}

std::uint32_t used(const Header& h) {
  if (h.write == h.read) return 0;
  return h.write > h.read ? h.write - h.read : h.capacity() - h.read + h.write;
}

std::uint32_t readWord(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

void mqueue_deleter::operator()(mqueue_host_struct* q) const {
  hlib_forget_range(q->board, q->type, q->address);
  std::memset(q, 0x7F, sizeof *q);  // a stale descriptor must not look usable
  delete q;
}

void mpipe_deleter::operator()(mpipe_struct* p) const {
  p->out_queue.reset();
  p->in_queue.reset();
  std::memset(&p->channel, 0x7F, sizeof p->channel);
  delete p;
}

namespace {

bool outside(const mqueue_host_struct& q, std::uint32_t offset, std::int64_t length) {
  return length < 0 || offset > q.end_offset ||
         std::uint64_t{offset} + static_cast<std::uint64_t>(length) > q.end_offset;
}

int readAt(Access& a, std::uint32_t offset, void* data, std::int64_t length) {
  if (offset % 4) return MQUEUE_UNALIGNED;
  if (length == 0) return 0;
  if (outside(a.queue, offset, length)) return MQUEUE_OUT_OF_RANGE;
  auto* dst = static_cast<std::uint8_t*>(data);
  for (std::uint64_t done = 0; done < static_cast<std::uint64_t>(length);) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, length - done));
    if (int st = a.read(offset + static_cast<std::uint32_t>(done), dst + done, piece); st != 0) return -st;
    done += piece;
  }
  return 0;
}

int writeAt(Access& a, std::uint32_t offset, const void* data, std::int64_t length) {
  if (offset % 4) return MQUEUE_UNALIGNED;
  if (length == 0) return 0;
  if (outside(a.queue, offset, length)) return MQUEUE_OUT_OF_RANGE;
  const auto* src = static_cast<const std::uint8_t*>(data);
  for (std::uint64_t done = 0; done < static_cast<std::uint64_t>(length);) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, length - done));
    if (int st = a.write(offset + static_cast<std::uint32_t>(done), src + done, piece); st != 0) return -st;
    done += piece;
  }
  return 0;
}

std::uint32_t loadWord(const std::uint8_t* p) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(p)))
      .load(std::memory_order_acquire);
}

// Bytes into the ring of a plain area at a position of the data area, continued at `start`.
// `pos` is less than twice the capacity (no division: it would cost a short send more than
// its copy).
void ringCopy(std::uint8_t* area, const Header& h, std::uint32_t pos, const void* in, std::uint32_t len) {
  const std::uint32_t c = h.capacity();
  if (pos >= c) pos -= c;
  const std::uint32_t first = std::min(len, c - pos);
  const auto* src = static_cast<const std::uint8_t*>(in);
  std::memcpy(area + h.start + pos, src, first);
  if (len > first) std::memcpy(area + h.start, src + first, len - first);
}

// A send straight into a plain area: the same checks, bytes and order as through the
// transfers (length word and payload, its last word padded with zero bytes, then the write
// index as a release store), in one copy of the payload.
int sendPlain(Access& a, std::uint8_t* area, const void* data, std::uint32_t length) {
  if (a.queue.end_offset < 16) return MQUEUE_OUT_OF_RANGE;  // no room for the header
  Header h{loadWord(area), loadWord(area + 4), loadWord(area + 8), loadWord(area + 12)};
  if (h.end != a.queue.end_offset || !consistent(h)) return MQUEUE_OUT_OF_RANGE;
  const std::uint64_t slot = slotOf(length);
  if (slot >= h.capacity()) return MQUEUE_TOO_LARGE;
  const std::uint32_t free = h.read > h.write ? h.read - h.write : h.capacity() - h.write + h.read;
  if (slot >= free) return MQUEUE_EMPTY_OR_FULL;
  if (h.write == h.read) a.wake_board();
  // Positions and the ring's size are whole words: the length word is never split.
  const std::uint32_t lengthWord = length + 4;
  std::memcpy(area + h.start + h.write, &lengthWord, 4);
  const std::uint32_t whole = length & ~3u;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (whole) ringCopy(area, h, h.write + 4, bytes, whole);
  if (whole < length) {
    std::uint32_t last = 0;
    std::memcpy(&last, bytes + whole, length - whole);
    ringCopy(area, h, h.write + 4 + whole, &last, 4);
  }
  auto next = static_cast<std::uint32_t>(h.write + slot);
  if (next >= h.capacity()) next -= h.capacity();
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(area)).store(next, std::memory_order_release);
  return static_cast<int>(length);
}

// Bytes out of the ring of a plain area, as ringCopy puts them in.
void ringTake(const std::uint8_t* area, const Header& h, std::uint32_t pos, void* out, std::uint32_t len) {
  if (len == 0) return;  // an empty message may come with no buffer
  const std::uint32_t c = h.capacity();
  if (pos >= c) pos -= c;
  const std::uint32_t first = std::min(len, c - pos);
  auto* dst = static_cast<std::uint8_t*>(out);
  std::memcpy(dst, area + h.start + pos, first);
  if (len > first) std::memcpy(dst + first, area + h.start, len - first);
}

// A receive straight out of a plain area: the same checks and results as through the
// transfers (the payload with its padding bytes into the buffer), in one copy, then the
// read index as a release store, after the data is taken.
int receivePlain(Access& a, const std::uint8_t* area, void* buffer, std::uint32_t size) {
  if (a.queue.end_offset < 16) return MQUEUE_OUT_OF_RANGE;  // no room for the header
  Header h{loadWord(area), loadWord(area + 4), loadWord(area + 8), loadWord(area + 12)};
  if (h.end != a.queue.end_offset || !consistent(h)) return MQUEUE_OUT_OF_RANGE;
  if (h.read == h.write) return MQUEUE_EMPTY_OR_FULL;
  std::uint32_t lengthWord = 0;
  std::memcpy(&lengthWord, area + h.start + h.read, 4);  // a whole word, as the sender wrote it
  if (lengthWord < 4 || slotOf(lengthWord - 4) > used(h)) return MQUEUE_OUT_OF_RANGE;
  const std::uint32_t payload = lengthWord - 4;
  const auto padded = static_cast<std::uint32_t>(slotOf(payload) - 4);
  if (size < padded) return MQUEUE_BUFFER_TOO_SMALL;
  ringTake(area, h, h.read + 4, buffer, padded);
  std::uint32_t next = h.read + padded + 4;
  if (next >= h.capacity()) next -= h.capacity();
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(area) + 4))
      .store(next, std::memory_order_release);
  return static_cast<int>(payload);
}

}  // namespace

int mqueue_read_at(const mqueue_host_struct& q, std::uint32_t offset, void* data, std::int64_t length) {
  if (offset % 4) return MQUEUE_UNALIGNED;
  if (length == 0) return 0;
  if (outside(q, offset, length)) return MQUEUE_OUT_OF_RANGE;
  Access a(q, false);
  return readAt(a, offset, data, length);
}

int mqueue_write_at(const mqueue_host_struct& q, std::uint32_t offset, const void* data, std::int64_t length) {
  if (offset % 4) return MQUEUE_UNALIGNED;
  if (length == 0) return 0;
  if (outside(q, offset, length)) return MQUEUE_OUT_OF_RANGE;
  Access a(q, false);
  return writeAt(a, offset, data, length);
}

int mqueue_attach(int board, int type, std::uint32_t address, mqueue_ptr& queue) {
  mqueue_ptr q(new (std::nothrow) mqueue_host_struct{board, address, type, kAttachEnd});
  if (!q) return MQUEUE_NO_MEMORY;
  std::uint32_t w[8];
  if (int st = mqueue_read_at(*q, 0, w, sizeof w); st != 0) return st;
  Header h{w[0], w[1], w[2], w[3]};
  if (h.write > h.end || h.read > h.end || h.start > h.end || h.end > kMaxEnd || !consistent(h))
    return MQUEUE_OUT_OF_RANGE;
  q->end_offset = h.end;
  queue = std::move(q);
  return 0;
}

void mqueue_destroy(mqueue_ptr& queue) { queue.reset(); }

int mqueue_send(mqueue_host_struct& q, const void* data, int length) {
  if (length < 0 || (length > 0 && !data)) return MQUEUE_OUT_OF_RANGE;
  Access a(q, true);
  if (std::uint8_t* area = a.plain()) return sendPlain(a, area, data, static_cast<std::uint32_t>(length));
  Header h{};
  if (int st = readHeader(a, h); st != 0) return st;
  const std::uint64_t slot = slotOf(static_cast<std::uint64_t>(length));
  if (slot >= h.capacity()) return MQUEUE_TOO_LARGE;
  const std::uint32_t lengthWord = static_cast<std::uint32_t>(length) + 4;
  // Through the mapping, and in this host's byte order, the payload goes from the caller
  // straight into the ring (each write pads its last word with zero bytes); otherwise it is
  // framed in one buffer first.
  const bool swapped = payloadSwapped(a);
  const bool direct = a.mapped() && !swapped;
  std::vector<std::uint8_t> message;
  if (!direct) {
    try {
      message.assign(slot, 0);
    } catch (const std::bad_alloc&) { return MQUEUE_NO_MEMORY; }
    std::memcpy(message.data(), &lengthWord, 4);
    if (length > 0) std::memcpy(message.data() + 4, data, static_cast<std::size_t>(length));
    if (swapped) swapGroups(message.data() + 4, message.size() - 4);
  }

  // The indices as they are now, unless nothing took time since the header was read.
  if (!direct)
    if (int st = readIndices(a, h); st != 0) return st;
  const std::uint32_t free = h.read > h.write ? h.read - h.write : h.capacity() - h.write + h.read;
  if (slot >= free) return MQUEUE_EMPTY_OR_FULL;
  if (h.write == h.read) a.wake_board();
  if (direct) {
    if (int st = ringWrite(a, h, h.write, &lengthWord, 4); st != 0) return st;
    if (int st = ringWrite(a, h, h.write + 4, data, static_cast<std::uint32_t>(length)); st != 0) return st;
  } else if (int st = ringWrite(a, h, h.write, message.data(), static_cast<std::uint32_t>(slot)); st != 0) {
    return st;
  }
  if (int st = writeIndex(a, 0, (h.write + static_cast<std::uint32_t>(slot)) % h.capacity()); st != 0) return st;
  return length;
}

int mqueue_sendv(mqueue_host_struct& q, const mqueue_message_t* parts, int count) {
  if (count < 0 || (count > 0 && !parts)) return MQUEUE_OUT_OF_RANGE;
  if (count == 0) return 0;
  for (int i = 0; i < count; ++i)
    if (parts[i].length > 0 && !parts[i].data) return MQUEUE_OUT_OF_RANGE;
  Access a(q, true);
  Header h{};
  if (int st = readHeader(a, h); st != 0) return st;
  const std::uint32_t free = h.read > h.write   ? h.read - h.write
                             : h.write > h.read ? h.capacity() - h.write + h.read
                                                : h.capacity();
  if (slotOf(parts[0].length) >= free) return MQUEUE_EMPTY_OR_FULL;

  std::uint64_t total = 0;
  int packed = 0;
  while (packed < count && total + slotOf(parts[packed].length) < free) total += slotOf(parts[packed++].length);
  std::vector<std::uint8_t> block;
  try {
    block.assign(total, 0x6F);
  } catch (const std::bad_alloc&) { return MQUEUE_NO_MEMORY; }
  const bool swapped = payloadSwapped(a);
  std::size_t at = 0;
  for (int i = 0; i < packed; ++i) {
    const std::uint32_t lengthWord = parts[i].length + 4;
    const std::size_t slot = slotOf(parts[i].length);
    std::memcpy(block.data() + at, &lengthWord, 4);
    if (parts[i].length) std::memcpy(block.data() + at + 4, parts[i].data, parts[i].length);
    if (swapped) swapGroups(block.data() + at + 4, slot - 4);
    at += slot;
  }
  if (h.write == h.read) a.wake_board();
  if (int st = ringWrite(a, h, h.write, block.data(), static_cast<std::uint32_t>(total)); st != 0) return st;
  if (int st = writeIndex(a, 0, (h.write + static_cast<std::uint32_t>(total)) % h.capacity()); st != 0) return st;
  return packed;
}

int mqueue_receive(mqueue_host_struct& q, void* buffer, int size) {
  if (size < 0 || (size > 0 && !buffer)) return MQUEUE_OUT_OF_RANGE;
  Access a(q, true);
  if (std::uint8_t* area = a.plain()) return receivePlain(a, area, buffer, static_cast<std::uint32_t>(size));
  Header h{};
  if (int st = readHeader(a, h); st != 0) return st;
  if (h.read == h.write) return MQUEUE_EMPTY_OR_FULL;
  std::uint32_t lengthWord = 0;
  if (int st = ringRead(a, h, h.read, &lengthWord, 4); st != 0) return st;
  // The length word is the board's word: one that is not a message between the indices
  // would send the read outside the ring.
  if (lengthWord < 4 || slotOf(lengthWord - 4) > used(h)) return MQUEUE_OUT_OF_RANGE;
  const std::uint32_t payload = lengthWord - 4;
  const auto padded = static_cast<std::uint32_t>(slotOf(payload) - 4);
  if (static_cast<std::uint32_t>(size) < padded) return MQUEUE_BUFFER_TOO_SMALL;
  if (int st = ringRead(a, h, h.read + 4, buffer, padded); st != 0) return st;
  if (int st = writeIndex(a, 4, (h.read + padded + 4) % h.capacity()); st != 0) return st;
  if (payloadSwapped(a)) swapGroups(static_cast<std::uint8_t*>(buffer), padded);
  return static_cast<int>(payload);
}

int mqueue_receive_all(mqueue_host_struct& q, void* buffer, int size) {
  if (size < 0 || (size > 0 && !buffer)) return MQUEUE_OUT_OF_RANGE;
  Access a(q, true);
  Header h{};
  if (int st = readHeader(a, h); st != 0) return st;
  if (h.read == h.write) return MQUEUE_EMPTY_OR_FULL;
  const std::uint32_t waiting = used(h);
  if (static_cast<std::uint32_t>(size) < waiting) return MQUEUE_BUFFER_TOO_SMALL;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  if (int st = ringRead(a, h, h.read, bytes, waiting); st != 0) return st;
  // Walk the messages before taking them: a corrupt length word leaves the queue as it was.
  for (std::uint32_t at = 0; at < waiting;) {
    const std::uint32_t lengthWord = readWord(bytes + at);
    if (lengthWord < 4 || slotOf(lengthWord - 4) > waiting - at) return MQUEUE_OUT_OF_RANGE;
    at += static_cast<std::uint32_t>(slotOf(lengthWord - 4));
  }
  if (int st = writeIndex(a, 4, (h.read + waiting) % h.capacity()); st != 0) return st;
  if (payloadSwapped(a))
    for (std::uint32_t at = 0; at < waiting;) {
      const auto slot = static_cast<std::uint32_t>(slotOf(readWord(bytes + at) - 4));
      swapGroups(bytes + at + 4, slot - 4);
      at += slot;
    }
  return static_cast<int>(waiting);
}

int mqueue_get_properties(mqueue_host_struct& q, mqueue_properties& properties) {
  Access a(q, true);
  Header h{};
  if (int st = readHeader(a, h); st != 0) return st;
  properties.size = h.end;
  properties.used = used(h);
  properties.fill_ratio = h.end ? static_cast<double>(properties.used) / h.end : 0.0;
  return 0;
}

int mpipe_attach(int board, int type, std::uint32_t address, mpipe_ptr& pipe) {
  mpipe_ptr p(new (std::nothrow) mpipe_struct{});
  if (!p) return MQUEUE_NO_MEMORY;
  const mqueue_host_struct record{board, address, type, 12};
  std::uint32_t words[3];
  if (int st = mqueue_read_at(record, 0, words, sizeof words); st != 0) return st;
  p->channel = words[2];
  if (int st = mqueue_attach(board, type, words[1], p->in_queue); st != 0) return st;
  if (int st = mqueue_attach(board, type, words[0], p->out_queue); st != 0) return st;
  pipe = std::move(p);
  return 0;
}

int mpipe_send(mpipe_struct& pipe, const void* data, int length) { return mqueue_send(*pipe.out_queue, data, length); }

int mpipe_sendv(mpipe_struct& pipe, const mqueue_message_t* parts, int count) {
  return mqueue_sendv(*pipe.out_queue, parts, count);
}

int mpipe_receive(mpipe_struct& pipe, void* buffer, int size) { return mqueue_receive(*pipe.in_queue, buffer, size); }

int mpipe_receive_all(mpipe_struct& pipe, void* buffer, int size) {
  return mqueue_receive_all(*pipe.in_queue, buffer, size);
}

int mpipe_get_properties(mpipe_struct& pipe, mpipe_properties& properties) {
  if (int st = mqueue_get_properties(*pipe.out_queue, properties.out_queue); st != 0) return st;
  return mqueue_get_properties(*pipe.in_queue, properties.in_queue);
}

int mpipe_wait_room(mpipe_struct& pipe, int length, std::uint32_t timeout_us) {
  if (length < 0) return MQUEUE_OUT_OF_RANGE;
  mqueue_host_struct& q = *pipe.out_queue;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::microseconds(timeout_us);
  for (;;) {
    // The count before the look: a message taken after the look ends the sleep at once.
    std::uint32_t count = 0;
    if (hlib_wait_served(q.board, q.type, &count, 0) != 0) return MQUEUE_NOT_SUPPORTED;
    Header h{};
    {
      Access a(q, true);
      if (int st = readHeader(a, h); st != 0) return st;
    }
    const std::uint32_t free = h.read > h.write   ? h.read - h.write
                               : h.write > h.read ? h.capacity() - h.write + h.read
                                                  : h.capacity();
    if (slotOf(static_cast<std::uint64_t>(length)) < free) return 0;
    const auto now = clock::now();
    if (now >= deadline) return MQUEUE_EMPTY_OR_FULL;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    if (hlib_wait_served(q.board, q.type, &count, static_cast<std::uint32_t>(std::max<std::int64_t>(left, 1))) != 0)
      return MQUEUE_NOT_SUPPORTED;
  }
}

int mpipe_save_address(const mpipe_struct& pipe, void* record) {
  // The record as the other side reads it: its incoming queue is the one this side reads.
  const std::uint32_t words[3] = {pipe.in_queue->address, pipe.out_queue->address, pipe.channel};
  std::memcpy(record, words, sizeof words);
  return 12;
}

int mpipe_create(int, int, int, mpipe_ptr& pipe) {
  std::printf(" shm_comm_create_message_queue is not yet supported for the HLIB\n");
  pipe.reset();
  return MQUEUE_NOT_SUPPORTED;
}

int mpipe_create(int unit_size, int out_count, int in_count, mpipe_ptr& pipe, std::uint32_t) {
  return mpipe_create(unit_size, out_count, in_count, pipe);
}

void mpipe_destroy(mpipe_ptr& pipe) { pipe.reset(); }

int vtrpc_swap_endian_needed(const mpipe_struct& pipe) {
  if (!pipe.out_queue) return 0;
  const mqueue_host_struct& q = *pipe.out_queue;
  int big = 0;
  if (hlib_board_byte_order(q.board, q.type, &big) == 0) return big ? 1 : 0;
  std::uint16_t type = 0;
  if (hlib_board_type(q.board, q.type, &type) != 0) return 0;
  return type >= 8 && type <= 11 ? 1 : 0;
}
