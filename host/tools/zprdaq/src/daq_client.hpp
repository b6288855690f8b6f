// The host's end of a board's data acquisition: the call pipe the board publishes under its
// registry entry 4623 (below the DAQ's 4404), each call made under a host-wide mutex of that
// board so that the requests and replies of different programs never interleave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VTZephrunAP/mqueue.hpp"

namespace zprdaq {

// A DAQ object as the board names it on the wire.
struct Handle {
  std::int32_t owner = 0, object = 0;
};

enum : std::int32_t { kServer = 2, kList = 3 };

// Statuses of this layer (the board's own codes pass through unchanged).
enum : int {
  DAQ_NO_BOARD = -20001,    // no board of that name
  DAQ_NO_CHANNEL = -20002,  // the board's registry has no DAQ call channel
  DAQ_LOCKED = -20003,      // the board's call mutex could not be had in time
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loads the board-access layer (once per process) and attaches the call pipe.
  int connect(const std::string& board);
  int board() const { return board_; }
  mpipe_struct* pipe() const { return pipe_.get(); }

  // Holds the board's call mutex while it lives.
  class Lock {
   public:
    explicit Lock(const Client& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool held() const { return held_; }

   private:
    void* mutex_;
    bool held_ = false;
  };
  // One request (identifier and items) and the reading of its reply, for callers that hold
  // a Lock: the typed calls below are made of these.
  int send(std::uint32_t id, const char* format, ...) const;
  int receive(const char* format, ...) const;

  int create(std::int32_t kind, Handle parent, Handle& out) const;
  int simple(std::uint32_t id, Handle h) const;  // delete 2, activate 3, deactivate 4, clear 18
  int addVariables(Handle list, const std::vector<std::uint32_t>& descriptors) const;
  // Apply: the out record's first two words and the out value.
  int apply(Handle h, std::uint32_t out[3]) const;
  int timeStamp(Handle server, std::uint32_t& macro, std::uint32_t& micro) const;
  int set32(Handle h, std::uint32_t id, std::uint32_t value) const;
  int set64(Handle h, std::uint32_t id, double value) const;
  int get32(Handle h, std::uint32_t id, std::uint32_t& value) const;
  int setEquation(Handle h, std::uint32_t id, std::uint32_t type_code, const std::vector<std::uint32_t>& words) const;
  // Variables by descriptor words {address, size, levels, offsets 1..3}: the byte total.
  int readVariables(Handle h, const std::vector<std::uint32_t>& descriptors, std::uint32_t total,
                    std::vector<std::uint8_t>& data) const;
  int writeVariables(Handle h, const std::vector<std::uint32_t>& descriptors,
                     const std::vector<std::uint8_t>& data) const;

 private:
  int board_ = -1;
  std::string name_;
  mpipe_ptr pipe_;
  void* mutex_ = nullptr;
};

// Where entry 4623's data block is (the pipe's address record), or a negative status.
int find_call_channel(int board, std::uint32_t& record);

}  // namespace zprdaq
