// Binding, board locks, split transfers and the members whose steps go beyond forwarding.
#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ansi_text.hpp"
#include "vtp32/vtp32.h"

namespace {

// Executable ranges of this process already seen: the maps file is read only for an
// address outside all of them.
class CodeRanges {
 public:
  // Known ranges are searched first, then the maps file line by line. The mutex is held
  // throughout, so two threads cannot add the same range twice.
  bool contains(const void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard guard(mutex_);
    for (const auto& r : known_)
      if (a >= r.lo && a < r.hi) return true;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      unsigned long lo = 0, hi = 0;
      // Four permission characters and the terminator; in "r-xp" the third one, perms[2], tells
      // whether code may run there.
      char perms[5] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
      if (a < lo || a >= hi) continue;
      // A refusal is not remembered, so the same address is looked up afresh next time.
      if (perms[2] != 'x') return false;
      known_.push_back({lo, hi});
      return true;
    }
    return false;
  }

 private:
  struct Range {
    std::uintptr_t lo, hi;
  };
  std::mutex mutex_;
  std::vector<Range> known_;
};

// Never destroyed: wrappers held by static objects (the process's flight-recorder access)
// still bind while the program's statics are torn down, after this one would have gone.
CodeRanges& codeRanges() {
  static CodeRanges* const ranges = new CodeRanges;
  return *ranges;
}

// With this status the library has also delivered a further error value, which the callers below
// keep or pass on.
constexpr std::int32_t kNetError = 3002;

}  // namespace

// depth_ changes only while the mutex is held. Of two nested calls, only the first, which finds
// depth 0, stores the owner.
void VtCOwnedRecursiveMutex::lock() {
  mutex_.lock();
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_release);
}

