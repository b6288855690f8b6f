/*
 * Connects one board object to its board, and turns the status codes of the board library and the
 * engine client into HRESULTs. A helper loads the library for the connection type, registers under
 * a process-unique name and finds the board's index. Connect then checks readiness, binds the
 * engine client, builds the registry access and writes 1 to the board's liveness word, which
 * IsAlive reads later. Word and value access go by board index, registry calls need the object
 * built in Connect, and pipes and sequence calls go through a handle. The set of names in use is
 * shared by all helpers and guarded by a mutex.
 */
#include "HardwareAccess.hpp"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "ServerModule.hpp"
#include "zpr/codepage.hpp"
#include "VTZephrunAP/hlib.hpp"

namespace zpr::manager {
namespace {

// Decodes UTF-8 into one wchar_t per code point, with no surrogate pairs. A byte that cannot start
// a sequence, or a sequence cut off by the end of the text, becomes '?' and costs one byte, so
// decoding picks up again at the next one.
std::wstring wide(const std::string& s) {
  std::wstring out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3.
    // A continuation byte such as 0x80 matches none and gives 0.
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out += L'?';
      ++i;
      continue;
    }
    // The mask strips the length bits: for n = 2 it is 0x1F, so 0xC3 0xA9 gives 3, then (3 << 6) |
    // 0x29 = 0xE9.
    char32_t v = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += static_cast<wchar_t>(v);
    i += n;
  }
  return out;
}

// The way back from wide(): the value's size picks 1 to 4 bytes. 0x20AC falls in the three-byte
// range and becomes E2 82 AC.
std::string narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t wc : w) {
    const auto v = static_cast<char32_t>(wc);
    if (v < 0x80) {
      out += char(v);
    } else if (v < 0x800) {
      out += char(0xC0 | (v >> 6));
      out += char(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      out += char(0xE0 | (v >> 12));
      out += char(0x80 | ((v >> 6) & 0x3F));
      out += char(0x80 | (v & 0x3F));
    } else {
      out += char(0xF0 | (v >> 18));
      out += char(0x80 | ((v >> 12) & 0x3F));
      out += char(0x80 | ((v >> 6) & 0x3F));
      out += char(0x80 | (v & 0x3F));
    }
  }
  return out;
}

// A UTF-8 text in the thread's ANSI code page, when it fits in `limit` bytes with its NUL.
bool ansiText(const std::string& utf8, std::size_t limit, std::string& ansi) {
  std::wstring w;
  // When the strict conversion refuses the text, wide() still yields one with '?' for the bad
  // bytes, so malformed UTF-8 alone does not make this fail.
  if (codepage::to_wide(65001, utf8, w) != 0) w = wide(utf8);
  if (codepage::from_wide(codepage::thread_code_page(), w, ansi) != 0) return false;
  return ansi.size() < limit;
}

// The kernel's thread id, as system tools show it, not the pthread handle.
long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// The library of a connection type: the directory of ZPR_HLIB_PATH first, then the
// build's or installation's hlib folder beside the program's, then the loader's search.
std::string libraryPath(hlib_connection_type type) {
  namespace fs = std::filesystem;
  // Every type but HLIB_BUS gets the NET library; Initialize rules out other types before it calls
  // this.
  const char* file = type == HLIB_BUS ? VTP32_LIBRARY_BUS : VTP32_LIBRARY_NET;
  // With an error code passed in, exists() does not throw for a path it cannot examine; such a
  // path counts as absent and the search goes on.
  std::error_code ec;
  if (const char* dir = std::getenv(VTP32_PATH_ENV); dir && *dir)
    if (fs::exists(fs::path(dir) / file, ec)) return (fs::path(dir) / file).string();
  const std::string self = modulePath();
  if (!self.empty()) {
    // Two steps up from the program file: /opt/x/bin/server looks in /opt/x/hlib.
    const fs::path beside = fs::path(self).parent_path().parent_path() / "hlib" / file;
    if (fs::exists(beside, ec)) return beside.string();
  }
  // A bare name without a slash makes dlopen search the loader's own paths.
  return file;
}

