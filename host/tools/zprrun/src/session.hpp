// One host program's road to a board's engine: connect, initialise, create sequences, run
// them and watch them, through VtZPRRPCClient on a BUS board or on a network board (QLNET).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "hostcalls.hpp"
#include "registry.hpp"

namespace zprrun {

enum : int {
  SESSION_STALE = -9001,  // the sequence is gone; its registry entry may serve another now
  SESSION_NO_BOARD = -9002,
};

// A sequence as this program knows it. Its handles reach the sequence's pipes only while its
// registry entry still carries the name it had when the sequence was created: the engine
// reuses the entry and its pipes for a later sequence.
struct SequenceLink {
  std::uint32_t id = 0;
  std::string name;
  vtzpr_handle control, output;
  bool open() const { return control.pipe != nullptr || control.sequence_id != 0; }
};

class EngineSession {
 public:
  int connect(const std::string& board, const char* client_name);
  // A network board by its address: the engine's calls go over its ONC program, its
  // Standard Out is a FIFO on the board.
  int connectNetwork(const std::string& address);
  bool network() const { return network_; }
  int boardIndex() const { return board_; }

  int init(const std::string& trz, const std::string& library);
  // Whether the engine's interpreter runs already (its files were sent by an earlier INIT).
  int initialised(bool& yes);
  // Creates and opens; `engine` is the engine's reply status (a sequence can exist although
  // its import failed).
  int create(const std::string& archive, const std::vector<std::uint8_t>& argument, const std::string& description,
             rt_sequence_channel channel, int priority, SequenceLink& link, int& engine);
  int check(SequenceLink& link);
  int state(SequenceLink& link, rt_sequence_state& state);
  int run(SequenceLink& link, const std::vector<std::uint8_t>& argument);
  int command(SequenceLink& link, int command);
  // A global command without arguments (START, STOP, PAUSE, CONTINUE, RESET).
  int globalCommand(int command);
  // The texts waiting on the sequence's Standard Out pipe.
  int output(SequenceLink& link, std::vector<std::string>& texts);
  int exception(SequenceLink& link, rt_sequence_exception& exception);
  int remove(SequenceLink& link);
  // Lets go of the link's handles (over the network its Standard Out FIFO client), whatever
  // became of the sequence; a link let go already is left as it is.
  void release(SequenceLink& link) {
    if (link.open()) close(link);
  }
  int readDouble(std::uint32_t address, double& value);
  // Network boards: the 8 bytes at a board address as they lie there (the engine's variable
  // calls move 8 bytes, no fewer), read and written.
  int readBytes8(std::uint32_t address, std::uint64_t& bits);
  int writeBytes8(std::uint32_t address, std::uint64_t bits);
  // Data streams of a sequence (commands 9 and 10): their number, and the pickled
  // description of one.
  int dataStreams(const SequenceLink& link, int& count);
  int dataStreamInfo(const SequenceLink& link, int index, std::vector<std::uint8_t>& description);
  // A data pipe from the board address of its 12-byte record.
  int openPipe(std::uint32_t record, vtzpr_handle& pipe) { return client_.vtzpr_pipe_open(&pipe, board_, record); }
  VtZPRRPCClient& client() { return client_; }
  // The engine's "HostCalls" pipe through this session's connection (on a network board the
  // FIFO that its registry entry names).
  int openHostCalls(HostCallChannel& channel);
  const EngineRegistry& registry() const { return registry_; }

 private:
  // The registry entry at address over the network.
  int networkEntry(std::uint32_t address, RegistryEntry& entry);
  // Lets go of a sequence's handles: they must reach nothing any more.
  void close(SequenceLink& link);
  VtZPRRPCClient client_;
  // The engine's entries as found for this connection.
  EngineRegistry registry_{-1, HLIB_BUS};
  vtzpr_handle global_;
  int board_ = -1;
  bool network_ = false;
};

const char* stateText(int state);

}  // namespace zprrun
