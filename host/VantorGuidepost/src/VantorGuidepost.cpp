// The help launcher: opens a help file of the "Online" folder with the shell while a splash
// shows for the time the registry gives, then ends. It has no main window.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "SplashThread.hpp"
#include "zpr/win32/registry.hpp"
#include "zpr/win32/shell.hpp"

namespace guidepost {

namespace w = zpr::win32;

constexpr const char* kCaption = "VantorGuidepost";
constexpr const char* kSettingsKey = "Software\\Vantor\\Guidepost";
constexpr std::size_t kPathBuffer = 260;
constexpr w::DWORD kDefaultDuration = 3000;
// How long a refusal waits for its splash to be made (no display: at once).
constexpr unsigned kRefusalAnnounceMs = 5000;

class VtCVantorGuidepostApp {
 public:
  // False ends the program with status 1.
  bool InitInstance(int argc, char** argv);

 private:
  static w::DWORD splashDuration();
  static std::optional<std::string> helpPath(int argc, char** argv);
  static void refuse(const char* text);
};

// HKCU, else HKLM; only a 4-byte REG_DWORD counts.
w::DWORD VtCVantorGuidepostApp::splashDuration() {
  for (w::HKEY root : {w::HKEY_CURRENT_USER, w::HKEY_LOCAL_MACHINE}) {
    w::HKEY key = nullptr;
    if (w::RegOpenKeyEx(root, kSettingsKey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) continue;
    w::DWORD type = 0, value = 0, size = sizeof value;
    const bool read = w::RegQueryValueEx(key, "SplashDuration", nullptr, &type, reinterpret_cast<w::BYTE*>(&value),
                                         &size) == w::ERROR_SUCCESS &&
                      type == w::REG_DWORD && size == sizeof value;
    w::RegCloseKey(key);
    if (read) return value;
  }
  return kDefaultDuration;
}

// The help file in "Online": the default one, or the one file name of the command line. A
// name that leads anywhere else (a separator, "..", a drive) or that does not fit the path
// buffer is refused.
std::optional<std::string> VtCVantorGuidepostApp::helpPath(int argc, char** argv) {
  if (argc < 2) return "Online/VantorGuidepost.chm";
  const std::string name = argv[1];
  const bool leaves = name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos;
  const std::string path = "Online/" + name;
  if (leaves || path.size() >= kPathBuffer) return std::nullopt;
  return path;
}

// A refusal is seen where the user looks: on the splash, for the splash's time (its default
// when the splash is off), besides the message box's line.
void VtCVantorGuidepostApp::refuse(const char* text) {
  w::MessageBox(nullptr, text, kCaption, w::MB_OK | w::MB_ICONERROR);
  const w::DWORD duration = splashDuration();
  auto splash = std::make_unique<CSplashThread>([text] { return std::make_unique<VtCGuidepostSplash>(text); });
  if (!splash->CreateThread()) return;
  if (splash->PeekAnnounced(kRefusalAnnounceMs) && splash->Window())
    std::this_thread::sleep_for(std::chrono::milliseconds(duration != 0 ? duration : kDefaultDuration));
  HideSplash(splash);
}

bool VtCVantorGuidepostApp::InitInstance(int argc, char** argv) {
  const std::optional<std::string> path = helpPath(argc, argv);
  if (!path) {
    refuse("The help file must be a file name of the Online folder.");
    return false;
  }
  const w::DWORD duration = splashDuration();
  std::unique_ptr<CSplashThread> splash;
  if (duration != 0) {
    splash = std::make_unique<CSplashThread>([] { return std::make_unique<VtCGuidepostSplash>(); });
    if (!splash->CreateThread()) {
      splash.reset();
      w::MessageBox(nullptr, "Failed to create splash screen", kCaption, w::MB_OK | w::MB_ICONERROR);
      return false;
    }
  }
  w::ShellExecute(nullptr, "open", path->c_str(), nullptr, nullptr, w::SW_SHOW);
  std::this_thread::sleep_for(std::chrono::milliseconds(duration));
  HideSplash(splash);
  return true;
}

}  // namespace guidepost

guidepost::VtCVantorGuidepostApp theApp;

int main(int argc, char** argv) { return theApp.InitInstance(argc, argv) ? 0 : 1; }