void VtCOwnedRecursiveMutex::unlock() {
  // The owner is cleared before the mutex is released; afterwards it could wipe out the id of the
  // next thread to lock.
  if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

VTCHlibWrapper::VTCHlibWrapper() = default;
VTCHlibWrapper::~VTCHlibWrapper() = default;

// Has to come before the first library call, since Bind finds nothing without the handle.
std::int32_t VTCHlibWrapper::SetDllHandle(void* module) {
  m_hLibrary = module;
  return 0;
}

std::int32_t VTCHlibWrapper::InitWrapper(std::uint32_t hostAppIndex, void* module) {
  m_ulHostAppIndex = hostAppIndex;
  m_hLibrary = module;
  return 0;
}

// The library exports one entry by name, which turns an ordinal into a function address. An
// address outside executable memory is treated like a missing function, and callers answer null
// with kOrdinalMissing.
void* VTCHlibWrapper::Bind(int ordinal) const {
  if (!m_hLibrary) return nullptr;
  auto entry = reinterpret_cast<Vtp32GetProcAddressFn>(::dlsym(m_hLibrary, VTP32_ENTRY_NAME));
  if (!entry) return nullptr;
  void* p = entry(ordinal);
  return p && codeRanges().contains(p) ? p : nullptr;
}

std::int32_t VTCHlibWrapper::RegisterHostApp(std::uint32_t* index, const std::wstring& name, std::int32_t* word) {
  char text[20];
  pbah::toAnsi(name, 8, text, sizeof text);
  // No library at all is no registration; the library's own 1 would not tell it apart.
  if (!m_hLibrary && m_ulHostAppIndex == 0) return kOrdinalMissing;
  using Fn = std::int32_t (*)(std::uint32_t*, const char*, std::int32_t*);
  auto fn = reinterpret_cast<Fn>(Bind(VTP32_ORD_REGISTER));
  if (!fn) return kOrdinalMissing;
  std::uint32_t out = 0;
  std::int32_t scratch = 0;
  // The library always gets a valid place to write, even if the caller wants no word.
  std::int32_t* wordOut = word ? word : &scratch;
  const std::int32_t status = fn(&out, text, wordOut);
  if (status == kNetError) {
    m_lNetErrorDetail = 0;
    // Kept for GetNetError, which falls back on it when the library cannot answer.
    m_lNetError = *wordOut;
  }
  m_ulHostAppIndex = out;
  if (index) *index = out;
  return status;
}

std::int32_t VTCHlibWrapper::UnregisterHostApp(std::uint32_t* index) {
  using Fn = std::int32_t (*)(std::uint32_t*);
  auto fn = reinterpret_cast<Fn>(Bind(VTP32_ORD_UNREGISTER));
  if (!fn) return kOrdinalMissing;
  // Nothing registered is a success, and *index is left as it was.
  if (m_ulHostAppIndex == 0) return 0;
  // The library gets the member itself, so the value it writes back is what later calls use.
  const std::int32_t status = fn(&m_ulHostAppIndex);
  if (index) *index = m_ulHostAppIndex;
  return status;
}

std::int32_t VTCHlibWrapper::RegisterControl(std::uint32_t* index, std::int32_t* word) {
  using Fn = std::int32_t (*)(std::uint32_t*, std::int32_t*);
  auto fn = reinterpret_cast<Fn>(Bind(84));
  if (!fn) return kOrdinalMissing;
  std::uint32_t out = 0;
  const std::int32_t status = fn(&out, word);
  m_ulHostAppIndex = out;
  if (index) *index = out;
  return status;
}

// One mutex serves all boards: a thread that holds any board keeps other threads out, while it may
// itself lock again. The function is looked up first, so a missing one leaves nothing locked.
std::int32_t VTCHlibWrapper::LockBoard(std::uint32_t board) {
  using Fn = std::int32_t (*)(std::uint32_t, std::uint32_t);
  auto fn = reinterpret_cast<Fn>(Bind(VTP32_ORD_LOCK_BOARD));
  if (!fn) return kOrdinalMissing;
  m_csLock.lock();
  ++m_lLockCount;
  const std::int32_t status = fn(m_ulHostAppIndex, board);
  if (status != 0) {
    // A refused lock must not stay counted, or a later UnlockBoard would give back something never
    // obtained.
    --m_lLockCount;
    m_csLock.unlock();
  }
  return status;
}

std::int32_t VTCHlibWrapper::UnlockBoard(std::uint32_t board) {
  using Fn = std::int32_t (*)(std::uint32_t, std::uint32_t);
  auto fn = reinterpret_cast<Fn>(Bind(VTP32_ORD_UNLOCK_BOARD));
  if (!fn) return kOrdinalMissing;
  // Another thread's lock is not this thread's to give back.
  const bool held = m_lLockCount.load() > 0;
  if (held && !m_csLock.ownedByCaller()) return kNotLockOwner;
  const std::int32_t status = fn(m_ulHostAppIndex, board);
  // Given back whatever the library answered, otherwise other threads would wait forever after a
  // failed unlock.
  if (held) {
    --m_lLockCount;
    m_csLock.unlock();
  }
  return status;
}

std::int32_t VTCHlibWrapper::GetByteOrder(std::uint32_t board, std::int32_t* otherOrder) {
  return CallIndexed(VTP32_ORD_BYTE_ORDER, board, otherOrder);
}

// If the library cannot answer, the values saved by a failed registration are given instead, but
// the status still shows the failure. Either pointer may be null.
std::int32_t VTCHlibWrapper::GetNetError(std::int32_t* first, std::int32_t* second) {
  std::int32_t a = 0, b = 0;
  const std::int32_t status = CallIndexed(VTP32_ORD_NET_ERROR, &a, &b);
  if (status != 0) {
    a = m_lNetError;
    b = m_lNetErrorDetail;
  }
  if (first) *first = a;
  if (second) *second = b;
  return status;
}

std::int32_t VTCHlibWrapper::NetConnect(const std::wstring& target) {
  char text[32];
  pbah::toAnsi(target, 15, text, sizeof text);
  return CallIndexed(66, static_cast<const char*>(text));
}

std::int32_t VTCHlibWrapper::NetConnectEx(const std::wstring& target, std::wstring& detail) {
  char text[32], second[32] = {};
  pbah::toAnsi(target, 15, text, sizeof text);
  const std::int32_t status =
      CallIndexed(VTP32_ORD_CONNECT, static_cast<const char*>(text), static_cast<char*>(second));
  // detail changes only with this status; after any other the caller's text stands.
  if (status == kNetError) detail = pbah::fromAnsi(second, sizeof second);
  return status;
}

std::int32_t VTCHlibWrapper::IsDSPBoard(std::uint32_t board) {
  std::uint16_t type = 0;
  // A type that cannot be read counts as not a DSP board, so large transfers then use the 0x10000
  // step.
  if (GetBoardType(board, &type) != 0) return 0;
  switch (type) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
    case 7: return 1;
    default: return 0;
  }
}

