// Format-string marshalling over board pipes. Every element of a call is one queue message;
// typed values travel in the board's byte order, byte blocks and files as they are.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <sched.h>

#include "hlib_internal.hpp"
#include "vtrpc_internal.hpp"
#include "VTZephrunAP/pause_point.hpp"

namespace vtrpc {
namespace {

constexpr unsigned kWaitPolls = 2500;
constexpr std::int64_t kWaitSeconds = 10;

// Process-wide hooks that replace the clock and watch the messages. The guard covers both, as they
// may be exchanged while other threads are in a call.
struct Seams {
  std::mutex guard;
  hlib_clock_hooks clock;
  vtrpc_wire_tap tap;
};

Seams& seams() {
  static Seams s;
  return s;
}

// The hook is copied under the lock and called outside it, so a hook may itself call
// vtrpc_set_clock without deadlock. yieldPoll and tap follow the same pattern.
std::int64_t nowSeconds() {
  std::function<std::int64_t()> f;
  {
    std::lock_guard g(seams().guard);
    f = seams().clock.seconds;
  }
  return f ? f() : static_cast<std::int64_t>(std::time(nullptr));
}

void yieldPoll() {
  std::function<void()> f;
  {
    std::lock_guard g(seams().guard);
    f = seams().clock.yield;
  }
  if (f) f();
  else ::sched_yield();  // the host's Sleep(0)
}

void reverse(std::uint8_t* p, std::size_t n) { std::reverse(p, p + n); }

// Reverses each whole element in place and leaves an incomplete rest alone: with n = 10 and
// element = 4, bytes 0-3 and 4-7 are reversed and 8-9 stay.
void reverseEach(std::uint8_t* p, std::size_t n, std::size_t element) {
  for (std::size_t i = 0; i + element <= n; i += element) reverse(p + i, element);
}

using Element = std::vector<std::uint8_t>;

// The value is reversed over its full size, so a double is turned round as one 8-byte unit and not
// as two words.
template <typename T>
Element scalar(T value, bool swap) {
  Element e(sizeof value);
  std::memcpy(e.data(), &value, sizeof value);
  if (swap) reverse(e.data(), e.size());
  return e;
}

// The elements of the arguments, in wire form. Word arrays are converted in a copy, never
// in the caller's array.
int collect(const std::string& letters, va_list args, bool swap, std::vector<Element>& out) {
  // Running out of memory becomes a status here, because callers work with codes. On any failure
  // out may already hold some elements, so it must not be sent.
  try {
    for (char c : letters) {
      switch (c) {
        case 'd':
        case 'u': out.push_back(scalar(static_cast<std::uint32_t>(va_arg(args, int)), swap)); break;
        case 'f': out.push_back(scalar(va_arg(args, double), swap)); break;
        // An array makes two elements, the count and then the words: three words give messages of
        // 4 and 12 bytes. A count of 0 still sends the second, empty one, so the number of
        // messages depends on the letters alone.
        case 'p': {
          const vtrpc_word_array_t a = va_arg(args, vtrpc_word_array_t);
          if (a.count && !a.words) return VTRPC_BAD_FORMAT;
          out.push_back(scalar(a.count, swap));
          Element words(std::size_t{a.count} * 4);
          if (a.count) std::memcpy(words.data(), a.words, words.size());
          if (swap) reverseEach(words.data(), words.size(), 4);
          out.push_back(std::move(words));
          break;
        }
        // The length is a typed value and is swapped; the bytes go out untouched.
        case 'r': {
          const byte_array_t b = va_arg(args, byte_array_t);
          if (b.length && !b.bytes) return VTRPC_BAD_FORMAT;
          out.push_back(scalar(b.length, swap));
          out.emplace_back(b.bytes, b.bytes + b.length);
          break;
        }
        default: return VTRPC_BAD_FORMAT;
      }
    }
  } catch (const std::bad_alloc&) { return VTRPC_GATHER_FAILED; }
  return 0;
}

// Whether the elements fit the queue now, as the queue's gathered send packs them: -8004
// when they may once the engine has read, -7003 when even an empty ring cannot take them.
int room_for(const mpipe_struct& pipe, const std::vector<Element>& elements) {
  // The total counts each element's slot, not its bare payload: an identifier and one %d need 16 +
  // 8 = 24 bytes. Both comparisons are strict because a completely filled ring would have equal
  // indices and look empty.
  std::uint32_t free = 0, capacity = 0;
  if (int st = free_bytes(pipe, free, &capacity); st != 0) return st;
  std::uint64_t total = 0;
  for (const Element& e : elements) total += slot_of(e.size());
  if (total >= capacity) return MQUEUE_TOO_LARGE;
  return total < free ? 0 : VTRPC_NO_ROOM;
}

// Results other than 1, error codes included, count as "no swap".
bool swapNeeded(const mpipe_struct& pipe) { return vtrpc_swap_endian_needed(pipe) == 1; }

}  // namespace

Request::Request(const mpipe_struct& pipe, int id) : Request(pipe, 1, 2, id) {}

// The byte order is settled once, here, and used for everything added later. A constructor has no
// result, so a shortage of memory is kept in status_ and comes out of the next add or send.
Request::Request(const mpipe_struct& pipe, int first, int second, int id) : swap_(vtrpc_swap_endian_needed(pipe) == 1) {
  try {
    const std::uint32_t words[3] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(second),
                                    static_cast<std::uint32_t>(id)};
    Element identifier(12);
    std::memcpy(identifier.data(), words, 12);
    if (swap_) reverseEach(identifier.data(), 12, 4);
    elements_.push_back(std::move(identifier));
  } catch (const std::bad_alloc&) { status_ = VTRPC_GATHER_FAILED; }
}

