#include "Board.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include "HardwareAccessQLNET.hpp"
#include "ServerModule.hpp"
#include "ToolRunner.hpp"
#include "VTZephrunAP/hlib.hpp"

namespace zpr::manager {

using com::E_POINTER;
using com::S_OK;

const com::InterfaceInfo& IRTBoard::info() {
  static const com::InterfaceInfo table{IRTBoard::iid,
                                        "IRTBoard",
                                        {
                                            com::member<&IRTBoard::Reserved>(1, "Reserved"),
                                            com::propget<&IRTBoard::get_Sequences>(2, "Sequences"),
                                            com::propget<&IRTBoard::get_Name>(3, "Name"),
                                            com::propget<&IRTBoard::get_Variables>(4, "Variables"),
                                        }};
  return table;
}

namespace {

constexpr unsigned kDefaultToolTimeoutMs = 60000;

std::mutex g_toolMutex;
std::string g_toolPath;
unsigned g_toolTimeoutMs = 0;

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The field of n characters at *at, or the fallback when it does not start with a number.
int field(const std::string& s, std::size_t& at, std::size_t n, int fallback) {
  const std::string part = at < s.size() ? s.substr(at, n) : std::string();
  at += n;
  int value = fallback;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  return ec == std::errc() && end != part.data() ? value : fallback;
}

// A longer name than a board can have is told so: nothing was found for it, and nothing of
// its first 8 characters is taken in its place.
HRESULT boardNotFound(const std::string& name) {
  if (name.size() <= kBoardNameChars) return ZPRCreateError(15, name);
  return ZPRCreateError(31, "The board '" + name + "' was not found:",
                        "no board of that name runs on this machine or answers on the network, and board names "
                        "have at most " + std::to_string(kBoardNameChars) +
                            " characters (host programs look boards up by their first " +
                            std::to_string(kBoardNameChars) + "); a network board is named by its address or alias.");
}

}  // namespace

std::string platformManagerPath() {
  std::lock_guard lock(g_toolMutex);
  return g_toolPath.empty() ? GetPythonToolsPath() + "/platformmanager" : g_toolPath;
}

void setPlatformManagerPath(const std::string& path) {
  std::lock_guard lock(g_toolMutex);
  g_toolPath = path;
}

unsigned platformManagerTimeoutMs() {
  std::lock_guard lock(g_toolMutex);
  return g_toolTimeoutMs ? g_toolTimeoutMs : kDefaultToolTimeoutMs;
}

void setPlatformManagerTimeoutMs(unsigned ms) {
  std::lock_guard lock(g_toolMutex);
  g_toolTimeoutMs = ms;
}

VtCBoard::~VtCBoard() {
  // Clients may hold sequences, streams and variables longer than the board: their pipes
  // close now, while the hardware access is there, and every later use fails.
  if (sequences_) sequences_->DetachAll();
  sequences_.reset();
  // And whatever else of the board is still held: sequences removed from the collection,
  // their streams and variables.
  if (hardware_) hardware_->DetachUsers();
  if (hlibType_ != -1) unload_hlib(hlibType_);
  hardware_.reset();
}

HRESULT VtCBoard::Reserved() { return RaiseComError(ZPRCreateError(130)); }

HRESULT VtCBoard::get_Sequences(IDispatch** sequences) {
  if (sequences) *sequences = nullptr;
  if (!sequences) return E_POINTER;
  if (HRESULT hr = IsValid(true); com::FAILED(hr)) return hr;
  if (!sequences_) return E_POINTER;
  return sequences_->QueryInterface(IRTSequences::iid, reinterpret_cast<void**>(sequences));
}

HRESULT VtCBoard::get_Name(BSTR* name) {
  if (!name) return E_POINTER;
  *name = nullptr;
  if (HRESULT hr = IsValid(true); com::FAILED(hr)) return hr;
  if (!hardware_) return E_POINTER;
  *name = com::bstrFromUtf8(GetName());
  return S_OK;
}

HRESULT VtCBoard::get_Variables(IDispatch** variables) {
  if (!variables) return E_POINTER;
  *variables = nullptr;
  if (HRESULT hr = IsValid(true); com::FAILED(hr)) return hr;
  if (!sequences_) return E_POINTER;
  return sequences_->GetVariables(variables);
}

HRESULT VtCBoard::InterfaceSupportsErrorInfo(com::REFIID riid) { return riid == IRTBoard::iid ? S_OK : com::S_FALSE; }

HRESULT VtCBoard::FinalConstruct() {
  const std::string name = GetName();
  ZPRSubmitInfo(10, name);
  int type = -1;
  {
    VtCHardwareAccess probe(name, HLIB_BUS);
    if (!probe.GetConnectionType(name, type)) return boardNotFound(name);
  }
  if (type == HLIB_QLNET) hardware_ = std::make_unique<VtCHardwareAccessQLNET>(name);
  else hardware_ = std::make_unique<VtCHardwareAccess>(name, static_cast<hlib_connection_type>(type));
  Initialize(name, -1, hardware_.get());
  if (HRESULT hr = hardware_->Connect(); com::FAILED(hr)) {
    Initialize(name, -1, nullptr);
    hardware_.reset();
    return hr;
  }
  if (type == HLIB_BUS || type == HLIB_NET) {
    load_hlib("ZPRMC1.8", type);
    hlibType_ = type;
  }
  // A registry without the engine's entry (or one the walk cannot finish) is a board
  // without the engine: error 19 tells that, the walk's own error stays in the log.
  std::uint32_t engine = kNoEntry;
  hardware_->FindEngineModule(engine);
  std::string path, stamp, text3, text4;
  hardware_->GetApplicationInfo(path, stamp, text3, text4);
  if (engine == kNoEntry) return ZPRCreateError(19, name);
  Initialize(name, std::int32_t(engine), hardware_.get());
  if (HRESULT hr = CheckApplication(path, stamp); com::FAILED(hr)) return hr;
  ZPRSubmitInfo(20, name);
  vcm_module_descriptor_struct entry{};
  if (HRESULT hr = hardware_->ReadEntry(engine, entry); com::FAILED(hr)) return hr;
  const unsigned major = entry.version >> 24, minor = (entry.version >> 16) & 0xFF, third = (entry.version >> 8) & 0xFF;
  if (!(major == 1 && minor == 8 && third == 0) && !ReadSettingFlag("DisableZPRVersionCheck")) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, third);
    return ZPRCreateError(93, std::string(text), std::string("1.8"));
  }
  return CreateBoardObject(name, std::int32_t(engine), hardware_.get(), sequences_);
}

