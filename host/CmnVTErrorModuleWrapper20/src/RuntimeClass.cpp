/*
 * Keeps a name-to-class table so that objects can be created and type-checked at run time.
 * Constructing a CRuntimeClass enters it in the shared registry and destroying it removes it;
 * FromName and the static CreateObject look classes up there. IsKindOf needs no registry, as it
 * follows the base class pointers.
 */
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
// Made by the first class and freed with the last, so that it outlives the classes of
// libraries unloaded at exit and does not stay behind when this library is unloaded.
std::mutex g_registryMutex;
Registry* g_registry = nullptr;
Registry& registry() {
  std::lock_guard lock(g_registryMutex);
  if (!g_registry) g_registry = new Registry;
  return *g_registry;
}

}  // namespace

CRuntimeClass::CRuntimeClass(const char* className, int objectSize, Factory create, const CRuntimeClass* baseClass)
    : m_lpszClassName(className), m_nObjectSize(objectSize), m_pfnCreateObject(create), m_pBaseClass(baseClass) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The key is a view of the name, so the text has to outlive the entry. A second class with the
  // same name replaces the first.
  r.classes[m_lpszClassName] = this;
}

CRuntimeClass::~CRuntimeClass() {
  std::lock_guard registryLock(g_registryMutex);
  if (!g_registry) return;
  // The inner lock has to end before the delete below, because its mutex lives inside the
  // registry.
  bool empty = false;
  {
    std::lock_guard lock(g_registry->mutex);
    auto& classes = g_registry->classes;
    // The entry goes only if it is still this class; a later one with the same name stays.
    if (auto it = classes.find(m_lpszClassName); it != classes.end() && it->second == this) classes.erase(it);
    empty = classes.empty();
  }
  if (empty) {
    delete g_registry;
    g_registry = nullptr;
  }
}

std::unique_ptr<CObject> CRuntimeClass::CreateObject() const {
  // A class without a factory, such as CObject, yields null.
  return m_pfnCreateObject ? m_pfnCreateObject() : nullptr;
}

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* baseClass) const {
  // The walk starts at the class itself, so a class counts as derived from itself.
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
