// The class through which host programs call the board-access library (libVtp32.so or
// libVtp32n.so, loaded by its owner): each member binds its operation by ordinal, passes
// the host-application index in front of the caller's arguments and returns the library's
// status; on top it nests board locks, splits long block transfers, converts wide text to
// the library's ANSI buffers and back, and converts board types and TI floats.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Default visibility keeps the marked classes linkable from outside the shared library even when
// it is built with hidden symbols.
#define ZPR_PBAH_EXPORT __attribute__((visibility("default")))

using UInt64 = std::uint64_t;

// A re-entrant lock that knows its owner, so that a thread that does not hold it can be
// told so instead of leaving a section it never entered.
class ZPR_PBAH_EXPORT VtCOwnedRecursiveMutex {
 public:
  // Locks nest on one thread, so each lock needs its own unlock, made by the same thread.
  void lock();
  // A std::recursive_mutex may be unlocked only by the thread that holds it; ownedByCaller lets
  // the caller find that out first.
  void unlock();
  // Needs no lock: it compares the stored id with the caller's own. A default-constructed id
  // belongs to no running thread, so an unowned lock answers false. For a thread that does not
  // hold the lock the answer says nothing about whether the lock is free.
  bool ownedByCaller() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

 private:
  std::recursive_mutex mutex_;
  // Atomic because ownedByCaller reads it without holding mutex_, possibly while another thread is
  // taking or leaving the lock.
  std::atomic<std::thread::id> owner_{};
  // Not atomic, unlike owner_, so it may be touched only while mutex_ is held.
  int depth_ = 0;
};

// The library handle and the host-application index have to be supplied before the library members
// are of use; until then they are null and 0. Library calls go through Bind and CallIndexed, so a
// missing operation comes back as a status like any other failure and callers have to check each
// result.
class ZPR_PBAH_EXPORT VTCHlibWrapper {
 public:
  // Statuses of the wrapper itself.
  static constexpr std::int32_t kOrdinalMissing = 4004;
  static constexpr std::int32_t kNotLockOwner = 1006;

  VTCHlibWrapper();
  virtual ~VTCHlibWrapper();
  // The mutex and the atomic counter cannot be copied, and a copy would have a lock state of its
  // own for the same boards. Helpers therefore hold a reference to one wrapper, as
  // VTCFlightRecorderAccess arranges for its flash, BIN and structure members.
  VTCHlibWrapper(const VTCHlibWrapper&) = delete;
  VTCHlibWrapper& operator=(const VTCHlibWrapper&) = delete;

  // Members without a library operation.
  std::int32_t SetDllHandle(void* module);
  // Takes the index and the module together, the two values a library call depends on. The module
  // is loaded by its owner and must stay loaded as long as this wrapper is used.
  std::int32_t InitWrapper(std::uint32_t hostAppIndex, void* module);
  std::uint32_t GetHostAppIndex() const { return m_ulHostAppIndex; }
  // Narrows a 32-bit board number to the library's 16-bit type; MakeWBBoardType goes the other
  // way.
  static std::uint16_t MakeHlibBoardType(std::uint32_t boardNumber);
  static std::uint32_t MakeWBBoardType(std::uint16_t libraryType);
  // The result is the raw bit pattern for the board, not a number to calculate with. TI's
  // floating-point layout differs from IEEE 754, so copying a float's bits unchanged would give
  // the board another value.
  static std::uint32_t ConvertIeeeToTi(float value);
  static float ConvertTiToIeee(std::uint32_t word);

