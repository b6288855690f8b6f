// The host side of the board's master-command queue: commands collected in a local list,
// written into the ring in board memory, the new write position published, and the batch
// acknowledged by the board before the next one goes. Board memory is reached through a
// VTCHlibWrapper; the caller holds the board lock around SendAndWaitAck.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"

struct VTCCmdGenCommand {
  std::uint32_t id;
  std::uint32_t procId;
  std::uint32_t param[4];
};
static_assert(sizeof(VTCCmdGenCommand) == 24);

class ZPR_PBAH_EXPORT VTCCmdGen {
 public:
  // Status values.
  static constexpr std::int32_t kNotInitialized = -1;
  static constexpr std::int32_t kAckTimeout = 2;
  static constexpr std::int32_t kNoQueue = 3;
  static constexpr std::int32_t kQueueFull = 4;
  static constexpr std::int32_t kNotRunning = 5;
  static constexpr std::int32_t kLibraryError = 10000;  // plus the library's status

  VTCCmdGen();
  VTCCmdGen(const VTCCmdGen& other);
  VTCCmdGen& operator=(const VTCCmdGen& other);

  std::int32_t Initialize(std::uint32_t queueAnchor, std::uint32_t ackAnchor, VTCHlibWrapper* wrapper);

  // Virtual operations, in this order.
  virtual std::int32_t Initialize(void* addressTable, VTCHlibWrapper* wrapper);
  virtual std::int32_t SendAndWaitAck(std::uint32_t board, std::int32_t* result);
  virtual void SetTimeout(std::int32_t seconds);
  virtual void SetAddressMapping(std::uint32_t source, std::uint32_t target);
  virtual void Reset();
  virtual void AddCommand(std::uint32_t id, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, std::uint32_t p4,
                          std::int32_t procId = -1);
  virtual ~VTCCmdGen();

 protected:
  virtual std::uint32_t MapToPhysical(std::uint32_t address) const;
  virtual std::int32_t WaitForAcknowledge(std::uint32_t board, std::uint32_t ackAnchor, std::int32_t* result);
  virtual std::uint32_t ByteOrder(std::uint32_t word) const;

 public:
  void ClearCommands();
  std::int32_t GetTimeout() const { return m_lTimeout; }
  void SetByteOrder(std::int32_t flag) { m_lByteOrder = flag; }
  std::int32_t GetByteOrder() const { return m_lByteOrder; }
  void SetDefaultProcID(std::uint32_t id) { m_ulDefaultProcId = id; }
  std::uint32_t GetDefaultProcID() const { return m_ulDefaultProcId; }
  void Search_VT3113_CPUID(std::uint32_t board);
  std::int32_t ServicesAvailable() const { return m_ulCmdQueueAnchor != 0 && m_ulAckAnchor != 0 ? 1 : 0; }
  void* GetAddressTable() const { return m_pAddressTable; }
  VTCHlibWrapper* GetHlibInstance() const { return m_pHlib; }
  std::int32_t GetCommandCount() const { return m_lCommandCount; }

  // Additions of this build: the clock and the yield of the acknowledge wait (tests).
  void SetWaitClock(std::function<std::int64_t()> milliseconds, std::function<void()> yield);

 private:
  struct Header {
    std::uint32_t capacity, read, write;
  };
  std::int32_t ReadWord(std::uint32_t board, std::uint32_t address, std::uint32_t& value);
  std::int32_t WriteWord(std::uint32_t board, std::uint32_t address, std::uint32_t value);
  std::int32_t ReadHeader(std::uint32_t board, std::uint32_t queue, Header& header);
  std::int32_t WriteSlots(std::uint32_t board, std::uint32_t queue, std::uint32_t unit, const Header& header,
                          std::uint32_t first, const VTCCmdGenCommand* commands, std::uint32_t count);
  std::uint32_t AddressUnit(std::uint32_t board);  // bytes per address unit: 4 on word-addressed boards, else 1
  std::int32_t Fail(std::int32_t status);          // clears the commands

  std::uint32_t m_ulDefaultProcId = 0;
  std::vector<VTCCmdGenCommand> m_pCommands;
  std::int32_t m_lCommandCount = 0;
  VTCHlibWrapper* m_pHlib = nullptr;
  std::uint32_t m_ulCmdQueueAnchor = 0;
  std::uint32_t m_ulAckAnchor = 0;
  void* m_pAddressTable = nullptr;
  std::uint32_t m_ulMapSource = 0;
  std::uint32_t m_ulMapTarget = 0;
  std::int32_t m_lCapacity = 0;
  std::int32_t m_lTimeout = 10;
  std::int32_t m_lByteOrder = 0;
  std::function<std::int64_t()> m_clock;
  std::function<void()> m_yield;
};
