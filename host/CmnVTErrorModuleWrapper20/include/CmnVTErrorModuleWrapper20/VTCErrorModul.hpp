// The error module: an object bound to one module (main and sub module number, module name)
// that turns error, warning, message and log requests in its own class and dialog vocabulary
// into submits on the message service, and hands back the stack ids of the adapter.
//
// Error head, the packed description of one message:
//   bits 0-7 main module, 8-18 sub module, 19 module flag (attach the module numbers),
//   20-23 dialog, 24-27 class, 28-31 four further bits (kept, not interpreted).
#pragma once

#include "CmnVTErrorModuleWrapper20/RuntimeClass.hpp"
#include "MessageHandlerAdapter/VTCMessageGUIHandler.hpp"

enum VTERR_ClassEnum : int {
  VTERR_LogEntry = 0,
  VTERR_Message = 1,
  VTERR_Warning = 2,
  VTERR_Error = 3,
  VTERR_SevereError = 4,
  VTERR_SystemError = 5
};

enum VTERR_DialogEnum : int {
  VTERR_Dialog0 = 0,
  VTERR_Dialog1 = 1,
  VTERR_Dialog2 = 2,
  VTERR_Dialog3 = 3,
  VTERR_Dialog4 = 4,
  VTERR_Dialog5 = 5,
  VTERR_Dialog6 = 6,
  VTERR_Dialog7 = 7
};

enum VTERR_MainModEnum : int {};

// One message read back from a stack.
class ERRMOD_API VTCError : public CObject {
 public:
  VTCError();
  ~VTCError() override;

  // Stores head and code and splits the head into its fields.
  void SetError(std::int32_t head, std::int32_t code, const std::u16string& text);
  void SetErrorString(const std::u16string& text);
  const std::u16string& GetErrorString() const { return m_strError; }
  bool IsErrorStringEmpty() const { return m_strError.empty(); }
  std::int32_t GetErrorHead() const { return m_lErrorHead; }
  std::int32_t GetErrorCode() const { return m_lErrorCode; }
  VTERR_ClassEnum GetErrorClass() const { return m_eClass; }
  VTERR_DialogEnum GetDialog() const { return m_eDialog; }
  int GetDll() const { return m_iDll; }
  std::int32_t GetMainModule() const { return m_lMainModule; }
  std::int32_t GetSubModule() const { return m_lSubModule; }
  unsigned GetTopBits() const { return m_uTopBits; }

 private:
  std::int32_t m_lErrorHead = 0;
  int m_iDll = 0;
  std::int32_t m_lErrorCode = 0;
  unsigned m_uTopBits = 0;
  std::int32_t m_lMainModule = 0;
  std::int32_t m_lSubModule = 0;
  VTERR_ClassEnum m_eClass = VTERR_Message;
  VTERR_DialogEnum m_eDialog = VTERR_Dialog0;
  std::u16string m_strError;
  std::u16string m_strUnused;
};

class ERRMOD_API VTCErrorModul : public CObject {
  ZPR_DECLARE_DYNCREATE(VTCErrorModul)

 public:
  using VTCMessageGUIHandler = Vantor::VtNCommon::VtNMessageHandler::VTCMessageGUIHandler;
  using tagSeverity = Vantor::VtNCommon::VtNMessageHandler::tagSeverity;
  using tagDialogFormat = Vantor::VtNCommon::VtNMessageHandler::tagDialogFormat;

  VTCErrorModul();
  VTCErrorModul(const VTCErrorModul&) = delete;
  VTCErrorModul& operator=(const VTCErrorModul&) = delete;
  ~VTCErrorModul() override;

  // TRUE when this call connected the module. A failed connection leaves the module
  // unconnected for good: later submits give FALSE or E_FAIL.
  BOOL Create(VTERR_MainModEnum mainModule, unsigned subModule, unsigned unused, zpr::com::IDispatch* unusedDispatch,
              const char16_t* moduleName);
  void Destroy();
  void SetModuleName(const std::u16string& name);
  void SetMode(std::int32_t mode);
  std::int32_t GetMode() const { return m_lMode; }
  BOOL SetError(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, unsigned moduleFlag, unsigned code);
  BOOL SetError(std::int32_t head, std::int32_t code, const std::u16string& text);

  static tagSeverity ConvertClassEnum(VTERR_ClassEnum errorClass);
  static tagDialogFormat ConvertDialogFormat(VTERR_DialogEnum dialog);
  static void ConvertClassAndDialog(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, tagSeverity& severity,
                                    tagDialogFormat& format);
  static int GetMainModuleForDLL(int moduleFlag, int number);
  static int GetSubModuleForDll(int moduleFlag, int number);

 protected:
  // The new stack (stack id 0) or the message joins the given one; E_FAIL without adapter or
  // on any failure.
  std::int32_t SubmitErrorModuleMessage(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                                        std::int32_t code, std::int32_t stackId, const char16_t* parameter1,
                                        const char16_t* parameter2);
  // Parameters from the list's tail towards its head, at most 25.
  std::int32_t SubmitErrorModuleMessage(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                                        std::int32_t code, std::int32_t stackId, const CStringList* parameters);

  std::int32_t m_lMode = 0;
  std::u16string m_strModuleName = u"Unknown";
  unsigned m_uSubModule = 0;
  VTERR_MainModEnum m_eMainModule{};
  std::unique_ptr<VTCMessageGUIHandler> m_pAdapter;

 private:
  std::int32_t submit(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag, std::int32_t code,
                      std::int32_t stackId, const std::vector<std::u16string>& parameters);
};

// Fields of an error head.
constexpr VTERR_ClassEnum headClass(std::int32_t head) { return VTERR_ClassEnum((head >> 24) & 0xF); }
constexpr VTERR_DialogEnum headDialog(std::int32_t head) { return VTERR_DialogEnum((head >> 20) & 0xF); }
constexpr int headModuleFlag(std::int32_t head) { return (head >> 19) & 1; }
