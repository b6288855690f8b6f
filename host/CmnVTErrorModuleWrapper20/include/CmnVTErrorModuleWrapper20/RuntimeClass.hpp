// The class-library pieces the error modules stand on, in a form of our own: a base object
// with a run-time class, a registry of run-time classes that creates an object from its
// class name, and the string list.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "CmnVTErrorModuleWrapper20/ErrorModuleApi.h"

using BOOL = int;
using CStringList = std::list<std::u16string>;

class CObject;
class CArchive;
class CDumpContext;

// One per class; registered by name while its library is loaded.
struct ERRMOD_API CRuntimeClass {
  using Factory = std::unique_ptr<CObject> (*)();
  CRuntimeClass(const char* className, int objectSize, Factory create, const CRuntimeClass* baseClass);
  ~CRuntimeClass();
  CRuntimeClass(const CRuntimeClass&) = delete;
  CRuntimeClass& operator=(const CRuntimeClass&) = delete;

  // Null for a class that cannot be created.
  std::unique_ptr<CObject> CreateObject() const;
  bool IsDerivedFrom(const CRuntimeClass* baseClass) const;
  static const CRuntimeClass* FromName(const char* className);
  // Null for an unknown name.
  static std::unique_ptr<CObject> CreateObject(const char* className);

  const char* m_lpszClassName;
  int m_nObjectSize;
  Factory m_pfnCreateObject;
  const CRuntimeClass* m_pBaseClass;
};

class ERRMOD_API CObject {
 public:
  virtual const CRuntimeClass* GetRuntimeClass() const;
  virtual ~CObject();
  virtual void Serialize(CArchive& archive);
  virtual void AssertValid() const;
  virtual void Dump(CDumpContext& context) const;

  bool IsKindOf(const CRuntimeClass* runtimeClass) const;
  static const CRuntimeClass classCObject;

 protected:
  CObject() = default;
};

// The run-time class of cls, and creation through it.
#define ZPR_DECLARE_DYNCREATE(cls)                                 \
 public:                                                          \
  static const CRuntimeClass class##cls;                          \
  static std::unique_ptr<CObject> CreateObject();                 \
  static const CRuntimeClass* GetThisClass() { return &class##cls; } \
  const CRuntimeClass* GetRuntimeClass() const override;

#define ZPR_IMPLEMENT_DYNCREATE(cls, base)                                                                \
  const CRuntimeClass cls::class##cls(#cls, int(sizeof(cls)), &cls::CreateObject, &base::class##base);  \
  std::unique_ptr<CObject> cls::CreateObject() { return std::make_unique<cls>(); }                      \
  const CRuntimeClass* cls::GetRuntimeClass() const { return &class##cls; }
