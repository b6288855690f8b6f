// Time-stamp service: translates the host's clock into a board's. One host process runs
// the service (VTETS_init); for every board it is told about it keeps the last pair of
// matching host and board time stamps and the relative rate in a named shared memory, from
// which any process (VTETS_initAP) extrapolates the board's present time.
//
// Host time is CLOCK_MONOTONIC in nanoseconds (the same clock in every process). The memory
// ("VtETSTimeSyncShm") and its mutex ("VtETSTimeSyncMutex", robust: a holder that dies does
// not lock the others out) are per user; the environment variable ZPR_ETS_INSTANCE, when
// set, is appended to both names so that parallel test runs do not meet. The memory lives
// while any attached process lives: a reader's detach never removes the service's memory.
#pragma once

#include <cstdint>

#include "VtNetApi.h"

class VtCErrorListPool;

namespace VtNETS {
inline constexpr std::uint32_t EntryCount = 100;
// Codes of module 0x1B1: group g, number n.
constexpr std::uint32_t code(std::uint32_t g, std::uint32_t n) { return 0x1B100000u + g * 0x800u + n; }
}  // namespace VtNETS

struct VtETSTimestamp {
  std::uint32_t seconds;
  std::uint32_t nanoseconds;
};

// The process's view of the shared memory. Entries are read and written under the mutex
// only, so a reader always sees a pair and rate of one measurement.
class VTNET_API VtCETSShmem {
 public:
  VtCETSShmem();
  virtual ~VtCETSShmem();
  VtCETSShmem(const VtCETSShmem&) = delete;
  VtCETSShmem& operator=(const VtCETSShmem&) = delete;

  bool init(VtCErrorListPool& pool, std::uint32_t entryCount);
  bool deinit(VtCErrorListPool& pool);
  std::uint32_t createTSEntry(VtCErrorListPool& pool, std::uint32_t address);  // index or 0
  bool deleteTSEntry(VtCErrorListPool& pool, std::uint32_t index);
  std::uint32_t getIndexByIP(VtCErrorListPool& pool, std::uint32_t address);  // index or 0
  bool setTimestamp(VtCErrorListPool& pool, std::uint32_t index, const VtETSTimestamp& host,
                    const VtETSTimestamp& board, double rate);
  bool getTimestamp(VtCErrorListPool& pool, std::uint32_t index, VtETSTimestamp* host, VtETSTimestamp* board,
                    double* rate);
  std::uint32_t getRemoteIP(VtCErrorListPool& pool, std::uint32_t index);
  std::uint32_t getInstanceCounter(VtCErrorListPool& pool, std::uint32_t index);
  bool getTSVersion(VtCErrorListPool& pool, std::uint32_t index, std::uint16_t* major, std::uint16_t* minor);
  bool getShmemVersion(VtCErrorListPool& pool, std::uint32_t* major, std::uint32_t* minor);
  bool attached() const { return view_ != nullptr; }

  // The process's instance.
  static VtCETSShmem& instance();

 private:
  struct Lock;
  bool validIndex(VtCErrorListPool& pool, std::uint32_t index, const char* origin);
  unsigned char* entry(std::uint32_t index) const;

  void* mutex_ = nullptr;
  std::uint32_t size_ = 0;
  bool creator_ = false;
  unsigned char* view_ = nullptr;
  unsigned char* entries_ = nullptr;
  std::uint32_t entryCount_ = 0;
};

VTNET_API std::int32_t VTETS_init(VtCErrorListPool& pool);
VTNET_API std::int32_t VTETS_deinit(VtCErrorListPool& pool);
VTNET_API std::int32_t VTETS_initAP(VtCErrorListPool& pool);
VTNET_API std::int32_t VTETS_deinitAP(VtCErrorListPool& pool);
VTNET_API std::int32_t VTETS_connectDevice(VtCErrorListPool& pool, std::uint32_t address, std::uint32_t* handle);
VTNET_API std::int32_t VTETS_disconnectDevice(VtCErrorListPool& pool, std::uint32_t handle);
VTNET_API std::int32_t VTETS_getHandle(VtCErrorListPool& pool, std::uint32_t address, std::uint32_t* handle);
VTNET_API std::int32_t VTETS_getTicPeriod(VtCErrorListPool& pool, double* secondsPerTick);
// 0, -1, or -2 while no measurement is stored.
VTNET_API std::int32_t VTETS_getTimestamp(VtCErrorListPool& pool, std::uint32_t handle, std::uint64_t* hostNs,
                                          std::uint64_t* boardNs);
// As above, and -3 (with the extrapolated time) when the last measurement is 30 s old or more.
VTNET_API std::int32_t VTETS_getCurrentTimestamp(VtCErrorListPool& pool, std::uint32_t handle, std::uint64_t* boardNs);
// The service loop; runs until the service stops.
VTNET_API std::int32_t VTETS_run(VtCErrorListPool& pool);
// Host "now" as the service stamps it: CLOCK_MONOTONIC in nanoseconds.
VTNET_API std::uint64_t VTETS_hostNow();
