// The test manager server's board object, made by its address, and the sequence collection
// the board object holds.
#pragma once

#include <string>

#include "Board.hpp"
#include "Sequences.hpp"
#include "ServerObject.hpp"
#include "zpr/com/errorinfo.hpp"

namespace managerboard {

using zpr::com::HRESULT;
using zpr::com::IDispatch;
using zpr::manager::IRTBoard;
using zpr::manager::IRTSequences;

// The board the server makes for the address; why it failed, as the server tells it, in why.
inline HRESULT getBoard(zpr::manager::VtCZephrunManager& server, const std::string& address,
                        zpr::com::ComPtr<IDispatch>& board, std::string& why) {
  HRESULT hr = zpr::com::E_FAIL;
  // Discovery is asked again on a busy machine, where an answer may come late.
  for (int attempt = 0; attempt < 3 && zpr::com::FAILED(hr); ++attempt) {
    board = nullptr;
    hr = server.GetBoard(zpr::com::Bstr(address).get(), board.put());
    zpr::com::ComPtr<zpr::com::IErrorInfo> info;
    zpr::com::Bstr text;
    if (zpr::com::FAILED(hr) && zpr::com::GetErrorInfo(0, info.put()) == zpr::com::S_OK && info)
      info->GetDescription(text.put());
    why = text.utf8();
  }
  return hr;
}

// The board object's sequence collection.
inline HRESULT sequencesOf(IDispatch& board, zpr::com::ComPtr<IRTSequences>& sequences) {
  zpr::com::ComPtr<IRTBoard> made;
  HRESULT hr = board.QueryInterface(IRTBoard::iid, made.putVoid());
  if (zpr::com::FAILED(hr)) return hr;
  zpr::com::ComPtr<IDispatch> collection;
  hr = made->get_Sequences(collection.put());
  if (zpr::com::FAILED(hr)) return hr;
  return collection->QueryInterface(IRTSequences::iid, sequences.putVoid());
}

}  // namespace managerboard
