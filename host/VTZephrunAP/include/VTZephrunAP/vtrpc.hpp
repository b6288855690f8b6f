// Format-string marshalling of engine calls over board pipes: an identifier message
// {1, 2, call id} followed by one queue message per argument element, as the format says:
// %d and %u 4 bytes, %f 8 bytes, %p a count and that many 32-bit words, %r a length and
// that many bytes. Typed values are converted to the board's byte order when the pipe
// says so; byte blocks never are.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "VTZephrunAP/hlib.hpp"
#include "VTZephrunAP/mqueue.hpp"

enum : int {
  VTRPC_BAD_FORMAT = -8001,
  VTRPC_LENGTH_MISMATCH = -8002,
  VTRPC_TIMEOUT = -8003,
  VTRPC_NO_ROOM = -8004,
  VTRPC_GATHER_FAILED = -8005,
  VTRPC_PARTS_UNSENT = -8006,
  VTRPC_FILE_UNKNOWN = -2,
  VTRPC_FILE_UNREADABLE = -1,
};

// %r: the host form of a byte block; received blocks are malloc'ed and freed by the caller.
struct byte_array_t {
  std::uint32_t length;
  unsigned char* bytes;
};

// %p: a block of 32-bit words, same ownership rule.
struct vtrpc_word_array_t {
  std::uint32_t count;
  std::uint32_t* words;
};

constexpr std::uint32_t kVtrpcChunk = 64000;  // upload pieces; the engine takes one per pass

int vtrpc_send_identifier_and_args(mpipe_struct* pipe, int first, int second, int id, const char* format, ...);
int vtrpc_v_send_identifier_and_args(mpipe_struct* pipe, int first, int second, int id, const char* format,
                                     va_list args);
int vtrpc_send_identifier(mpipe_struct* pipe, int id);
int vtrpc_send_args(mpipe_struct* pipe, const char* format, va_list args);
int vtrpc_receive_args(mpipe_struct* pipe, const char* format, ...);
int vtrpc_v_receive_args(mpipe_struct* pipe, const char* format, va_list args);
int message_wait_and_swap(mpipe_struct* pipe, void* buffer, int expected, int element_size);
int vtrpc_upload_file(mpipe_struct* pipe, const char* file_name);

// Seams. The clock of the waits (system seconds and what runs between two polls); empty
// members restore the real ones.
void vtrpc_set_clock(hlib_clock_hooks hooks);

// Every message the marshalling layer moves, in the byte order it has on the wire, and every
// stale message it throws away to keep a pipe in step. For tests that hold message sequences
// against recorded ones; empty: none.
enum class vtrpc_direction { to_board, to_host, discarded };
using vtrpc_wire_tap = std::function<void(vtrpc_direction, const void* data, std::uint32_t length)>;
void vtrpc_set_wire_tap(vtrpc_wire_tap tap);
