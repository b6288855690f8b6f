// Process-wide state of the message service and the base of its objects.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zpr/msgsvc/msgsvc.hpp"

namespace zpr::msgsvc {

// Product information and dialogs of the process (one service per process).
struct ServiceState {
  std::recursive_mutex mutex;  // guards the trees, ids and everything below
  std::set<std::uint16_t> liveIds;
  std::uint16_t lastId = 0;
  long liveMessages = 0;

  std::int32_t displayMode = 0, creationMode = 0, controlView = 0;
  std::string language = "en-us", productName;
  bool logging = true, serialize = false;

  std::int32_t dialogAnswer = 1;
  HRESULT dialogFailure = 0;
  bool recording = false;
  std::vector<ServiceCall> calls;
  std::vector<ShownDialog> dialogs;
  std::string logPath;

  // A fresh id that no live message carries (0 is never used); 0 when all are taken.
  std::uint16_t takeId();
  void releaseId(std::uint16_t id);
  void log(const std::string& line);
  void record(std::string method, std::vector<std::string> arguments, std::vector<std::string> parameters = {});
};
ServiceState& state();

std::string formatMessageText(std::int32_t module, std::int64_t code, const std::vector<std::string>& parameters);

// IDispatch of the service's objects: early-bound only, no type information.
template <class Self, class... I>
class ServiceObject : public com::Object<Self, I..., com::IFreeThreaded> {
 public:
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (!count) return com::E_POINTER;
    *count = 0;
    return com::S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, com::LCID, void** info) override {
    if (info) *info = nullptr;
    return com::E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(com::REFIID, char16_t**, std::uint32_t, com::LCID, com::DISPID*) override {
    return com::E_NOTIMPL;
  }
  HRESULT Invoke(com::DISPID, com::REFIID, com::LCID, std::uint16_t, com::DISPPARAMS*, VARIANT*, com::EXCEPINFO*,
                 std::uint32_t*) override {
    return com::E_NOTIMPL;
  }
};

// The wrapper's objects (each new, one reference).
com::ComPtr<IUnknown> newMessageWrapper();
com::ComPtr<IUnknown> newContextInfo();
com::ComPtr<IUnknown> newInstallContext();

}  // namespace zpr::msgsvc
