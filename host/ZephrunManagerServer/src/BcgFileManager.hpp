// Checks of the compiled archives the server hands to the engine, and the service object
// through which clients have archives signed.
#pragma once

#include <string>

#include "zpr/com/dispatch.hpp"

namespace zpr::manager {

using com::BSTR;
using com::HRESULT;

// The archive key: the settings value "BCGArchiveKeyFile" naming a file of the user's own
// with mode 0600 (its first line), else the value "BCGArchiveKey", else the built-in key.
// False, with error saying why, when a named file cannot serve.
bool ArchiveKey(std::string& key, std::string& error);

// 0 when the path ends in ".bcg" (any case), else error 70.
HRESULT CheckBcgExtension(const std::string& path);

// The server's client of the signing component: one component per call.
class VtCBcgFileManager {
 public:
  virtual ~VtCBcgFileManager() = default;
  virtual HRESULT VerifySignature(const std::string& key, const std::string& path, bool report);
  virtual HRESULT SignArchive(const std::string& key, const std::string& path);
  virtual HRESULT GetPythonVersion(const std::string& path, std::string& version);
  // Texts about the file `checked` (a private copy) name `shown` (the client's path).
  void ShowAs(const std::string& checked, const std::string& shown) {
    checked_ = checked;
    shown_ = shown;
  }

 protected:
  std::string shownText(std::string text) const;

 private:
  std::string checked_, shown_;
};

// The Python version the board's interpreter runs.
inline constexpr const char* kBoardPythonVersion = "3.11";

// Extension, signature under the archive key, then the Python version. The errors name
// shownAs (when given) for path: the client's file for the copy that is checked.
HRESULT CheckArchive(VtCBcgFileManager* manager, const std::string& path, const std::string& shownAs = {});

constexpr com::CLSID CLSID_BCGServiceProvider = com::guid("{D8AA00F2-CDAE-4FB0-B4B9-9FD8B8772535}");
constexpr com::IID IID_IRTBCGServiceProvider = com::guid("{681494F2-267A-4DB7-A658-75F0AB896598}");

struct IRTBCGServiceProvider : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = IID_IRTBCGServiceProvider;
  static const com::InterfaceInfo& info();
  virtual HRESULT SignBCGFile(BSTR path, BSTR unused) = 0;
};

class VtCBCGServiceProvider final
    : public com::Dispatch<VtCBCGServiceProvider, IRTBCGServiceProvider, com::ISupportErrorInfo> {
 public:
  HRESULT SignBCGFile(BSTR path, BSTR unused) override;
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override {
    return riid == IRTBCGServiceProvider::iid ? com::S_OK : com::S_FALSE;
  }
};

}  // namespace zpr::manager
