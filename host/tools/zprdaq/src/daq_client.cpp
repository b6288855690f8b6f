/*
 * Finds a board's call pipe by walking the board's registry, then turns each typed call into one
 * request and one reply over that pipe. connect() has to succeed before any call: it resolves the
 * board name, attaches the pipe and opens the mutex that the calls share with other programs. A
 * call takes the mutex, sends an identifier with its arguments and reads a reply whose last item
 * is the board's own result. When locking or the exchange fails, that status is returned in place
 * of the result.
 */
#include "daq_client.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "VTZephrunAP/hlib.hpp"
#include "VTZephrunAP/vtrpc.hpp"
#include "VtErrorHandling/VtNRtosAbstraction.h"
#include "registry.hpp"

namespace zprdaq {
namespace {

constexpr long kLockWaitMs = 10000;
constexpr std::int32_t kDaqEntry = 4404, kCallEntry = 4623;
constexpr std::uint32_t kCfg = 0x27FF0000u, kHeader = kCfg + 0x458, kMarker = 0xA56BDCE7u;
constexpr int kMaxEntries = 65536;

// Shared by all clients of the process and set only after a successful load, so a failed connect()
// can be tried again.
bool hlib_loaded = false;

}  // namespace

// Follows the top-level chain to the first entry 4404, then that entry's children to a 4623 that
// has data. The output is written only on success.
int find_call_channel(int board, std::uint32_t& record) {
  const zprrun::EngineRegistry reg(board, HLIB_BUS);
  std::uint32_t header[6];
  if (int st = hlib_read_board(board, HLIB_BUS, kHeader, 6, header); st != 0) return st;
  if (header[4] != kMarker) return DAQ_NO_CHANNEL;
  // The header holds an offset from kCfg, with 0 for an empty registry: 0x500 would give
  // 0x27FF0500.
  std::uint32_t next = header[5] ? kCfg + header[5] : 0;
  // The count bounds the walk, so a chain that loops back on itself ends as DAQ_NO_CHANNEL after
  // 65536 entries.
  for (int n = 0; next && n < kMaxEntries; ++n) {
    zprrun::RegistryEntry e;
    if (int st = reg.read(next, e); st != 0) return st;
    if (e.id == kDaqEntry) {
      for (std::uint32_t child = e.first_child; child;) {
        zprrun::RegistryEntry c;
        if (int st = reg.read(child, c); st != 0) return st;
        if (c.id == kCallEntry && c.data) {
          record = c.data;
          return 0;
        }
        child = c.next_sibling;
      }
      // The first 4404 settles the search; entries further along the chain are not tried.
      return DAQ_NO_CHANNEL;
    }
    next = e.chain_next;
  }
  return DAQ_NO_CHANNEL;
}

Client::~Client() {
  // Left to the member's own destructor, the pipe would go only after the mutex had been deleted.
  pipe_.reset();
  if (mutex_) VtNRtosAbstraction::deleteMutex(&mutex_);
}

int Client::connect(const std::string& board) {
  if (!hlib_loaded) {
    if (int st = load_hlib("zprdaq", HLIB_BUS); st != 0) return st;
    hlib_loaded = true;
  }
  if (hlib_board_index(HLIB_BUS, board.c_str(), &board_) != 0) return DAQ_NO_BOARD;
  name_ = board;
  std::uint32_t record = 0;
  if (int st = find_call_channel(board_, record); st != 0) return st;
  if (int st = mpipe_attach(board_, HLIB_BUS, record, pipe_); st != 0) return st;
  // With the board's name in it, the mutex makes programs on one board wait for each other while
  // different boards stay independent.
  const std::string mutex = "zprdaq.calls." + board;
  // Failure here does not fail connect(). A null mutex can never be held, so the later calls
  // return DAQ_LOCKED.
  if (VtNRtosAbstraction::initMutex(&mutex_, mutex.c_str()) != 0) mutex_ = nullptr;
  return 0;
}

// Construction can fail without an exception, so callers must test held() before they use the
// pipe.
Client::Lock::Lock(const Client& c) : mutex_(c.mutex_) {
  held_ = mutex_ && VtNRtosAbstraction::lockMutex(&mutex_, kLockWaitMs) == 0;
}

Client::Lock::~Lock() {
  if (held_) VtNRtosAbstraction::unlockMutex(&mutex_);
}

// The format must match the types of the arguments, since nothing checks them at compile time. A
// negative return means failure; callers let zero and positive values pass.
int Client::send(std::uint32_t id, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  const int st = vtrpc_v_send_identifier_and_args(pipe_.get(), 1, 2, static_cast<int>(id), format, ap);
  va_end(ap);
  return st;
}

int Client::receive(const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  const int st = vtrpc_v_receive_args(pipe_.get(), format, ap);
  va_end(ap);
  return st;
}

// A call: the lock, the request, the reply; the reply's result (its last item) unless the
// exchange itself failed.
#define DAQ_CALL(send_expr, receive_expr, result)   \
  do {                                              \
    Lock lock(*this);                               \
    if (!lock.held()) return DAQ_LOCKED;            \
    if (int st = (send_expr); st < 0) return st;    \
    if (int st = (receive_expr); st < 0) return st; \
    return (result);                                \
  } while (0)

int Client::create(std::int32_t kind, Handle parent, Handle& out) const {
  std::int32_t r = 0;
  DAQ_CALL(send(1, "%d%d%d", kind, parent.owner, parent.object), receive("%d%d%d", &out.owner, &out.object, &r), r);
}

int Client::simple(std::uint32_t id, Handle h) const {
  std::int32_t r = 0;
  DAQ_CALL(send(id, "%d%d", h.owner, h.object), receive("%d", &r), r);
}

int Client::addVariables(Handle list, const std::vector<std::uint32_t>& d) const {
  std::int32_t r = 0;
  // Borrows the vector's storage without copying; the cast is there because the array type holds a
  // non-const pointer.
  vtrpc_word_array_t words{static_cast<std::uint32_t>(d.size()), const_cast<std::uint32_t*>(d.data())};
  DAQ_CALL(send(5, "%d%d%p", list.owner, list.object, words), receive("%d", &r), r);
}

int Client::apply(Handle h, std::uint32_t out[3]) const {
  std::int32_t w[3] = {0, 0, 0}, r = 0;
  Lock lock(*this);
  if (!lock.held()) return DAQ_LOCKED;
  if (int st = send(6, "%d%d", h.owner, h.object); st < 0) return st;
  if (int st = receive("%d%d%d%d", &w[0], &w[1], &w[2], &r); st < 0) return st;
  // Runs after any complete exchange, even if the board's result is an error; a failed exchange
  // leaves the caller's array untouched.
  for (int i = 0; i < 3; ++i) out[i] = static_cast<std::uint32_t>(w[i]);
  return r;
}

int Client::timeStamp(Handle server, std::uint32_t& macro, std::uint32_t& micro) const {
  std::int32_t r = 0;
  DAQ_CALL(send(7, "%d%d", server.owner, server.object), receive("%d%d%d", &macro, &micro, &r), r);
}

int Client::set32(Handle h, std::uint32_t id, std::uint32_t value) const {
  std::int32_t r = 0;
  DAQ_CALL(send(10, "%d%d%d%d", h.owner, h.object, id, value), receive("%d", &r), r);
}

int Client::set64(Handle h, std::uint32_t id, double value) const {
  std::int32_t r = 0;
  DAQ_CALL(send(11, "%d%d%d%f", h.owner, h.object, id, value), receive("%d", &r), r);
}

int Client::get32(Handle h, std::uint32_t id, std::uint32_t& value) const {
  std::int32_t r = 0;
  DAQ_CALL(send(14, "%d%d%d", h.owner, h.object, id), receive("%d%d", &value, &r), r);
}

int Client::setEquation(Handle h, std::uint32_t id, std::uint32_t type_code,
                        const std::vector<std::uint32_t>& words) const {
  std::int32_t r = 0;
  // The length is in bytes: 3 words give 12.
  byte_array_t b{static_cast<std::uint32_t>(words.size() * 4),
                 reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(words.data()))};
  DAQ_CALL(send(13, "%d%d%d%d%d%r", h.owner, h.object, id, type_code, type_code, b), receive("%d", &r), r);
}

