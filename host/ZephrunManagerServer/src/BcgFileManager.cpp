/*
 * Signs .bcg archives and checks them before use, leaving the cryptographic work and the reading
 * of the Python version to a COM signing component that is created anew for each operation.
 * Signing enters through SignBCGFile, which tests the text lengths and the extension, obtains the
 * key from ArchiveKey and calls SignArchive. Checking enters through CheckArchive, which goes from
 * the extension to the signature and then to the Python version, stopping at the first failure.
 * Failures become numbered server errors, and in the checking path their texts show the caller's
 * name for the archive instead of the path really read.
 */
#include "BcgFileManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "BcgSigningComponent.hpp"
#include "ErrorModuleAdapter.hpp"
#include "InputLimits.hpp"
#include "ServerModule.hpp"
#include "zpr/com/errorinfo.hpp"
#include "zpr/com/factory.hpp"
#include "zpr/win32/registry.hpp"

namespace zpr::manager {

using com::E_POINTER;
using com::S_OK;

namespace {

constexpr HRESULT NTE_BAD_SIGNATURE = HRESULT(0x80090006u);

// Assembled at run time so that the key does not sit in the binary as one text.
std::string builtInKey() {
  static constexpr unsigned char table[16] = {90, 101, 112, 104, 114, 117, 110, 45, 66, 67, 71, 45, 75, 101, 121, 49};
  std::string key;
  for (unsigned char c : table) key += char(c);
  return key;
}

bool keyFromFile(const std::string& path, std::string& key, std::string& error) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = "the archive key file '" + path + "' cannot be opened: " + std::strerror(errno);
    return false;
  }
  // Closes the descriptor on every return below, including the error paths.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat st {};
  // The checks use the open descriptor, so they hold for the very file that is read afterwards,
  // even if the path is replaced meanwhile. The mask 077 rejects any permission for group or
  // others, so 0600 and 0400 pass and 0640 does not.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
    error = "the archive key file '" + path + "' must be a file of this user with mode 0600";
    return false;
  }
  char buf[4096];
  // A single read takes at most 4096 bytes; anything beyond that is not part of the key.
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) {
    error = "the archive key file '" + path + "' cannot be read: " + std::strerror(errno);
    return false;
  }
  key.assign(buf, std::size_t(n));
  // The key ends at the first line break, so a file holding "abc\r\n" gives "abc". Without a line
  // break the whole text is used, and a file that starts with one counts as holding no key.
  key = key.substr(0, key.find_first_of("\r\n"));
  if (key.empty()) {
    error = "the archive key file '" + path + "' holds no key";
    return false;
  }
  return true;
}

HRESULT createComponent(com::ComPtr<IBcgSigningComponent>& signer) {
  const HRESULT hr = com::CoCreateInstance(CLSID_BcgSigningComponent, nullptr, com::CLSCTX_INPROC_SERVER,
                                           IBcgSigningComponent::iid, signer.putVoid());
  // An older error object of this thread must not pass for the component's.
  if (com::SUCCEEDED(hr)) com::SetErrorInfo(0, nullptr);
  return hr;
}

// "0x%08x: %s" of a failing call: the error object's text, else the component's message.
std::string failureText(HRESULT hr, const com::Bstr& message) {
  // Taking the details also selects which text wins: the component's own message is used only when
  // the error object has no description.
  std::string text = com::utf8FromUtf16(com::takeErrorDetails(hr).description);
  if (text.empty()) text = message.utf8();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x: ", unsigned(hr));
  return code + text;
}

std::string hex(HRESULT hr) {
  // Unlike failureText this does not pad with zeros, so a code of 1 reads "0x1" here and
  // "0x00000001" there.
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", unsigned(hr));
  return text;
}

}  // namespace

// Looks for the key in three places: the file named in the settings, the key text in the settings,
// then the built-in one. An empty setting counts as absent. Once a key file is named, failing to
// read it is final and the other sources are not tried, so a wrong path is reported instead of a
// different key being used.
bool ArchiveKey(std::string& key, std::string& error) {
  std::string value;
  if (win32::regReadString(win32::HKEY_LOCAL_MACHINE, kSettingsKey, "BCGArchiveKeyFile", value) && !value.empty())
    return keyFromFile(value, key, error);
  if (win32::regReadString(win32::HKEY_LOCAL_MACHINE, kSettingsKey, "BCGArchiveKey", value) && !value.empty()) {
    key = value;
    return true;
  }
  key = builtInKey();
  return true;
}

HRESULT CheckBcgExtension(const std::string& path) {
  const auto dot = path.rfind('.');
  // Without a dot the whole path is compared and fails, so a file named just "bcg" is refused
  // while "A.BCG" passes.
  std::string ext = dot == std::string::npos ? path : path.substr(dot);
  // The unsigned char parameter matters because tolower is undefined for negative values, which
  // bytes of UTF-8 text can have as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".bcg") return S_OK;
  return ZPRCreateError(70, path, std::string(".bcg"));
}

std::string VtCBcgFileManager::shownText(std::string text) const {
  // An empty search text would match at every position, and the loop below would never end.
  if (checked_.empty()) return text;
  // The search goes on behind the inserted name. If shown_ contains checked_, as "/tmp/a.bcg"
  // contains "/tmp/a", starting again at the same place would replace it for ever.
  for (auto at = text.find(checked_); at != std::string::npos; at = text.find(checked_, at + shown_.size()))
    text.replace(at, checked_.size(), shown_);
  return text;
}

