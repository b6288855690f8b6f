// A small stand-in of the engine's command server, played by a thread of the test process on
// a fake board's memory: the engine's registry entries and pipes as the board lays them out,
// and the command set answered in the board's byte order, one command per pipe and pass.
//
// Its sequences run scripts instead of Python: the archive is text, one step per line:
//   print TEXT            one text on the sequence's Standard Out pipe
//   write 0xADDR VALUE    a 64-bit float into board memory
//   raise TYPE: VALUE     the step fails: state Error, the exception recorded
//   wait                  nothing this step
//   importerror TYPE: V   (first line) the import fails: created in Error, reply -8206
//   datastream NAME       (any line, before running) the sequence owns a data stream
//   variable N T 0xADDR   (any line) registers a dynamic variable when the sequence is created
// A sequence whose lines are done is Terminated.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_queue.hpp"

namespace zpr::test {

class FakeEngine {
 public:
  static constexpr std::uint32_t kArena = 0x00C00000;  // where its registry and pipes live
  static constexpr std::uint32_t kArenaEnd = 0x01800000;

  explicit FakeEngine(const BoardView& view);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  void start();
  void stop();
  const BoardView& view() const { return view_; }

  // Board addresses (cached view) of the pipe records, as the registry's data blocks hold them.
  std::uint32_t globalControlRecord() const { return global_.record; }
  std::uint32_t hostCallsRecord() const { return hostcalls_.record; }
  struct SequencePipes {
    std::uint32_t entry, control, output;
  };
  // By sequence id, bit 29 ignored.
  std::optional<SequencePipes> sequencePipes(std::uint32_t id) const;

  // What the engine received.
  struct Received {
    std::vector<std::uint8_t> trz, library;
    int inits = 0;
  };
  Received received() const;
  struct SequenceView {
    std::uint32_t id;
    std::string name, description, file_name;
    std::int32_t channel, priority, state;
    std::vector<std::uint8_t> archive, create_argument, run_argument;
    int runs;
  };
  std::vector<SequenceView> sequences() const;
  std::vector<std::string> warnings() const;
  // Identifiers taken off any pipe so far.
  int commandsTaken() const { return commands_.load(); }
  // The commands of identifier 5 in the order taken: the sequence's id, or kGlobal for the
  // Global Control pipe, and the command number.
  static constexpr std::uint32_t kGlobal = 0xFFFFFFFFu;
  std::vector<std::pair<std::uint32_t, int>> sentCommands() const;

  // Dynamic variables as the engine registers them (the script line "variable NAME TYPE
  // 0xADDR" registers one when its sequence is created).
  struct Variable {
    std::uint32_t type = 4, address = 0, flags = 0;
    std::string name, description, path = "ZPR Dynamic Variables", sequence;
  };
  void addVariable(const Variable& v);
  // The count the engine reports: fewer than it holds (as after a restart), or all when negative.
  void setReportedVariables(int count);
  // The next `times` reads of the record at that index are refused.
  void failVariableRead(int index, int times = 1);

  // Host calls: a request as the engine queues it on the HostCalls pipe ("%u%u%r"), and the
  // replies taken off it ("%u%u%u%r") in the order they came.
  void sendHostCall(std::uint32_t sequence, const std::vector<std::uint8_t>& pickle, std::uint32_t second = 0);
  struct HostCallReply {
    std::uint32_t sequence, status, second;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<HostCallReply> hostCallReplies() const;

  // Faults. Replies held back until released; a sequence info record of another length;
  // nothing taken off the pipes at all.
  void holdReplies(bool on);
  void dropHeldReplies();  // as if the engine had never answered them
  void setInfoWords(std::uint32_t words);
  // Info and exception records whose text fields are filled to their last byte, none
  // ending (and one dynamic variable).
  void setFullTexts(bool on);
  void setPaused(bool on);
  // Steps run only when asked (stepSequences), not on the engine's own clock.
  void setManualSteps(bool on);
  void stepSequences(int n = 1);
  // The next state reply is followed at once by n steps of the running sequences: a sequence
  // that moves on between a host's state read and its next read.
  void stepAfterStateRead(int n);
  // Blocks until `passes` more server passes have run.
  void waitPasses(int passes = 2);

 private:
  struct Pipe {
    std::uint32_t toBoard = 0, toHost = 0;  // queue regions
    std::uint32_t record = 0;
  };
  // A sequence's registry entry with its three pipe entries: made once, reused after removal.
  struct Slot {
    std::uint32_t entry = 0;
    Pipe control, output, backannotation;
  };
  struct Sequence;
  struct Request;

  std::uint32_t alloc(std::uint32_t bytes);
  Pipe makePipe(std::uint32_t toHost, std::uint32_t toBoard);
  std::uint32_t addEntry(std::uint32_t parent, std::uint32_t id, const std::string& name, const Pipe* pipe);
  void appendChild(std::uint32_t parent, std::uint32_t entry);
  void unlinkChild(std::uint32_t parent, std::uint32_t entry);
  void setName(std::uint32_t entry, const std::string& name);
  void setStatus(std::uint32_t entry, std::uint32_t status);
  Slot takeSlot(const std::string& name);
  void withdraw(Sequence& s);
  Sequence* find(std::uint32_t id);

  void serve();
  void pass();
  void serveGlobal();
  void serveSequence(Sequence& s);
  void dispatch(int id, Pipe& pipe, Sequence* s);
  void stepSequence(Sequence& s);
  void sendOutput();
  void takeHostCallReplies();

  BoardQueue in(const Pipe& p) const { return BoardQueue(view_, p.toBoard); }
  BoardQueue out(const Pipe& p) const { return BoardQueue(view_, p.toHost); }
  // Board-order wire helpers.
  std::optional<std::vector<std::uint8_t>> take(const BoardQueue& q, bool wait);
  std::optional<std::uint32_t> takeWord(const BoardQueue& q);
  std::optional<std::vector<std::uint8_t>> takeBlock(const BoardQueue& q);
  void reply(Pipe& pipe, std::vector<std::vector<std::uint8_t>> elements);
  std::vector<std::uint8_t> word(std::uint32_t v) const;
  std::uint32_t wordOf(const std::uint8_t* p) const;

  BoardView view_;
  std::uint32_t next_ = kArena;
  std::uint32_t module_ = 0, lastChain_ = 0;
  Pipe global_, hostcalls_;
  std::vector<std::unique_ptr<Sequence>> sequences_;  // in list order
  std::vector<Slot> recycled_;                        // withdrawn, first in first out
  int counter_ = 0;
  std::unique_ptr<Request> request_;
  Received received_;
  std::vector<std::string> warnings_;
  std::vector<std::pair<std::uint32_t, int>> sentCommands_;
  std::vector<std::pair<Pipe*, std::vector<std::vector<std::uint8_t>>>> held_;
  bool hold_ = false;
  std::uint32_t infoWords_ = 261;
  bool fullTexts_ = false;
  std::vector<Variable> variables_;
  std::vector<HostCallReply> hostCallReplies_;
  int reportedVariables_ = -1;
  std::vector<std::pair<int, int>> failedVariableReads_;  // index, times
  bool paused_ = false, manual_ = false;
  int stepsAfterState_ = 0;
  int pendingSteps_ = 0;
  std::int64_t lastStep_ = 0;
  std::uint64_t passes_ = 0;
  std::atomic<int> commands_{0};

  mutable std::mutex lock_;
  std::condition_variable passed_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace zpr::test
