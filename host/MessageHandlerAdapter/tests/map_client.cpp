// A library of its own that links the adapter: what it submits and forgets is in the one
// message map of the process.
#include "MessageHandlerAdapter/VTCMessageGUIHandler.hpp"

using namespace Vantor::VtNCommon::VtNMessageHandler;

extern "C" __attribute__((visibility("default"))) std::int32_t zpr_client_submit(int code) {
  VTCComfortMessageHandler handler;
  handler.InitializeMessageHandler(9, 3, u"client");
  return handler.SubmitErrorMessage(code, tagDialogFormat(1), nullptr, false);
}

extern "C" __attribute__((visibility("default"))) bool zpr_client_knows(std::int32_t id) {
  return VTCMessageHandler().IsMessageOnStack(id);
}

extern "C" __attribute__((visibility("default"))) bool zpr_client_forget(std::int32_t id) {
  return VTCMessageHandler().DeleteMessage(id);
}