// The first failure sticks: later additions do nothing and send returns it. A caller may therefore
// chain additions and check once at the end.
int Request::add(const std::string& letters, va_list args) {
  if (status_ == 0) status_ = collect(letters, args, swap_, elements_);
  return status_;
}

int Request::add_word(std::uint32_t value) {
  if (status_ != 0) return status_;
  try {
    elements_.push_back(scalar(value, swap_));
  } catch (const std::bad_alloc&) { status_ = VTRPC_GATHER_FAILED; }
  return status_;
}

// The length goes in as an element of its own before the block, matching %r. Unlike %r, data is
// not checked against null, so it must point to length readable bytes.
int Request::add_bytes(const void* data, std::uint32_t length) {
  if (status_ != 0 || add_word(length) != 0) return status_;
  try {
    const auto* p = static_cast<const std::uint8_t*>(data);
    elements_.emplace_back(p, p + length);
  } catch (const std::bad_alloc&) { status_ = VTRPC_GATHER_FAILED; }
  return status_;
}

int Request::send(mpipe_struct& pipe) {
  if (status_ != 0) return status_;
  // Room is checked for the whole request before anything is written. A lack of room is returned
  // at once instead of being waited for, so retrying is up to the caller.
  if (int st = room_for(pipe, elements_); st != 0) return st;
  std::vector<mqueue_message_t> parts;
  parts.reserve(elements_.size());
  // The parts point into elements_ without copying, so the elements must stay unchanged until the
  // send is done.
  for (const Element& e : elements_) parts.push_back({e.data(), static_cast<std::uint32_t>(e.size())});
  const int sent = mpipe_sendv(pipe, parts.data(), static_cast<int>(parts.size()));
  if (sent < 0) return sent;
  // The tap sees just the messages that really went out, even when the queue took fewer than all.
  for (int i = 0; i < sent; ++i) tap(vtrpc_direction::to_board, parts[i].data, parts[i].length);
  return sent < static_cast<int>(parts.size()) ? VTRPC_PARTS_UNSENT : sent;
}