// The result is cut at 511 characters. The arguments go through C varargs, so strings must be
// passed as c_str() and each type must match its conversion.
std::string format(const char* f, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, f, args...);
  return text;
}

// Names in use by the helpers of this process.
std::mutex g_namesMutex;
// Touch only with g_namesMutex held. makeHostAppName adds a name and the helper's destructor takes
// it out again.
std::set<std::string> g_names;

}  // namespace

// An unknown type returns false and leaves the words as they were, so Connect zeroes them itself
// in that case.
bool livenessWordsOf(std::uint16_t boardType, LivenessWords& words) {
  switch (boardType) {
    case 9: words = {0x030005C4u, 0x0300008Cu}; return true;
    case 10:
    case 12: words = {0x27FF04A8u, 0x27FF0244u}; return true;
    default: return false;
  }
}

// The board types accepted here are the ones CheckReadiness lets through; for others the address
// is not set.
bool readinessWordOf(std::uint16_t boardType, std::uint32_t& address) {
  switch (boardType) {
    case 9: address = 0x03000000u; return true;
    case 10: address = 0x27FF0000u; return true;
    case 12: address = 0x10000058u; return true;
    default: return false;
  }
}

// Type 9 is ready from 128 up. The other types are ready from 11 up, except at 43 and 44: 10 is
// not ready, 42 and 45 are.
bool boardReady(std::uint16_t boardType, std::uint32_t value) {
  if (boardType == 9) return value > 127;
  // The boot-state words: past the start-up, and not in the exit states 43 and 44.
  return value > 10 && value != 43 && value != 44;
}

// Puts the words in the host's order, low word first on a little-endian host. 1.0 is
// 0x3FF0000000000000: type 9 delivers {0x3FF00000, 0}, which is swapped, while type 12 delivers
// {0, 0x3FF00000}, which is kept. An unknown type leaves the value alone.
bool valueFromWords(std::uint16_t boardType, const std::uint32_t words[2], double& value) {
  std::uint32_t w[2];
  switch (boardType) {
    case 9:
    case 10: w[0] = words[1], w[1] = words[0]; break;
    case 12: w[0] = words[0], w[1] = words[1]; break;
    default: return false;
  }
  // Copying the bytes avoids reading the integer array through a double pointer, which the
  // aliasing rules forbid.
  std::memcpy(&value, w, sizeof value);
  return true;
}

// Must mirror valueFromWords type by type, or a value written would read back with its halves
// exchanged.
bool wordsFromValue(std::uint16_t boardType, double value, std::uint32_t words[2]) {
  std::uint32_t w[2];
  std::memcpy(w, &value, sizeof w);
  switch (boardType) {
    case 9:
    case 10: words[0] = w[1], words[1] = w[0]; return true;
    case 12: words[0] = w[0], words[1] = w[1]; return true;
    default: return false;
  }
}

// Takes an int because the stored connection type can be -1, which reads as UNDEFINED. The texts
// are literals and need no freeing.
const char* connectionTypeText(int type) {
  switch (type) {
    case HLIB_BUS: return "BUS";
    case HLIB_NET: return "NET";
    case HLIB_QLNET: return "QLNET";
    default: return "UNDEFINED";
  }
}

// The thread id cut to 8 characters made names of different threads alike ("ZPRM1234" for
// threads 1234 and 12345); a number of the process's own, unique while the name is used,
// keeps them apart.
std::string makeHostAppName() {
  // Starting at the process id makes processes with different ids begin at different numbers, as
  // the set below knows only this process's names.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid())};
  std::lock_guard lock(g_namesMutex);
  for (;;) {
    char text[16];
    // The mask keeps the number at four hex digits and the name at eight characters: 70000 is
    // 0x11170 and gives "ZPRM1170".
    std::snprintf(text, sizeof text, "ZPRM%04X", next++ & 0xFFFFu);
    // A failed insert means another helper still holds that name, which can happen once the
    // counter has wrapped; the loop then tries the next number.
    if (g_names.insert(text).second) return text;
  }
}

// ---- the board-access helper ----------------------------------------------------------

