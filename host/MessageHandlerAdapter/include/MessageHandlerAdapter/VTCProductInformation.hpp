// The service's product information: display mode, language, logging and the product log.
// Each accessor makes one service call; a failing call is raised as a ComError.
#pragma once

#include "MessageHandlerAdapter/VTCMessageHandler.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler {

// The service's values, passed through unchanged.
enum tagDialogResult : std::int32_t {};
enum tagDisplayMode : std::int32_t {};
enum tagMessageCreateMode : std::int32_t {};
enum tagMessageControlView : std::int32_t {};

class MSGADAPTER_API VTCProductInformation {
 public:
  explicit VTCProductInformation(IDispatch* productInformation);
  VTCProductInformation(const VTCProductInformation&) = delete;
  VTCProductInformation& operator=(const VTCProductInformation&) = delete;
  virtual ~VTCProductInformation();

  tagDisplayMode GetDisplayMode();
  void SetDisplayMode(tagDisplayMode mode);
  std::u16string GetLanguage();
  void SetLanguage(const char16_t* language);
  bool GetLogging();
  void SetLogging(bool on);
  tagMessageCreateMode GetMessageCreationMode();
  void SetMessageCreationMode(tagMessageCreateMode mode);
  std::u16string GetProductName();
  void SetProductName(const char16_t* name);
  bool GetSerialize();
  void SetSerialize(bool on);
  tagMessageControlView GetMessageControlView();
  void SetMessageControlView(tagMessageControlView view);
  void WriteProductLogHeader(const char16_t* text, bool first, bool second);
  void WriteProductLogTerminator(const char16_t* text);

 protected:
  ComPtr<IDispatch> GetProductInfo() const { return info_; }

 private:
  ComPtr<IDispatch> info_;
};

}  // namespace Vantor::VtNCommon::VtNMessageHandler
