// A memory object with the board's layout, owned by the test process, and optionally a
// directory entry that names this process as the board.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "zpr_board_abi.h"

namespace zpr::test {

class FakeBoard {
 public:
  explicit FakeBoard(std::string name, std::size_t size = ZPR_VT3626_PHYS_SIZE);
  ~FakeBoard();
  FakeBoard(const FakeBoard&) = delete;
  FakeBoard& operator=(const FakeBoard&) = delete;

  const std::string& name() const { return name_; }
  const std::string& shm() const { return shm_; }
  std::size_t size() const { return size_; }
  // The object as the board sees it, by physical offset.
  std::byte* phys(std::uint64_t offset) const { return base_ + offset; }
  std::uint32_t& physWord(std::uint64_t offset) const { return *reinterpret_cast<std::uint32_t*>(base_ + offset); }
  zpr_sim_ctl& ctl() const { return *reinterpret_cast<zpr_sim_ctl*>(base_ + ZPR_SIM_CTL_PHYS); }

  // Writes "<boardsDir>/<name>" naming this process; returns the file.
  // `extra` holds further "key=value" lines.
  std::filesystem::path publish(const std::filesystem::path& boardsDir, const std::string& type = "VT3626",
                                bool bigEndian = false, const std::string& extra = "") const;

  // Sleeps as the board's simulator does until the doorbell is no longer `seen`, at
  // most `timeoutNs`: counted among the doorbell's sleepers, or a ring need not wake it.
  void sleepOnDoorbell(std::uint32_t seen, long timeoutNs) const;
  // As the board's simulator does when the board has taken a command or a message of the
  // host's: counts it and wakes the host's waiters.
  void hostServed() const;

  // A thread acting as the board's simulator: serves step requests (stepped clock) and
  // answers a stop request, each time the doorbell rings.
  void startServing(bool answerStop = true);
  void stopServing();

 private:
  void serve(bool answerStop);

  std::string name_;
  std::string shm_;
  std::size_t size_;
  std::byte* base_ = nullptr;
  mutable std::filesystem::path published_;
  std::atomic<bool> quit_{false};
  std::thread server_;
};

// Writes an entry file with the given text.
void writeFile(const std::filesystem::path& path, const std::string& text);
std::uint64_t ownStartTime();
// A process id that certainly belongs to no process (a reaped child).
int deadPid();

}  // namespace zpr::test
