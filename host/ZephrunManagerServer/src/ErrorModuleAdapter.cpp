/*
 * Talks to the message service through COM and turns status codes into HRESULTs with readable
 * text. One adapter per process holds a service object and two message handlers, one under the
 * server's module and one under module 0. Creating an error fetches its text from a handler and
 * keeps it in texts_ under a new HRESULT; RaiseComError later moves that text into the thread's
 * COM error information. Initialize has to succeed before messages can be submitted or created,
 * and the free functions return quietly when there is no adapter.
 */
#include "ErrorModuleAdapter.hpp"

#include <algorithm>
#include <exception>

#include "ManagerIds.hpp"
#include "zpr/com/errorinfo.hpp"

namespace zpr::manager {

using com::Bstr;
using com::ComPtr;
using com::E_FAIL;
using com::FAILED;
using com::S_OK;
using namespace msgsvc;

namespace {

// The sum of the COM context flags 1 + 2 + 4 + 16.
constexpr std::int32_t kCreateContext = 23;  // in-process server and handler, local and remote server

// The service's objects are created for IUnknown, run, then asked for their interface.
template <class I>
HRESULT createServiceObject(const com::CLSID& clsid, ComPtr<I>& out) {
  ComPtr<com::IUnknown> u;
  HRESULT hr = com::CoCreateInstance(clsid, nullptr, kCreateContext, com::IUnknown::iid, u.putVoid());
  if (FAILED(hr)) return hr;
  if (FAILED(hr = msgsvc::OleRun(u.get()))) return hr;
  return u->QueryInterface(I::iid, out.putVoid());
}

std::uint32_t g_errorCounter = 0;  // under the adapter's lock

// Guards the pointer, not the adapter's use: errorModuleAdapter() hands out a raw pointer that is
// valid until the adapter is replaced or cleared.
std::mutex g_adapterMutex;
std::unique_ptr<VTCErrorModuleAdapter> g_adapter;

}  // namespace

// Sets up the service first, then the two handlers. A failure returns at once and keeps what was
// made so far, which the destructor then ends.
HRESULT VTCErrorModuleAdapter::Initialize(std::int32_t module, std::int32_t subModule, std::int32_t,
                                          const std::string& version, const std::string& productName) {
  HRESULT hr = createServiceObject(CLSID_MessageService, service_);
  if (FAILED(hr)) return hr;
  module_ = module;
  subModule_ = subModule;
  version_ = version;
  Bstr v = Bstr::adopt(com::bstrFromUtf8(version));
  if (FAILED(hr = service_->Initialize(module, subModule, v.get()))) return hr;

  ComPtr<IComProductInformation> product;
  if (FAILED(hr = service_->get_ProductInformation(product.put()))) return hr;
  // The results of these three calls are ignored, so a header that cannot be logged does not fail
  // the start.
  product->put_DisplayMode(1);
  product->put_ProductName(Bstr::adopt(com::bstrFromUtf8(productName)).get());
  product->LogHeader(Bstr::adopt(com::bstrFromUtf8("Version: " + version)).get(), true, true);

  if (FAILED(hr = createServiceObject(CLSID_MessageHandlerBase, moduleMessages_))) return hr;
  if (FAILED(hr = moduleMessages_->Initialize(module, subModule, v.get()))) {
    // A handler that failed to initialize is dropped, so submit and create answer E_FAIL and the
    // destructor does not tear it down.
    moduleMessages_.reset();
    return hr;
  }
  if (FAILED(hr = createServiceObject(CLSID_MessageHandlerBase, plainMessages_))) return hr;
  if (FAILED(hr = plainMessages_->Initialize(0, 0, v.get()))) {
    plainMessages_.reset();
    return hr;
  }
  return S_OK;
}

VTCErrorModuleAdapter::~VTCErrorModuleAdapter() {
  {
    // The closing line must be logged before End, while the service is still running for this
    // module.
    std::lock_guard lock(mutex_);
    texts_.clear();
    order_.clear();
  }
  if (service_) {
    ComPtr<IComProductInformation> product;
    if (service_->get_ProductInformation(product.put()) == S_OK)
      product->LogTerminator(Bstr::adopt(com::bstrFromUtf8("The Zephrun Manager Server shut down.")).get());
    service_->End();
  }
  if (moduleMessages_) moduleMessages_->TearDown();
  if (plainMessages_) plainMessages_->TearDown();
}

namespace {
// A text a caller gave may be of any length; a message carries its start.
constexpr std::size_t kMaxParameterBytes = 4096;
std::string bounded(const std::string& text) {
  if (text.size() <= kMaxParameterBytes) return text;
  // A cut inside a UTF-8 character moves back to its first byte. With a two-byte character at
  // offsets 4095 and 4096, end goes from 4096 to 4095 and the character is left out whole.
  std::size_t end = kMaxParameterBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // a whole character
  return text.substr(0, end) + "...";
}
}  // namespace

// Absent texts are skipped, so text2 given alone becomes the first parameter. A null result means
// failure; no texts at all still give an empty list.
ComPtr<IComParameterList> VTCErrorModuleAdapter::parameters(const Text& text1, const Text& text2) {
  ComPtr<IComParameterList> list;
  if (FAILED(createServiceObject(CLSID_ParameterListCollection, list))) return {};
  for (const Text* t : {&text1, &text2})
    if (*t && FAILED(list->Append(com::Variant::str(bounded(**t))))) return {};
  return list;
}

HRESULT VTCErrorModuleAdapter::submit(std::int32_t id, std::int32_t severity, const Text& text1, const Text& text2) {
  // Null until Initialize has got as far as the module's handler.
  if (!moduleMessages_) return E_FAIL;
  auto list = parameters(text1, text2);
  if (!list) return E_FAIL;
  ComPtr<IComMessage> message;
  const HRESULT hr = moduleMessages_->SubmitChild(id, severity, 8, list.get(), nullptr, module_, subModule_,
                                                  Bstr::adopt(com::bstrFromUtf8(version_)).get(), message.put());
  return FAILED(hr) ? E_FAIL : hr;
}

HRESULT VTCErrorModuleAdapter::SubmitInfo(std::int32_t id, const Text& t1, const Text& t2) {
  return submit(id, Info, t1, t2);
}
HRESULT VTCErrorModuleAdapter::SubmitTrace(std::int32_t id, const Text& t1, const Text& t2) {
  return submit(id, Info, t1, t2);
}
HRESULT VTCErrorModuleAdapter::SubmitWarning(std::int32_t id, const Text& t1, const Text& t2) {
  return submit(id, Warning, t1, t2);
}

// Creates the message without submitting it, reads its English text and files that under the next
// free HRESULT, which the caller passes on as its error.
HRESULT VTCErrorModuleAdapter::create(IComMessageHandler* handler, std::int32_t module, std::int32_t subModule,
                                      std::int32_t id, const Text& text1, const Text& text2) {
  if (!handler) return E_FAIL;
  auto list = parameters(text1, text2);
  if (!list) return E_FAIL;
  ComPtr<IComMessage> message;
  if (FAILED(handler->CreateMessage(id, Error, 1, list.get(), nullptr, module, subModule,
                                    Bstr::adopt(com::bstrFromUtf8(version_)).get(), message.put())))
    return E_FAIL;
  // The calls to the service are finished before the lock is taken, so a slow answer does not hold
  // up other threads.
  auto created = message.query<IComCreatedMessage>();
  Bstr text;
  if (!created || FAILED(created->GetText(Bstr::adopt(com::bstrFromUtf8("en-us")).get(), 0, text.put()))) return E_FAIL;

  std::lock_guard lock(mutex_);
  // The low half wraps through 0; an id whose text is still waiting to be published is skipped.
  HRESULT hr;
  // Counter 1 gives 0x80040001, 0xFFFF gives 0x8004FFFF, and 0x10000 gives 0x80040000. The loop
  // ends because at most 4096 of the 65536 ids are in use.
  do {
    ++g_errorCounter;
    hr = HRESULT(0x80040000u | (g_errorCounter & 0xFFFFu));
  } while (texts_.count(hr));
  // order_ lists the keys of texts_ from oldest to newest, and both must change together. An
  // HRESULT evicted here can still be returned, but has no text left to publish.
  if (order_.size() >= kMaxKeptTexts) {
    texts_.erase(order_.front());
    order_.pop_front();
  }
  texts_.emplace(hr, text.utf8());
  order_.push_back(hr);
  return hr;
}

HRESULT VTCErrorModuleAdapter::CreateError(std::int32_t id, const Text& t1, const Text& t2) {
  return create(moduleMessages_.get(), module_, subModule_, id, t1, t2);
}
HRESULT VTCErrorModuleAdapter::CreateHlibError(std::int32_t id, const Text& t1, const Text& t2) {
  return create(plainMessages_.get(), 0, 0, id, t1, t2);
}

// Publishes a kept text once: it is taken out of the store, so a second call with the same HRESULT
// changes nothing. Success codes and unknown HRESULTs are ignored.
HRESULT VTCErrorModuleAdapter::SetErrorInfoFor(HRESULT hr) {
  if (hr >= 0) return S_OK;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    auto it = texts_.find(hr);
    if (it == texts_.end()) return S_OK;
    text = std::move(it->second);
    texts_.erase(it);
    // An id left behind in order_ would later evict the text of a newer error that reuses it.
    std::erase(order_, hr);
  }
  com::reportError(hr, text, kProgId, IID_IRTZephrunManagerServer);
  return S_OK;
}

