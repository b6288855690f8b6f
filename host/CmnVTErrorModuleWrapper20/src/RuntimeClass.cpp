#include "CmnVTErrorModuleWrapper20/RuntimeClass.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string_view, const CRuntimeClass*> classes;
};
Registry& registry() {
  static Registry& r = *new Registry;  // outlives the classes of libraries unloaded at exit
  return r;
}

}  // namespace

CRuntimeClass::CRuntimeClass(const char* className, int objectSize, Factory create, const CRuntimeClass* baseClass)
    : m_lpszClassName(className), m_nObjectSize(objectSize), m_pfnCreateObject(create), m_pBaseClass(baseClass) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.classes[m_lpszClassName] = this;
}

CRuntimeClass::~CRuntimeClass() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.classes.find(m_lpszClassName); it != r.classes.end() && it->second == this) r.classes.erase(it);
}

std::unique_ptr<CObject> CRuntimeClass::CreateObject() const {
  return m_pfnCreateObject ? m_pfnCreateObject() : nullptr;
}

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* baseClass) const {
  for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
    if (c == baseClass) return true;
  return false;
}

const CRuntimeClass* CRuntimeClass::FromName(const char* className) {
  if (!className) return nullptr;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(className);
  return it == r.classes.end() ? nullptr : it->second;
}

std::unique_ptr<CObject> CRuntimeClass::CreateObject(const char* className) {
  const CRuntimeClass* c = FromName(className);
  return c ? c->CreateObject() : nullptr;
}

const CRuntimeClass CObject::classCObject("CObject", int(sizeof(CObject)), nullptr, nullptr);

const CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }
CObject::~CObject() = default;
void CObject::Serialize(CArchive&) {}
void CObject::AssertValid() const {}
void CObject::Dump(CDumpContext&) const {}

bool CObject::IsKindOf(const CRuntimeClass* runtimeClass) const {
  return GetRuntimeClass()->IsDerivedFrom(runtimeClass);
}