VtCHLibWrapperAccessHelper::~VtCHLibWrapperAccessHelper() {
  // Unregister first: the name stays reserved until the board library has been told to drop it, so
  // no new helper here can take it too early.
  Unregister();
  std::lock_guard lock(g_namesMutex);
  g_names.erase(hostAppName_);
}

// Once the library is closed, its function addresses are no longer valid, so the wrapper is
// initialized again with a null handle. Does no harm to the state when no library is loaded.
void VtCHLibWrapperAccessHelper::freeLibrary() {
  if (library_) ::dlclose(library_);
  library_ = nullptr;
  InitWrapper(0, nullptr);
}

// Can be called again on the same helper. A failure after the library was loaded leaves library
// and registration in place until the next Initialize, Unregister or the destructor; connection
// type and board index stay -1 until the board is found.
HRESULT VtCHLibWrapperAccessHelper::Initialize(const std::string& boardName, hlib_connection_type type, bool quiet) {
  // Gives up the earlier registration and library before library_ is overwritten, which would
  // otherwise lose the open handle.
  Unregister();
  // The name is made once and kept over later calls; CheckRegistration compares the driver's
  // answer with it.
  if (hostAppName_.empty()) hostAppName_ = makeHostAppName();
  if (type == HLIB_BUS || type == HLIB_NET) {
    const std::string path = libraryPath(type);
    ZPRTrace("Dll '%s' for connection type '%i' will be loaded.", path.c_str(), int(type));
    // RTLD_NOW makes a missing symbol fail here instead of at the first call into the library;
    // RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) ZPRTrace("Error loading DLL '%s'.", path.c_str());
  } else {
    ZPRTrace("Connection type '%i' is invalid.", int(type));
  }
  // A wrong type or a failed load ends up here too: library_ is then null, and the result of
  // InitWrapper decides what the caller gets.
  HRESULT hr = MapResultToError(InitWrapper(0, library_));
  if (com::FAILED(hr)) return hr;
  std::uint32_t index = 0;
  std::int32_t word = 0;
  const std::int32_t status = RegisterHostApp(&index, wide(hostAppName_), &word);
  // Status 1 counts as registered just like 0; from 2 on the registration has failed.
  if (status < 2) {
    registered_ = GetHostAppIndex() != 0;
    std::uint32_t board = 0;
    const std::int32_t found = GetBoardIndex(wide(boardName), &board);
    if (found != 0) {
      hr = quiet ? com::E_FAIL : MapResultToError(found, boardName);
    } else {
      ZPRSubmitInfo(17, hostAppName_, std::to_string(index));
      connectionType_ = type;
      boardIndex_ = std::int32_t(board);
      boardName_ = boardName;
      hr = com::S_OK;
    }
  } else if (quiet) {
    hr = com::E_FAIL;
  } else {
    // The mapped code is dropped on purpose of the return value: the caller gets error 18 with the
    // host application's name instead.
    MapResultToError(status, boardName);
    hr = ZPRCreateError(18, hostAppName_);
  }
  ZPRTrace("Initialize of VtCHLibWrapperAccessHelper, HlibWrapper address is 0x%lx!",
           static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)));
  return hr;
}

// May be called repeatedly: with host application index 0 the driver part is skipped, and the rest
// only puts the fields back to their unconnected values. The helper's own name is kept for the
// next Initialize.
void VtCHLibWrapperAccessHelper::Unregister() {
  if (GetHostAppIndex() != 0) {
    const std::uint32_t held = GetHostAppIndex();
    const std::string text = format("%d(TID: %ld)", int(held), threadId());
    std::wstring name;
    // The name has to be asked for while the index is still registered, since the message below
    // needs it.
    AppName(held, name);
    std::uint32_t index = held;
    UnregisterHostApp(&index);
    ZPRSubmitInfo(23, narrow(name), text);
  }
  registered_ = false;
  // Comes after UnregisterHostApp, which still needs the loaded library.
  freeLibrary();
  connectionType_ = -1;
  boardIndex_ = -1;
}

