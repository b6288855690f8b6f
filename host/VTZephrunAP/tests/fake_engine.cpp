/*
 * Imitates an engine that takes requests from pipes in board memory, runs small line-based scripts
 * and answers. One thread repeats a pass: it serves the global pipe, then each sequence's control
 * pipe, steps running sequences, and sends output and held replies. Requests that need file data
 * or a delayed answer stay in request_ across passes. The whole pass runs under lock_, which the
 * test-facing methods take too, so they see the state between passes. Pipes are found through a
 * registry of linked entries, and removed sequences return their entry and pipes for reuse.
 */
#include "fake_engine.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace zpr::test {
namespace {

constexpr std::uint32_t kCfg = ZPR_VT3626_CFG_BLOCK;
constexpr std::uint32_t kBit29 = 0x20000000u;
// Registry links are stored as offsets from kCfg, so a stored 0 means no link and a walk ends when
// the address equals kCfg.
constexpr std::uint32_t kVcmHeader = kCfg + 0x458;

using Bytes = std::vector<std::uint8_t>;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Cuts the text to size - 1 bytes and always terminates it: a 32-byte field keeps at most 31. The
// size must not be 0.
void copyText(std::uint8_t* field, std::size_t size, const std::string& s) {
  const std::size_t n = std::min(s.size(), size - 1);
  std::memcpy(field, s.data(), n);
  field[n] = 0;
}

// Empty lines are dropped, so positions in a script count only the non-empty lines.
std::vector<std::string> lines(const Bytes& archive) {
  std::vector<std::string> out;
  std::istringstream in(std::string(archive.begin(), archive.end()));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// "TYPE: VALUE"
std::pair<std::string, std::string> exceptionOf(const std::string& rest) {
  // "ValueError: bad" gives {"ValueError", "bad"}; without ": " the whole text is the type and the
  // value is empty.
  const auto colon = rest.find(": ");
  if (colon == std::string::npos) return {rest, ""};
  return {rest.substr(0, colon), rest.substr(colon + 2)};
}

}  // namespace

// States as the code uses them: 9 until the file has arrived, 0 ready, 4 running, 5 paused, 3
// stopped, 2 failed, 1 past the last line. Only sequences in state 4 are stepped.
struct FakeEngine::Sequence {
  Slot slot;
  int number = 0;
  std::string name, description, file_name;
  std::int32_t channel = 0, priority = 0, state = 9;
  Bytes archive, create_argument, run_argument;
  std::vector<std::string> script;
  std::size_t pc = 0;
  int runs = 0;
  std::string exc_type, exc_value, exc_traceback;
  std::vector<std::string> output;
  std::vector<std::string> streams;
  // The id comes from the registry entry's address, so a sequence that reuses a slot also gets the
  // earlier id. Lookups ignore bit 29 and accept both forms.
  std::uint32_t id() const { return slot.entry | kBit29; }
};

// Work that outlives one pass. While one exists, messages on the global pipe are taken as file
// chunks, not as new commands.
struct FakeEngine::Request {
  enum Kind { Init, Create, Remove } kind;
  std::uint32_t sizes[2] = {0, 0};
  int file = 0;  // which file is collected
  Bytes files[2];
  int error = 0;
  // Owned here until its file is complete; before that, find and the stepping loop do not see it.
  std::unique_ptr<Sequence> sequence;
};

FakeEngine::FakeEngine(const BoardView& view)
    : view_(view), global_(makePipe(65024, 65024)), hostcalls_(makePipe(16000, 16000)) {
  // The registry as the board library leaves it, with the board library's own entry on top.
  std::memset(view_.ptr(kVcmHeader, 24), 0, 24);
  // The header must be set before the first addEntry, which reads its entry count and its root
  // link.
  view_.setWord(kVcmHeader, 0x107000F);
  view_.setWord(kVcmHeader + 12, 32);
  view_.setWord(kVcmHeader + 16, 0xA56BDCE7);
  // Having no parent, this entry becomes the root in the header; the module goes below it and the
  // pipes below the module.
  const std::uint32_t torlib = addEntry(0, 4359, "Torlib VT3626", nullptr);
  module_ = addEntry(torlib, 5632, "Zephrun Module", nullptr);
  view_.setWord(module_ + 8, (1u << 24) | (8u << 16) | 15u);
  addEntry(module_, 5648, "Global Control", &global_);
  addEntry(module_, 5652, "HostCalls", &hostcalls_);
  // addEntry left the status at 1; it stays 0 from here until an Init request succeeds.
  setStatus(module_, 0);
}

FakeEngine::~FakeEngine() { stop(); }

std::uint32_t FakeEngine::alloc(std::uint32_t bytes) {
  const std::uint32_t at = next_;
  // Nothing is ever given back, which is why slots are recycled. The step leaves at least 32 spare
  // bytes and keeps 32-byte steps: 16 bytes advance by 64, 88 by 128.
  next_ += (bytes + 63) & ~31u;
  if (next_ > kArenaEnd) throw std::runtime_error("fake engine arena exhausted");
  std::memset(view_.ptr(at, bytes), 0, bytes);
  return at;
}

FakeEngine::Pipe FakeEngine::makePipe(std::uint32_t toHost, std::uint32_t toBoard) {
  // The same size as BoardQueue::create clears: a request of 64 needs 128 bytes.
  const auto region = [](std::uint32_t n) { return ((n + 63) & ~31u) + 32; };
  const std::uint32_t in = alloc(region(toBoard)), out = alloc(region(toHost)), record = alloc(16);
  BoardQueue::create(view_, in, toBoard, 2);
  BoardQueue::create(view_, out, toHost, 1);
  Pipe p{in, out, record};
  view_.setWord(record, in);
  view_.setWord(record + 4, out);
  view_.setWord(record + 8, 0xFFFFFFFFu);
  return p;
}

// Links an entry in two ways: into the chain of all entries, which it never leaves, and into its
// parent's list of children, from which withdraw can take it. Status 1 is written last, when the
// name, pipe and links are in place.
std::uint32_t FakeEngine::addEntry(std::uint32_t parent, std::uint32_t id, const std::string& name, const Pipe* pipe) {
  const std::uint32_t e = alloc(88);
  view_.setWord(e, id);
  view_.setWord(e + 8, 1u << 24);
  setName(e, name);
  if (pipe) {
    // The pipe is given as its record's offset from kCfg, like the links.
    view_.setWord(e + 40, pipe->record - kCfg);
    view_.setWord(e + 44, 16);
  }
  // Chain of all entries, counted in the header.
  if (lastChain_) view_.setWord(lastChain_ + 32, e - kCfg);
  lastChain_ = e;
  view_.setWord(kVcmHeader + 8, view_.word(kVcmHeader + 8) + 1);
  if (parent) appendChild(parent, e);
  else if (!view_.word(kVcmHeader + 20)) view_.setWord(kVcmHeader + 20, e - kCfg);
  setStatus(e, 1);
  return e;
}

void FakeEngine::appendChild(std::uint32_t parent, std::uint32_t entry) {
  // Cleared first, because the entry becomes the list's end; a stale link would attach other
  // children after it.
  view_.setWord(entry + 24, 0);
  std::uint32_t at = view_.word(parent + 28);
  if (!at) {
    view_.setWord(parent + 28, entry - kCfg);
    return;
  }
  std::uint32_t e = kCfg + at;
  while (view_.word(e + 24)) e = kCfg + view_.word(e + 24);
  view_.setWord(e + 24, entry - kCfg);
}

void FakeEngine::unlinkChild(std::uint32_t parent, std::uint32_t entry) {
  const std::uint32_t off = entry - kCfg;
  // The first child is linked from the parent, any other from its predecessor, so the two cases
  // patch different words. An entry that is not in the list only has its own link cleared.
  if (view_.word(parent + 28) == off) {
    view_.setWord(parent + 28, view_.word(entry + 24));
  } else {
    for (std::uint32_t e = kCfg + view_.word(parent + 28); e != kCfg; e = kCfg + view_.word(e + 24))
      if (view_.word(e + 24) == off) {
        view_.setWord(e + 24, view_.word(entry + 24));
        break;
      }
  }
  view_.setWord(entry + 24, 0);
}

void FakeEngine::setName(std::uint32_t entry, const std::string& name) {
  std::uint8_t* p = view_.ptr(entry + 56, 32);
  // The whole field is cleared so that no tail of a longer earlier name remains.
  std::memset(p, 0, 32);
  copyText(p, 32, name);
}

void FakeEngine::setStatus(std::uint32_t entry, std::uint32_t status) { view_.setWord(entry + 4, status); }

// Prefers the slot withdrawn longest ago and builds new pipes only when none waits. A reused entry
// is appended to the module's children again, but not to the chain, where it still is.
FakeEngine::Slot FakeEngine::takeSlot(const std::string& name) {
  if (!recycled_.empty()) {
    Slot s = recycled_.front();
    recycled_.erase(recycled_.begin());
    appendChild(module_, s.entry);
    // Whatever the last user left in the pipes is gone.
    for (const Pipe* p : {&s.control, &s.output, &s.backannotation}) {
      // Both directions are emptied, or the new sequence would read old commands and the host old
      // replies.
      out(*p).receiveAll();
      in(*p).receiveAll();
    }
    setName(s.entry, name);
    setStatus(s.entry, 1);
    for (std::uint32_t c = kCfg + view_.word(s.entry + 28); c != kCfg; c = kCfg + view_.word(c + 24)) setStatus(c, 1);
    return s;
  }
  // makePipe takes the size towards the host first, so the control pipe has its large queue,
  // 131072, on the side the host writes.
  Slot s{0, makePipe(4096, 131072), makePipe(4096, 4096), makePipe(64, 64)};
  s.entry = addEntry(module_, 5633, name, nullptr);
  addEntry(s.entry, 5651, "Script Control", &s.control);
  addEntry(s.entry, 5649, "Standard Out", &s.output);
  addEntry(s.entry, 5650, "Backannotation", &s.backannotation);
  return s;
}

// Takes the sequence out of the registry and frees its slot, but leaves it in sequences_; the
// caller must erase it there, or two sequences could share a slot.
void FakeEngine::withdraw(Sequence& s) {
  unlinkChild(module_, s.slot.entry);
  setStatus(s.slot.entry, 2);
  *view_.ptr(s.slot.entry + 56) = 0;
  recycled_.push_back(s.slot);
}

// Expects lock_ to be held. The pointer survives insertions, since the vector holds unique_ptrs,
// but not the sequence's removal.
FakeEngine::Sequence* FakeEngine::find(std::uint32_t id) {
  for (auto& s : sequences_)
    if ((s->id() & ~kBit29) == (id & ~kBit29)) return s.get();
  return nullptr;
}

std::optional<FakeEngine::SequencePipes> FakeEngine::sequencePipes(std::uint32_t id) const {
  std::lock_guard g(lock_);
  for (auto& s : sequences_)
    if ((s->id() & ~kBit29) == (id & ~kBit29))
      return SequencePipes{s->slot.entry, s->slot.control.record, s->slot.output.record};
  return std::nullopt;
}

FakeEngine::Received FakeEngine::received() const {
  std::lock_guard g(lock_);
  return received_;
}

std::vector<FakeEngine::SequenceView> FakeEngine::sequences() const {
  std::lock_guard g(lock_);
  // Returns copies, so the caller can read them after the lock is released while the engine goes
  // on.
  std::vector<SequenceView> out;
  for (auto& s : sequences_)
    out.push_back({s->id(), s->name, s->description, s->file_name, s->channel, s->priority, s->state, s->archive,
                   s->create_argument, s->run_argument, s->runs});
  return out;
}

std::vector<std::pair<std::uint32_t, int>> FakeEngine::sentCommands() const {
  std::lock_guard g(lock_);
  return sentCommands_;
}

std::vector<std::string> FakeEngine::warnings() const {
  std::lock_guard g(lock_);
  return warnings_;
}

void FakeEngine::holdReplies(bool on) {
  std::lock_guard g(lock_);
  hold_ = on;
}

void FakeEngine::dropHeldReplies() {
  std::lock_guard g(lock_);
  held_.clear();
}

void FakeEngine::setInfoWords(std::uint32_t words) {
  std::lock_guard g(lock_);
  infoWords_ = words;
}

void FakeEngine::setFullTexts(bool on) {
  std::lock_guard g(lock_);
  fullTexts_ = on;
}

void FakeEngine::setPaused(bool on) {
  std::lock_guard g(lock_);
  paused_ = on;
}

void FakeEngine::addVariable(const Variable& v) {
  std::lock_guard g(lock_);
  variables_.push_back(v);
}

void FakeEngine::setReportedVariables(int count) {
  std::lock_guard g(lock_);
  reportedVariables_ = count;
}

void FakeEngine::failVariableRead(int index, int times) {
  std::lock_guard g(lock_);
  failedVariableReads_.emplace_back(index, times);
}

void FakeEngine::sendHostCall(std::uint32_t sequence, const std::vector<std::uint8_t>& pickle, std::uint32_t second) {
  // The request is several messages, so the lock keeps the engine's pass out until the last one is
  // queued.
  std::lock_guard g(lock_);
  for (const Bytes& e : {word(sequence), word(second), word(static_cast<std::uint32_t>(pickle.size())), pickle})
    if (out(hostcalls_).send(e.data(), static_cast<std::uint32_t>(e.size())) < 0) {
      warnings_.push_back("host call request did not fit");
      return;
    }
}

std::vector<FakeEngine::HostCallReply> FakeEngine::hostCallReplies() const {
  std::lock_guard g(lock_);
  return hostCallReplies_;
}

void FakeEngine::takeHostCallReplies() {
  for (;;) {
    // Only the first message is polled without waiting. Once it is there, the rest of the same
    // reply is waited for.
    auto first = take(in(hostcalls_), false);
    if (!first) return;
    // Declarators are initialised left to right, which fixes the order of reading; after a failed
    // read the later ones are skipped.
    auto status = takeWord(in(hostcalls_)), second = status ? takeWord(in(hostcalls_)) : std::nullopt;
    auto bytes = second ? takeBlock(in(hostcalls_)) : std::nullopt;
    if (first->size() != 4 || !bytes) {
      warnings_.push_back("bad host call reply");
      return;
    }
    hostCallReplies_.push_back({wordOf(first->data()), *status, *second, *bytes});
  }
}

void FakeEngine::setManualSteps(bool on) {
  std::lock_guard g(lock_);
  manual_ = on;
}

void FakeEngine::stepSequences(int n) {
  {
    std::lock_guard g(lock_);
    pendingSteps_ += n;
  }
  // A pass holds the lock throughout, so the next one to start sees the new count. The steps are
  // used up only in manual mode; otherwise they stay pending.
  waitPasses(2);
}

void FakeEngine::stepAfterStateRead(int n) {
  std::lock_guard g(lock_);
  stepsAfterState_ = n;
}

void FakeEngine::waitPasses(int passes) {
  std::unique_lock g(lock_);
  const std::uint64_t target = passes_ + static_cast<std::uint64_t>(passes);
  // Gives up silently after 10 seconds, for instance when the engine is not running.
  passed_.wait_for(g, std::chrono::seconds(10), [&] { return passes_ >= target; });
}

void FakeEngine::start() {
  quit_ = false;
  thread_ = std::thread([this] { serve(); });
}

void FakeEngine::stop() {
  // Makes a second stop, or the destructor after a stop, do nothing.
  if (!thread_.joinable()) return;
  quit_ = true;
  // quit_ is looked at only between passes, so this waits for the current pass to end.
  thread_.join();
}

void FakeEngine::serve() {
  auto& bell = view_.board().ctl().doorbell;
  while (!quit_) {
    // Sampled before the pass, so a ring that arrives during it still differs from the value
    // handed to the sleep.
    const std::uint32_t seen = std::atomic_ref<std::uint32_t>(bell).load(std::memory_order_acquire);
    {
      // Held for the pass and its count, but not for the sleep, so that test calls can get in
      // between.
      std::lock_guard g(lock_);
      pass();
      ++passes_;
    }
    passed_.notify_all();
    view_.board().sleepOnDoorbell(seen, 1'000'000);
  }
}

// One pass of the background loop: the global pipe, each sequence's pipe, the steps of
// running sequences (the timer task's share), then output and held-back replies.
void FakeEngine::pass() {
  // A pause stops only the taking of requests; running sequences, output and host call replies go
  // on.
  if (!paused_) {
    serveGlobal();
    for (std::size_t i = 0; i < sequences_.size(); ++i) serveSequence(*sequences_[i]);
  }
  int steps = 0;
  if (manual_) {
    // All requested steps are taken at once. Without manual mode a pass gives at most one step,
    // and none within the same millisecond.
    steps = pendingSteps_;
    pendingSteps_ = 0;
  } else if (nowMs() - lastStep_ >= 1) {
    steps = 1;
    lastStep_ = nowMs();
  }
  // One line of every running sequence per round, so scripts advance interleaved in the order of
  // sequences_, and one that ends drops out of later rounds.
  for (int k = 0; k < steps; ++k)
    for (auto& s : sequences_)
      if (s->state == 4) stepSequence(*s);
  // After the steps, so a line printed in this pass can leave in the same pass.
  sendOutput();
  takeHostCallReplies();
  if (!hold_) {
    auto held = std::move(held_);
    held_.clear();
    for (auto& [pipe, elements] : held) reply(*pipe, std::move(elements));
  }
}

std::vector<std::uint8_t> FakeEngine::word(std::uint32_t v) const {
  Bytes b(4);
  // In the board's byte order: 0x01020304 becomes 01 02 03 04 on a big-endian board and 04 03 02
  // 01 otherwise. wordOf reverses it.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(view_.bigEndian() ? v >> (24 - 8 * i) : v >> (8 * i));
  return b;
}

std::uint32_t FakeEngine::wordOf(const std::uint8_t* p) const {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[i]} << (view_.bigEndian() ? 24 - 8 * i : 8 * i);
  return v;
}

