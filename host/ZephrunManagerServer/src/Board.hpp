// The server's object for one processor board. Creating it connects: how the board is
// reached, the registration and the connect mark, the engine's entry and version, and the
// check that the application running on the board is the one on the PC.
#pragma once

#include <memory>
#include <string>

#include "HardwareAccess.hpp"
#include "Sequences.hpp"
#include "zpr/com/dispatch.hpp"

namespace zpr::manager {

using com::BSTR;
using com::IDispatch;

constexpr com::IID IID_IRTBoard = com::guid("{268AEFBA-E560-4D72-8D32-83AC04748FB6}");

// Host programs look boards up by their first 8 characters, and boards refuse longer names;
// a network board's address or alias may be longer.
inline constexpr std::size_t kBoardNameChars = 8;

struct IRTBoard : IDispatch {
  using Base = IDispatch;
  static constexpr com::IID iid = IID_IRTBoard;
  static const com::InterfaceInfo& info();
  virtual HRESULT Reserved() = 0;
  virtual HRESULT get_Sequences(IDispatch** sequences) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Variables(IDispatch** variables) = 0;
};

// The platform manager the boards run ("-d"); the server object's by default.
std::string platformManagerPath();
void setPlatformManagerPath(const std::string& path);  // empty: the default again
unsigned platformManagerTimeoutMs();
void setPlatformManagerTimeoutMs(unsigned ms);  // 0: the default again

class VtCBoard final : public com::Dispatch<VtCBoard, IRTBoard, com::ISupportErrorInfo>, public VtCZephrunManagerBase {
 public:
  VtCBoard() = default;
  ~VtCBoard() override;

  HRESULT Reserved() override;
  HRESULT get_Sequences(IDispatch** sequences) override;
  HRESULT get_Name(BSTR* name) override;
  HRESULT get_Variables(IDispatch** variables) override;
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override;

  // The connect road; its failure makes the creation fail.
  HRESULT FinalConstruct();
  HRESULT Execute() override;

  HRESULT CheckApplication(const std::string& path, const std::string& boardStamp);
  HRESULT GetFileStamp(const std::string& path, std::string& stamp);
  // "YYYYMMDDhhmm.ss" as "Thursday, 31. December 2009, 18:59:59" (local time).
  static HRESULT FormatStamp(const std::string& stamp, std::string& text);

  VtCHardwareAccess* hardware() { return hardware_.get(); }
  VtCSequences* sequences() { return sequences_.get(); }

 private:
  std::unique_ptr<VtCHardwareAccess> hardware_;
  com::ComPtr<VtCSequences> sequences_;  // made at the end of the connect road
  int hlibType_ = -1;                    // the connection type whose library this board holds a reference of
};

}  // namespace zpr::manager
