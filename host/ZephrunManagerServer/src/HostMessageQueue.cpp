/*
 * Ties a pipe to its registry entry: the constructor resolves the pipe's address once, Open
 * connects the handle and reads the queue sizes, and Receive passes through to the hardware
 * access. Close drops the handle for good, so a later Open does nothing and Receive answers
 * MQUEUE_OUT_OF_RANGE.
 */
#include "HostMessageQueue.hpp"

namespace zpr::manager {

VtCHostMessageQueue::VtCHostMessageQueue(const std::string& name, std::uint32_t entry, VtCHardwareAccess* hardware)
    : hardware_(hardware), handle_(std::make_unique<vtzpr_handle>()) {
  Initialize(name, std::int32_t(entry), hardware);
  vcm_module_descriptor_struct e{};
  if (!hardware_ || com::FAILED(hardware_->ReadEntry(entry, e))) return;
  std::uint32_t pipe = 0;
  // Without a data block, or when its pointer cannot be translated, the address stays 0 while the
  // module id is still recorded.
  if (e.data_offset && !com::FAILED(hardware_->ToHostAddress(std::uint32_t(e.data_offset), pipe))) pipeAddress_ = pipe;
  vcmId_ = e.module_id;
}

VtCHostMessageQueue::~VtCHostMessageQueue() { Close(); }

HRESULT VtCHostMessageQueue::Open() {
  if (!handle_ || !hardware_) return com::S_OK;
  if (HRESULT hr = hardware_->OpenHandle(*handle_, pipeAddress_); com::FAILED(hr)) return hr;
  mpipe_properties properties{};
  const HRESULT hr = hardware_->PipeProperties(*handle_, properties);
  if (!com::FAILED(hr)) {
    receiveSize_ = properties.in_queue.size;
    sendSize_ = properties.out_queue.size;
  }
  return hr;
}

HRESULT VtCHostMessageQueue::Close() {
  if (handle_) {
    if (hardware_) hardware_->CloseHandle(*handle_);
    handle_.reset();
  }
  receiveSize_ = sendSize_ = 0;
  return com::S_OK;
}

void VtCHostMessageQueue::Detach() {
  // Close needs the hardware access to release the handle, so it runs before the pointer is
  // cleared.
  Close();
  hardware_ = nullptr;
  VtCZephrunManagerBase::Detach();
}

int VtCHostMessageQueue::Receive(void* buffer, unsigned size) {
  if (!handle_ || !hardware_) return MQUEUE_OUT_OF_RANGE;
  return hardware_->PipeReceive(*handle_, buffer, size);
}

}  // namespace zpr::manager
