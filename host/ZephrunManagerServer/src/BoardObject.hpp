// The part every object below a board shares: the board's hardware access and the engine
// pipes the object opened, found below a registry entry and owned until the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "HostMessageQueue.hpp"

namespace zpr::manager {

// Registry ids of the engine's entries the objects open pipes at.
inline constexpr std::int32_t kVcmGlobalControl = 5648, kVcmStandardOut = 5649, kVcmScriptControl = 5651,
                              kVcmHostCalls = 5652, kVcmEngine = 5632, kVcmSequence = 5633;

class VtCBoardObject : public VtCZephrunManagerBase {
 public:
  ~VtCBoardObject() override;

  using VtCZephrunManagerBase::Initialize;
  HRESULT Initialize(const std::string& name, std::int32_t id, BoardLiveness* hardware) override;

  // Opens the pipe of that registry id below the parent entry; the queue stays this
  // object's. 76 when the board has no such entry.
  HRESULT OpenHostMessageQueue(const std::string& name, std::uint32_t parent, std::int32_t vcmId,
                               VtCHostMessageQueue** queue);
  // The first opened pipe of that registry id, or null.
  VtCHostMessageQueue* FindQueue(std::int32_t vcmId) const;
  const std::vector<std::unique_ptr<VtCHostMessageQueue>>& queues() const { return queues_; }
  static std::string GetVcmIdText(std::int32_t vcmId);

  VtCHardwareAccess* hardware() const { return hardware_; }
  // The board is going: the pipes close while its hardware access is still there, and the
  // object fails every later use (clients may hold it longer than the board).
  void Detach() override;

 private:
  VtCHardwareAccess* hardware_ = nullptr;  // the board's, not owned
  std::vector<std::unique_ptr<VtCHostMessageQueue>> queues_;
};

// Makes an object of the model: constructed, initialised, finished. On failure nothing is
// kept and the failure is returned.
template <class T>
HRESULT CreateBoardObject(const std::string& name, std::int32_t id, VtCHardwareAccess* hardware, com::ComPtr<T>& out) {
  out.reset();
  auto object = com::ComPtr<T>::adopt(new (std::nothrow) T());
  if (!object) return com::E_OUTOFMEMORY;
  object->Initialize(name, id, static_cast<BoardLiveness*>(hardware));
  if (HRESULT hr = object->FinalConstruct(); com::FAILED(hr)) return hr;
  out = std::move(object);
  return com::S_OK;
}

}  // namespace zpr::manager