  // Members that call the library (ordinal in the comment).
  std::int32_t RegisterHostApp(std::uint32_t* index, const std::wstring& name, std::int32_t* word);  // 1
  std::int32_t UnregisterHostApp(std::uint32_t* index);                                              // 2
  std::int32_t RegisterBoard(void* boardSpec, std::uint32_t* word);                                  // 3
  // Board locks nest, so each successful call needs its own UnlockBoard. Ownership is tracked by
  // thread, so the pair belongs on one thread.
  std::int32_t LockBoard(std::uint32_t board);                                                       // 4
  std::int32_t UnlockBoard(std::uint32_t board);                                                     // 5
  std::int32_t LockProgram(std::uint32_t board);                                                     // 6
  std::int32_t UnlockProgram(std::uint32_t board);                                                   // 7
  std::int32_t GetBoardName(std::uint32_t board, std::wstring& name);                                // 8
  std::int32_t ResetSlave(std::uint32_t board);                                                      // 9
  // Delivers the library's 16-bit type, the form that MakeWBBoardType takes.
  std::int32_t GetBoardType(std::uint32_t board, std::uint16_t* type);                               // 12
  // Ours (200): 1 when the board's memory is in the other byte order than this host's.
  std::int32_t GetByteOrder(std::uint32_t board, std::int32_t* otherOrder);
  std::int32_t PortBaseAdd(std::uint32_t board, std::uint16_t* portBase);                            // 13
  std::int32_t ResetDSP(std::uint32_t board);                                                        // 14
  std::int32_t IsReset(std::uint32_t board, std::int32_t* flag);                                     // 15
  std::int32_t RestartDSP(std::uint32_t board);                                                      // 16
  std::int32_t IsRunning(std::uint32_t board, std::int32_t* flag);                                   // 17
  std::int32_t GetStatusRegister(std::uint32_t board, std::uint8_t* value);                          // 21
  std::int32_t GetBoardSpec(std::uint32_t board, void* boardSpec);                                   // 25
  std::int32_t InterruptDsp(std::uint32_t board);                                                    // 27
  std::int32_t HasPendingInterrupt(std::uint32_t board, std::int32_t* flag);                         // 28
  std::int32_t ResetTestBusControler(std::uint32_t board);                                           // 29
  std::int32_t WatchdogRestartMode(std::uint32_t board);                                             // 36
  std::int32_t WatchdogShutdownMode(std::uint32_t board);                                            // 37
  std::int32_t SetWatchdogPeriod(std::uint32_t board, std::uint16_t period);                         // 38
  std::int32_t Write(std::uint32_t board, std::uint32_t address, std::uint32_t value);               // 41
  std::int32_t WriteBlock(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                          const std::uint32_t* words);                                  // 42
  std::int32_t Read(std::uint32_t board, std::uint32_t address, std::uint32_t* value);  // 43
  std::int32_t ReadBlock(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                         std::uint32_t* words);                                                            // 44
  // The address is a 32-bit value in the board's memory, not a host pointer: it goes to Read,
  // Write and FreeMem and must not be dereferenced.
  std::int32_t AllocMem(std::uint32_t board, std::uint32_t size, std::uint32_t* address);                  // 45
  std::int32_t FreeMem(std::uint32_t board, std::uint32_t address);                                        // 46
  std::int32_t MaxBlockSize(std::uint32_t board, std::uint32_t* value);                                    // 47
  std::int32_t SetHostMemSection(std::uint32_t a, std::uint32_t b, std::uint32_t c);                       // 49
  std::int32_t AllocTrap(std::uint32_t board, std::uint16_t trap);                                         // 52
  std::int32_t FreeTrap(std::uint32_t board, std::uint16_t trap);                                          // 53
  std::int32_t ClearAll();                                                                                 // 57
  std::int32_t WriteDualPortMemory(std::uint32_t board, std::uint32_t address, std::uint32_t value);       // 62
  std::int32_t ReadDualPortMemory(std::uint32_t board, std::uint32_t address, std::uint32_t* value);       // 63
  std::int32_t WriteXPBBus(std::uint32_t board, std::uint32_t address, std::uint32_t value);               // 64
  std::int32_t ReadXPBBus(std::uint32_t board, std::uint32_t address, std::uint32_t* value);               // 65
  std::int32_t NetConnect(const std::wstring& target);                                                     // 66
  std::int32_t NetDisconnect();                                                                            // 67
  std::int32_t GetClientName(std::wstring& name);                                                          // 68
  std::int32_t GetNetError(std::int32_t* first, std::int32_t* second);                                     // 69
  std::int32_t In8(std::uint32_t board, std::uint16_t port, std::uint8_t* value);                          // 75
  std::int32_t Out8(std::uint32_t board, std::uint16_t port, std::uint8_t value);                          // 76
  std::int32_t In16(std::uint32_t board, std::uint16_t port, std::uint16_t* value);                        // 77
  std::int32_t Out16(std::uint32_t board, std::uint16_t port, std::uint16_t value);                        // 78
  std::int32_t GetApiVersion(std::uint32_t* version);                                                      // 79
  // The index names the application asked about. The wrapper's own index still goes in front of
  // it, so the two may differ.
  std::int32_t AppName(std::uint32_t hostAppIndex, std::wstring& name);                                    // 80
  // Answers with a host-application index, which can be compared with GetHostAppIndex. It tells
  // programs apart, not the threads of one program.
  std::int32_t LockOwner(std::uint32_t board, std::uint32_t* hostAppIndex);                                // 81
  std::int32_t RegisterControl(std::uint32_t* index, std::int32_t* word);                                  // 84
  // Turns a board's name into the index that the other members take as board; GetBoardName is the
  // reverse.
  std::int32_t GetBoardIndex(const std::wstring& boardName, std::uint32_t* board);                         // 85
  std::int32_t StartWatchdog(std::uint32_t board);                                                         // 86
  std::int32_t StopWatchdog(std::uint32_t board);                                                          // 87
  std::int32_t SetDSPApp(std::uint32_t board, const std::wstring& first, const std::wstring& second);      // 90
  std::int32_t GetDspApp(std::uint32_t board, std::wstring& first, std::wstring& second);                  // 91
  // No buffer length is passed, so nothing here can limit what is written: the caller must know
  // the size needed and provide it.
  std::int32_t ReadClientMem(std::uint32_t board, std::uint32_t value, std::uint8_t* buffer);              // 93
  std::int32_t StoreEEPROMContents(std::uint32_t board, const std::uint8_t* bytes, std::uint32_t length);  // 97
  std::int32_t GetEEPROMContents(std::uint32_t board, std::uint8_t* bytes, std::uint32_t length);          // 98
  std::int32_t Write16(std::uint32_t board, std::uint32_t address, std::uint16_t value);                   // 100
  std::int32_t WriteBlock16(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                            const std::uint16_t* words);                                  // 101
  std::int32_t Read16(std::uint32_t board, std::uint32_t address, std::uint16_t* value);  // 102
  std::int32_t ReadBlock16(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                           std::uint16_t* words);  // 103
  std::int32_t WriteBlock64(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                            const UInt64* words);  // 105
  std::int32_t ReadBlock64(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                           UInt64* words);                                                   // 107
  // The extent is given in bytes, unlike the block transfers, which take a count along with a
  // typed buffer.
  std::int32_t ClearFlash(std::uint32_t board, std::uint32_t address, std::uint32_t bytes);  // 108
  std::int32_t NetConnectEx(const std::wstring& target, std::wstring& detail);               // 109
  std::int32_t StartMirroredDAQ(std::uint32_t board, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                                std::uint32_t* out);                                                          // 110
  std::int32_t StopMirroredDAQ(std::uint32_t board, std::uint32_t value);                                     // 111
  std::int32_t StopAllMirroredDAQ(std::uint32_t board);                                                       // 112
  std::int32_t ReadMirrored16(std::uint32_t board, std::uint32_t a, std::uint32_t b, std::uint16_t* buffer);  // 113
  std::int32_t ReadMirrored32(std::uint32_t board, std::uint32_t a, std::uint32_t b, std::uint32_t* buffer);  // 114
  std::int32_t ReadMirrored64(std::uint32_t board, std::uint32_t a, std::uint32_t b, UInt64* buffer);         // 115
  std::int32_t WriteMirrored16(std::uint32_t board, std::uint32_t a, std::uint32_t b,
                               const std::uint16_t* buffer);  // 116
  std::int32_t WriteMirrored32(std::uint32_t board, std::uint32_t a, std::uint32_t b,
                               const std::uint32_t* buffer);                                                  // 117
  std::int32_t WriteMirrored64(std::uint32_t board, std::uint32_t a, std::uint32_t b, const UInt64* buffer);  // 118
  std::int32_t AllocMirrorMem(std::uint32_t board, std::uint32_t a, std::uint32_t b);                         // 119
  std::int32_t FreeMirrorMem(std::uint32_t board, std::uint32_t value);                                       // 120
  std::int32_t SystemIsConnected(std::uint32_t board, std::int32_t* flag);                                    // 121