int Client::readVariables(Handle h, const std::vector<std::uint32_t>& d, std::uint32_t total,
                          std::vector<std::uint8_t>& data) const {
  // Handle, descriptors and total travel as one word array. With six words per descriptor, two
  // variables make 2 + 12 + 1 = 15 words.
  std::vector<std::uint32_t> w = {static_cast<std::uint32_t>(h.owner), static_cast<std::uint32_t>(h.object)};
  w.insert(w.end(), d.begin(), d.end());
  w.push_back(total);
  vtrpc_word_array_t words{static_cast<std::uint32_t>(w.size()), w.data()};
  byte_array_t got{0, nullptr};
  std::int32_t r = 0;
  {
    Lock lock(*this);
    if (!lock.held()) return DAQ_LOCKED;
    if (int st = send(8, "%p", words); st < 0) return st;
    // The reply's buffer is released here with free() on both paths; got starts out null, so a
    // failure before any allocation is harmless.
    if (int st = receive("%r%d", &got, &r); st < 0) {
      std::free(got.bytes);
      return st;
    }
  }
  // Copied after the inner block has ended, so other programs do not wait for the mutex meanwhile.
  data.assign(got.bytes, got.bytes + got.length);
  std::free(got.bytes);
  return r;
}

int Client::writeVariables(Handle h, const std::vector<std::uint32_t>& d, const std::vector<std::uint8_t>& data) const {
  // Unlike a read, no total follows the descriptors; the byte array carries its own length.
  std::vector<std::uint32_t> w = {static_cast<std::uint32_t>(h.owner), static_cast<std::uint32_t>(h.object)};
  w.insert(w.end(), d.begin(), d.end());
  vtrpc_word_array_t words{static_cast<std::uint32_t>(w.size()), w.data()};
  byte_array_t b{static_cast<std::uint32_t>(data.size()), const_cast<unsigned char*>(data.data())};
  std::int32_t r = 0;
  DAQ_CALL(send(9, "%p%r", words, b), receive("%d", &r), r);
}

}  // namespace zprdaq