// Asks the driver which name stands at this helper's index. A different name means the
// registration is lost, which gives error 135; another driver error is mapped and returned as it
// is.
HRESULT VtCHLibWrapperAccessHelper::CheckRegistration() {
  std::wstring registered;
  const std::int32_t status = AppName(GetHostAppIndex(), registered);
  // A network service error is handled as a lost registration: the cleared name cannot equal
  // hostAppName_, so control reaches error 135 below.
  if (status == VTP32_SVC_NET_ERROR) {
    ZPRTrace("CRITICAL ERROR! The reset device driver (NET) was called by user! Error: %d", int(status));
    registered.clear();
  } else if (status != 0) {
    return MapResultToError(status, boardName_);
  }
  const std::string name = narrow(registered);
  if (name == hostAppName_) return com::S_OK;
  // Built before the index is zeroed, so that the message still shows the old one.
  const std::string text = format("BoardIndex '%d', HostAppIndex '%d', '%s' != '%s'.", int(boardIndex_),
                                  int(GetHostAppIndex()), name.c_str(), hostAppName_.c_str());
  ZPRTrace("CRITICAL ERROR! The reset device driver was called by user! BoardName: '%s', %s", boardName_.c_str(),
           text.c_str());
  const HRESULT hr = ZPRCreateError(135, boardName_, text);
  m_ulHostAppIndex = 0;  // gone with the reset: nothing left to unregister
  return hr;
}

// Needs the board index from Initialize. Error 21 means that no application runs, 13 that the
// board type is unknown and 22 that the readiness word does not yet say ready.
HRESULT VtCHLibWrapperAccessHelper::CheckReadiness() {
  const auto board = std::uint32_t(boardIndex_);
  std::wstring name;
  std::uint16_t type = 0;
  std::int32_t running = 0;
  // The name is not used afterwards; just the status counts here.
  if (std::int32_t st = GetBoardName(board, name); st != 0) return MapResultToError(st, boardName_);
  if (std::int32_t st = GetBoardType(board, &type); st != 0) return MapResultToError(st, boardName_);
  if (std::int32_t st = IsRunning(board, &running); st != 0) return MapResultToError(st, boardName_);
  if (!running) return ZPRCreateError(21);
  std::uint32_t address = 0;
  if (!readinessWordOf(type, address)) return ZPRCreateError(13, boardName_);
  std::uint32_t value = 0;
  std::int32_t st = LockBoard(board);
  // A refused lock skips the read, and its status is the one mapped below. After a failed read the
  // board is still unlocked.
  if (st == 0) {
    st = Read(board, address, &value);
    UnlockBoard(board);
  }
  if (st != 0) return MapResultToError(st, boardName_);
  if (!boardReady(type, value)) return ZPRCreateError(22, boardName_);
  return com::S_OK;
}

// ---- the hardware access ----------------------------------------------------------------

VtCHardwareAccess::VtCHardwareAccess(const std::string& name, hlib_connection_type type)
    : name_(name), connectionType_(type) {}

// The registry access holds a pointer to engine_, so it goes before the engine does. helper_ is
// destroyed after this body and then unregisters itself.
VtCHardwareAccess::~VtCHardwareAccess() {
  if (engine_.connection_type() != -1) engine_.disconnect();
  registry_.reset();
}

// Tries bus, then network driver, then the network. Each probe uses a temporary helper that
// registers under its own name and unregisters at the end of its pass. When nothing answers, type
// stays -1.
bool VtCHardwareAccess::GetConnectionType(const std::string& boardName, int& type) {
  type = -1;
  for (hlib_connection_type probe : {HLIB_BUS, HLIB_NET}) {
    VtCHLibWrapperAccessHelper helper;
    if (!com::FAILED(helper.Initialize(boardName, probe, true))) {
      type = probe;
      return true;
    }
  }
  // Not on the bus nor behind the network driver: a board on the network, found through
  // the host interface manager by its address or alias.
  if (boardName.empty() || boardName.size() >= 256) return false;
  // The engine's connect takes a non-const char pointer, so it gets a copy of the name.
  std::string host = boardName;
  const int st = engine_.connect(host.data(), const_cast<char*>(kEngineClient), HLIB_QLNET);
  if (st != 0) {
    MapResultToError(st, boardName, {}, this);
    return false;
  }
  // The connection served as a probe; it is closed again so that nothing stays bound.
  engine_.disconnect();
  type = HLIB_QLNET;
  return true;
}