// Keeps two outcomes apart: a call that fails is always reported as error 92, while a call that
// works but finds the signature invalid follows report.
HRESULT VtCBcgFileManager::VerifySignature(const std::string& key, const std::string& path, bool report) {
  com::ComPtr<IBcgSigningComponent> signer;
  if (HRESULT hr = createComponent(signer); com::FAILED(hr)) return ZPRCreateError(88, hex(hr));
  com::Bstr message;
  bool valid = false;
  const HRESULT hr = signer->Verify(com::Bstr(path).get(), com::Bstr(key).get(), message.put(), &valid);
  const std::string shown = shownText(path);
  if (com::FAILED(hr)) return ZPRCreateError(92, shown, shownText(failureText(hr, message)));
  if (valid) return S_OK;
  const std::string why = shownText(message.utf8());
  ZPRTrace("BCG file signature of '%s' not valid: %s", shown.c_str(), why.c_str());
  // Without report the caller gets only the bare code and no numbered error is created, which
  // suits a caller that merely wants to know the answer.
  return report ? ZPRCreateError(92, shown, why) : NTE_BAD_SIGNATURE;
}

HRESULT VtCBcgFileManager::SignArchive(const std::string& key, const std::string& path) {
  ZPRSubmitInfo(89, path);
  com::ComPtr<IBcgSigningComponent> signer;
  if (HRESULT hr = createComponent(signer); com::FAILED(hr)) return ZPRCreateError(88, hex(hr));
  com::Bstr message;
  bool done = false;
  const HRESULT hr = signer->Sign(com::Bstr(path).get(), com::Bstr(key).get(), message.put(), &done);
  if (com::FAILED(hr)) return ZPRCreateError(91, path, failureText(hr, message));
  // The component can return success and still not have signed; done tells, and its message then
  // becomes the error text.
  return done ? S_OK : ZPRCreateError(92, path, message.utf8());
}

HRESULT VtCBcgFileManager::GetPythonVersion(const std::string& path, std::string& version) {
  version.clear();
  com::ComPtr<IBcgSigningComponent> signer;
  if (HRESULT hr = createComponent(signer); com::FAILED(hr)) return ZPRCreateError(88, hex(hr));
  com::Bstr found, message;
  bool done = false;
  const HRESULT hr = signer->PythonVersion(com::Bstr(path).get(), found.put(), message.put(), &done);
  // The version is handed out before the result is tested, so it holds whatever the component
  // delivered even when an error is returned.
  version = found.utf8();
  if (com::FAILED(hr)) return ZPRCreateError(98, shownText(path), shownText(failureText(hr, message)));
  return done ? S_OK : ZPRCreateError(98, shownText(path), shownText(message.utf8()));
}

// The extension is tested on the shown name, so an archive may be read from a working copy with
// another name. path is the file that is really opened.
HRESULT CheckArchive(VtCBcgFileManager* manager, const std::string& path, const std::string& shownAs) {
  const std::string& shown = shownAs.empty() ? path : shownAs;
  if (HRESULT hr = CheckBcgExtension(shown); com::FAILED(hr)) return hr;
  if (!manager) return E_POINTER;
  // This has to come before the calls below, whose error texts go through shownText.
  manager->ShowAs(path, shown);
  std::string key, error;
  if (!ArchiveKey(key, error)) return ZPRCreateError(92, shown, error);
  // The signature comes first, so the version is read only from an archive whose signature was
  // accepted.
  const HRESULT verified = manager->VerifySignature(key, path, true);
  if (com::FAILED(verified)) return verified;
  std::string version;
  manager->GetPythonVersion(path, version);
  ZPRTrace("BCG file Python Version: %s", version.c_str());
  // Only an exact match of the text passes; a version that differs in any part is refused.
  if (version != kBoardPythonVersion) {
    char text[1024];
    // snprintf cuts the message at 1023 characters, so a very long name can cost the end of the
    // sentence but not overrun the buffer.
    std::snprintf(text, sizeof text,
                  "Invalid BCG file '%s'.  This file was generated for Python version '%s'. The Python version "
                  "currently running on the Vantor platform is '%s'. You must generate the BCG file again.",
                  shown.c_str(), version.c_str(), kBoardPythonVersion);
    return ZPRCreateError(31, std::string(text));
  }
  return verified;
}

const com::InterfaceInfo& IRTBCGServiceProvider::info() {
  using I = IRTBCGServiceProvider;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const com::InterfaceInfo table{
      I::iid, "IRTBCGServiceProvider", {com::member<&I::SignBCGFile>(1, "SignBCGFile")}};
  return table;
}

HRESULT VtCBCGServiceProvider::SignBCGFile(BSTR path, BSTR givenKey) {
  // The lengths are tested before any conversion to UTF-8, so an oversized argument costs no copy.
  // SysStringLen gives 0 for a null string, which therefore passes here and is refused by the
  // extension check if it is the path.
  if (com::SysStringLen(path) > kMaxPathText) return refuseLongText("archive path", com::SysStringLen(path), kMaxPathText);
  if (com::SysStringLen(givenKey) > kMaxKeyText)
    return refuseLongText("key", com::SysStringLen(givenKey), kMaxKeyText);
  const std::string file = com::utf8FromBstr(path);
  if (HRESULT hr = CheckBcgExtension(file); com::FAILED(hr)) return RaiseComError(hr);
  // ShowAs is not called on this manager, and SignArchive reports the path just as the caller gave
  // it.
  VtCBcgFileManager manager;
  std::string key, error;
  if (!ArchiveKey(key, error)) return RaiseComError(ZPRCreateError(91, file, error));
  return RaiseComError(manager.SignArchive(key, file));
}

}  // namespace zpr::manager
