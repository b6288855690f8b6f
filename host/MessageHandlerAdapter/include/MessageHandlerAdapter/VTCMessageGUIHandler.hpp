// Handlers that submit under their own module numbers with one fixed severity each, and
// that show stacks to the user through the service.
#pragma once

#include "MessageHandlerAdapter/VTCProductInformation.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler {

class MSGADAPTER_API VTCComfortMessageHandler : public VTCMessageHandler {
 public:
  VTCComfortMessageHandler();
  ~VTCComfortMessageHandler() override;

  std::int32_t SubmitTraceMessage(int code, tagDialogFormat format, const VTCParameterList* parameters, bool noStack);
  std::int32_t SubmitInfoMessage(int code, tagDialogFormat format, const VTCParameterList* parameters, bool noStack);
  std::int32_t SubmitWarningMessage(int code, tagDialogFormat format, const VTCParameterList* parameters,
                                    bool noStack);
  std::int32_t SubmitErrorMessage(int code, tagDialogFormat format, const VTCParameterList* parameters, bool noStack);
  std::int32_t SubmitSevereErrorMessage(int code, tagDialogFormat format, const VTCParameterList* parameters,
                                        bool noStack);
  std::int32_t SubmitSystemErrorMessage(int code, tagDialogFormat format, const VTCParameterList* parameters,
                                        bool noStack);
  std::int32_t SubmitQuestionMessage(int code, tagDialogFormat format, const VTCParameterList* parameters,
                                     bool noStack);

 private:
  std::int32_t submitFixed(tagSeverity severity, int code, tagDialogFormat format, const VTCParameterList* parameters,
                           bool noStack);
};

class MSGADAPTER_API VTCMessageGUIHandler : public VTCComfortMessageHandler {
 public:
  VTCMessageGUIHandler();
  ~VTCMessageGUIHandler() override;

  // Shows the stacks in one list. deleteAfter forgets the ids in order, up to the first one
  // that is no longer known.
  tagDialogResult DisplayMessageBrowser(const std::vector<std::int32_t>& stackIds, bool deleteAfter,
                                        const char16_t* title);
  // Shows one message, within root's stack when root is not 0; deleteAfter forgets the id
  // (not the root).
  tagDialogResult DisplayMessages(std::int32_t stackId, std::int32_t rootStackId, bool deleteAfter,
                                  const char16_t* title);
};

}  // namespace Vantor::VtNCommon::VtNMessageHandler