// Asked with the report on: the pass that finds the board gone says why (24, 103, 135).
HRESULT VtCBoard::Execute() {
  const HRESULT hr = IsValid(true);
  if (hr != S_OK) return hr;  // gone, or not to be asked in this pass
  return sequences_ ? sequences_->Execute() : S_OK;
}

namespace {
std::string stampDigits(const std::string& stamp) {
  std::string digits;
  for (char c : stamp)
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  return digits.size() == 14 ? digits : stamp;
}
}  // namespace

HRESULT VtCBoard::CheckApplication(const std::string& path, const std::string& boardStamp) {
  {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      const std::string why = GetLastErrorText();
      ZPRTrace("The file '%s' can not be open! Failed with error %s", path.c_str(), why.c_str());
      return ZPRCreateError(36, path, why);
    }
  }
  std::string fileStamp;
  if (HRESULT hr = GetFileStamp(path, fileStamp); com::FAILED(hr)) return hr;
  // A network board writes its build time as 14 digits, the platform manager a file's with
  // a dot before the seconds: the same time either way.
  if (lower(fileStamp) == lower(boardStamp) || stampDigits(fileStamp) == stampDigits(boardStamp)) return S_OK;
  std::string running, onPc;
  if (HRESULT hr = FormatStamp(boardStamp, running); com::FAILED(hr)) return hr;
  if (HRESULT hr = FormatStamp(fileStamp, onPc); com::FAILED(hr)) return hr;
  const std::string board = GetName();
  char text[2048];
  std::snprintf(text, sizeof text,
                "The application running on the '%s' board and the application file on the PC are not consistent. "
                "Reload the application. The application '%s' modified on %s is running on the '%s' board. The "
                "application file on PC '%s' was modified on %s.",
                board.c_str(), path.c_str(), running.c_str(), board.c_str(), path.c_str(), onPc.c_str());
  return ZPRCreateError(31, std::string(text), GetLastErrorText());
}

// The path goes to the tool as one argument: quotes and blanks in it arrive as they are.
HRESULT VtCBoard::GetFileStamp(const std::string& path, std::string& stamp) {
  std::string out, err;
  std::int32_t code = 0;
  if (!com::FAILED(
          RunExternalTool(platformManagerPath(), {"-d", path}, true, out, err, code, platformManagerTimeoutMs()))) {
    stamp = out;
    return S_OK;
  }
  char text[64];
  std::snprintf(text, sizeof text, "Code: %i,\nText: ", int(code));
  return ZPRCreateError(136, std::string(text) + out);
}

// YYYYMMDDhhmm.ss: the dot before the seconds is passed over, so the seconds read are the
// ones the stamp holds.
HRESULT VtCBoard::FormatStamp(const std::string& stamp, std::string& text) {
  text.clear();
  std::size_t at = 0;
  struct tm t {};
  t.tm_year = field(stamp, at, 4, 1970);
  t.tm_mon = field(stamp, at, 2, 1);
  t.tm_mday = field(stamp, at, 2, 1);
  t.tm_hour = field(stamp, at, 2, 12);
  t.tm_min = field(stamp, at, 2, 0);
  if (at < stamp.size() && stamp[at] == '.') ++at;
  t.tm_sec = field(stamp, at, 2, 0);
  if (t.tm_year < 1900 || t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour < 0 ||
      t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59)
    return com::E_FAIL;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  if (std::mktime(&t) == time_t(-1)) return com::E_INVALIDARG;
  char out[129];
  if (std::strftime(out, sizeof out, "%A, %d. %B %Y, %H:%M:%S", &t)) text = out;
  return S_OK;
}

}  // namespace zpr::manager