// Pieces of `piece` words; the board address advances by `step` units a piece.
template <typename Word>
std::int32_t VTCHlibWrapper::Transfer(int ordinal, std::uint32_t board, std::uint32_t address, std::uint32_t count,
                                      Word* words, std::uint32_t piece, std::uint32_t step) {
  using Fn = std::int32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, Word*);
  auto fn = reinterpret_cast<Fn>(Bind(ordinal));
  if (!fn) return kOrdinalMissing;
  // A count that fits, 0 included, goes to the library in one call and step is not used.
  if (count <= piece) return fn(m_ulHostAppIndex, board, address, count, words);
  std::int32_t status = 0;
  // Stops while one piece or less remains, so the last call is never empty. A count of 0x9000 with
  // pieces of 0x4000 gives 0x4000, 0x4000 and 0x1000 words.
  while (count > piece) {
    // The first failing piece ends the transfer; the pieces before it have already been moved.
    if (status != 0) return status;
    status = fn(m_ulHostAppIndex, board, address, piece, words);
    count -= piece;
    address += step;
    words += piece;
  }
  if (status != 0) return status;
  return fn(m_ulHostAppIndex, board, address, count, words);
}

std::int32_t VTCHlibWrapper::ReadBlock(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                                       std::uint32_t* words) {
  // Looked up here so that a missing function is reported before the board type is asked for.
  if (!Bind(VTP32_ORD_READ_BLOCK)) return kOrdinalMissing;
  if (count <= 0x4000) return Transfer(VTP32_ORD_READ_BLOCK, board, address, count, words, 0x4000, 0);
  // 0x4000 words of 4 bytes span 0x10000 byte addresses; on DSP boards the address advances by one
  // per word, so by 0x4000.
  const std::uint32_t step = IsDSPBoard(board) == 1 ? 0x4000 : 0x10000;
  return Transfer(VTP32_ORD_READ_BLOCK, board, address, count, words, 0x4000, step);
}

std::int32_t VTCHlibWrapper::WriteBlock(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                                        const std::uint32_t* words) {
  if (!Bind(VTP32_ORD_WRITE_BLOCK)) return kOrdinalMissing;
  // Small writes skip the board type query; the step of 0 is never applied.
  if (count <= 0x4000) return Transfer(VTP32_ORD_WRITE_BLOCK, board, address, count, words, 0x4000, 0);
  const std::uint32_t step = IsDSPBoard(board) == 1 ? 0x4000 : 0x10000;
  return Transfer(VTP32_ORD_WRITE_BLOCK, board, address, count, words, 0x4000, step);
}

std::int32_t VTCHlibWrapper::ReadBlock16(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                                         std::uint16_t* words) {
  // 0x8000 words of 2 bytes make up the step of 0x10000, whatever the board type.
  return Transfer(103, board, address, count, words, 0x8000, 0x10000);
}

std::int32_t VTCHlibWrapper::WriteBlock16(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                                          const std::uint16_t* words) {
  return Transfer(101, board, address, count, words, 0x8000, 0x10000);
}

std::int32_t VTCHlibWrapper::ReadBlock64(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                                         UInt64* words) {
  // 0x2000 words of 8 bytes give the same 0x10000 step.
  return Transfer(107, board, address, count, words, 0x2000, 0x10000);
}

std::int32_t VTCHlibWrapper::WriteBlock64(std::uint32_t board, std::uint32_t address, std::uint32_t count,
                                          const UInt64* words) {
  return Transfer(105, board, address, count, words, 0x2000, 0x10000);
}
