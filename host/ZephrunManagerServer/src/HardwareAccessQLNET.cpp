/*
 * Carries the hardware access calls of a network board over the engine client. Connect comes
 * first: it links the client to the host and sets the board index, board type and registry access
 * that later calls build on. The engine calls report through a status word, which mapped() turns
 * into the HRESULT returned.
 */
#include "HardwareAccessQLNET.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include "ServerModule.hpp"

namespace zpr::manager {
namespace {

// The host text the engine call takes; a longer name is refused rather than cut to
// another board's.
constexpr std::size_t kHostLimit = 1024;

// Takes ownership of a string the engine allocated: copies it, then frees it. Null gives an empty
// string.
std::string takeText(char* text) {
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

}  // namespace

std::int32_t qlnetBoardIndex(const std::string& name) {
  in_addr a{};
  if (inet_pton(AF_INET, name.c_str(), &a) != 1) return -1;
  return std::int32_t(a.s_addr);
}

HRESULT VtCHardwareAccessQLNET::Connect() {
  if (connectionType_ != HLIB_QLNET) return ZPRCreateError(15, name_);
  ZPRSubmitInfo(16, name_);
  ZPRSubmitInfo(74, name_, std::string(connectionTypeText(HLIB_QLNET)));
  if (name_.empty() || name_.size() >= kHostLimit) return ZPRCreateError(15, name_);
  // The connect call takes a writable char pointer, so it gets a copy and name_ stays untouched.
  std::string host = name_;
  // A failed connect shows in the calls that follow (no RPC client), as the board's.
  engine_.connect(host.data(), const_cast<char*>(kEngineClient), HLIB_QLNET);
  boardIndex_ = qlnetBoardIndex(name_);
  boardType_ = kQlnetBoardType;
  registry_ = std::make_unique<VtCRegistryAccess>(boardIndex_, HLIB_QLNET, boardType_, &engine_);
  int st = 0;
  // The first status looked at after the connect. On failure the index, type and registry access
  // set above stay in place.
  engine_.vtzpr_rpc_set_appl_valid(1, &st);
  const HRESULT hr = mapped(st);
  if (com::FAILED(hr)) return hr;
  if (loggingEnabled()) {
    // Debug output is optional, so its status does not decide the connect.
    int ignored = 0;
    engine_.vtzpr_rpc_set_debug_output(1, &ignored);
  }
  ZPRSubmitInfo(4);
  return hr;
}

// An invalid application gives error 24 when a report is wanted, otherwise a bare E_FAIL with no
// message. A valid one can still fail through its status.
HRESULT VtCHardwareAccessQLNET::IsAlive(bool report) {
  int st = 0;
  if (engine_.vtzpr_rpc_is_appl_valid(&st)) return mapped(st);
  return report ? ZPRCreateError(24, name_, std::to_string(boardIndex_)) : com::E_FAIL;
}

HRESULT VtCHardwareAccessQLNET::GetApplicationInfo(std::string& path, std::string& stamp, std::string& third,
                                                   std::string& fourth) {
  char *first = nullptr, *second = nullptr, *t3 = nullptr, *t4 = nullptr;
  int st = 0;
  engine_.vtzpr_sm_create_appl_info_strings(&first, &second, &t3, &t4, &st);
  // All four strings are taken before the status is checked, so a failed call leaks none of them.
  std::string texts[4] = {takeText(first), takeText(second), takeText(t3), takeText(t4)};
  if (HRESULT hr = mapped(st); com::FAILED(hr)) return hr;
  if (!first) return com::S_OK;
  path = texts[0];
  stamp = texts[1];
  third = texts[2];
  fourth = texts[3];
  return com::S_OK;
}

HRESULT VtCHardwareAccessQLNET::ReadValue(vtzpr_handle* handle, std::uint32_t address, double& value) {
  int st = 0;
  double read = 0.0;
  engine_.vtzpr_rpc_read_dynvar(handle, &st, address, &read);
  // The caller's value changes only on a successful read.
  if (st == 0) value = read;
  return mapped(st);
}

HRESULT VtCHardwareAccessQLNET::WriteValue(vtzpr_handle* handle, std::uint32_t address, double value) {
  int st = 0;
  engine_.vtzpr_rpc_write_dynvar(handle, &st, address, &value);
  return mapped(st);
}

HRESULT VtCHardwareAccessQLNET::ReadWord(vtzpr_handle*, std::uint32_t, std::uint32_t&) {
  return ZPRCreateError(13, name_);
}

HRESULT VtCHardwareAccessQLNET::WriteWord(vtzpr_handle*, std::uint32_t, std::uint32_t) {
  return ZPRCreateError(13, name_);
}

}  // namespace zpr::manager
