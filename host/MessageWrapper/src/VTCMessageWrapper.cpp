/*
 * Wraps the service's message wrapper and its contexts in handles that share counted records; the
 * last share to go disposes of the COM object and deletes the record. A VTCMessageWrapper is set
 * up through one interface, used through another, and makes the VTCContext handles that are later
 * shown and disposed. The counts are plain integers, so handles sharing a record must not be
 * copied or destroyed on several threads at once.
 */
#include "MessageWrapper/MsgBridge.hpp"
#include "Objects.hpp"

#include <memory>

namespace Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper {

using namespace detail;
using zpr::comsupport::check;
namespace ms = zpr::msgsvc;

struct VTCMessageWrapperImpl {
  // Starts at 0 because each handle, the first included, adds its own share through IncrRefCount.
  std::int32_t count = 0;
  com::ComPtr<ms::IMessageWrapper> wrapper;
};

struct VTCContextImpl {
  std::int32_t count = 0;
  // Shared by the copies, so the object is disposed at most once, whichever handle asks for it.
  bool disposed = false;
  com::ComPtr<ms::IMessageContext> context;
};

namespace {

// A deleting last share must not throw out of a destructor: a failed Dispose is dropped there.
void disposeQuietly(com::IUnknown* object) noexcept {
  try {
    dispose(object);
  } catch (...) {
  }
}

}  // namespace

VTCMessageWrapper::VTCMessageWrapper(int mainModule, int subModule, const std::u16string& moduleName)
    : m_pImpl(new VTCMessageWrapperImpl) {
  // Taken before anything below can throw, so that DecrRefCount in the handler brings the count
  // from 1 to 0 and deletes the record.
  IncrRefCount();
  try {
    auto setup = createObject<ms::IMessageWrapperSetup>(ms::CLSID_MessageWrapper);
    com::Bstr name(moduleName);
    if (!name.get()) zpr::comsupport::raiseError(com::E_OUTOFMEMORY);
    require(setup)->Initialize(mainModule, subModule, name.get());
    // Asked for only after Initialize. An object that lacks this interface leaves the wrapper
    // empty and construction still succeeds; the later calls then raise E_POINTER.
    m_pImpl->wrapper = queryOrEmpty<ms::IMessageWrapper>(setup.get());
  } catch (...) {
    DecrRefCount();
    throw;
  }
}

VTCMessageWrapper::VTCMessageWrapper(const VTCMessageWrapper& other) : m_pImpl(other.m_pImpl) { IncrRefCount(); }

VTCMessageWrapper& VTCMessageWrapper::operator=(const VTCMessageWrapper& other) {
  if (m_pImpl == other.m_pImpl) return *this;
  DecrRefCount();
  m_pImpl = other.m_pImpl;
  IncrRefCount();
  return *this;
}

VTCMessageWrapper::~VTCMessageWrapper() { DecrRefCount(); }

void VTCMessageWrapper::IncrRefCount() {
  if (m_pImpl) ++m_pImpl->count;
}

bool VTCMessageWrapper::DecrRefCount() {
  // With other shares left, m_pImpl keeps its value here: operator= overwrites it next, and after
  // the destructor it is gone.
  if (!m_pImpl || --m_pImpl->count > 0) return false;
  if (m_pImpl->wrapper) disposeQuietly(m_pImpl->wrapper.get());
  delete m_pImpl;
  m_pImpl = nullptr;
  return true;
}

void VTCMessageWrapper::SetParentWindowHandle(int window) {
  check(require(m_pImpl->wrapper)->SetParentWindow(window));
}

// The context's record is owned here until the handle takes it: an empty wrapper raises
// before that.
VTCContext VTCMessageWrapper::CreateContext() {
  auto impl = std::make_unique<VTCContextImpl>();
  // A failing service leaves the context empty; Show then raises E_POINTER.
  require(m_pImpl->wrapper)->NewContext(impl->context.put());
  return VTCContext(impl.release());
}

VTCContext VTCMessageWrapper::CreateContext(int code, const VTCParameterList& parameters, tagSeverity severity,
                                            tagDialogFormat format) {
  auto impl = std::make_unique<VTCContextImpl>();
  require(m_pImpl->wrapper)->NewContextFor(code, severity, format, parameters.getList(), impl->context.put());
  return VTCContext(impl.release());
}

Variant VTCMessageWrapper::Submit(int code, tagSeverity severity, tagDialogFormat format,
                                  const VTCParameterList& parameters, int mainModule, int subModule,
                                  const std::u16string& moduleName) {
  com::Bstr name(moduleName);
  Variant result;
  // The service's failure is the caller's error, not an empty result.
  check(require(m_pImpl->wrapper)
            ->Submit(code, severity, format, parameters.getList(), mainModule, subModule, name.get(), &result));
  return result;
}

void VTCMessageWrapper::SubmitAndForget(int code, tagSeverity severity, tagDialogFormat format,
                                        const VTCParameterList& parameters, int mainModule, int subModule,
                                        const std::u16string& moduleName) {
  com::Bstr name(moduleName);
  require(m_pImpl->wrapper)
      ->SubmitAndForget(code, severity, format, parameters.getList(), mainModule, subModule, name.get());
}

ms::IComMessage* VTCMessageWrapper::SubmitSpecial1(int code, tagSeverity severity, tagDialogFormat format,
                                                   const VTCParameterList& parameters, int mainModule, int subModule,
                                                   const std::u16string& moduleName) {
  com::Bstr name(moduleName);
  com::ComPtr<ms::IComMessage> message;
  require(m_pImpl->wrapper)
      ->SubmitMessage(code, severity, format, parameters.getList(), mainModule, subModule, name.get(), message.put());
  // The reference passes to the caller, who must Release it; the result is null when no message
  // was supplied.
  return message.detach();
}

VTCContext::VTCContext(VTCContextImpl* impl) : m_pImpl(impl) { IncrRefCount(); }
VTCContext::VTCContext(const VTCContext& other) : m_pImpl(other.m_pImpl) { IncrRefCount(); }

VTCContext& VTCContext::operator=(const VTCContext& other) {
  if (m_pImpl == other.m_pImpl) return *this;
  DecrRefCount();
  m_pImpl = other.m_pImpl;
  IncrRefCount();
  return *this;
}

VTCContext::~VTCContext() { DecrRefCount(); }

void VTCContext::IncrRefCount() {
  if (m_pImpl) ++m_pImpl->count;
}

// Leaves this handle empty in each case and returns true just when the record was deleted.
bool VTCContext::DecrRefCount() {
  if (!m_pImpl) return false;
  if (--m_pImpl->count > 0) {
    m_pImpl = nullptr;
    return false;
  }
  // Skipped for a context disposed earlier through another handle: deleting the record then only
  // releases it.
  if (!m_pImpl->disposed && m_pImpl->context) {
    m_pImpl->disposed = true;
    disposeQuietly(m_pImpl->context.get());
  }
  delete m_pImpl;
  m_pImpl = nullptr;
  return true;
}

Variant VTCContext::Show() {
  // An empty handle, as Dispose leaves it, raises here. A copy of it still holds the record and
  // passes this check.
  if (!m_pImpl) zpr::comsupport::raiseError(com::E_POINTER);
  Variant result;
  check(require(m_pImpl->context)->Show(&result));
  return result;
}

void VTCContext::Dispose() {
  if (!m_pImpl) return;
  if (!m_pImpl->disposed) {
    // Set before the call, so a failing Dispose is raised once and not tried again by another
    // handle. The raise also skips DecrRefCount, so this handle keeps its share for now.
    m_pImpl->disposed = true;
    dispose(require(m_pImpl->context));
  }
  DecrRefCount();
}

}  // namespace Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper
