/*
 * Builds and works ring queues of length-prefixed messages in board memory. A header of five words
 * holds the write index, read index, end, start and kind; the data area begins at start. The
 * sender copies the length and payload first and moves the write index last, and the receiver
 * moves only the read index, so each side owns one index. Equal indices mean empty, so a send that
 * would make them equal is refused.
 */
#include "board_queue.hpp"

#include <cstring>

namespace zpr::test {

BoardQueue BoardQueue::create(const BoardView& view, std::uint32_t address, std::uint32_t n, std::uint32_t kind) {
  // For n = 4096, r is 4128: the region takes 4160 bytes, end is 4096 and the capacity 4064.
  const std::uint32_t r = (n + 63) & ~31u;
  std::memset(view.ptr(address, r + 32), 0, r + 32);
  BoardQueue q(view, address);
  view.setWord(address + 12, 32);
  view.setWord(address + 8, r - 32);
  view.setWord(address + 16, kind);
  view.setWord(address + 4, 0);
  view.setWord(address, 0);
  return q;
}

void BoardQueue::setIndices(std::uint32_t write, std::uint32_t read) const {
  view_.setWord(address_, write);
  view_.setWord(address_ + 4, read);
}

void BoardQueue::setHeader(std::uint32_t write, std::uint32_t read, std::uint32_t end, std::uint32_t start) const {
  setIndices(write, read);
  view_.setWord(address_ + 8, end);
  view_.setWord(address_ + 12, start);
}

std::uint8_t* BoardQueue::at(std::uint32_t position) const { return view_.ptr(address_ + start() + position); }

void BoardQueue::copyIn(std::uint32_t position, const std::uint8_t* src, std::uint32_t n) const {
  const std::uint32_t c = capacity();
  for (std::uint32_t i = 0; i < n; ++i) *at((position + i) % c) = src[i];
}

void BoardQueue::copyOut(std::uint32_t position, std::uint8_t* dst, std::uint32_t n) const {
  const std::uint32_t c = capacity();
  for (std::uint32_t i = 0; i < n; ++i) dst[i] = *at((position + i) % c);
}

int BoardQueue::send(const void* data, std::uint32_t n) const {
  // The slot is rounded up to whole words: 5 bytes of payload give length 9 and slot 12. This
  // keeps the indices word-aligned, so a length word is never split at the wrap.
  const std::uint32_t c = capacity(), length = n + 4, slot = (length + 3) & ~3u;
  if (slot >= c) return -7003;
  const std::uint32_t w = writeIndex(), r = readIndex();
  const std::uint32_t free = w < r ? r - w : c - w + r;
  if (slot >= free) return -7001;
  std::uint8_t word[4];
  for (int i = 0; i < 4; ++i)
    word[i] = static_cast<std::uint8_t>(view_.bigEndian() ? length >> (24 - 8 * i) : length >> (8 * i));
  copyIn(w, word, 4);
  copyIn(w + 4, static_cast<const std::uint8_t*>(data), n);
  // Stored after both copies; the release store publishes the message to a reader that acquires
  // the index.
  view_.setWord(address_, (w + slot) % c);
  return static_cast<int>(n);
}

int BoardQueue::receive(void* buffer, std::uint32_t size) const {
  const std::uint32_t c = capacity(), w = writeIndex(), r = readIndex();
  if (w == r) return -7001;
  std::uint32_t length = view_.word(address_ + start() + r);
  const std::uint32_t payload = length - 4, slot = (length + 3) & ~3u;
  // The buffer must hold the payload rounded up to words, so 5 bytes need size 8. On -7002 the
  // message stays queued.
  if (size < ((payload + 3) & ~3u)) return -7002;
  copyOut(r + 4, static_cast<std::uint8_t*>(buffer), payload);
  view_.setWord(address_ + 4, (r + slot) % c);
  view_.board().hostServed();
  return static_cast<int>(payload);
}

std::vector<std::uint8_t> BoardQueue::receiveAll() const {
  const std::uint32_t c = capacity(), w = writeIndex(), r = readIndex();
  if (w == r) return {};
  // Raw bytes, length words included. With c = 96, r = 80 and w = 16 this gives 32.
  const std::uint32_t u = r < w ? w - r : c - r + w;
  std::vector<std::uint8_t> out(u);
  copyOut(r, out.data(), u);
  view_.setWord(address_ + 4, (r + u) % c);
  view_.board().hostServed();
  return out;
}

BoardPipe createBoardPipe(const BoardView& view, std::uint32_t base, std::uint32_t n, std::uint32_t channel) {
  // Must equal what create clears for the same n, since the second queue and then the record
  // follow directly.
  const std::uint32_t region = ((n + 63) & ~31u) + 32;
  BoardPipe pipe{BoardQueue::create(view, base, n, 2), BoardQueue::create(view, base + region, n, 1),
                 base + 2 * region};
  view.setWord(pipe.record, pipe.toBoard.address());
  view.setWord(pipe.record + 4, pipe.toHost.address());
  view.setWord(pipe.record + 8, channel);
  return pipe;
}

}  // namespace zpr::test
