// One of the engine's pipes as an object of the model holds it: found through its registry
// entry (the data block is the pipe's address record), opened through the board's hardware
// access, never polled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "HardwareAccess.hpp"

namespace zpr::manager {

class VtCHostMessageQueue : public VtCZephrunManagerBase {
 public:
  VtCHostMessageQueue(const std::string& name, std::uint32_t entry, VtCHardwareAccess* hardware);
  ~VtCHostMessageQueue() override;
  VtCHostMessageQueue(const VtCHostMessageQueue&) = delete;
  VtCHostMessageQueue& operator=(const VtCHostMessageQueue&) = delete;

  HRESULT Open();
  HRESULT Close();
  // The board is going: the pipe closes now, while its hardware access is there.
  void Detach() override;
  int Receive(void* buffer, unsigned size);
  std::uint32_t GetReceiveSize() const { return receiveSize_; }
  std::uint32_t GetSendSize() const { return sendSize_; }
  std::int32_t vcmId() const { return vcmId_; }
  std::uint32_t pipeAddress() const { return pipeAddress_; }
  vtzpr_handle* handle() { return handle_.get(); }

 private:
  VtCHardwareAccess* hardware_;  // the board's, not owned
  std::unique_ptr<vtzpr_handle> handle_;
  std::int32_t vcmId_ = -1;
  std::uint32_t pipeAddress_ = 0;
  std::uint32_t receiveSize_ = 0, sendSize_ = 0;
};

}  // namespace zpr::manager
