/*
 * Reads out and clears the flight recorders in a board's flash through a library loaded at run
 * time. One process-wide object holds the loaded module and the registration, so Initialize has to
 * succeed before Instance can hand it out, and Terminate ends the registration together with a
 * network connection the object opened itself. An operation turns the board name into an index and
 * a board number, Geometry turns these into the flash layout, and the block index and
 * configuration header found there lead to the variable table and from it to the BIN file.
 */
#include "ProcessorBoardAccessHelper/VTCFlightRecorderAccess.hpp"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include "flight_recorder_common.hpp"
#include "vtp32/vtp32.h"

using namespace vtflrec;
using namespace pbah::flrec;

// Empty except between Initialize and Terminate; an Initialize that fails empties it again.
std::unique_ptr<VTCFlightRecorderAccess> VTCFlightRecorderAccess::s_pcflireacInstance;

namespace {

// Geometry polls the word at the start of this section until it reads kIdle, and takes two sizes
// from 0xAC above it.
constexpr std::uint32_t kConfigSection = 0x07FF0000u, kIdle = 10;

bool sameText(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Only the last three characters count, in either case and without asking for a dot: "run.BIN" and
// "robin" both pass, "run.bin2" does not.
bool endsInBin(const std::wstring& name) {
  return name.size() >= 3 && sameText(std::wstring_view(name).substr(name.size() - 3), L"bin");
}

// The library file: from the directory the environment names, else by the loader's search.
std::string libraryFile(bool network) {
  const char* file = network ? VTP32_LIBRARY_NET : VTP32_LIBRARY_BUS;
  // A variable that is set but empty counts as not set.
  if (const char* dir = std::getenv(VTP32_PATH_ENV); dir && *dir) {
    // The error code overload keeps an unreadable directory from throwing; the file then counts as
    // absent and the bare name is used.
    std::error_code ec;
    const auto path = std::filesystem::path(dir) / file;
    if (std::filesystem::exists(path, ec)) return path.string();
  }
  return file;
}

// The public operations are called from C and COM code: memory running out is their status,
// and no exception leaves them.
template <class Operation>
std::int32_t withoutExceptions(Operation run) noexcept {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return VTCFlightRecorderAccess::kEFail;
  }
}

void terminateAtExit() { VTCFlightRecorderAccess::Terminate(); }

}  // namespace

VTCFlightRecorderAccess::VTCFlightRecorderAccess() = default;

// Covers both Terminate and a failed Initialize; TermHLIB does nothing if registration was never
// reached.
VTCFlightRecorderAccess::~VTCFlightRecorderAccess() { TermHLIB(); }

std::int32_t VTCFlightRecorderAccess::Initialize(const std::wstring& applicationName,
                                                 const std::wstring& networkTarget) {
  // A second Initialize replaces the first: the old registration is given up before a new one is
  // asked for.
  if (s_pcflireacInstance) Terminate();
  if (s_pcflireacInstance) return kEFail;
  s_pcflireacInstance.reset(new VTCFlightRecorderAccess());
  const std::int32_t status = s_pcflireacInstance->InitHLIB(applicationName, networkTarget);
  if (status != 0) {
    // Destroying the object undoes the steps that did succeed, for instance the registration when
    // only the network connection failed.
    s_pcflireacInstance.reset();
    return status;
  }
  // A program that ends without Terminate: the access unregisters through the library it
  // loaded, so it goes before that library's statics, which were made during InitHLIB and
  // are destroyed in the reverse order of the exit handlers registered after them.
  std::atexit(terminateAtExit);
  return 0;
}

// Throws instead of returning a status, so a caller that must not let exceptions through needs its
// own handler.
VTCFlightRecorderAccess& VTCFlightRecorderAccess::Instance() {
  if (!s_pcflireacInstance) throw Failure(kEFail);
  return *s_pcflireacInstance;
}

void VTCFlightRecorderAccess::Terminate() { s_pcflireacInstance.reset(); }

// Each step runs only if the one before it returned 0. The module handle has to reach the wrapper
// before RegisterHostApp, because the wrapper looks up every library function through it.
std::int32_t VTCFlightRecorderAccess::InitHLIB(const std::wstring& applicationName, const std::wstring& networkTarget) {
  // A network target selects the network build of the library, an empty one the bus build.
  module_ = ::dlopen(libraryFile(!networkTarget.empty()).c_str(), RTLD_NOW | RTLD_LOCAL);
  std::int32_t status = module_ ? m_hlibWrapper.SetDllHandle(module_) : kEFail;
  if (status == 0) {
    std::int32_t word = 0;
    status = m_hlibWrapper.RegisterHostApp(&m_ulHostAppIndex, applicationName, &word);
  }
  if (status == 0) status = m_hlibWrapper.InitWrapper(m_ulHostAppIndex, module_);
  if (status == 0 && !networkTarget.empty()) {
    // Another application on the connection is this object's own answer, not the library's.
    status = ConnectToNet(applicationName, networkTarget);
    if (status == kOtherApplication) return status;
  }
  // The offset keeps the library's codes apart from this object's own.
  return status == 0 ? 0 : status + kLibraryOffset;
}