// Two clocks start together: the seconds clock, which a hook can replace, decides when to give up,
// and the steady one is passed to hlib_wait_turn. A pipe without queues leaves board_ at -1, and
// the wait then merely yields.
Wait::Wait(const mpipe_struct& pipe) : start_(nowSeconds()), since_(std::chrono::steady_clock::now()) {
  if (const auto& q = pipe.out_queue ? pipe.out_queue : pipe.in_queue) {
    board_ = q->board;
    type_ = q->type;
  }
}

bool Wait::expired() {
  ++polls_;
  // Both limits must be passed, so neither a burst of fast polls nor a single long stall ends the
  // wait. The clock counts whole seconds: a wait begun at 100 goes on at 110 and ends at 111.
  if (polls_ > kWaitPolls && nowSeconds() - start_ > kWaitSeconds) return true;
  // A plain yield is the fallback when there is no board or hlib_wait_turn did not do the waiting.
  if (board_ < 0 || !hlib_wait_turn(board_, type_, since_)) yieldPoll();
  return false;
}

// Bytes a message occupies in the ring: a 4-byte header plus the payload rounded up to whole
// words. A payload of 5 takes 12 and an empty message still takes 4.
std::uint64_t slot_of(std::uint64_t payload) { return (payload + 7) & ~std::uint64_t{3}; }

// The format must begin with '%'; spaces are allowed after that. "%d %u" gives "du", while " %d",
// "%d,%u" and an empty string are refused. On false, letters may hold the part read so far.
bool parse_format(const char* format, std::string& letters) {
  letters.clear();
  if (!format || format[0] != '%') return false;
  for (const char* f = format; *f;) {
    if (*f == ' ') {
      ++f;
      continue;
    }
    if (f[0] != '%' || f[1] == 0 || !std::strchr("dufpr", f[1])) return false;
    letters += f[1];
    f += 2;
  }
  return true;
}

// Arrays and byte blocks count twice, for their length and their contents: "dpr" makes 1 + 2 + 2 =
// 5 messages.
int reply_messages(const std::string& letters) {
  int n = 0;
  for (char c : letters) n += (c == 'p' || c == 'r') ? 2 : 1;
  return n;
}

void tap(vtrpc_direction direction, const void* data, std::uint32_t length) {
  vtrpc_wire_tap t;
  {
    std::lock_guard g(seams().guard);
    t = seams().tap;
  }
  if (t) t(direction, data, length);
}

// Reads the ring's indices from the queue itself and checks them before calculating, since a wild
// value would otherwise yield a huge free size.
int free_bytes(const mpipe_struct& pipe, std::uint32_t& free, std::uint32_t* capacity_out) {
  if (!pipe.out_queue) return MQUEUE_OUT_OF_RANGE;
  std::uint32_t h[4];  // write, read, end, start
  if (int st = mqueue_read_at(*pipe.out_queue, 0, h, sizeof h); st != 0) return st;
  if (h[3] > h[2]) return MQUEUE_OUT_OF_RANGE;
  const std::uint32_t capacity = h[2] - h[3];
  if (h[0] >= capacity && capacity) return MQUEUE_OUT_OF_RANGE;
  if (h[1] >= capacity && capacity) return MQUEUE_OUT_OF_RANGE;
  // Equal indices mean an empty ring. With a capacity of 4096, write 100 and read 40 leave 4096 -
  // 100 + 40 = 4036 bytes; write 40 and read 100 leave 60.
  free = h[1] > h[0] ? h[1] - h[0] : capacity - h[0] + h[1];
  if (capacity_out) *capacity_out = capacity;
  return 0;
}

// A full queue is the one result that is retried; any other error ends the call at once. After
// VTRPC_TIMEOUT nothing of this message has been queued.
int send_waiting(mpipe_struct& pipe, const void* data, std::uint32_t length) {
  Wait wait(pipe);
  for (;;) {
    const int st = mpipe_send(pipe, data, static_cast<int>(length));
    if (st >= 0) {
      tap(vtrpc_direction::to_board, data, length);
      return st;
    }
    if (st != MQUEUE_EMPTY_OR_FULL) return st;
    if (wait.expired()) return VTRPC_TIMEOUT;
  }
}

