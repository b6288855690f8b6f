// Per-thread error information: what a failing method leaves for its caller (source,
// description, interface), taken once by GetErrorInfo and carried across the bus with the
// failing HRESULT.
#pragma once

#include <string_view>

#include "zpr/com/variant.hpp"

namespace zpr::com {

struct IErrorInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{1CF2B120-547D-101B-8E65-08002B2BD119}");
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
  virtual HRESULT GetHelpFile(BSTR* file) = 0;
  virtual HRESULT GetHelpContext(DWORD* context) = 0;
};

struct ICreateErrorInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{22F03340-547D-101B-8E65-08002B2BD119}");
  virtual HRESULT SetGUID(REFIID guid) = 0;
  virtual HRESULT SetSource(const char16_t* source) = 0;
  virtual HRESULT SetDescription(const char16_t* description) = 0;
  virtual HRESULT SetHelpFile(const char16_t* file) = 0;
  virtual HRESULT SetHelpContext(DWORD context) = 0;
};

struct ISupportErrorInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{DF0B3D60-548F-101B-8E65-08002B2BD119}");
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

HRESULT CreateErrorInfo(ICreateErrorInfo** out);
// Replaces the calling thread's error object (null clears it).
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
// Takes the calling thread's error object: S_FALSE and null when there is none.
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** out);

// Sets the thread's error object and returns code, for `return reportError(...)`.
HRESULT reportError(HRESULT code, std::u16string_view description, std::u16string_view source = {},
                    REFIID iid = IID_NULL);
HRESULT reportError(HRESULT code, std::string_view descriptionUtf8, std::string_view sourceUtf8 = {},
                    REFIID iid = IID_NULL);

struct ErrorDetails {
  HRESULT code = S_OK;
  std::u16string source;
  std::u16string description;
  GUID iid{};
};
// Takes the thread's error object into plain values (empty texts when there is none).
ErrorDetails takeErrorDetails(HRESULT code);

}  // namespace zpr::com