std::int32_t VTCFlightRecorderAccess::TermHLIB() {
  if (!module_ || m_ulHostAppIndex == 0) return 0;
  // The connection goes before the registration, and only if ConnectToNet opened it; one that was
  // found already open stays.
  if (m_bNetConnected) {
    m_hlibWrapper.NetDisconnect();
    m_bNetConnected = false;
  }
  const std::int32_t status = m_hlibWrapper.UnregisterHostApp(&m_ulHostAppIndex);
  // Cleared whatever the status, so a later call, such as the destructor's, returns 0 without
  // unregistering twice.
  m_ulHostAppIndex = 0;
  return status == 0 ? 0 : status + kLibraryOffset;
}

std::int32_t VTCFlightRecorderAccess::ConnectToNet(const std::wstring& applicationName,
                                                   const std::wstring& networkTarget) {
  std::wstring client, detail;
  // A non-zero status is taken as no connection yet, so one can be opened without asking about
  // other applications.
  if (m_hlibWrapper.GetClientName(client) != 0) {
    const std::int32_t status = m_hlibWrapper.NetConnectEx(networkTarget, detail);
    if (status == 0) m_bNetConnected = true;
    return status;
  }
  // NetConnectEx sends at most 15 characters of the target, so only these are compared. A match
  // reuses the connection and leaves m_bNetConnected false, so it is not closed at the end.
  if (sameText(client, networkTarget.substr(0, 15))) return 0;
  // RegisterHostApp passes on at most 8 characters of the name, so a longer one would never match
  // its own entry.
  const std::wstring ours = applicationName.substr(0, 8);
  for (std::uint32_t i = 1; i <= 50; ++i) {
    std::wstring name;
    m_hlibWrapper.AppName(i, name);
    // Empty entries are skipped; a single foreign name is enough to leave the existing connection
    // alone.
    if (!name.empty() && !sameText(name.substr(0, 8), ours)) return kOtherApplication;
  }
  std::int32_t status = m_hlibWrapper.ClearAll();
  if (status == 0) status = m_hlibWrapper.NetDisconnect();
  if (status == 0) status = m_hlibWrapper.NetConnectEx(networkTarget, detail);
  if (status == 0) m_bNetConnected = true;
  return status;
}

// *board is already written when the type turns out to be unsupported, so both results count only
// with status 0.
std::int32_t VTCFlightRecorderAccess::GetBoardInfo(const std::wstring& boardName, std::uint32_t* board,
                                                   std::uint32_t* boardNumber) {
  if (std::int32_t s = m_hlibWrapper.GetBoardIndex(boardName, board); s != 0) return s + kLibraryOffset;
  std::uint16_t type = 0;
  if (std::int32_t s = m_hlibWrapper.GetBoardType(*board, &type); s != 0) return s + kLibraryOffset;
  if (type == 9) *boardNumber = 3741;
  else if (type == 10) *boardNumber = 3615;
  else return kBadBoardType;
  return 0;
}

// The flash of the PowerPC boards keeps its words most significant byte first, whatever
// the byte order of the board's memory: its 16-bit fields are always swapped on this host.
std::int32_t VTCFlightRecorderAccess::SwapFlag(std::uint32_t) const { return 1; }