// The order matters: the helper must be registered before readiness can be read, and the engine
// must be bound before the registry access receives it. HLIB_QLNET is refused here with error 15.
// A failure in the last step, marking the board, leaves the engine and registry set up.
HRESULT VtCHardwareAccess::Connect() {
  ZPRSubmitInfo(16, name_);
  if (connectionType_ != HLIB_BUS && connectionType_ != HLIB_NET) return ZPRCreateError(15, name_);
  if (name_.find("vt3626") == std::string::npos && name_.find("vt3615") == std::string::npos &&
      name_.find("vt3741") == std::string::npos)
    ZPRCreateError(13, name_);  // noted; the connect goes on
  ZPRSubmitInfo(74, name_, std::string(connectionTypeText(connectionType_)));
  const auto type = static_cast<hlib_connection_type>(connectionType_);
  if (HRESULT hr = helper_.Initialize(name_, type); com::FAILED(hr)) return hr;
  if (HRESULT hr = helper_.CheckReadiness(); com::FAILED(hr)) return hr;
  std::uint32_t index = 0;
  std::uint16_t boardType = 0;
  helper_.GetBoardIndex(wide(name_), &index);
  helper_.GetBoardType(index, &boardType);
  // Without the engine client's binding no engine call and no pipe would work.
  if (const int st = engine_.connect(nullptr, const_cast<char*>(kEngineClient), type); st != 0) return mapped(st);
  registry_ = std::make_unique<VtCRegistryAccess>(std::int32_t(index), type, boardType, &engine_);
  boardIndex_ = std::int32_t(index);
  boardType_ = boardType;
  connectionType_ = helper_.connectionType();
  HRESULT hr = com::S_OK;
  if (!livenessWordsOf(boardType_, liveness_)) {
    liveness_ = {0, 0};
    hr = ZPRCreateError(102, std::to_string(int(boardType_)));
  } else if (liveness_.zprFlag) {
    // This server serves the board from now on: a new application clears the flag.
    std::int32_t st = helper_.LockBoard(index);
    if (st == 0) {
      // IsAlive takes a 0 in this word as the sign that the application is gone or replaced, so a
      // 1 has to stand there first.
      st = helper_.Write(index, liveness_.zprFlag, 1);
      const std::int32_t unlocked = helper_.UnlockBoard(index);
      // The first error wins: a write error is kept even if the unlock works, and an unlock error
      // shows when the write went well.
      if (st == 0) st = unlocked;
    }
    hr = mapped(st);
  }
  if (!com::FAILED(hr)) ZPRSubmitInfo(4);
  return hr;
}

// Locks for this one word, so two calls in a row are not one snapshot. The board is unlocked after
// a failed read as well; value counts only when true is returned.
bool VtCHardwareAccess::readLocked(std::uint32_t address, std::uint32_t& value) {
  const auto board = std::uint32_t(boardIndex_);
  if (helper_.LockBoard(board) != 0) return false;
  const std::int32_t st = helper_.Read(board, address, &value);
  helper_.UnlockBoard(board);
  return st == 0;
}

// S_OK means alive. S_FALSE means not known in this pass and is no failure code, so a caller must
// compare with S_OK. Everything else is a failure.
HRESULT VtCHardwareAccess::IsAlive(bool report) {
  // Zero until Connect has found the words for the board type.
  if (!liveness_.zprFlag) return com::E_FAIL;
  // Checked before the reads, because after a driver reset the index no longer belongs to this
  // helper.
  if (HRESULT hr = helper_.CheckRegistration(); com::FAILED(hr)) return hr;
  std::uint32_t flag = 0, exception = 0;
  if (!readLocked(liveness_.zprFlag, flag) || !readLocked(liveness_.exceptionFlag, exception)) {
    // A board whose application still runs but whose words cannot be read now (locked by
    // another program, a transfer that failed) is not counted alive in this pass, and the
    // next pass asks again. One that no longer runs has lost its application.
    std::int32_t running = 0;
    if (helper_.IsRunning(std::uint32_t(boardIndex_), &running) == 0 && running) {
      ZPRTrace("The liveness words of the board '%s' cannot be read now.", name_.c_str());
      return com::S_FALSE;
    }
    // Overrides even a flag that was read as 1 when the second read failed, so a stopped board
    // takes the path for a lost application.
    flag = 0;
  }
  // Without report the caller gets a bare E_FAIL and no error 24 is created.
  if (flag == 0) return report ? ZPRCreateError(24, name_, std::to_string(boardIndex_)) : com::E_FAIL;
  if (exception != 0) {
    // The exception is reported once, whatever report says; later passes return E_FAIL. Connect
    // does not set the flag again.
    if (!exceptionNotReported_) return com::E_FAIL;
    exceptionNotReported_ = false;
    return ZPRCreateError(103, format("0x%04X", exception));
  }
  return com::S_OK;
}

