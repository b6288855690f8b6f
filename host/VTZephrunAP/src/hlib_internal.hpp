// Steps of a board transfer, for the layer itself and its tests. Callers hold the library
// mutex; flush and wait also expect the board lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "VTZephrunAP/hlib.hpp"

int hlib_get_anchors(int board, int type);
// The wait hook's turn in a poll loop that began at `since`: false when there is no hook, the
// wait is still short, or the hook did not wait.
bool hlib_wait_turn(int board, int type, std::chrono::steady_clock::time_point since);
void hlib_append_command(const hlib_command& command);
int hlib_flush_commands(int board, int type);
int hlib_wait_acknowledge(int board, int type, std::uint32_t ack_area, int host_index);
// The status of an acknowledge word: 0, or the refusal the board put into its upper half.
int hlib_board_refusal(std::uint32_t acknowledge);
void hlib_report_lock_owner(int board, int type);
// The anchors of (board, type) as cached: {command queue, acknowledge area}.
void hlib_cached_anchors(int board, int type, std::uint32_t& queue, std::uint32_t& ack);
const hlib_binding* hlib_bound(int type);
// The library mutex as LockHLIB4Mutex takes it (0 or its status), for a scope of this layer;
// cheaper when this thread took the same mutex before. Let go by hlib_unlock_library(token).
int hlib_lock_library(void*& token);
// A library is loaded (the mutex exists); a look without the mutex.
bool hlib_library_open();
void hlib_unlock_library(void* token);
// The check function of a binding: 1 when the registration is lost or renamed.
int hlib_check_registration(int type);

// Ranges of board memory kept mapped for queue operations, one per (type, board, address,
// bytes); released before their library is.
struct hlib_held_range {
  int board;
  std::uint32_t address, bytes;
  Vtp32Hold* hold;
  Vtp32Mapping mapping;  // as it was when the hold was made
  bool writable;         // no part of the range is protected from writes
};
std::vector<hlib_held_range>& hlib_held_ranges(int type);
