// The base of every object of the server's model: its board (through the liveness check of
// the board's hardware access), its id and name, and the valid flag that the first failed
// check clears for good. Polling passes down the tree through IThreadWorker::Execute.
#pragma once

#include <cstdio>
#include <set>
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

class VtCZephrunManagerBase;

// What an object asks its board's hardware access (the board object owns it), and the
// objects that use it: clients may hold them longer than the board, in its collections or
// not, so the board tells each one when it goes.
class BoardLiveness {
 public:
  virtual HRESULT IsAlive(bool report) = 0;
  // Whether the engine client's board (index, connection type) is this board.
  virtual bool Reaches(int /*board*/, int /*type*/) const { return false; }
  void AddUser(VtCZephrunManagerBase* user) { users_.insert(user); }
  void RemoveUser(VtCZephrunManagerBase* user) { users_.erase(user); }
  // Each user closes what it holds of the board while the board is still there.
  void DetachUsers();

 protected:
  BoardLiveness() = default;
  BoardLiveness(const BoardLiveness&) = delete;
  BoardLiveness& operator=(const BoardLiveness&) = delete;
  // A board gone without DetachUsers: its users forget it at least.
  ~BoardLiveness();

 private:
  std::set<VtCZephrunManagerBase*> users_;
};

class VtCZephrunManagerBase : public IThreadWorker {
 public:
  VtCZephrunManagerBase() = default;
  VtCZephrunManagerBase(const VtCZephrunManagerBase&) = delete;
  VtCZephrunManagerBase& operator=(const VtCZephrunManagerBase&) = delete;
  virtual ~VtCZephrunManagerBase() {
    if (hardware_) hardware_->RemoveUser(this);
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
    if (hardware_ != hardware) {
      if (hardware_) hardware_->RemoveUser(this);
      hardware_ = hardware;
      if (hardware_) hardware_->AddUser(this);
    }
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
  virtual void Detach() {
    if (hardware_) hardware_->RemoveUser(this);
    hardware_ = nullptr;
    valid_ = false;
  }
  // The board went without telling: only the pointer is dropped.
  void ForgetBoard() {
    hardware_ = nullptr;
    valid_ = false;
  }
  std::int32_t id() const { return id_; }
  // The board the object uses; null when it has none (any more).
  BoardLiveness* liveness() const { return hardware_; }

 private:
  BoardLiveness* hardware_ = nullptr;  // not owned
  std::int32_t id_ = -1;
  bool valid_ = true;
  std::string name_ = "invalid";
};

inline void BoardLiveness::DetachUsers() {
  // One at a time: a detach may end other users (a collection its items), which leave the set.
  while (!users_.empty()) {
    VtCZephrunManagerBase* user = *users_.begin();
    users_.erase(users_.begin());
    user->Detach();
  }
}

inline BoardLiveness::~BoardLiveness() {
  for (VtCZephrunManagerBase* user : users_) user->ForgetBoard();
}

}  // namespace zpr::manager
