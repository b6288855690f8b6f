// The per-thread error object.
#include "zpr/com/errorinfo.hpp"

namespace zpr::com {

namespace {

// Keeps the last reported error of each thread as an object with a source, a description, a help
// reference and a GUID. reportError builds such an object and stores it in the thread's slot, then
// returns the code it was given so that a failing method can return the call directly.
// takeErrorDetails reads the object back on the same thread, and doing so empties the slot.
class ErrorObject final : public Object<ErrorObject, IErrorInfo, ICreateErrorInfo> {
 public:
  HRESULT GetGUID(GUID* g) override {
    if (!g) return E_INVALIDARG;
    *g = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* s) override { return give(source_, s); }
  HRESULT GetDescription(BSTR* s) override { return give(description_, s); }
  HRESULT GetHelpFile(BSTR* s) override { return give(helpFile_, s); }
  HRESULT GetHelpContext(DWORD* c) override {
    if (!c) return E_INVALIDARG;
    *c = helpContext_;
    return S_OK;
  }
  HRESULT SetGUID(REFIID g) override {
    guid_ = g;
    return S_OK;
  }
  HRESULT SetSource(const char16_t* s) override { return take(source_, s); }
  HRESULT SetDescription(const char16_t* s) override { return take(description_, s); }
  HRESULT SetHelpFile(const char16_t* s) override { return take(helpFile_, s); }
  HRESULT SetHelpContext(DWORD c) override {
    helpContext_ = c;
    return S_OK;
  }

 private:
  // The caller owns the returned BSTR. An empty string yields an allocated one of length zero, so
  // null means out of memory.
  static HRESULT give(const std::u16string& v, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = SysAllocStringLen(v.data(), std::uint32_t(v.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT take(std::u16string& v, const char16_t* s) {
    v = s ? s : u"";
    return S_OK;
  }
  GUID guid_{};
  std::u16string source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

thread_local ComPtr<IErrorInfo> threadError;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  auto e = makeObject<ErrorObject>();
  *out = static_cast<ICreateErrorInfo*>(e.detach());
  return S_OK;
}

HRESULT SetErrorInfo(DWORD, IErrorInfo* info) {
  threadError = ComPtr<IErrorInfo>(info);
  return S_OK;
}

// Ownership moves to the caller and the slot becomes empty, so a second call returns S_FALSE with
// a null pointer.
HRESULT GetErrorInfo(DWORD, IErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = threadError.detach();
  return *out ? S_OK : S_FALSE;
}

HRESULT reportError(HRESULT code, std::u16string_view description, std::u16string_view source, REFIID iid) {
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.put()))) return code;
  const std::u16string d(description), s(source);
  create->SetDescription(d.c_str());
  create->SetSource(s.c_str());
  create->SetGUID(iid);
  SetErrorInfo(0, create.query<IErrorInfo>().get());
  return code;
}

// The converted strings are temporaries that live until the inner call returns, which is long
// enough because that call copies both.
HRESULT reportError(HRESULT code, std::string_view description, std::string_view source, REFIID iid) {
  return reportError(code, std::u16string_view(utf16FromUtf8(description)), utf16FromUtf8(source), iid);
}

// With no error object stored, only the code is filled in.
ErrorDetails takeErrorDetails(HRESULT code) {
  ErrorDetails d;
  d.code = code;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return d;
  Bstr source, description;
  info->GetSource(source.put());
  info->GetDescription(description.put());
  info->GetGUID(&d.iid);
  d.source = source.text();
  d.description = description.text();
  return d;
}

}  // namespace zpr::com
