/*
 * Takes calls that a board makes to the host, and sends the replies back. A channel is opened
 * either on a message pipe or on a network handle with a FIFO, and fifo_ decides which path next
 * and answer take afterwards. next gives 1 with a request, 0 when none is waiting and another
 * value for an error. A handler such as builtinHostCall turns the request's pickle into a status
 * and bytes, and answer returns them under the same sequence and call number. An open must succeed
 * before anything else is called.
 */
#include "hostcalls.hpp"

#include <poll.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ZprPickle/pickle.hpp"
#include "registry.hpp"

namespace zprrun {
namespace {

// Turns a variable argument list into the va_list that the client takes. The outcome comes back
// through status alone.
void sendArgs(VtZPRRPCClient& c, vtzpr_handle& h, int& status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  c.vtzpr_rpc_send_args(&h, &status, format, ap);
  va_end(ap);
}

void receiveArgs(VtZPRRPCClient& c, vtzpr_handle& h, int& status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  c.vtzpr_rpc_receive_args(&h, &status, format, ap);
  va_end(ap);
}

constexpr std::size_t kLargestMessage = 1u << 20;  // what a board pipe's message can be at most
// Together with the wait between tries this gives up after about ten seconds.
constexpr int kSendTries = 10000;                  // 1 ms apart: a FIFO that stays full is gone

std::vector<std::uint8_t> word(std::uint32_t value) {
  std::vector<std::uint8_t> w(4);
  std::memcpy(w.data(), &value, 4);  // the simulated boards' byte order is the host's
  return w;
}

// The reply carries the bare text as its bytes, unlike a successful one, whose bytes are a pickle.
HostCallReply hostError(const std::string& text) {
  return {HOSTCALL_HOST_EXCEPTION, std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace

// Looks up the record number of the board's host-call pipe in the registry and leaves the rest to
// the overload below. A failed lookup is returned unchanged.
int HostCallChannel::open(VtZPRRPCClient& client, int board) {
  std::uint32_t record = 0;
  if (int st = EngineRegistry(board, HLIB_BUS).hostCalls(record); st != 0) return st;
  return open(client, board, record);
}

int HostCallChannel::open(VtZPRRPCClient& client, int board, std::uint32_t record) {
  if (int st = client.vtzpr_pipe_open(&pipe_, board, record); st != 0) return st;
  // The channel keeps only a pointer, so the client has to outlive it. It is set after the pipe
  // has opened, so a channel whose first open failed still answers VTZPR_WRONG_HANDLE.
  client_ = &client;
  return 0;
}

HostCallChannel::~HostCallChannel() {
  // Only a handle from openNetwork is closed here, through the client, which must still exist at
  // this point.
  if (fifo_ && client_) client_->vtzpr_close_handle(&pipe_);
}

int HostCallChannel::openNetwork(VtZPRRPCClient& client, unsigned long entry) {
  if (int st = client.vtzpr_rpc_open_handle(entry, &pipe_); st != 0) return st;
  // An entry without a FIFO (kind 4) has nothing to answer through.
  if (!pipe_.fifo_client) return VTZPR_WRONG_HANDLE;
  // Sized once for the largest message, so each receive can use it without asking for the length
  // first.
  buffer_.resize(kLargestMessage);
  client_ = &client;
  fifo_ = true;
  return 0;
}

// A request is four messages (sequence, call, length, the pickle); it is taken once all
// have come, so a request half way through the network waits for the next round.
int HostCallChannel::nextFromFifo(HostCallRequest& request) {
  while (parts_.size() < 4) {
    const int n = client_->vtzpr_pipe_receive(&pipe_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
    // Not an error: the parts taken so far stay in parts_ and the next call goes on from there.
    // This has to be tested before the sign of n.
    if (n == MQUEUE_EMPTY_OR_FULL) return 0;
    if (n < 0) return n;  // the board's side went, or the FIFO failed
    parts_.emplace_back(buffer_.begin(), buffer_.begin() + n);
  }
  std::vector<std::vector<std::uint8_t>> p(parts_.begin(), parts_.end());
  // Emptied before the checks, so a malformed request is dropped whole and the next call starts
  // with a new sequence message.
  parts_.clear();
  request = HostCallRequest{};
  for (int i = 0; i < 3; ++i)
    if (p[i].size() != 4) return VTRPC_LENGTH_MISMATCH;
  std::uint32_t length = 0;
  std::memcpy(&request.sequence, p[0].data(), 4);
  std::memcpy(&request.call, p[1].data(), 4);
  std::memcpy(&length, p[2].data(), 4);
  // The queue may pad a block to whole words, as the pipe's own receive allows.
  if (p[3].size() < length || p[3].size() - length > 5) return VTRPC_LENGTH_MISMATCH;
  // Cuts the padding off: a pickle of 5 bytes in a block of 8 leaves 3 over and is accepted, while
  // 6 or more left over were refused above.
  request.pickle.assign(p[3].begin(), p[3].begin() + length);
  return 1;
}

int HostCallChannel::sendToFifo(const std::vector<std::uint8_t>& message) {
  // The send takes a pointer to writable bytes, and the caller's message is const.
  std::vector<std::uint8_t> copy(message);
  for (int i = 0; i < kSendTries; ++i) {
    const int st = client_->vtzpr_pipe_send(&pipe_, copy.data(), static_cast<unsigned>(copy.size()));
    // Only a full FIFO is tried again. Any other result ends the loop, with values above zero
    // reported as plain success.
    if (st != MQUEUE_EMPTY_OR_FULL) return st < 0 ? st : 0;
    ::poll(nullptr, 0, 1);
  }
  return VTRPC_TIMEOUT;
}

// Reports how full the incoming queue is without taking anything from it. On failure used and size
// are left as they were.
int HostCallChannel::pending(std::uint32_t& used, std::uint32_t& size) {
  if (!client_ || !pipe_.pipe) return VTZPR_WRONG_HANDLE;
  mpipe_properties p{};
  if (int st = mpipe_get_properties(*pipe_.pipe, p); st != 0) return st;
  used = p.in_queue.used;
  size = p.in_queue.size;
  return 0;
}

int HostCallChannel::next(HostCallRequest& request) {
  if (fifo_) return nextFromFifo(request);
  std::uint32_t used = 0, size = 0;
  if (int st = pending(used, size); st != 0) return st;
  if (used == 0) return 0;  // the receive would wait for items that are not coming
  byte_array_t pickle{0, nullptr};
  // Starts as a failure, so a receive that never sets it is not mistaken for a request.
  int status = 1;
  request = HostCallRequest{};
  receiveArgs(*client_, pipe_, status, "%u%u%r", &request.sequence, &request.call, &pickle);
  // The receive allocates the bytes and leaves them to this method, which copies them and then
  // frees them, also when the status reports an error.
  if (pickle.bytes) request.pickle.assign(pickle.bytes, pickle.bytes + pickle.length);
  std::free(pickle.bytes);
  // Success is 0 in the client's terms but means "no request" to the caller of next, so it is
  // turned into 1.
  return status == 0 ? 1 : status;
}

int HostCallChannel::answer(std::uint32_t sequence, std::uint32_t status, std::uint32_t call,
                            const std::vector<std::uint8_t>& bytes) {
  if (!client_) return VTZPR_WRONG_HANDLE;
  if (fifo_) {
    // The reply's five messages, as the pipe would carry them.
    for (const auto& message :
         {word(sequence), word(status), word(call), word(static_cast<std::uint32_t>(bytes.size())), bytes})
      if (int st = sendToFifo(message); st != 0) return st;
    return 0;
  }
  // byte_array_t wants a writable pointer, and the copy has to live until the send below has
  // returned.
  std::vector<std::uint8_t> copy(bytes);
  int st = 1;
  sendArgs(*client_, pipe_, st, "%u%u%u%r", sequence, status, call,
           byte_array_t{static_cast<std::uint32_t>(copy.size()), copy.data()});
  return st;
}

// Hands the request's own sequence and call number back, so that the board can match the reply to
// its call.
int HostCallChannel::answer(const HostCallRequest& request, const HostCallReply& reply) {
  return answer(request.sequence, reply.status, request.call, reply.bytes);
}

// Does not let a request that cannot be read, or a wrong argument, escape as an error of the host:
// each becomes a reply with a text for the board.
HostCallReply builtinHostCall(const std::vector<std::uint8_t>& request) {
  using namespace zprpickle;
  Value call;
  try {
    call = loads(request);
  } catch (const PickleError& e) { return hostError(std::string("the request could not be read: ") + e.what()); }
  if (!call.is<Tuple>() || call.as<Tuple>().items.empty() || !call.as<Tuple>().items[0].is<std::string>())
    return hostError("a host call names its function first: (name, arguments ...)");
  const auto& items = call.as<Tuple>().items;
  const std::string& name = items[0].as<std::string>();
  // Everything behind the name: ("add", 2, 3) gives the arguments 2 and 3.
  const std::vector<Value> args(items.begin() + 1, items.end());
  // The arguments go back as a tuple even when there is just one, so ("echo", 5) is answered with
  // (5,).
  if (name == "echo") return {HOSTCALL_OK, dumps(Tuple{args})};
  if (name == "add") {
    auto number = [](const Value& v) { return v.is<std::int64_t>() || v.is<double>(); };
    if (args.size() != 2 || !number(args[0]) || !number(args[1]))
      return hostError("add takes two numbers, not " + repr(Tuple{args}));
    // Two integers stay integers. A sum that does not fit is refused, as with 9223372036854775807
    // and 1, since signed overflow is undefined in C++.
    if (args[0].is<std::int64_t>() && args[1].is<std::int64_t>()) {
      std::int64_t sum = 0;
      if (__builtin_add_overflow(args[0].as<std::int64_t>(), args[1].as<std::int64_t>(), &sum))
        return hostError("add: the sum is beyond 64 bits");
      return {HOSTCALL_OK, dumps(Value(sum))};
    }
    // Reached when at least one argument is a double: 2 and 0.5 give 2.5. An integer beyond 2^53
    // may be rounded on the way.
    auto real = [](const Value& v) {
      return v.is<double>() ? v.as<double>() : static_cast<double>(v.as<std::int64_t>());
    };
    return {HOSTCALL_OK, dumps(Value(real(args[0]) + real(args[1])))};
  }
  return hostError("unknown host function '" + name + "'");
}

// The status says it all, so the reply has no bytes.
HostCallReply noHostScript() { return {HOSTCALL_NO_SCRIPT, {}}; }

}  // namespace zprrun
