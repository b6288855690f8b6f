/*
 * Opens pipes to the engine below registry entries and keeps them for the object that asked.
 * Initialize takes the board's hardware access, OpenHostMessageQueue resolves an entry and stores
 * a queue on it, and FindQueue finds that queue again by id. Detach drops the queues before the
 * hardware pointer, and opening a queue fails from then on.
 */
#include "BoardObject.hpp"

#include <cstdio>

namespace zpr::manager {

VtCBoardObject::~VtCBoardObject() {
  queues_.clear();
  hardware_ = nullptr;
}

HRESULT VtCBoardObject::Initialize(const std::string& name, std::int32_t id, BoardLiveness* hardware) {
  // The cast gives null when the liveness object is null or has no hardware access;
  // OpenHostMessageQueue then fails with E_POINTER.
  hardware_ = dynamic_cast<VtCHardwareAccess*>(hardware);
  return VtCZephrunManagerBase::Initialize(name, id, hardware);
}

void VtCBoardObject::Detach() {
  queues_.clear();
  hardware_ = nullptr;
  VtCZephrunManagerBase::Detach();
}

HRESULT VtCBoardObject::OpenHostMessageQueue(const std::string& name, std::uint32_t parent, std::int32_t vcmId,
                                             VtCHostMessageQueue** queue) {
  if (!queue) return com::E_POINTER;
  *queue = nullptr;
  if (HRESULT hr = IsValid(true); com::FAILED(hr)) return hr;
  if (!hardware_) return com::E_POINTER;
  std::uint32_t address = kNoEntry;
  if (HRESULT hr = hardware_->FindEntry(parent, vcmId, &address); com::FAILED(hr)) return hr;
  if (address == kNoEntry) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", parent);
    return ZPRCreateError(76, GetVcmIdText(vcmId), std::string(text));
  }
  auto q = std::make_unique<VtCHostMessageQueue>(name, address, hardware_);
  *queue = q.get();
  // Stored before Open runs, so the pointer already handed out stays owned here even when Open
  // fails.
  queues_.push_back(std::move(q));
  return (*queue)->Open();
}

VtCHostMessageQueue* VtCBoardObject::FindQueue(std::int32_t vcmId) const {
  for (const auto& q : queues_)
    if (q->vcmId() == vcmId) return q.get();
  return nullptr;
}

std::string VtCBoardObject::GetVcmIdText(std::int32_t vcmId) {
  switch (vcmId) {
    case 5632: return "Zephrun Module";
    case 5633: return "RTSequence XXX";
    case 5634: return "RTPythoninterpreter";
    case 5648: return "Global Control";
    case 5649: return "Standard Out";
    case 5650: return "Backannotation";
    case 5651: return "Script Control";
    case 5652: return "HostCalls";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%X", unsigned(vcmId));
      return text;
    }
  }
}

}  // namespace zpr::manager
