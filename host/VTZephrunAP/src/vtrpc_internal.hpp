// Pieces of the marshalling layer that the engine calls build on.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "VTZephrunAP/vtrpc.hpp"

namespace vtrpc {

// The wait rule of every poll loop: given up after more than 2500 polls and more than
// 10 seconds of system time.
class Wait {
 public:
  explicit Wait(const mpipe_struct& pipe);  // a wait for that pipe's board
  // One poll done; true when the wait is over.
  bool expired();

 private:
  std::int64_t start_;
  std::chrono::steady_clock::time_point since_;
  int board_ = -1, type_ = -1;
  unsigned polls_ = 0;
};

// The elements of one request, in wire form, sent with one index update or not at all: a
// request cut short would have the engine read the next call's messages as its arguments.
class Request {
 public:
  Request(const mpipe_struct& pipe, int id);  // the identifier {1, 2, id}
  Request(const mpipe_struct& pipe, int first, int second, int id);
  // 0, -8001 for arguments that do not fit the letters, -8005 when the list cannot grow.
  int add(const std::string& letters, va_list args);
  int add_word(std::uint32_t value);
  int add_bytes(const void* data, std::uint32_t length);  // length element and block
  // Number of messages sent; -8004 when the whole request does not fit the queue now.
  int send(mpipe_struct& pipe);
  bool swapped() const { return swap_; }

 private:
  bool swap_;
  int status_ = 0;
  std::vector<std::vector<std::uint8_t>> elements_;
};

// The conversion letters of a format, or false for a format that is not one.
bool parse_format(const char* format, std::string& letters);
// Queue messages that a reply of this format consists of.
int reply_messages(const std::string& letters);

void tap(vtrpc_direction direction, const void* data, std::uint32_t length);

// One message into the pipe, waiting while the queue is full.
int send_waiting(mpipe_struct& pipe, const void* data, std::uint32_t length);

// message_wait_and_swap that also says whether a message was taken off the queue.
int receive_one(mpipe_struct& pipe, void* buffer, int expected, int element_size, bool swap, bool& taken);
// vtrpc_v_receive_args with one destination pointer per letter, counting the messages it took.
int receive_args(mpipe_struct& pipe, const std::string& letters, void* const* destinations, int& taken);

// Streams `announced` bytes of an open file. A file that ends early ends the transfer with
// an empty message (result -1 then). `sent` counts the bytes that went out. `pause_step`
// names the pause point passed before the last piece.
int upload(mpipe_struct& pipe, std::FILE* file, std::uint64_t announced, std::uint64_t& sent,
           const char* pause_step = nullptr);
// An empty message in place of the rest of a file: the engine ends the transfer with an
// error and answers the request, with nothing of the file installed.
int end_transfer(mpipe_struct& pipe);

// Free bytes of the queue the host writes: what a message sequence may occupy.
int free_bytes(const mpipe_struct& pipe, std::uint32_t& free, std::uint32_t* capacity = nullptr);
std::uint64_t slot_of(std::uint64_t payload);

}  // namespace vtrpc