// The last two texts are emptied in every case; path and stamp change only when the library call
// succeeds.
HRESULT VtCHardwareAccess::GetApplicationInfo(std::string& path, std::string& stamp, std::string& third,
                                              std::string& fourth) {
  third.clear();
  fourth.clear();
  std::wstring first, second;
  const std::int32_t st = helper_.GetDspApp(std::uint32_t(boardIndex_), first, second);
  if (st == 0) {
    path = narrow(first);
    stamp = narrow(second);
  }
  return mapped(st);
}

// Both words come in one transfer of two. The handle is not used here.
HRESULT VtCHardwareAccess::ReadValue(vtzpr_handle*, std::uint32_t address, double& value) {
  std::uint32_t words[2];
  if (HRESULT hr = mapped(hlib_read_board(boardIndex_, connectionType_, address, 2, words)); com::FAILED(hr)) return hr;
  return valueFromWords(boardType_, words, value) ? com::S_OK : ZPRCreateError(13, name_);
}

HRESULT VtCHardwareAccess::WriteValue(vtzpr_handle*, std::uint32_t address, double value) {
  std::uint32_t words[2];
  // The words are arranged first, so an unknown board type returns error 13 before anything is
  // written.
  if (!wordsFromValue(boardType_, value, words)) return ZPRCreateError(13, name_);
  return mapped(hlib_write_board(boardIndex_, connectionType_, address, 2, words));
}

HRESULT VtCHardwareAccess::ReadWord(vtzpr_handle*, std::uint32_t address, std::uint32_t& value) {
  return mapped(hlib_read_board(boardIndex_, connectionType_, address, 1, &value));
}

HRESULT VtCHardwareAccess::WriteWord(vtzpr_handle*, std::uint32_t address, std::uint32_t value) {
  return mapped(hlib_write_board(boardIndex_, connectionType_, address, 1, &value));
}

// Owner 0 means nobody holds the lock: index becomes 0 and name keeps what the caller had in it.
HRESULT VtCHardwareAccess::GetLockOwner(std::string& name, std::int32_t& index) {
  std::uint32_t owner = 0;
  std::int32_t st = helper_.LockOwner(std::uint32_t(boardIndex_), &owner);
  index = std::int32_t(owner);
  if (st == 0 && owner != 0) {
    std::wstring text;
    st = helper_.AppName(owner, text);
    name = narrow(text);
  }
  return MapResultToError(st);
}

HRESULT VtCHardwareAccess::ReadEntry(std::uint32_t address, vcm_module_descriptor_struct& entry) {
  return registry_ ? registry_->ReadEntry(address, entry) : com::E_POINTER;
}
HRESULT VtCHardwareAccess::ToHostAddress(std::uint32_t pointer, std::uint32_t& address) {
  return registry_ ? registry_->ToHostAddress(pointer, address) : com::E_POINTER;
}
HRESULT VtCHardwareAccess::FindEntry(std::uint32_t start, std::int32_t id, std::uint32_t* out) {
  return registry_ ? registry_->FindEntry(start, id, out) : com::E_POINTER;
}
HRESULT VtCHardwareAccess::FirstChild(std::uint32_t address, vcm_module_descriptor_struct& entry,
                                      std::uint32_t& child) {
  return registry_ ? registry_->FirstChild(address, entry, child) : com::E_POINTER;
}
HRESULT VtCHardwareAccess::NextSibling(std::uint32_t address, vcm_module_descriptor_struct& entry,
                                       std::uint32_t& sibling) {
  return registry_ ? registry_->NextSibling(address, entry, sibling) : com::E_POINTER;
}
HRESULT VtCHardwareAccess::FindEngineModule(std::uint32_t& address) {
  // Set first, so that the caller has a defined "no entry" even before the connect.
  address = kNoEntry;
  return registry_ ? registry_->FindEngineModule(address) : com::E_POINTER;
}

