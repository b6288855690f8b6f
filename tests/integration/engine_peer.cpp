/*
 * Reads the board's version registry and exchanges length-prefixed messages with it through ring
 * queues, all by way of zpr::BoardMemory. Registry copies entries out and follows their offset
 * links; an entry's data address gives the record from which Pipe takes its two queues. Queue
 * itself does not wait: it reports a full or empty ring at once, and Caller adds the polling, the
 * time limit and the item framing. No lock is taken: send stores only the write position and
 * receive only the read position, each after its bytes are copied.
 */
#include "engine_peer.hpp"

#include <cstring>
#include <thread>

namespace engine_peer {

namespace {

constexpr std::uint32_t kEntrySize = 88;
constexpr std::uint32_t pad4(std::uint32_t n) { return (n + 3u) & ~3u; }

// Polls done until it is true, the limit passes or the board's owner is gone. The closing call
// picks up what arrived during the last sleep. As done may send or receive, it is not called again
// once it has returned true.
template <class F>
bool wait_for(std::chrono::milliseconds limit, const zpr::BoardMemory& m, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end || m.ownerGone()) return done();
    std::this_thread::sleep_for(200us);
  }
}

}  // namespace

// ---- registry ------------------------------------------------------------------------------

bool Registry::valid() const { return m_.loadAcquire32(kRegistryHeader + 0x10) == kRegistryValid; }

// Copies the entry as 22 words (88 bytes), so the result does not follow later changes on the
// board. The name field starts at word 14, byte 56; without a zero in it, name takes all 32
// characters.
Entry Registry::read(std::uint32_t address) const {
  if (!m_.contains(address, kEntrySize)) throw PeerError("registry entry outside board memory");
  std::uint32_t w[22];
  m_.read(address, std::as_writable_bytes(std::span<std::uint32_t>(w)));
  Entry e;
  e.address = address;
  e.id = static_cast<std::int32_t>(w[0]);
  e.status = w[1];
  e.version = w[2];
  e.version2 = w[3];
  e.word4 = w[4];
  e.next = w[6];
  e.child = w[7];
  e.data_offset = w[10];
  e.data_size = w[11];
  e.kind = w[12];
  std::memcpy(e.raw.data(), &w[14], 32);
  for (char c : e.raw) {
    if (!c) break;
    e.name.push_back(c);
  }
  return e;
}

// A chain of child links is followed no deeper than level 16 and a sibling list for no more than
// 10000 entries; past either limit the id counts as not found there.
std::optional<Entry> Registry::search(std::uint32_t offset, std::int32_t id, int depth) const {
  for (int n = 0; offset && n < 10000; ++n) {
    if (depth > 16) return std::nullopt;
    Entry e = read(kConfigBase + offset);
    if (e.id == id) return e;
    if (auto found = e.child ? search(e.child, id, depth + 1) : std::nullopt) return found;
    offset = e.next;
  }
  return std::nullopt;
}

std::optional<Entry> Registry::find(std::int32_t id) const {
  if (!valid()) return std::nullopt;
  return search(m_.read32(kRegistryHeader + 0x14), id, 0);
}

std::vector<Entry> Registry::children(const Entry& e) const {
  std::vector<Entry> out;
  for (std::uint32_t offset = e.child; offset && out.size() < 10000; offset = out.back().next)
    out.push_back(read(kConfigBase + offset));
  return out;
}

// ---- queues ----------------------------------------------------------------------------------

std::uint32_t Queue::capacity() const { return m_.read32(region_ + 8) - m_.read32(region_ + 12); }

// Equal positions mean empty. With capacity 100, write 10 and read 90, the wrapped case gives 100
// - 90 + 10 = 20 bytes.
std::uint32_t Queue::used() const {
  const std::uint32_t w = m_.loadAcquire32(region_), r = m_.loadAcquire32(region_ + 4), c = capacity();
  return w >= r ? w - r : c - r + w;
}

// pos counts from the ring's start, not from the region. With capacity 100, pos 96 and n 10, 4
// bytes go to the ring's end and 6 to its start.
void Queue::copy_in(std::uint32_t pos, const std::uint8_t* src, std::uint32_t n) const {
  const std::uint32_t start = m_.read32(region_ + 12), c = capacity();
  const std::uint32_t first = std::min(n, c - pos);
  m_.write(region_ + start + pos, std::as_bytes(std::span<const std::uint8_t>(src, first)));
  if (n > first) m_.write(region_ + start, std::as_bytes(std::span<const std::uint8_t>(src + first, n - first)));
}

