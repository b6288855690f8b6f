// The message service as the test manager server meets it inside a test process: its class
// objects registered, its log in the test's directory and the server's error module adapter
// (module 72) in place. Made after the registry directory and instance are set (the road
// fixtures set them); gone before the log's directory goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ErrorModuleAdapter.hpp"
#include "ServerModule.hpp"
#include "zpr/msgsvc/msgsvc.hpp"

namespace managermessages {

class Messages {
 public:
  explicit Messages(const std::filesystem::path& log) {
    zpr::msgsvc::registerClassObjects();
    zpr::msgsvc::setLogPath(log.string());
    auto adapter = std::make_unique<zpr::manager::VTCErrorModuleAdapter>();
    ok_ = adapter->Initialize(72, 0, 0, "1.8", "Zephrun") == zpr::com::S_OK;
    if (ok_) zpr::manager::setErrorModuleAdapter(std::move(adapter));
  }
  ~Messages() {
    // Before the message service's own statics go at exit, and before the log's directory.
    zpr::manager::setErrorModuleAdapter(nullptr);
    zpr::msgsvc::setLogPath({});
  }
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace managermessages