  // The 16 bytes of a VT3113's serial EEPROM and a terminating 0 into a 17-byte buffer:
  // the library's cached copy, else read over the board's test-bus controller (the caller
  // holds the board lock). 1 when the read bytes fail their check word.
  std::int32_t ReadEEPROMContents(std::uint32_t board, std::uint8_t* buffer, std::uint32_t length);
  std::int32_t ReadEEPROM(std::uint32_t board, std::uint8_t* buffer, std::uint32_t length);
  // Works on the bytes alone, without a board or any state of the wrapper, so it can be used on a
  // cached copy too.
  static std::int32_t TestCheckWord(const std::uint8_t* bytes);
  // The serial line, on the board of the running read.
  void InitTbc();
  // Neither this nor the other line helpers takes a board, so the board must be settled in the
  // object before the first of them runs. One wrapper can therefore carry only one serial read at
  // a time.
  void WrtBc(std::uint16_t reg, std::uint16_t value);
  std::uint16_t RdtBc(std::uint16_t reg);
  // On a two-wire serial bus the data line may change only while the clock is low; a change while
  // it is high means start or stop. The order of SetSda and SetScl calls is therefore part of the
  // protocol.
  void SetSda(int level);
  void SetScl(int level);
  // The EEPROM can drive the data line only after the host has let go of it, so the line has to be
  // released before it is sampled.
  int InSda();
  void WriteAddressToEEPROM(std::uint8_t address);
  std::uint8_t ReadByteFromEEPROM();
  std::uint8_t DataRead(std::uint8_t address);

