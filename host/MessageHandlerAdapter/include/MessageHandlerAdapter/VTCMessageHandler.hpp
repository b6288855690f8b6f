// The class interface over the message service: one connection to the service's handler,
// submits of messages with their parameters, and message trees ("stacks") addressed by a
// small id instead of by COM object. The ids live in one table per process (the message
// map) that every handler, and every library of the process that links this one, shares.
//
// A stack id is shaped like an HRESULT of facility 4: bits 0-15 the service's message id,
// bit 18 set in every id a submit or merge returns, bit 31 with it when the stack holds an
// error. 0 is "no stack". Lookups use only the low 16 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MessageHandlerAdapter/ComError.hpp"
#include "MessageHandlerAdapter/MsgAdapterApi.h"
#include "zpr/com/dispatch.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler {

using zpr::com::ComPtr;
using zpr::com::IDispatch;
using zpr::com::IUnknown;
using zpr::com::VARIANT;

enum tagSeverity : std::int32_t {
  SeverityTrace = 0,
  SeverityInfo = 1,
  SeverityWarning = 2,
  SeverityError = 3,
  SeveritySevereError = 4,
  SeveritySystemError = 5,
  SeverityQuestion = 6
};

// The service's dialog format, passed through; 7 makes no stack (a log entry).
enum tagDialogFormat : std::int32_t { DialogFormatNoStack = 7 };

constexpr std::int32_t kStackIdBit = 0x40000;
constexpr std::int32_t kStackIdErrorBits = std::int32_t(0x80040000u);

class VTCProductInformation;

// One message parameter in a VARIANT.
class MSGADAPTER_API VTCParameterListItem {
 public:
  explicit VTCParameterListItem(const std::u16string& text);
  explicit VTCParameterListItem(std::int32_t value);
  explicit VTCParameterListItem(float value);
  explicit VTCParameterListItem(double value);
  VTCParameterListItem(const VTCParameterListItem& other);
  VTCParameterListItem& operator=(const VTCParameterListItem& other);

  virtual const VARIANT& GetData() const;
  virtual ~VTCParameterListItem();

 private:
  VARIANT data_;
};

// The caller owns the list and its items.
using VTCParameterList = std::vector<VTCParameterListItem*>;

class MSGADAPTER_API VTCMessageHandlerException {
 public:
  explicit VTCMessageHandlerException(std::u16string message, std::int32_t code = 0, std::u16string source = {},
                                      const VARIANT* object = nullptr, std::u16string helpFile = {});
  VTCMessageHandlerException(const VTCMessageHandlerException& other);
  VTCMessageHandlerException& operator=(const VTCMessageHandlerException& other);

  virtual ~VTCMessageHandlerException();
  virtual std::u16string GetErrorMessage() const;
  virtual zpr::com::Variant GetObjectValue() const;
  virtual std::int32_t GetErrorCode() const;
  virtual std::u16string GetErrorSource() const;
  virtual std::u16string GetErrorHelpFile() const;

 private:
  std::u16string message_;
  std::int32_t code_;
  std::u16string source_;
  zpr::com::Variant object_;
  std::u16string helpFile_;
};

class MSGADAPTER_API VTCMessageHandler {
 public:
  VTCMessageHandler();
  VTCMessageHandler(const VTCMessageHandler&) = delete;
  VTCMessageHandler& operator=(const VTCMessageHandler&) = delete;
  virtual ~VTCMessageHandler();

  void InitializeMessageHandler(int mainModule, int subModule, const char16_t* moduleName);
  void DestroyMessageHandler();

  // reference: the parent of a child, the neighbour of a sibling; 0 for none.
  std::int32_t SubmitChildMessage(int code, tagSeverity severity, tagDialogFormat format,
                                  const VTCParameterList* parameters, std::int32_t reference, int mainModule,
                                  int subModule, const char16_t* moduleName, bool noStack);
  std::int32_t SubmitSiblingMessage(int code, tagSeverity severity, tagDialogFormat format,
                                    const VTCParameterList* parameters, std::int32_t reference, int mainModule,
                                    int subModule, const char16_t* moduleName, bool noStack);

  std::int32_t MergeStacks(std::int32_t resultStack, std::int32_t secondStack);
  std::int32_t MergeStacksChildren(std::int32_t resultStack, std::int32_t secondStack);
  std::int32_t GetStackSize(std::int32_t stackId);
  std::int32_t GetStackSizeChildren(std::int32_t stackId);
  bool ErrorOnStack(std::int32_t stackId);
  bool IsMessageOnStack(std::int32_t stackId);
  // Forgets the id; the service keeps its message.
  bool DeleteMessage(std::int32_t stackId);
  ComPtr<IUnknown> GetMessageObjectFromStackId(std::int32_t stackId);
  std::unique_ptr<VTCProductInformation> GetProductInfo();

 protected:
  ComPtr<IDispatch> GetMessageHandler() const { return handler_; }
  int GetMainModuleNumber() const { return mainModule_; }
  int GetSubModuleNumber() const { return subModule_; }
  const std::u16string& GetModuleName() const { return moduleName_; }

 private:
  void CreateParameterCollection(const VTCParameterList* parameters, IDispatch** out);
  std::int32_t submit(bool sibling, int code, tagSeverity severity, tagDialogFormat format,
                      const VTCParameterList* parameters, std::int32_t reference, int mainModule, int subModule,
                      const char16_t* moduleName, bool noStack);

  ComPtr<IDispatch> handler_;
  int mainModule_ = -1;
  int subModule_ = -1;
  std::u16string moduleName_;
  bool destroyed_ = false;
};

}  // namespace Vantor::VtNCommon::VtNMessageHandler
