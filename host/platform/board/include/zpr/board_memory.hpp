// A simulated board's memory object mapped into a host process. Board addresses of the
// cached and uncached windows are translated to pointers into the one mapping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zpr_board_abi.h"

namespace zpr {

struct BoardEntry;

class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Board addresses [base, base + size) reach object offsets [offset, offset + size).
struct AddressWindow {
  std::uint32_t base;
  std::uint32_t size;
  std::uint32_t offset;
};

// VT3626: cached global memory and the uncached alias over the whole object.
std::span<const AddressWindow> vt3626Windows();

// Object offset of [address, address + length) in one window and inside an object of
// objectSize bytes; nullopt otherwise.
std::optional<std::uint64_t> translateAddress(std::span<const AddressWindow> windows, std::uint32_t address,
                                              std::uint64_t length, std::uint64_t objectSize);

enum class StopResult { Acknowledged, Exited, TimedOut };

// How a run command of the stepped clock ended (zpr_sim_run_status), and its steps.
struct RunResult {
  std::uint32_t status;
  std::uint32_t steps;
};

// The board's figures of its step timer and of its real-time scheduling.
struct StepFigures {
  std::uint64_t releases, overruns, worstLatenessNs, lastLatenessNs;
  std::uint32_t rtFlags, rtCpu;
  // Real time: the worst lateness of a release taken by the board, the longest stretch
  // with interrupts off and the code that ended it, the longest outermost interrupt (in the
  // frame: the timer task's step), and the code the latest timer signal found running.
  std::uint64_t releaseWorstLatenessNs, irqOffWorstNs, irqOffWorstIp, irqEntryWorstNs, worstLatenessIp;
  // Late releases the CPU was ready for (the host did not run the board), and the overruns
  // that came while the board was behind after one.
  std::uint64_t hostStalls, hostStallWorstNs, hostStallTotalNs, overrunsInStall;
};

class BoardMemory {
 public:
  // Maps the whole object. The owner (pid and start time) lets stop and step waits notice
  // a board that has gone.
  static BoardMemory open(const BoardEntry& entry);
  static BoardMemory open(const std::string& shmName, std::span<const AddressWindow> windows = vt3626Windows());

  BoardMemory(BoardMemory&& other) noexcept;
  BoardMemory& operator=(BoardMemory&& other) noexcept;
  BoardMemory(const BoardMemory&) = delete;
  BoardMemory& operator=(const BoardMemory&) = delete;
  ~BoardMemory();

  std::size_t size() const { return size_; }
  std::byte* base() const { return base_; }

  bool contains(std::uint32_t address, std::uint64_t length) const;
  // Throws BoardError when the range is not inside one window and the object.
  std::byte* pointer(std::uint32_t address, std::uint64_t length) const;

  std::uint8_t read8(std::uint32_t address) const;
  std::uint16_t read16(std::uint32_t address) const;
  std::uint32_t read32(std::uint32_t address) const;
  std::uint64_t read64(std::uint32_t address) const;
  void write8(std::uint32_t address, std::uint8_t value) const;
  void write16(std::uint32_t address, std::uint16_t value) const;
  void write32(std::uint32_t address, std::uint32_t value) const;
  void write64(std::uint32_t address, std::uint64_t value) const;
  void read(std::uint32_t address, std::span<std::byte> out) const;
  void write(std::uint32_t address, std::span<const std::byte> data) const;

  // Index words shared with the board: 4-byte aligned, acquire loads and release stores.
  std::uint32_t loadAcquire32(std::uint32_t address) const;
  void storeRelease32(std::uint32_t address, std::uint32_t value) const;

  // The simulator's control block at physical offset ZPR_SIM_CTL_PHYS.
  zpr_sim_ctl& ctl() const;
  bool ctlReady() const;  // magic and version are those of this host

  // Bumps the doorbell and wakes whoever sleeps on it.
  void ringDoorbell() const;
  // Sleeps until the doorbell is no longer `seen` (at most `timeout`), counted among its
  // sleepers: what a ring needs to know that it must wake.
  void sleepOnDoorbell(std::uint32_t seen, std::chrono::nanoseconds timeout) const;
  // Commands the board's command server has taken so far (a board that does not count
  // them stays at 0), and a sleep until that count is no longer `seen`, at most `timeout`.
  std::uint32_t hostServed() const;
  void sleepOnHostServed(std::uint32_t seen, std::chrono::nanoseconds timeout) const;
  // Asks for n timer expiries; returns the step_done value that completes them.
  std::uint32_t requestSteps(std::uint32_t n) const;
  // Waits until step_done has reached target; false on timeout or when the board is gone.
  bool waitSteps(std::uint32_t target, std::chrono::milliseconds timeout) const;
  // Run commands of the stepped clock, run by the board by itself: n steps, to a model
  // time, or free until cancelled. Returns the command's id for waitRun.
  std::uint32_t startRun(zpr_sim_run_kind kind, std::uint32_t steps = 0, double until = 0) const;
  // The end of command id; nullopt on timeout or when the board is gone.
  std::optional<RunResult> waitRun(std::uint32_t id, std::chrono::milliseconds timeout) const;
  // Ends the command in progress (the board reports it cancelled).
  void cancelRun() const;
  StepFigures stepFigures() const;
  // Starts the worst-case figures (lateness, interrupts off) afresh.
  void clearWorstFigures() const;
  // Asks for one host interrupt; returns the host_irq_request count after it.
  std::uint32_t raiseHostIrq() const;
  // Writes the stop request into the configuration block and waits for the answer or
  // the end of the board process.
  StopResult requestStop(std::chrono::milliseconds timeout) const;

  // The board process, when known (from the directory entry, else the control block).
  std::optional<pid_t> ownerPid() const;
  bool ownerGone() const;

 private:
  BoardMemory(std::byte* base, std::size_t size, std::span<const AddressWindow> windows);
  void release() noexcept;
  std::uint32_t& word(std::uint32_t address) const;

  std::byte* base_ = nullptr;
  std::size_t size_ = 0;
  std::vector<AddressWindow> windows_;
  pid_t pid_ = 0;
  std::uint64_t start_ = 0;
};

}  // namespace zpr