std::int32_t VTCFlightRecorderAccess::Geometry(std::uint32_t board, std::uint32_t boardNumber, std::uint32_t recorder,
                                               VTFlRecFlashType& g, bool* older) {
  *older = false;
  if (boardNumber == 3615) {
    BoardLock lock(m_hlibWrapper, board);
    if (lock.status() != 0) return lock.status();
    // The clock has whole seconds and the limit is a difference of 2, so the wait ends after
    // between one and two seconds.
    const std::time_t start = std::time(nullptr);
    for (std::uint32_t state = 0;;) {
      if (std::int32_t s = m_hlibWrapper.ReadBlock(board, kConfigSection, 1, &state); s != 0) return library(s);
      if (state == kIdle) break;
      if (std::time(nullptr) - start > 1) return kNotReady;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The sizes are read only after the idle state was seen, under the same board lock.
    std::uint32_t sizes[2];
    if (std::int32_t s = m_hlibWrapper.ReadBlock(board, kConfigSection + 0xAC, 2, sizes); s != 0) return library(s);
    // The 96 bytes taken off are the 24-word block header, 24 * 4.
    g = VTFlRecFlashType{3615, 0x18000000u, sizes[0], sizes[1], sizes[1] - 96, 64, 2, 128, recorder};
    return 0;
  }
  if (boardNumber == 3741) {
    // The fifth value is the block size less the 96-byte header here too: 0x40000 - 0x60 =
    // 0x3FFA0.
    g = VTFlRecFlashType{3741, 0x02200000u, 0x00D80000u, 0x40000u, 0x3FFA0u, 128, 2, 128, recorder};
    std::uint32_t header[32];
    // A marker in the very first word of the flash means the older layout, which has no block
    // header in front.
    if (std::int32_t s = GetConfigHeader(header, 0x02200000u, board); s != 0) return s;
    *older = header[0] == kMarker;
    return 0;
  }
  return kNotSupported;
}

std::int32_t VTCFlightRecorderAccess::UploadToBIN(const std::wstring& boardName, const std::wstring& fileName,
                                                  std::uint32_t recorder) {
  return withoutExceptions([&]() -> std::int32_t {
    // Checked before the board is touched; recorders are numbered from 1 to 5.
    if (!endsInBin(fileName) || recorder < 1 || recorder > 5) return kEInvalidArg;
    std::uint32_t board = 0, number = 0;
    if (std::int32_t s = GetBoardInfo(boardName, &board, &number); s != 0) return s;
    return Upload(fileName, board, number, recorder, nullptr, true);
  });
}

std::int32_t VTCFlightRecorderAccess::UploadToStruct(const std::wstring& boardName,
                                                     VTTStructFRAMeasurement* measurement, std::uint32_t recorder) {
  return withoutExceptions([&]() -> std::int32_t {
    if (!measurement || recorder < 1 || recorder > 5) return kEInvalidArg;
    std::uint32_t board = 0, number = 0;
    if (std::int32_t s = GetBoardInfo(boardName, &board, &number); s != 0) return s;
    // The board name takes the place of a file name here, since the data comes straight from the
    // board.
    return Upload(boardName, board, number, recorder, measurement, false);
  });
}

std::int32_t VTCFlightRecorderAccess::BINToStruct(const std::wstring& fileName, VTTStructFRAMeasurement* measurement) {
  return withoutExceptions([&]() -> std::int32_t {
    if (!measurement) return kEInvalidArg;
    return ReadBIN(fileName, measurement);
  });
}

std::int32_t VTCFlightRecorderAccess::ReadBIN(const std::wstring& fileName, VTTStructFRAMeasurement* measurement) {
  return struct_.ReadBIN(fileName, measurement);
}

// Runs inside withoutExceptions, so the allocations below may throw. The structure path hands over
// early, while the file path finds and checks the variable table itself.
std::int32_t VTCFlightRecorderAccess::Upload(const std::wstring& name, std::uint32_t board, std::uint32_t boardNumber,
                                             std::uint32_t recorder, VTTStructFRAMeasurement* measurement,
                                             bool toFile) {
  VTFlRecFlashType g;
  bool older = false;
  if (std::int32_t s = Geometry(board, boardNumber, recorder, g, &older); s != 0) return s;
  if (older) return kNotSupported;
  const std::int32_t swap = SwapFlag(board);
  auto index = std::make_unique<vtflash_handle_type>();
  if (!toFile) {
    if (!measurement) return kEInvalidArg;
    return MakeStructNew(&g, index.get(), name, 1, board, measurement);
  }
  if (std::int32_t s = GetFlashHandle(g, *index, board); s != 0) return s;
  // data counts from 0 and recorders from 1: recorder 3 has its chain in data[2].
  if (index->head == vtflash_handle_type::kNone || index->data[recorder - 1] == vtflash_handle_type::kNone)
    return kNoData;
  std::uint32_t header[32];
  // The HEAD block's own header takes the place of slot 0, so recorder 1 starts one stride in.
  if (std::int32_t s = GetConfigHeader(header, index->head + recorder * kConfigStride, board); s != 0) return s;
  // The mask drops the lowest byte: 0x0100FF still passes, 0x010100 is refused.
  if ((header[9] & 0xFFFF00u) > 0x010000u) return kLayoutVersion;
  // The whole table, at 128 bytes an entry, must lie within the flash. The sum is made in 64 bits
  // because an address near the top of the 32-bit range would wrap and pass.
  if (header[1] < g.base || std::uint64_t{header[1]} + kTableEntries * 128 > std::uint64_t{g.base} + g.size)
    return kNoData;
  std::vector<vtflrec_init_table> table(kTableEntries);
  std::uint32_t n = 0;
  if (std::int32_t s = GetInitTableNew(table.data(), header[1], &n, swap, board); s != 0) return s;
  if (n == 0) return kNoData;
  std::vector<std::uint8_t> numbers(n);
  // The file needs one number for each variable, in table order.
  for (std::uint32_t i = 0; i < n; ++i) numbers[i] = table[i].number();
  return MakeBinFileNew(g, *index, n, header[7], name, numbers.data(), board);
}

std::int32_t VTCFlightRecorderAccess::ClearFlightRecorder(const std::wstring& boardName, std::uint32_t recorder) {
  return withoutExceptions([&]() -> std::int32_t {
    if (recorder < 1 || recorder > 5) return kEInvalidArg;
    std::uint32_t board = 0, number = 0;
    if (std::int32_t s = GetBoardInfo(boardName, &board, &number); s != 0) return s;
    // The arguments select the overload working on a board index, which does the erasing.
    return ClearFlightRecorder(board, number, recorder);
  });
}

std::int32_t VTCFlightRecorderAccess::ClearNVData(const std::wstring& boardName) {
  return withoutExceptions([&]() -> std::int32_t {
    std::uint32_t board = 0, number = 0;
    if (std::int32_t s = GetBoardInfo(boardName, &board, &number); s != 0) return s;
    return ClearNVData(board, number);
  });
}