// A handle that is already open is left as it is, without comparing the address. Network boards
// open through the engine; others attach to the pipe in board memory, where address 0 gives status
// 100000 without an attach.
HRESULT VtCHardwareAccess::OpenHandle(vtzpr_handle& handle, std::uint32_t address) {
  if (handle.pipe || handle.fifo_client) return com::S_OK;
  int st = 0;
  if (connectionType_ == HLIB_QLNET) st = engine_.vtzpr_rpc_open_handle(address, &handle);
  else st = address == 0 ? 100000 : mpipe_attach(boardIndex_, connectionType_, address, handle.pipe);
  if (st == 0) return com::S_OK;
  // The result is dropped: the caller gets error 11 with the board and address instead of the
  // mapped status.
  mapped(st);
  return ZPRCreateError(11, format("name: %s, board index: %d, connection type: %d, address: 0x%X", name_.c_str(),
                                   int(boardIndex_), connectionType_, address));
}

// Returns S_OK in every case, also for a handle without a pipe, where the reset does nothing.
HRESULT VtCHardwareAccess::CloseHandle(vtzpr_handle& handle) {
  if (connectionType_ == HLIB_QLNET) engine_.vtzpr_close_handle(&handle);
  handle.pipe.reset();
  return com::S_OK;
}

HRESULT VtCHardwareAccess::PipeProperties(vtzpr_handle& handle, mpipe_properties& properties) {
  // A network board's command pipes are engine calls, not FIFOs: their sizes read 0.
  if (connectionType_ == HLIB_QLNET) {
    engine_.vtzpr_fifo_get_properties(&handle, &properties);
    return com::S_OK;
  }
  if (!handle.pipe) return com::E_POINTER;
  return mapped(mpipe_get_properties(*handle.pipe, properties));
}

// Returns the pipe layer's own int code, not an HRESULT. A missing pipe shows as
// MQUEUE_OUT_OF_RANGE.
int VtCHardwareAccess::PipeReceive(vtzpr_handle& handle, void* buffer, unsigned size) {
  if (connectionType_ == HLIB_QLNET)
    return engine_.vtzpr_fifo_receive(handle.fifo_client, static_cast<unsigned char*>(buffer), size);
  if (!handle.pipe) return MQUEUE_OUT_OF_RANGE;
  return mpipe_receive(*handle.pipe, buffer, int(size));
}

// The engine reports its error through the status pointer, which starts at 0, and the call fills
// the caller's structure directly. The queries down to DataStreamInfo follow the same pattern.
HRESULT VtCHardwareAccess::SequenceInfo(vtzpr_handle* handle, rt_sequence_info& info) {
  int st = 0;
  engine_.vtzpr_rpc_get_sequence_info(handle, &st, &info);
  return MapResultToError(st, {}, {}, this);
}

HRESULT VtCHardwareAccess::SequenceState(vtzpr_handle* handle, rt_sequence_state& state) {
  int st = 0;
  engine_.vtzpr_rpc_get_sequence_state(handle, &st, &state);
  return MapResultToError(st, {}, {}, this);
}

HRESULT VtCHardwareAccess::LastException(vtzpr_handle* handle, rt_sequence_exception& exception) {
  int st = 0;
  engine_.vtzpr_rpc_get_last_exception(handle, &st, &exception);
  return MapResultToError(st, {}, {}, this);
}

HRESULT VtCHardwareAccess::NumberOfVariables(vtzpr_handle* handle, int& count) {
  int st = 0;
  engine_.vtzpr_rpc_get_number_of_dynvars(handle, &st, &count);
  return MapResultToError(st, {}, {}, this);
}

