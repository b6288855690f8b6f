// Settings of the boards' file server.
#include <cstdlib>
#include <mutex>

#include "VtOncRpc/VtHIMNLFileTransfer.h"

namespace {

using VtNHIMNLFileTransfer::Settings;

Settings fromEnvironment() {
  Settings s;
  // An empty user name counts as unset, so the default in Settings stays.
  if (const char* user = std::getenv("ZPR_BOARD_FTP_USER"); user && *user) s.userName = user;
  // An empty password is accepted, unlike an empty user name or port.
  if (const char* password = std::getenv("ZPR_BOARD_FTP_PASSWORD")) s.password = password;
  if (const char* port = std::getenv("ZPR_BOARD_FTP_PORT"); port && *port) {
    char* end = nullptr;
    const long value = std::strtol(port, &end, 10);
    // The whole text must be a number: "2121" is taken, while "21x" stops before the end and
    // "70000" exceeds the range, so both keep the default port.
    if (*end == '\0' && value > 0 && value <= 65535) s.port = static_cast<std::uint16_t>(value);
  }
  return s;
}

struct Store {
  std::mutex mutex;
  Settings settings = fromEnvironment();
};

Store& store() {
  // Built on the first call, so the environment is read once, and later changes to it have no
  // effect.
  static Store s;
  return s;
}

}  // namespace

Settings VtHIMNL_getFileTransferSettings() {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.settings;
}

void VtHIMNL_setFileTransferSettings(const Settings& settings) {
  Store& s = store();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.settings = settings;
}
