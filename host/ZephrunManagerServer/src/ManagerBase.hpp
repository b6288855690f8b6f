// The base of every object of the server's model: its board (through the liveness check of
// the board's hardware access), its id and name, and the valid flag that the first failed
// check clears for good. Polling passes down the tree through IThreadWorker::Execute.
#pragma once

#include <cstdio>
#include <string>

#include "ErrorModuleAdapter.hpp"

namespace zpr::manager {

class IThreadWorker {
 public:
  virtual HRESULT Execute() = 0;
  virtual std::string GetName() = 0;

 protected:
  ~IThreadWorker() = default;
};

// What an object asks its board's hardware access (the board object owns it).
class BoardLiveness {
 public:
  virtual HRESULT IsAlive(bool report) = 0;

 protected:
  ~BoardLiveness() = default;
};

class VtCZephrunManagerBase : public IThreadWorker {
 public:
  virtual ~VtCZephrunManagerBase() {
    hardware_ = nullptr;
    valid_ = false;
    id_ = -1;
    name_ = "invalid";
  }
  HRESULT Execute() override { return com::S_OK; }
  std::string GetName() override { return name_; }
  virtual HRESULT Initialize(const std::string& name, std::int32_t id, BoardLiveness* hardware) {
    name_ = name;
    id_ = id;
    hardware_ = hardware;
    return com::S_OK;
  }
  // The board is asked only while the object is valid; the first failure is reported in the
  // hardware access's words, every later use as message 67.
  virtual HRESULT IsValid(bool report) {
    if (valid_) {
      const HRESULT hr = hardware_ ? hardware_->IsAlive(report) : com::S_OK;
      if (!com::FAILED(hr)) return hr;
      valid_ = false;
      return RaiseComError(hr);
    }
    if (!report) return com::E_FAIL;
    char id[16];
    std::snprintf(id, sizeof id, "0x%X", unsigned(id_));
    return RaiseComError(ZPRCreateError(67, GetName(), std::string(id)));
  }
  bool validFlag() const { return valid_; }
  // For good, as a failed check would: a removed object is dropped at the next pass.
  void Invalidate() { valid_ = false; }
  // The board is going: the object fails every later use and never asks the board again.
  void Detach() {
    hardware_ = nullptr;
    valid_ = false;
  }
  std::int32_t id() const { return id_; }

 private:
  BoardLiveness* hardware_ = nullptr;  // not owned
  std::int32_t id_ = -1;
  bool valid_ = true;
  std::string name_ = "invalid";
};

}  // namespace zpr::manager