  static constexpr std::int32_t kNoBoardType = 1002;
  static constexpr std::int32_t kNoEepromReadOut = 1010;
  static constexpr std::int32_t kEepromNotCached = 1030;
  // A full read-out needs 17 bytes, 16 of data and the terminating 0, so a buffer of 16 is already
  // too short.
  static constexpr std::int32_t kEepromBufferShort = 1031;
  // Not 0, so a caller that tests only for 0 treats bytes with a bad check word as a failure.
  static constexpr std::int32_t kEepromCheckWord = 1;

 protected:
  // The operation of an ordinal: null when the library lacks it or answers an address
  // outside executable code.
  void* Bind(int ordinal) const;
  // Calls the operation of an ordinal with the host-application index in front.
  template <typename... Args>
  std::int32_t CallIndexed(int ordinal, Args... args) const {
    using Fn = std::int32_t (*)(std::uint32_t, Args...);
    // The function type is built from the deduced argument types, and the cast is unchecked, so
    // each argument must already have the exact type the library expects. For ordinal 41, three
    // std::uint32_t arguments give a function taking four, the index first. A plain literal would
    // be deduced as int and silently change the signature.
    auto fn = reinterpret_cast<Fn>(Bind(ordinal));
    // A missing operation gives 4004 without a call; otherwise the library's status is returned
    // unchanged. The index is read at each call, so a new one applies from the next call on.
    return fn ? fn(m_ulHostAppIndex, args...) : kOrdinalMissing;
  }

 private:
  std::int32_t IsDSPBoard(std::uint32_t board);
  // Word is deduced from the buffer, const included, so one template can serve 16, 32 and 64-bit
  // elements, reads as well as writes. Ordinal and Word must match, since the ordinal alone
  // selects the library's operation.
  template <typename Word>
  std::int32_t Transfer(int ordinal, std::uint32_t board, std::uint32_t address, std::uint32_t count, Word* words,
                        std::uint32_t piece, std::uint32_t step);

 public:
  // Fields, in this order.
  std::int32_t m_lNetErrorDetail = 1;
  std::int32_t m_lNetError = 1;
  std::uint16_t m_usDataPort = 0;
  std::uint16_t m_usControlPort = 0;
  // Placed in front of the arguments of each indexed call. The field is public, so a change from
  // outside takes effect without any further step.
  std::uint32_t m_ulHostAppIndex = 0;
  // Null until a module is supplied. The handle is borrowed: its owner loads the library and
  // decides how long it stays.
  void* m_hLibrary = nullptr;
  VtCOwnedRecursiveMutex m_csLock;
  // Holds the board for the serial-line helpers, which have no parameter for it, so it must not
  // change during a read.
  std::uint32_t m_ulEepromBoard = 0;
  // Atomic, so single reads and changes are well defined across threads. A decision that spans
  // several steps still needs a lock around it.
  std::atomic<std::int32_t> m_lLockCount{0};
};
