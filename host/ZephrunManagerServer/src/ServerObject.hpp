// The server object every client gets: one per process, shared by all clients, with the
// tray icon (headless) and its "Force Shutdown" command.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <vector>

#include "Boards.hpp"
#include "ManagerIds.hpp"
#include "PythonInterpreter.hpp"
#include "zpr/com/dispatch.hpp"
#include "zpr/com/factory.hpp"

namespace zpr::manager {

using com::BSTR;
using com::HRESULT;
using com::IDispatch;
using com::SAFEARRAY;
using com::VARIANT;

struct IRTZephrunManagerServer : IDispatch {
  using Base = IDispatch;
  static constexpr com::IID iid = IID_IRTZephrunManagerServer;
  static const com::InterfaceInfo& info();
  virtual HRESULT GetBoard(BSTR name, IDispatch** board) = 0;
  virtual HRESULT get_BCGServiceProvider(IDispatch** provider) = 0;
  virtual HRESULT get_Version(BSTR* version) = 0;
  virtual HRESULT Reserved(const VARIANT& first, const VARIANT& second) = 0;
  virtual HRESULT get_PythonToolsPath(BSTR* path) = 0;
  virtual HRESULT EncodeToByteStream(const VARIANT& value, SAFEARRAY** bytes) = 0;
  virtual HRESULT DecodeFromByteStream(SAFEARRAY* bytes, VARIANT* value) = 0;
};

// The notification icon without a shell: its state, and the menu answered by a setting
// (a test hook stands in for the user's choice).
class ShellIconHelper {
 public:
  static constexpr unsigned kWmUser = 1024, kWmRButtonUp = 517, kMenu = 202, kForceShutdown = 32772;
  HRESULT SetVisible(bool on);
  void SetTooltipText(const std::string& text) { tooltip_ = text.substr(0, 63); }
  void SetIcon(unsigned id) { icon_ = id; }
  bool visible() const { return visible_; }
  const std::string& tooltip() const { return tooltip_; }
  // The window's WM_USER handler: a right click opens the menu.
  void onIconMessage(unsigned lParam);
  // The command the headless menu answers ("ZPR_TRAY_COMMAND", 0 = none).
  std::function<unsigned()> chooseCommand;
  std::function<void()> onForceShutdown;

 private:
  bool visible_ = false;
  unsigned icon_ = 0;
  std::string tooltip_;
};

class VtCZephrunManager final
    : public com::Dispatch<VtCZephrunManager, IRTZephrunManagerServer, com::ISupportErrorInfo> {
 public:
  VtCZephrunManager();
  ~VtCZephrunManager() override;
  HRESULT FinalConstruct();

  HRESULT GetBoard(BSTR name, IDispatch** board) override;
  HRESULT get_BCGServiceProvider(IDispatch** provider) override;
  HRESULT get_Version(BSTR* version) override;
  HRESULT Reserved(const VARIANT& first, const VARIANT& second) override;
  HRESULT get_PythonToolsPath(BSTR* path) override;
  HRESULT EncodeToByteStream(const VARIANT& value, SAFEARRAY** bytes) override;
  HRESULT DecodeFromByteStream(SAFEARRAY* bytes, VARIANT* value) override;
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override;

  // One polling pass down the object tree.
  HRESULT PollBoards();
  ShellIconHelper& trayIcon() { return tray_; }
  const std::string& platformManagerPath() const { return platformManager_; }
  // A platform's boards, all connected; the named one must be among them.
  HRESULT ConnectPlatform(const std::string& platform, const std::string& board);
  HRESULT RunPlatformTool(const std::string& platform, std::vector<std::string>& boards);
  VtCBoards* boards() { return boards_.get(); }
  // Null when it could not be created or initialised (the server runs on without it).
  VtCZPRPythonInterpreter* interpreter() const { return interpreter_.get(); }

 private:
  void CreateInterpreter();

  std::string platformManager_;
  com::ComPtr<VtCBoards> boards_;
  std::unique_ptr<VtCZPRPythonInterpreter> interpreter_;
  ShellIconHelper tray_;
};

// The process's server object (set by its constructor, cleared by its destructor).
VtCZephrunManager* currentServerObject();
// What "Force Shutdown" does: ends the message loop.
void setQuitHandler(std::function<void()> quit);
void postQuit();

// The class factory: one object per process, created on first use; a failed creation is
// tried again at the next request.
class ServerClassFactory final : public com::Object<ServerClassFactory, com::IClassFactory> {
 public:
  HRESULT CreateInstance(com::IUnknown* outer, com::REFIID riid, void** out) override;
  HRESULT LockServer(bool lock) override;
  void releaseObject();

 private:
  std::mutex mutex_;
  com::ComPtr<com::IUnknown> object_;
};

}  // namespace zpr::manager