// Returns the bytes received or a negative code. taken is separate because a message can be off
// the queue although the call fails, and a caller that wants to stay in step must count it.
int receive_one(mpipe_struct& pipe, void* buffer, int expected, int element_size, bool swap, bool& taken) {
  taken = false;
  if (expected < 0) return VTRPC_LENGTH_MISMATCH;
  // The queue hands out whole words: take the message into a buffer of that size, so that
  // the padding never lands behind the caller's buffer.
  std::vector<std::uint8_t> message;
  try {
    message.resize((static_cast<std::size_t>(expected) + 3) & ~std::size_t{3});
  } catch (const std::bad_alloc&) { return MQUEUE_NO_MEMORY; }
  std::uint8_t none[4] = {};  // an empty message is still received into somewhere
  std::uint8_t* into = message.empty() ? none : message.data();
  Wait wait(pipe);
  int st;
  for (;;) {
    st = mpipe_receive(pipe, into, static_cast<int>(message.size()));
    if (st != MQUEUE_EMPTY_OR_FULL) break;
    if (wait.expired()) return VTRPC_TIMEOUT;
  }
  if (st < 0) return st;
  taken = true;
  tap(vtrpc_direction::to_host, into, static_cast<std::uint32_t>(st));
  // From here on the message is already consumed, so a wrong size cannot be retried. Up to 5
  // missing bytes pass: for 15 expected, 10 are accepted and 9 are refused. buffer is written
  // after these checks.
  if (st > expected) return MQUEUE_BUFFER_TOO_SMALL;
  if (expected - st >= 6) return VTRPC_LENGTH_MISMATCH;
  if (swap && element_size >= 2) reverseEach(message.data(), static_cast<std::size_t>(st), element_size);
  if (st) std::memcpy(buffer, message.data(), static_cast<std::size_t>(st));
  return st;
}

// Works through the letters in order and stops at the first failure. taken then tells how many
// messages of the reply are gone; set against reply_messages, it gives the number still to come.
int receive_args(mpipe_struct& pipe, const std::string& letters, void* const* destinations, int& taken) {
  taken = 0;
  const bool swap = swapNeeded(pipe);
  // A count or length that no queue message can carry is the board's fault: refused
  // before anything is allocated for it.
  const std::uint64_t largest = pipe.in_queue ? pipe.in_queue->end_offset : 0;
  // Every item comes whole, as the board checks it: only %r data may come up to 5 bytes
  // short of its buffer, the room left for a terminator. A short item leaves nothing of
  // itself in the destination.
  auto one = [&](void* buffer, int expected, int element, int slack = 0) {
    bool took = false;
    int st = receive_one(pipe, buffer, expected, element, swap, took);
    taken += took ? 1 : 0;
    if (st >= 0 && expected - st > slack) {
      // receive_one has already copied the short item, so it is wiped here before the mismatch is
      // reported.
      if (st) std::memset(buffer, 0, static_cast<std::size_t>(st));
      st = VTRPC_LENGTH_MISMATCH;
    }
    return st;
  };
  for (std::size_t i = 0; i < letters.size(); ++i) {
    void* destination = destinations[i];
    int st = 0;
    switch (letters[i]) {
      case 'd':
      case 'u': {
        auto* v = static_cast<std::uint32_t*>(destination);
        if (!v) return VTRPC_BAD_FORMAT;
        *v = 0;
        st = one(v, 4, 4);
        break;
      }
      case 'f': {
        auto* v = static_cast<double*>(destination);
        if (!v) return VTRPC_BAD_FORMAT;
        *v = 0;
        st = one(v, 8, 8);
        break;
      }
      case 'p': {
        auto* a = static_cast<vtrpc_word_array_t*>(destination);
        if (!a) return VTRPC_BAD_FORMAT;
        *a = {0, nullptr};
        std::uint32_t count = 0;
        if ((st = one(&count, 4, 4)) < 0) return st;
        // Multiplied in 64 bits, as a count of 0x40000000 would wrap to 0 in 32 bits and pass the
        // check.
        if (std::uint64_t{count} * 4 > largest) return VTRPC_LENGTH_MISMATCH;
        // The caller owns this block and releases it with free(). It is stored in the destination
        // before the words arrive, so it can be released after a failed receive too. A count of 0
        // still gets a non-null block and still takes the empty second message.
        auto* words = static_cast<std::uint32_t*>(std::calloc(count ? count : 1, 4));
        if (!words) return MQUEUE_NO_MEMORY;
        *a = {count, words};
        st = one(words, static_cast<int>(count * 4), 4);
        break;
      }
      case 'r': {
        auto* b = static_cast<byte_array_t*>(destination);
        if (!b) return VTRPC_BAD_FORMAT;
        *b = {0, nullptr};
        std::uint32_t length = 0;
        if ((st = one(&length, 4, 4)) < 0) return st;
        if (length > largest) return VTRPC_LENGTH_MISMATCH;
        // Five zeroed bytes beyond the length leave text terminated. They are also offered to the
        // receive as room, hence the slack of 5: for a length of 10, 15 bytes are expected and a
        // message of 10 is complete.
        auto* bytes = static_cast<unsigned char*>(std::calloc(std::size_t{length} + 5, 1));
        if (!bytes) return MQUEUE_NO_MEMORY;
        *b = {length, bytes};
        st = one(bytes, static_cast<int>(length + 5), 1, 5);
        break;
      }
      default: return VTRPC_BAD_FORMAT;
    }
    if (st < 0) return st;
  }
  return 0;
}

