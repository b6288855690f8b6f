// A handler connected to the message service stand-in, with the service's record of calls
// on, and readers of what the service holds behind a stack id.
#pragma once

#include <gtest/gtest.h>

#include "MessageHandlerAdapter/VTCMessageGUIHandler.hpp"
#include "zpr/msgsvc/msgsvc.hpp"

namespace adapter_test {

namespace ms = zpr::msgsvc;
using namespace Vantor::VtNCommon::VtNMessageHandler;
using zpr::com::ComPtr;

inline std::int32_t serviceId(ms::IComMessage* m) {
  ComPtr<ms::IComMessageInfo> info;
  EXPECT_EQ(m->get_Info(info.put()), zpr::com::S_OK);
  std::int32_t id = 0;
  EXPECT_EQ(info->get_MessageId(&id), zpr::com::S_OK);
  return id;
}

inline ComPtr<ms::IComMessage> parentOf(ms::IComMessage* m) {
  ComPtr<ms::IComMessage> p;
  EXPECT_EQ(m->get_Parent(p.put()), zpr::com::S_OK);
  return p;
}

inline std::vector<std::int32_t> childIds(ms::IComMessage* m) {
  ComPtr<ms::IComMessageList> list;
  EXPECT_EQ(m->get_Children(list.put()), zpr::com::S_OK);
  std::int32_t n = 0;
  list->get_Count(&n);
  std::vector<std::int32_t> ids;
  for (std::int32_t i = 0; i < n; ++i) {
    ComPtr<ms::IComMessage> c;
    list->Item(i, c.put());
    ids.push_back(serviceId(c.get()));
  }
  return ids;
}

class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    ms::registerClassObjects();
    ms::recordServiceCalls(true);
    live_ = ms::liveMessages();
    handler_.InitializeMessageHandler(9, 2, u"Adapter");
  }
  void TearDown() override {
    for (std::int32_t id : made_) handler_.DeleteMessage(id);
    ms::recordServiceCalls(false);
    ms::clearShownDialogs();
    EXPECT_EQ(ms::liveMessages(), live_) << "messages left alive";
  }
  // A new stack (forgotten again at the end of the test).
  std::int32_t submit(tagSeverity severity = SeverityInfo, std::int32_t reference = 0, bool sibling = false,
                      int code = 100) {
    const std::int32_t id =
        sibling ? handler_.SubmitSiblingMessage(code, severity, tagDialogFormat(8), nullptr, reference, 9, 2, u"A", false)
                : handler_.SubmitChildMessage(code, severity, tagDialogFormat(8), nullptr, reference, 9, 2, u"A", false);
    made_.push_back(id);
    return id;
  }
  // The service's message behind a stack id (given a virtual parent when it has none).
  ComPtr<ms::IComMessage> messageOf(std::int32_t stackId) {
    auto unknown = handler_.GetMessageObjectFromStackId(stackId);
    return unknown.query<ms::IComMessage>();
  }

  VTCMessageGUIHandler handler_;
  std::vector<std::int32_t> made_;
  long live_ = 0;
};

}  // namespace adapter_test