std::optional<Bytes> FakeEngine::take(const BoardQueue& q, bool wait) {
  // A message is always smaller than the capacity, so this buffer rules out -7002 and a negative
  // result means empty.
  Bytes buffer(q.capacity());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const int n = q.receive(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    // A message without payload gives 0 and so an empty vector, which differs from nullopt for no
    // message.
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    // Without wait there is a single attempt; with it, tries go on for about two seconds. During a
    // pass lock_ stays held meanwhile, so test calls that need it block too.
    if (!wait || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

std::optional<std::uint32_t> FakeEngine::takeWord(const BoardQueue& q) {
  auto m = take(q, true);
  // A message of another size is already off the queue and is lost.
  if (!m || m->size() != 4) return std::nullopt;
  return wordOf(m->data());
}

std::optional<Bytes> FakeEngine::takeBlock(const BoardQueue& q) {
  auto length = takeWord(q);
  if (!length) return std::nullopt;
  // A length of 0 still needs its own empty message; the block must match the announced length
  // exactly.
  auto block = take(q, true);
  if (!block || block->size() != *length) return std::nullopt;
  return block;
}

void FakeEngine::reply(Pipe& pipe, std::vector<Bytes> elements) {
  // Kept as whole replies, so a later release sends the elements together and in order.
  if (hold_) {
    held_.emplace_back(&pipe, std::move(elements));
    return;
  }
  for (const Bytes& e : elements)
    if (out(pipe).send(e.data(), static_cast<std::uint32_t>(e.size())) < 0) {
      warnings_.push_back(" failed to send return arguments");
      return;
    }
}

void FakeEngine::serveGlobal() {
  // An open request has priority: no new global command is read until it has been answered.
  if (request_) {
    Request& r = *request_;
    if (r.kind == Request::Remove) {
      // The request was set up in an earlier pass, so the answer to a removal comes one pass later
      // than the removal itself.
      reply(global_, {word(0)});
      request_.reset();
      return;
    }
    // Files already complete, among them those announced with size 0, are skipped here, as no
    // chunk will come for them.
    const int files = r.kind == Request::Init ? 2 : 1;
    while (r.file < files && r.files[r.file].size() == r.sizes[r.file]) ++r.file;
    if (r.file < files) {
      // At most one chunk per pass, so sequences keep running during a long transfer.
      auto chunk = take(in(global_), false);
      if (!chunk) return;
      // With 10 bytes announced and 8 received, a chunk of 4 would make 12: the transfer ends at
      // once with error -1.
      if (chunk->empty() || r.files[r.file].size() + chunk->size() > r.sizes[r.file]) {
        r.error = -1;
        r.file = files;
      } else {
        r.files[r.file].insert(r.files[r.file].end(), chunk->begin(), chunk->end());
        if (r.files[r.file].size() < r.sizes[r.file]) return;
        ++r.file;
        while (r.file < files && r.files[r.file].size() == r.sizes[r.file]) ++r.file;
        if (r.file < files) return;
      }
    }
    if (r.kind == Request::Init) {
      received_.trz = r.files[0];
      received_.library = r.files[1];
      ++received_.inits;
      if (r.error == 0) setStatus(module_, 1);
      reply(global_, {word(static_cast<std::uint32_t>(r.error))});
    } else {
      std::unique_ptr<Sequence> s = std::move(r.sequence);
      s->archive = r.files[0];
      s->script = lines(s->archive);
      int error = r.error;
      // A first line such as "importerror NameError: x" makes the creation fail with -8206, type
      // "NameError" and value "x". The sequence is still kept, so its exception can be asked for
      // by id.
      if (error == 0 && !s->script.empty() && s->script[0].rfind("importerror ", 0) == 0) {
        auto [type, value] = exceptionOf(s->script[0].substr(12));
        s->exc_type = type;
        s->exc_value = value;
        s->exc_traceback = "  File \"" + s->file_name + "\", line 1, in <module>\n";
        s->state = 2;
        error = -8206;
      } else {
        s->state = error ? 2 : 0;
      }
      for (const std::string& l : s->script) {
        if (l.rfind("datastream ", 0) == 0) s->streams.push_back(l.substr(11));
        // Variables are registered only when the creation succeeded, streams in either case. Base
        // 0 lets the address be written as 0x... or in decimal.
        if (error == 0 && l.rfind("variable ", 0) == 0) {
          std::istringstream fields(l.substr(9));
          Variable v;
          std::string address;
          fields >> v.name >> v.type >> address;
          v.address = static_cast<std::uint32_t>(std::stoul(address, nullptr, 0));
          v.sequence = s->name;
          variables_.push_back(v);
        }
      }
      // Read before s is moved into the list, after which it is null.
      const std::uint32_t id = s->id();
      // Keeps the list in ascending priority, a new sequence before its equals: 5 added to 1, 5, 5
      // goes to the second place. This is also the order of serving and stepping.
      auto at =
          std::find_if(sequences_.begin(), sequences_.end(), [&](const auto& o) { return o->priority >= s->priority; });
      sequences_.insert(at, std::move(s));
      reply(global_, {word(static_cast<std::uint32_t>(error)), word(id)});
    }
    // Last, because r refers into the request.
    request_.reset();
    return;
  }
  auto identifier = take(in(global_), false);
  if (!identifier) return;
  ++commands_;
  if (identifier->size() != 12) {
    warnings_.push_back("bad identifier length " + std::to_string(identifier->size()));
    return;
  }
  // The command number is the third word of the 12-byte identifier. A null sequence marks the
  // global pipe.
  dispatch(static_cast<int>(wordOf(identifier->data() + 8)), global_, nullptr);
}

// Takes at most one command per pass, so a busy pipe cannot hold up the other sequences.
void FakeEngine::serveSequence(Sequence& s) {
  auto identifier = take(in(s.slot.control), false);
  if (!identifier) return;
  ++commands_;
  if (identifier->size() != 12) {
    warnings_.push_back("bad identifier length " + std::to_string(identifier->size()));
    return;
  }
  dispatch(static_cast<int>(wordOf(identifier->data() + 8)), s.slot.control, &s);
}

void FakeEngine::dispatch(int id, Pipe& pipe, Sequence* s) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(id));
  const BoardQueue in = this->in(pipe);
  switch (id) {
    case 1: {
      if (!s) return reply(pipe, {word(static_cast<std::uint32_t>(-8207)), word(0), {}});
      // Filled at full size first, because the fields have fixed offsets, and cut or extended to
      // infoWords_ afterwards: 100 words leave 400 bytes.
      Bytes record(std::max<std::size_t>(1044, std::size_t{infoWords_} * 4), 0);
      const Bytes state = word(static_cast<std::uint32_t>(s->state));
      std::copy(state.begin(), state.end(), record.begin());
      copyText(record.data() + 4, 256, s->name);
      copyText(record.data() + 260, 512, s->description);
      copyText(record.data() + 772, 256, s->file_name);
      // Overwrites the three text fields including their terminators, so the host gets texts that
      // fill their fields.
      if (fullTexts_) std::fill(record.begin() + 4, record.begin() + 1028, 'n');
      const Bytes channel = word(static_cast<std::uint32_t>(s->channel)),
                  priority = word(static_cast<std::uint32_t>(s->priority));
      std::copy(channel.begin(), channel.end(), record.begin() + 1028);
      std::copy(priority.begin(), priority.end(), record.begin() + 1032);
      record.resize(std::size_t{infoWords_} * 4);
      return reply(pipe, {word(0), word(infoWords_), record});
    }
    case 2: {
      // The order of these reads is the protocol: three blocks, each with its length before it,
      // then three words.
      auto file = takeBlock(in), argument = takeBlock(in), description = takeBlock(in);
      auto channel = takeWord(in), priority = takeWord(in), size = takeWord(in);
      if (!file || !argument || !description || !channel || !priority || !size) {
        warnings_.push_back("Failed to receive RPC arguments for DOWNLOAD_SEQUENCE");
        return;
      }
      auto r = std::make_unique<Request>();
      r->kind = Request::Create;
      r->sizes[0] = *size;
      auto seq = std::make_unique<Sequence>();
      seq->number = counter_++;
      seq->name = "ZPRSequence_" + std::to_string(seq->number);
      seq->file_name.assign(file->begin(), file->end());
      seq->description.assign(description->begin(), description->end());
      seq->create_argument = *argument;
      seq->channel = static_cast<std::int32_t>(*channel);
      seq->priority = static_cast<std::int32_t>(*priority);
      // The slot, and with it the id, is fixed now, though the reply carrying the id waits until
      // serveGlobal has the whole file.
      seq->slot = takeSlot(seq->name);
      r->sequence = std::move(seq);
      request_ = std::move(r);
      return;
    }
    case 3: {
      reply(pipe, {word(0), word(s ? static_cast<std::uint32_t>(s->state) : 0xFFFFFFFFu)});
      // Stepping follows the reply, so the host is told the old state while the sequence has
      // already moved on.
      for (; stepsAfterState_ > 0; --stepsAfterState_)
        for (auto& each : sequences_)
          if (each->state == 4) stepSequence(*each);
      return;
    }
    case 4: {
      // Only the two sizes come with the command; the contents follow as chunks that serveGlobal
      // gathers.
      auto trz = takeWord(in), library = takeWord(in);
      if (!trz || !library) {
        warnings_.push_back("Failed to receive RPC arguments for RSM_INIT");
        return;
      }
      request_ = std::make_unique<Request>();
      request_->kind = Request::Init;
      request_->sizes[0] = *trz;
      request_->sizes[1] = *library;
      return;
    }
    case 5: {
      auto command = takeWord(in);
      auto format = command ? takeBlock(in) : std::nullopt;
      if (!format) {
        warnings_.push_back(" failed to receive arguments for 'vtzpr_sequence_command' ");
        return;
      }
      const int c = static_cast<int>(*command);
      // Recorded before the command is judged, so refused and unknown ones are listed too.
      sentCommands_.emplace_back(s ? s->id() : kGlobal, c);
      std::int32_t result = 0;
      if (s) {
        // An argument block follows only a run command with a non-empty format; reading it
        // otherwise would swallow the next command.
        if (c == 20 && !format->empty()) {
          auto argument = takeBlock(in);
          if (!argument) {
            warnings_.push_back("Failed to receive arguments for 'vtzpr_sequence_command' ");
            return;
          }
          s->run_argument = *argument;
        }
        switch (c) {
          case 20:
            // Refused while running or after a failure. From the other states, a finished one
            // included, the script restarts at its first line.
            if (s->state == 4 || s->state == 2) {
              result = -8204;
              break;
            }
            s->pc = 0;
            s->state = 4;
            ++s->runs;
            break;
          case 21: s->state = 3; break;
          case 22:
            if (s->state == 4) s->state = 5;
            else result = -8204;
            break;
          case 23:
            if (s->state == 5) s->state = 4;
            else result = -8204;
            break;
          default: result = -8205; break;
        }
        return reply(pipe, {word(static_cast<std::uint32_t>(result))});
      }
      switch (c) {
        case 1: {
          auto handle = takeWord(in);
          if (!handle) return;
          Sequence* target = find(*handle);
          if (!target) return reply(pipe, {word(static_cast<std::uint32_t>(-8207))});
          // The slot is read from the sequence, so this must precede the erase that destroys it.
          withdraw(*target);
          sequences_.erase(
              std::find_if(sequences_.begin(), sequences_.end(), [&](const auto& o) { return o.get() == target; }));
          request_ = std::make_unique<Request>();
          request_->kind = Request::Remove;  // the reply goes when the unimport is over
          return;
        }
        case 2:
          // Starts only sequences in state 0; finished or stopped ones need their own run command.
          for (auto& q : sequences_)
            if (q->state == 0) {
              q->state = 4;
              q->pc = 0;
              ++q->runs;
            }
          break;
        case 3:
          for (auto& q : sequences_)
            if (q->state == 4) q->state = 3;
          break;
        case 4:
          for (auto& q : sequences_)
            if (q->state == 4) q->state = 5;
          break;
        case 5:
          for (auto& q : sequences_)
            if (q->state == 5) q->state = 4;
          break;
        case 6:
          for (auto& q : sequences_) withdraw(*q);
          sequences_.clear();
          // Numbering starts over, so the next sequence is named ZPRSequence_0.
          counter_ = 0;
          break;
        default: result = -8201; break;
      }
      return reply(pipe, {word(static_cast<std::uint32_t>(result))});
    }
    case 6: {
      // Three fixed fields of 512, 512 and 2048 bytes. Even the failing answer on the global pipe
      // carries the full block, all zeros.
      Bytes block(3072, 0);
      if (s) {
        copyText(block.data(), 512, s->exc_type);
        copyText(block.data() + 512, 512, s->exc_value);
        copyText(block.data() + 1024, 2048, s->exc_traceback);
        if (fullTexts_) std::fill(block.begin(), block.end(), 'x');
      }
      return reply(pipe, {word(s ? 0 : static_cast<std::uint32_t>(-8207)), word(3072), block});
    }
    case 7: {
      // A negative setting means the true count; another is capped by it, so 5 with three
      // variables reports 3.
      const int count =
          reportedVariables_ >= 0 ? std::min<int>(reportedVariables_, int(variables_.size())) : int(variables_.size());
      return reply(pipe, {word(0), word(static_cast<std::uint32_t>(count))});
    }
    case 8: {
      auto index = takeWord(in);
      if (!index) return;
      const int i = static_cast<int>(*index);
      // An entry {2, 2} makes the next two reads of index 2 fail with -8213; the third finds the
      // count used up and is answered normally.
      auto failing = std::find_if(failedVariableReads_.begin(), failedVariableReads_.end(),
                                  [&](const auto& f) { return f.first == i && f.second > 0; });
      if (failing != failedVariableReads_.end()) {
        --failing->second;
        return reply(pipe, {word(static_cast<std::uint32_t>(-8213)), word(0), {}});
      }
      if (!fullTexts_ && i >= 0 && std::size_t(i) < variables_.size()) {
        const Variable& v = variables_[std::size_t(i)];
        // 24 bytes of words plus texts of 256, 512, 512 and 256 make 1560, announced to the host
        // as 390 words.
        Bytes record(1560, 0);
        std::size_t at = 0;
        for (std::uint32_t w : {v.type, v.address, v.flags, 0u, 0u, 0u}) {
          const Bytes b = word(w);
          std::copy(b.begin(), b.end(), record.begin() + static_cast<std::ptrdiff_t>(at));
          at += 4;
        }
        copyText(record.data() + 24, 256, v.name);
        copyText(record.data() + 280, 512, v.description);
        copyText(record.data() + 792, 512, v.path);
        copyText(record.data() + 1304, 256, v.sequence);
        return reply(pipe, {word(0), word(1560 / 4), record});
      }
      if (!fullTexts_) return reply(pipe, {word(static_cast<std::uint32_t>(-8213)), word(0), {}});
      // With full texts any index is answered, by a made-up record whose text fields have no
      // terminator.
      Bytes record(1560, 'd');
      const Bytes type = word(4);
      std::copy(type.begin(), type.end(), record.begin());
      std::fill(record.begin() + 4, record.begin() + 24, 0);
      return reply(pipe, {word(0), word(1560 / 4), record});
    }
    case 9: {
      auto handle = takeWord(in);
      if (!handle) return;
      Sequence* target = find(*handle);
      if (!target) {
        // No reply goes out here, so the host has to end its wait by itself.
        warnings_.push_back("ZPRDataStream: Sequence not found.");
        return;
      }
      return reply(pipe, {word(0), word(static_cast<std::uint32_t>(target->streams.size()))});
    }
    case 10: {
      auto handle = takeWord(in), index = takeWord(in);
      if (!handle || !index) return;
      Sequence* target = find(*handle);
      if (!target) {
        warnings_.push_back("ZPRDataStream: Sequence not found.");
        return;
      }
      // Valid indices run from 0 to the count given by command 9, less one.
      if (*index >= target->streams.size()) return reply(pipe, {word(static_cast<std::uint32_t>(-8213)), word(0), {}});
      const Bytes description = text("stream:" + target->streams[*index]);
      return reply(pipe, {word(0), word(static_cast<std::uint32_t>(description.size())), description});
    }
    default: warnings_.push_back(std::string("Invalid cmd_id (") + hex + ")");
  }
}

// One step of the sequence's generator: its next line; past the last one it has finished.
void FakeEngine::stepSequence(Sequence& s) {
  // Finishing takes a step of its own: three lines need four steps, and an empty script ends on
  // the first.
  if (s.pc >= s.script.size()) {
    s.state = 1;
    return;
  }
  // Advanced before the line is carried out, so each line runs once whatever it does. Lines with
  // no action here, such as "variable", still use up a step.
  const std::size_t line = s.pc++;
  const std::string& l = s.script[line];
  if (l.rfind("print ", 0) == 0) {
    s.output.push_back(l.substr(6));
  } else if (l.rfind("write ", 0) == 0) {
    std::istringstream in(l.substr(6));
    std::string address;
    double value = 0;
    in >> address >> value;
    const auto at = static_cast<std::uint32_t>(std::stoul(address, nullptr, 16));
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // The double is stored in the board's byte order. An address outside board memory gives a null
    // pointer below, and the write is skipped.
    if (view_.bigEndian()) bits = __builtin_bswap64(bits);
    if (std::uint8_t* p = view_.ptr(at, 8)) std::memcpy(p, &bits, 8);
  } else if (l.rfind("raise ", 0) == 0) {
    auto [type, value] = exceptionOf(l.substr(6));
    s.exc_type = type;
    s.exc_value = value;
    s.exc_traceback = "  File \"" + s.file_name + "\", line " + std::to_string(line + 1) + ", in MainGenerator\n";
    s.state = 2;
  }
}

void FakeEngine::sendOutput() {
  for (auto& s : sequences_) {
    std::size_t sent = 0;
    for (const std::string& t : s->output) {
      // A full queue ends the sending for this sequence. Only the sent lines are erased, so the
      // rest follow in order in a later pass.
      if (out(s->slot.output).send(t.data(), static_cast<std::uint32_t>(t.size())) < 0) break;
      ++sent;
    }
    s->output.erase(s->output.begin(), s->output.begin() + static_cast<std::ptrdiff_t>(sent));
  }
}

}  // namespace zpr::test