// Sends the contents alone; the size must have been told to the engine beforehand. Pieces are
// kVtrpcChunk bytes, the last one shorter if need be, and an announced size of 0 sends nothing at
// all.
int upload(mpipe_struct& pipe, std::FILE* file, std::uint64_t announced, std::uint64_t& sent, const char* pause_step) {
  sent = 0;
  std::vector<std::uint8_t> piece(kVtrpcChunk);
  while (sent < announced) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kVtrpcChunk, announced - sent));
    if (std::fread(piece.data(), 1, n, file) < n) {
      // Shorter than announced: the engine must not install what it has.
      if (int st = end_transfer(pipe); st < 0) return st;
      return VTRPC_FILE_UNREADABLE;
    }
    // Before the last piece: the engine is collecting the file and waits for more.
    if (pause_step && sent + n >= announced) vtzpr_pause_point(pause_step);
    if (int st = send_waiting(pipe, piece.data(), static_cast<std::uint32_t>(n)); st < 0) return st;
    sent += n;
  }
  return 0;
}

int end_transfer(mpipe_struct& pipe) {
  // The send gets a valid address even though no byte is read from it.
  const std::uint8_t none = 0;
  return send_waiting(pipe, &none, 0);
}

}  // namespace vtrpc

using namespace vtrpc;

void vtrpc_set_clock(hlib_clock_hooks hooks) {
  std::lock_guard g(seams().guard);
  seams().clock = std::move(hooks);
}

void vtrpc_set_wire_tap(vtrpc_wire_tap t) {
  std::lock_guard g(seams().guard);
  seams().tap = std::move(t);
}

// At least one argument letter is required, since parse_format refuses an empty format;
// vtrpc_send_identifier serves calls without arguments. Nothing reaches the queue unless all
// arguments could be gathered.
int vtrpc_v_send_identifier_and_args(mpipe_struct* pipe, int first, int second, int id, const char* format,
                                     va_list args) {
  std::string letters;
  if (!pipe || !parse_format(format, letters)) return VTRPC_BAD_FORMAT;
  Request request(*pipe, first, second, id);
  if (int st = request.add(letters, args); st != 0) return st;
  return request.send(*pipe);
}

