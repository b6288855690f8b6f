// IUnknown, the owning pointer ComPtr, and the implementation base every object of this
// layer derives: one reference count, QueryInterface over the listed interfaces with one
// identity, a process-wide count of live objects (tests check it returns to 0) and the
// module lock count that decides when a server may shut down.
#pragma once

#include <atomic>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zpr/com/base.hpp"

namespace zpr::com {

struct IUnknown {
  static constexpr IID iid = guid("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
  ~ComPtr() { reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  // Adopts a reference the caller already owns (an out parameter's).
  static ComPtr adopt(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to an out parameter.
  T* detach() { return std::exchange(p_, nullptr); }
  // For out parameters: releases what is held and gives the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }

  template <class U>
  ComPtr<U> query() const {
    ComPtr<U> r;
    if (p_) p_->QueryInterface(U::iid, r.putVoid());
    return r;
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) {
  return a.get() == b.get();
}

// Identity: the IUnknown pointers of the same object compare equal.
bool sameObject(IUnknown* a, IUnknown* b);

// Objects alive in this process (every object of this layer, proxies included).
long liveObjects();
// Module lock count: objects that keep a server alive (class objects locked by clients,
// served objects, enumerators) and LockServer(TRUE).
long moduleLockCount();
long lockModule();
long unlockModule();
// Called (on the thread that unlocks) when the count drops to 0.
void setModuleIdleCallback(void (*callback)());

namespace detail {
void objectCreated();
void objectDestroyed();

template <class I>
bool findInterface(REFIID riid) {
  if (riid == I::iid) return true;
  if constexpr (!std::is_same_v<I, IUnknown>) return findInterface<typename I::Base>(riid);
  else return false;
}

// The listed interface (or one it derives) with that id, as the object's pointer to it.
template <class I>
void* castChain(I* p, REFIID riid) {
  if (riid == I::iid) return p;
  if constexpr (!std::is_same_v<I, IUnknown>)
    return castChain<typename I::Base>(static_cast<typename I::Base*>(p), riid);
  else return nullptr;
}
template <class Self, class... Interfaces>
void* castListed(Self* self, REFIID riid) {
  void* out = nullptr;
  (void)((findInterface<Interfaces>(riid) ? (out = castChain<Interfaces>(static_cast<Interfaces*>(self), riid), true)
                                          : false) ||
         ...);
  return out;
}
}  // namespace detail

enum class ModuleLock { No, Yes };

// Implementation of IUnknown for a class that derives the listed interfaces. The first one
// is the object's identity. Construct through makeObject (reference count 1).
template <class Self, class... Interfaces>
class Object : public Interfaces... {
 public:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IUnknown::iid) {
      *out = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      *out = detail::castListed<Object, Interfaces...>(this, riid);
      if (!*out) *out = static_cast<Self*>(this)->queryExtra(riid);
    }
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete static_cast<Self*>(this);
    return n;
  }
  IUnknown* identity() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

 protected:
  explicit Object(ModuleLock lock = ModuleLock::No) : locks_(lock == ModuleLock::Yes) {
    detail::objectCreated();
    if (locks_) lockModule();
  }
  virtual ~Object() {
    if (locks_) unlockModule();
    detail::objectDestroyed();
  }
  // Interfaces answered besides the listed ones (tear-offs, aggregated parts).
  void* queryExtra(REFIID) { return nullptr; }

 private:
  std::atomic<ULONG> refs_{1};
  bool locks_;
};

// Implementation of IUnknown for a class that can be aggregated. With an outer object (the
// controlling unknown) the IUnknown methods of every listed interface go to the outer one,
// and this object's own identity and lifetime are its inner unknown, which only the outer
// object holds; without one the inner unknown controls. Construct through createInstance.
template <class Self, class... Interfaces>
class AggregatableObject : public Interfaces... {
 public:
  static constexpr bool aggregatable = true;

  HRESULT QueryInterface(REFIID riid, void** out) override { return outer_->QueryInterface(riid, out); }
  ULONG AddRef() override { return outer_->AddRef(); }
  ULONG Release() override { return outer_->Release(); }
  // The non-delegating unknown: what an outer object holds (and the identity when alone).
  IUnknown* innerUnknown() { return &inner_; }
  IUnknown* controllingUnknown() const { return outer_; }

 protected:
  explicit AggregatableObject(IUnknown* outer, ModuleLock lock = ModuleLock::No)
      : inner_(*this), outer_(outer ? outer : &inner_), locks_(lock == ModuleLock::Yes) {
    detail::objectCreated();
    if (locks_) lockModule();
  }
  virtual ~AggregatableObject() {
    if (locks_) unlockModule();
    detail::objectDestroyed();
  }
  void* queryExtra(REFIID) { return nullptr; }

 private:
  struct Inner final : IUnknown {
    explicit Inner(AggregatableObject& o) : owner(o) {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
      if (!out) return E_POINTER;
      *out = nullptr;
      if (riid == IUnknown::iid) {
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
      }
      *out = detail::castListed<AggregatableObject, Interfaces...>(&owner, riid);
      if (!*out) *out = static_cast<Self&>(owner).queryExtra(riid);
      if (!*out) return E_NOINTERFACE;
      owner.AddRef();  // through the controlling unknown, like any call on the interface
      return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
      const ULONG n = --refs;
      if (n == 0) delete static_cast<Self*>(&owner);
      return n;
    }
    AggregatableObject& owner;
    std::atomic<ULONG> refs{1};
  };

  Inner inner_;
  IUnknown* outer_;  // not owned: the outer object holds the inner unknown
  bool locks_;
};

// A new aggregatable object asked for riid. An outer object may ask only for IUnknown and
// gets the inner unknown (CLASS_E_NOAGGREGATION otherwise).
template <class T, class... Args>
HRESULT createInstance(IUnknown* outer, REFIID riid, void** out, Args&&... args) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer && riid != IUnknown::iid) return CLASS_E_NOAGGREGATION;
  T* object = new (std::nothrow) T(outer, std::forward<Args>(args)...);
  if (!object) return E_OUTOFMEMORY;
  IUnknown* inner = object->innerUnknown();
  const HRESULT h = inner->QueryInterface(riid, out);
  inner->Release();
  return h;
}

// A new object with one reference, owned by the returned pointer.
template <class T, class... Args>
ComPtr<T> makeObject(Args&&... args) {
  return ComPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace zpr::com