std::size_t VTCErrorModuleAdapter::keptTexts() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

void setErrorModuleAdapter(std::unique_ptr<VTCErrorModuleAdapter> adapter) {
  // The old adapter is destroyed after the lock is released, because its destructor calls into the
  // service.
  std::unique_ptr<VTCErrorModuleAdapter> old;
  {
    std::lock_guard lock(g_adapterMutex);
    old = std::exchange(g_adapter, std::move(adapter));
  }
}

VTCErrorModuleAdapter* errorModuleAdapter() {
  std::lock_guard lock(g_adapterMutex);
  return g_adapter.get();
}

HRESULT ZPRSubmitInfo(std::int32_t id, const Text& t1, const Text& t2) {
  auto* a = errorModuleAdapter();
  return a ? a->SubmitInfo(id, t1, t2) : S_OK;
}
HRESULT ZPRSubmitWarning(std::int32_t id, const Text& t1, const Text& t2) {
  auto* a = errorModuleAdapter();
  return a ? a->SubmitWarning(id, t1, t2) : S_OK;
}
// Without an adapter no error is made and the result is S_OK.
HRESULT ZPRCreateError(std::int32_t id, const Text& t1, const Text& t2) {
  auto* a = errorModuleAdapter();
  return a ? a->CreateError(id, t1, t2) : S_OK;
}
HRESULT ZPRCreateHlibError(std::int32_t id, const Text& t1, const Text& t2) {
  auto* a = errorModuleAdapter();
  return a ? a->CreateHlibError(id, t1, t2) : S_OK;
}

HRESULT RaiseComError(HRESULT hr) {
  auto* a = errorModuleAdapter();
  if (!a || hr == S_OK) return hr;
  a->SetErrorInfoFor(hr);
  // Whatever error object the thread holds now is re-issued in the name of the server's class.
  ComPtr<com::IErrorInfo> info;
  // GetErrorInfo takes the error object away from the thread, so it has to be reported again. It
  // may be the text just published or one left by an inner call.
  if (com::GetErrorInfo(0, info.put()) == S_OK && info) {
    Bstr description;
    info->GetDescription(description.put());
    com::reportError(hr, description.utf8(), kProgId, IID_IRTZephrunManagerServer);
  }
  return hr;
}

// Picks a message id by range: -1004 becomes 11004 from the module 0 handler, -7004 becomes 7004,
// and an unlisted code such as 2150 becomes error 47 with the number as its text. Without an
// adapter the code comes back unchanged.
HRESULT MapResultToError(std::int32_t code, const Text& text1, const Text& text2, LockOwnerSource* object) {
  auto* a = errorModuleAdapter();
  if (!a || code == 0) return code;
  // Widened first, since negating the smallest 32-bit value would overflow.
  const std::int64_t absolute = code < 0 ? -std::int64_t(code) : code;
  HRESULT hr;
  if ((absolute >= 1000 && absolute <= 1999) || (absolute >= 3000 && absolute <= 3050)) {
    hr = a->CreateHlibError(std::int32_t(10000 + absolute));
    std::string owner;
    std::int32_t index = 0;
    // The lock owner's error is made in addition; the returned HRESULT stays that of 11004.
    if (absolute == 1004 && object && object->GetLockOwner(owner, index) == S_OK)
      a->CreateError(131, owner, std::to_string(index));
  } else if (absolute >= 2000 && absolute <= 2500) {
    static constexpr int known[] = {2000, 2001, 2002, 2003, 2004, 2100, 2101, 2102, 2103,
                                    2104, 2105, 2200, 2201, 2203, 2204, 2205, 2206};
    const bool listed = std::find(std::begin(known), std::end(known), absolute) != std::end(known);
    hr = listed ? a->CreateError(std::int32_t(absolute), text1, text2) : a->CreateError(47, std::to_string(absolute));
  } else if (code <= -7000 && code >= -8250) {
    const bool listed =
        (code <= -7001 && code >= -7005) || (code <= -8001 && code >= -8003) || (code <= -8200 && code >= -8245);
    if (!listed) hr = a->CreateError(47, std::to_string(code));
    else hr = a->CreateError(code == -8219 ? 8226 : std::int32_t(absolute), text1, text2);
  } else {
    hr = a->CreateError(47, std::to_string(code));
  }
  // The caller's texts are also submitted as an info, whichever branch ran. text2 without text1 is
  // not.
  if (text1) text2 ? a->SubmitInfo(48, text1, text2) : a->SubmitInfo(49, text1);
  return hr;
}

}  // namespace zpr::manager