HRESULT VtCHardwareAccess::VariableInfo(vtzpr_handle* handle, int index, vtzpr_dynamic_variableobject_export& info) {
  int st = 0;
  engine_.vtzpr_rpc_get_dynvar_info(handle, &st, index, &info);
  return MapResultToError(st, {}, {}, this);
}

HRESULT VtCHardwareAccess::NumberOfDataStreams(vtzpr_handle* handle, unsigned long sequence, int& count) {
  int st = 0;
  engine_.vtzpr_rpc_get_number_of_data_streams(handle, &st, sequence, &count);
  return MapResultToError(st, {}, {}, this);
}

HRESULT VtCHardwareAccess::DataStreamInfo(vtzpr_handle* handle, unsigned long sequence, int index, byte_array_t& info) {
  int st = 0;
  engine_.vtzpr_rpc_get_datastream_info(handle, &st, sequence, index, &info);
  return MapResultToError(st, {}, {}, this);
}

// Hands the variable arguments on as a va_list, so they must match the format text in number and
// type. The parameter hides the format() helper inside this method.
int VtCHardwareAccess::ReceiveArguments(vtzpr_handle* handle, const char* format, ...) {
  int st = 0;
  va_list args;
  va_start(args, format);
  engine_.vtzpr_rpc_receive_args(handle, &st, format, args);
  va_end(args);
  return st;
}

// Like ReceiveArguments, it returns the engine's status unmapped, so callers must not test it with
// FAILED.
int VtCHardwareAccess::SendArguments(vtzpr_handle* handle, const char* format, ...) {
  int st = 0;
  va_list args;
  va_start(args, format);
  engine_.vtzpr_rpc_send_args(handle, &st, format, args);
  va_end(args);
  return st;
}

HRESULT VtCHardwareAccess::InitializeEngine(vtzpr_handle* handle, const std::string& trzFile,
                                            const std::string& libraryArchive) {
  std::string trz, library;
  // Both texts are converted before the engine is called, so a path that is too long or has no
  // ANSI form stops the call with E_INVALIDARG.
  if (!ansiText(trzFile, 1024, trz) || !ansiText(libraryArchive, 1024, library)) return com::E_INVALIDARG;
  int st = 0;
  engine_.vtzpr_rpc_init(handle, trz.c_str(), library.c_str(), &st);
  return MapResultToError(st, {}, {}, this);
}

HRESULT VtCHardwareAccess::SendCommand(vtzpr_handle* handle, int command, const char* format, ...) {
  ZPRTrace("SendRTCommand: %d", command);
  int st = 0;
  va_list args;
  va_start(args, format);
  engine_.vtzpr_rpc_send_command(handle, command, &st, format, args);
  va_end(args);
  // The command number goes into the error text, so a failure shows which command it was.
  return MapResultToError(st, std::to_string(command), name_, this);
}

HRESULT VtCHardwareAccess::CreateSequence(vtzpr_handle* handle, const std::string& archive,
                                          byte_array_t pickledArguments, rt_sequence_channel channel, int priority,
                                          const std::string& description, unsigned options, unsigned long& sequenceId) {
  {
    // Cleared so that an older error cannot be mistaken for one from fopen.
    errno = 0;
    std::FILE* file = std::fopen(archive.c_str(), "rb");
    if (!file) {
      // Fetched before the trace, whose own calls could change errno.
      const std::string why = GetLastErrorText();
      ZPRTrace("The file '%s' can not be open! Failed with error %s", archive.c_str(), why.c_str());
      return ZPRCreateError(36, archive, why);
    }
    // Opening was the whole test; the engine gets the path, not this file.
    std::fclose(file);
  }
  std::string path, text;
  // The limits count the closing NUL, so 255 bytes of path and 511 of description still pass.
  if (!ansiText(archive, 256, path) || !ansiText(description, 512, text)) return com::E_INVALIDARG;
  int st = 0;
  // Gives the caller a defined "none" should the engine fail; the early returns above leave
  // sequenceId untouched.
  sequenceId = kNoEntry;
  engine_.vtzpr_rpc_create_sequence(handle, path.c_str(), pickledArguments, channel, priority, text.c_str(), options,
                                    &st, &sequenceId);
  return MapResultToError(st, archive, description, this);
}

}  // namespace zpr::manager