int vtrpc_send_identifier_and_args(mpipe_struct* pipe, int first, int second, int id, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int st = vtrpc_v_send_identifier_and_args(pipe, first, second, id, format, ap);
  va_end(ap);
  return st;
}

// Waits while the queue is full, unlike Request::send, which returns at once for lack of room.
int vtrpc_send_identifier(mpipe_struct* pipe, int id) {
  if (!pipe) return MQUEUE_OUT_OF_RANGE;
  std::uint32_t words[3] = {1, 2, static_cast<std::uint32_t>(id)};
  if (swapNeeded(*pipe)) reverseEach(reinterpret_cast<std::uint8_t*>(words), sizeof words, 4);
  return send_waiting(*pipe, words, sizeof words);
}

// Sends arguments without an identifier, one message at a time, so each becomes visible to the
// board separately. The room for all of them is checked first, to avoid stopping halfway.
int vtrpc_send_args(mpipe_struct* pipe, const char* format, va_list args) {
  if (!pipe) return MQUEUE_OUT_OF_RANGE;
  if (!format || !*format) return -1;
  std::string letters;
  if (!parse_format(format, letters)) return VTRPC_BAD_FORMAT;
  std::uint32_t free = 0;
  if (int st = free_bytes(*pipe, free); st != 0) return st;
  // Refused at 32 free bytes or fewer, even if the arguments would need less, and before any of
  // them is read.
  if (free <= 32) return VTRPC_NO_ROOM;
  std::vector<Element> elements;
  if (int st = collect(letters, args, swapNeeded(*pipe), elements); st != 0) return st;
  if (int st = room_for(*pipe, elements); st != 0) return st;
  int st = -1;
  for (const Element& e : elements) {
    st = mpipe_send(*pipe, e.data(), static_cast<int>(e.size()));
    if (st < 0) return st;
    tap(vtrpc_direction::to_board, e.data(), static_cast<std::uint32_t>(e.size()));
  }
  return st;
}

// Each letter takes one pointer from the argument list, and all are fetched before the first
// message is awaited. Blocks allocated for %p and %r pass to the caller, also when a later item
// fails.
int vtrpc_v_receive_args(mpipe_struct* pipe, const char* format, va_list args) {
  std::string letters;
  if (!pipe || !parse_format(format, letters)) return VTRPC_BAD_FORMAT;
  std::vector<void*> destinations;
  for (std::size_t i = 0; i < letters.size(); ++i) destinations.push_back(va_arg(args, void*));
  int taken = 0;
  return receive_args(*pipe, letters, destinations.data(), taken);
}

int vtrpc_receive_args(mpipe_struct* pipe, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int st = vtrpc_v_receive_args(pipe, format, ap);
  va_end(ap);
  return st;
}

// The result does not tell whether a failed call consumed a message; code that has to know uses
// receive_one.
int message_wait_and_swap(mpipe_struct* pipe, void* buffer, int expected, int element_size) {
  if (!pipe) return MQUEUE_OUT_OF_RANGE;
  bool taken = false;
  return receive_one(*pipe, buffer, expected, element_size, swapNeeded(*pipe), taken);
}

// The size is taken once, before the file is opened. Bytes appended later are not sent, and a file
// that has shrunk since then ends as an early end of transfer. The size itself is not sent from
// here.
int vtrpc_upload_file(mpipe_struct* pipe, const char* file_name) {
  if (!pipe || !file_name) return VTRPC_FILE_UNKNOWN;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file_name, ec);
  if (ec) return VTRPC_FILE_UNKNOWN;
  std::FILE* file = std::fopen(file_name, "rb");
  if (!file) return VTRPC_FILE_UNREADABLE;
  std::uint64_t sent = 0;
  const int st = upload(*pipe, file, size, sent);
  std::fclose(file);
  return st;
}