void Queue::copy_out(std::uint32_t pos, std::uint8_t* dst, std::uint32_t n) const {
  const std::uint32_t start = m_.read32(region_ + 12), c = capacity();
  const std::uint32_t first = std::min(n, c - pos);
  m_.read(region_ + start + pos, std::as_writable_bytes(std::span<std::uint8_t>(dst, first)));
  if (n > first) m_.read(region_ + start, std::as_writable_bytes(std::span<std::uint8_t>(dst + first, n - first)));
}

bool Queue::send(std::span<const std::uint8_t> payload) const {
  const std::uint32_t c = capacity();
  // The stored length counts its own 4 bytes but not the padding: a 5-byte payload gives length 9
  // and slot 12.
  const std::uint32_t length = std::uint32_t(payload.size()) + 4u, slot = pad4(length);
  if (slot >= c) throw PeerError("message can never fit the queue");
  const std::uint32_t w = m_.loadAcquire32(region_), r = m_.loadAcquire32(region_ + 4);
  const std::uint32_t free_bytes = w < r ? r - w : c - w + r;
  // A slot that filled the ring exactly would make the two positions equal, which reads as empty,
  // so a slot equal to the free space is refused.
  if (slot >= free_bytes) return false;
  std::uint8_t word[4];
  std::memcpy(word, &length, 4);
  copy_in(w, word, 4);
  if (!payload.empty()) copy_in((w + 4) % c, payload.data(), std::uint32_t(payload.size()));
  m_.storeRelease32(region_, (w + slot) % c);
  return true;
}

std::optional<Bytes> Queue::receive() const {
  const std::uint32_t c = capacity();
  const std::uint32_t w = m_.loadAcquire32(region_), r = m_.loadAcquire32(region_ + 4);
  if (w == r) return std::nullopt;
  std::uint8_t word[4];
  copy_out(r, word, 4);
  std::uint32_t length;
  std::memcpy(&length, word, 4);
  const std::uint32_t used = w > r ? w - r : c - r + w;
  if (length < 4 || pad4(length) > used) throw PeerError("corrupt message length in a board queue");
  Bytes out(length - 4);
  if (!out.empty()) copy_out((r + 4) % c, out.data(), std::uint32_t(out.size()));
  // Moving the read position only after the copy keeps the sender from overwriting bytes still
  // being read.
  m_.storeRelease32(region_ + 4, (r + pad4(length)) % c);
  return out;
}

Pipe::Pipe(const zpr::BoardMemory& m, std::uint32_t record)
    : to_board_(m, m.read32(record)), from_board_(m, m.read32(record + 4)) {}

// ---- calls ------------------------------------------------------------------------------------

void Caller::message(std::span<const std::uint8_t> payload) const {
  // A message too large for the ring makes send throw at once; only a full queue is waited for.
  if (!wait_for(limit_, m_, [&] { return p_.to_board().send(payload); }))
    throw PeerError("no room in the board's queue");
  m_.ringDoorbell();
}

void Caller::identifier(std::uint32_t id) const {
  const std::uint32_t words[3] = {1, 2, id};
  message({reinterpret_cast<const std::uint8_t*>(words), sizeof words});
}

void Caller::i32(std::int32_t v) const { message({reinterpret_cast<const std::uint8_t*>(&v), 4}); }

// An empty block still takes two messages: the length 0 and an empty one.
void Caller::bytes(std::span<const std::uint8_t> b) const {
  i32(std::int32_t(b.size()));
  message(b);
}

Bytes Caller::next() const {
  std::optional<Bytes> got;
  if (!wait_for(limit_, m_, [&] { return bool(got = p_.from_board().receive()); }))
    throw PeerError("no reply from the board");
  return *got;
}

// Only looks at the positions, so the reply stays queued for next().
bool Caller::reply_within(std::chrono::milliseconds wait) const {
  return wait_for(wait, m_, [&] { return p_.from_board().used() > 0; });
}

std::int32_t Caller::read_i32() const {
  Bytes b = next();
  if (b.size() != 4) throw PeerError("a 4-byte item expected, got " + std::to_string(b.size()));
  std::int32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

Bytes Caller::read_bytes() const {
  const std::int32_t length = read_i32();
  Bytes b = next();
  if (b.size() != std::size_t(length)) throw PeerError("byte block of the wrong length");
  return b;
}

std::vector<std::uint32_t> Caller::read_words() const {
  const std::int32_t count = read_i32();
  Bytes b = next();
  if (b.size() != 4 * std::size_t(count)) throw PeerError("word block of the wrong length");
  std::vector<std::uint32_t> w(static_cast<std::size_t>(count));
  // memcpy must not be given a null pointer, which an empty vector's data() may be.
  if (count) std::memcpy(w.data(), b.data(), b.size());
  return w;
}

}  // namespace engine_peer
