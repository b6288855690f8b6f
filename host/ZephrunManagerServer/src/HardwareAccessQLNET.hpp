// The door to a board on the network: no board-access library, only the engine client
// connected by address through the host interface manager. The board's application
// validity stands in for the liveness words; values move through the engine.
#pragma once

#include "HardwareAccess.hpp"

namespace zpr::manager {

// The board index of a QLNET board: its IPv4 address as one 32-bit number in network byte
// order; a name that is not a dotted address (an alias) gives all bits set.
std::int32_t qlnetBoardIndex(const std::string& name);

class VtCHardwareAccessQLNET : public VtCHardwareAccess {
 public:
  explicit VtCHardwareAccessQLNET(const std::string& name) : VtCHardwareAccess(name, HLIB_QLNET) {}

  HRESULT Connect() override;
  HRESULT IsAlive(bool report) override;
  HRESULT GetApplicationInfo(std::string& path, std::string& stamp, std::string& third, std::string& fourth) override;
  HRESULT ReadValue(vtzpr_handle* handle, std::uint32_t address, double& value) override;
  HRESULT WriteValue(vtzpr_handle* handle, std::uint32_t address, double value) override;
  // The engine moves 64-bit values only: narrower variables are refused (error 13).
  HRESULT ReadWord(vtzpr_handle* handle, std::uint32_t address, std::uint32_t& value) override;
  HRESULT WriteWord(vtzpr_handle* handle, std::uint32_t address, std::uint32_t value) override;
};

}  // namespace zpr::manager
