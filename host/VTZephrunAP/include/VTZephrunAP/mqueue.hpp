// Host side of the engine's message queues and pipes in board memory. Every byte moves
// through hlib_read_board / hlib_write_board; queues are created by the board only.
#pragma once

#include <cstdint>
#include <memory>

// Status codes (negative); a board-layer status s comes back as -s.
enum : int {
  MQUEUE_EMPTY_OR_FULL = -7001,
  MQUEUE_BUFFER_TOO_SMALL = -7002,
  MQUEUE_TOO_LARGE = -7003,
  MQUEUE_NO_MEMORY = -7004,
  MQUEUE_NOT_SUPPORTED = -7005,
  MQUEUE_OUT_OF_RANGE = -7006,
  MQUEUE_UNALIGNED = -1027,
};

struct mqueue_host_struct {
  int board;
  std::uint32_t address;     // board address of the queue header
  int type;                  // connection type: 0 BUS, 1 NET
  std::uint32_t end_offset;  // largest byte offset that may be touched
};

// Descriptors are overwritten with 0x7F bytes when they are destroyed.
struct mqueue_deleter {
  void operator()(mqueue_host_struct* q) const;
};
using mqueue_ptr = std::unique_ptr<mqueue_host_struct, mqueue_deleter>;

struct mqueue_message_t {
  const void* data;
  std::uint32_t length;
};

struct mqueue_properties {
  std::uint32_t size;
  std::uint32_t used;
  double fill_ratio;
};

struct mpipe_properties {
  mqueue_properties out_queue;  // host -> engine
  mqueue_properties in_queue;   // engine -> host
};

struct mpipe_struct {
  mqueue_ptr out_queue;  // host -> engine
  mqueue_ptr in_queue;   // engine -> host
  std::uint32_t channel;
};

struct mpipe_deleter {
  void operator()(mpipe_struct* p) const;
};
using mpipe_ptr = std::unique_ptr<mpipe_struct, mpipe_deleter>;

int mqueue_attach(int board, int type, std::uint32_t address, mqueue_ptr& queue);
int mqueue_send(mqueue_host_struct& q, const void* data, int length);
int mqueue_sendv(mqueue_host_struct& q, const mqueue_message_t* parts, int count);
int mqueue_receive(mqueue_host_struct& q, void* buffer, int size);
int mqueue_receive_all(mqueue_host_struct& q, void* buffer, int size);
int mqueue_get_properties(mqueue_host_struct& q, mqueue_properties& properties);
void mqueue_destroy(mqueue_ptr& queue);

int mpipe_attach(int board, int type, std::uint32_t address, mpipe_ptr& pipe);
int mpipe_send(mpipe_struct& pipe, const void* data, int length);
int mpipe_sendv(mpipe_struct& pipe, const mqueue_message_t* parts, int count);
int mpipe_receive(mpipe_struct& pipe, void* buffer, int size);
int mpipe_receive_all(mpipe_struct& pipe, void* buffer, int size);
int mpipe_get_properties(mpipe_struct& pipe, mpipe_properties& properties);
// Until the pipe's outgoing queue has room for a message of `length` bytes: 0, or
// MQUEUE_EMPTY_OR_FULL when it still has none after timeout_us, MQUEUE_NOT_SUPPORTED
// when the board-access library cannot tell when the board takes a message.
int mpipe_wait_room(mpipe_struct& pipe, int length, std::uint32_t timeout_us);
int mpipe_save_address(const mpipe_struct& pipe, void* record);  // 12 bytes; returns 12
int mpipe_create(int unit_size, int out_count, int in_count, mpipe_ptr& pipe);
int mpipe_create(int unit_size, int out_count, int in_count, mpipe_ptr& pipe, std::uint32_t channel);
void mpipe_destroy(mpipe_ptr& pipe);

// 1 when typed values exchanged over the pipe must be byte-swapped.
int vtrpc_swap_endian_needed(const mpipe_struct& pipe);

// Queue-relative transfers (byte offset from the queue address), cut into pieces that
// the board layer carries.
int mqueue_read_at(const mqueue_host_struct& q, std::uint32_t offset, void* data, std::int64_t length);
int mqueue_write_at(const mqueue_host_struct& q, std::uint32_t offset, const void* data, std::int64_t length);
