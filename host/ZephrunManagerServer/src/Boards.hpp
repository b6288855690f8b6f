// Every board the server has connected, by name, so that the same name gives the same
// object while the board stays valid; and the platforms the platform manager lists.
#pragma once

#include <string>
#include <vector>

#include "Board.hpp"
#include "Collection.hpp"

namespace zpr::manager {

constexpr com::IID IID_IRTBoards = com::guid("{04C35DE5-43C2-4748-8198-0464225C25D5}");

struct IRTBoards : IDispatch {
  using Base = IDispatch;
  static constexpr com::IID iid = IID_IRTBoards;
  static const com::InterfaceInfo& info();
  virtual HRESULT Item(const com::VARIANT& index, IRTBoard** board) = 0;
  virtual HRESULT get_Count(std::int32_t* count) = 0;
  virtual HRESULT get__NewEnum(com::IUnknown** enumerator) = 0;
};

// The boards of a platform in the platform manager's "-p" output: the first line whose
// first field (before the first '$') is the platform's name; fields split at every '$'
// and ';', trimmed, empty ones skipped.
std::vector<std::string> platformBoards(const std::string& output, const std::string& platform);
std::string trimmed(const std::string& text);
// The longest text GetBoard takes ("platform/board" or a board's name), in characters;
// a longer one is refused before any work.
inline constexpr std::size_t kMaxBoardNameText = 255;

class VtCBoards final : public com::Dispatch<VtCBoards, IRTBoards, com::ISupportErrorInfo>,
                        public IThreadWorker,
                        public VtCZPRComCollection<IRTBoard, VtCBoard> {
 public:
  HRESULT Item(const com::VARIANT& index, IRTBoard** board) override { return Item_(index, board); }
  HRESULT get_Count(std::int32_t* count) override { return Count_(count); }
  HRESULT get__NewEnum(com::IUnknown** enumerator) override { return NewEnum_(enumerator); }
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override {
    return riid == IRTBoards::iid ? com::S_OK : com::S_FALSE;
  }

  HRESULT GetBoard(BSTR name, IRTBoard** board);
  HRESULT GetBoard(const std::string& name, IRTBoard** board);
  // One polling pass over the boards.
  HRESULT Execute() override;
  std::string GetName() override { return "invalid"; }

 private:
  // Boards whose connect road is under way: its waits serve calls, and a GetBoard for the
  // same name served there gets the board being connected.
  std::vector<com::ComPtr<VtCBoard>> connecting_;
};

}  // namespace zpr::manager
