// An error module connected to the message service stand-in, with the service's record of
// calls on; every stack is forgotten at the end of a test (a BOOL submit hands none back).
#pragma once

#include <gtest/gtest.h>

#include "CmnVTErrorModuleWrapper20/VTCErrorModul.hpp"
#include "zpr/msgsvc/msgsvc.hpp"

namespace module_test {

namespace ms = zpr::msgsvc;
using Vantor::VtNCommon::VtNMessageHandler::VTCMessageHandler;

constexpr std::int32_t kFail = std::int32_t(0x80004005u);

// The last submit the service took.
inline ms::ServiceCall lastSubmit() {
  const auto calls = ms::serviceCalls();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->method.rfind("Submit", 0) == 0) return *it;
  return {};
}

template <class Module>
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    ms::registerClassObjects();
    ms::recordServiceCalls(true);
    live_ = ms::liveMessages();
    ASSERT_EQ(module_.Create(VTERR_MainModEnum(7), 4, 0, nullptr, u"Core"), 1);
  }
  void TearDown() override {
    VTCMessageHandler map;
    for (std::int32_t id = 1; id <= 0xFFFF; ++id) map.DeleteMessage(id);
    ms::recordServiceCalls(false);
    ms::clearShownDialogs();
    EXPECT_EQ(ms::liveMessages(), live_) << "messages left alive";
  }
  Module module_;
  long live_ = 0;
};

}  // namespace module_test
