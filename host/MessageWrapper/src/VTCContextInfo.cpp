/*
 * Creates the service's context info, install context and parameter list as COM objects and keeps
 * them in handle classes. Copies of a VTCContextInfo share one counted record, which the last
 * share deletes together with its interface pointer. An install context takes that raw pointer
 * from the handle it is built from. Creation failures raise, but a missing interface leaves an
 * empty pointer, which require turns into E_POINTER when the object is used.
 */
#include "MessageWrapper/MsgBridge.hpp"
#include "Objects.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper {

using namespace detail;
using zpr::comsupport::check;
namespace ms = zpr::msgsvc;

struct VTCContextInfoImpl {
  // Starts at 1 for the constructing handle, which does not increment it.
  std::int32_t count = 1;
  com::ComPtr<ms::IContextInfo> info;
};

VTCContextInfo::VTCContextInfo() : m_pImpl(new VTCContextInfoImpl) {
  try {
    m_pImpl->info = createObject<ms::IContextInfo>(ms::CLSID_ContextInfo);
  } catch (...) {
    // A destructor does not run for a constructor that throws, so the record is freed here.
    release();
    throw;
  }
}

VTCContextInfo::VTCContextInfo(const VTCContextInfo& other) : m_pImpl(other.m_pImpl) {
  if (m_pImpl) ++m_pImpl->count;
}

VTCContextInfo& VTCContextInfo::operator=(const VTCContextInfo& other) {
  // Releasing a sole share before copying from itself would delete the record still needed.
  if (m_pImpl == other.m_pImpl) return *this;
  release();
  m_pImpl = other.m_pImpl;
  if (m_pImpl) ++m_pImpl->count;
  return *this;
}

VTCContextInfo::~VTCContextInfo() { release(); }

void VTCContextInfo::release() {
  if (m_pImpl && --m_pImpl->count == 0) delete m_pImpl;
  m_pImpl = nullptr;
}

ms::IContextInfo* VTCContextInfo::GetIContextInfo() const { return m_pImpl ? m_pImpl->info.get() : nullptr; }

VTCInstallContext::VTCInstallContext(const VTCContextInfo& info) {
  auto install = createObject<ms::IInstallContext>(ms::CLSID_InstallContext);
  require(install)->Install(info.GetIContextInfo());
  m_pObject = com::ComPtr<com::IUnknown>(install.get());
}

VTCInstallContext::~VTCInstallContext() = default;

VTCParameterList::VTCParameterList() { Initialize(); }
VTCParameterList::~VTCParameterList() = default;

void VTCParameterList::Initialize() {
  m_pList = createObject<ms::IComParameterList>(ms::CLSID_ParameterListCollection);
}

void VTCParameterList::AddIntern(const VARIANT value, const std::u16string& name) {
  // An unnamed value goes through Append and needs no BSTR.
  if (name.empty()) {
    require(m_pList)->Append(value);
    return;
  }
  com::Bstr text(name);
  if (!text.get()) zpr::comsupport::raiseError(com::E_OUTOFMEMORY);
  require(m_pList)->AppendNamed(value, text.get());
}

ms::IComParameterList* VTCParameterList::getList() const { return m_pList.get(); }

}  // namespace Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper
