// IUnknown, the owning pointer ComPtr, and the implementation base every object of this
// layer derives: one reference count, QueryInterface over the listed interfaces with one
// identity, a process-wide count of live objects (tests check it returns to 0) and the
// module lock count that decides when a server may shut down.
#pragma once

#include <atomic>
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
      (void)((detail::findInterface<Interfaces>(riid) ? (*out = castTo<Interfaces>(riid), true) : false) || ...);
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
  template <class I>
  void* castTo(REFIID riid) {
    return castChain<I>(static_cast<I*>(this), riid);
  }
  template <class I>
  static void* castChain(I* p, REFIID riid) {
    if (riid == I::iid) return p;
    if constexpr (!std::is_same_v<I, IUnknown>)
      return castChain<typename I::Base>(static_cast<typename I::Base*>(p), riid);
    else return nullptr;
  }

  std::atomic<ULONG> refs_{1};
  bool locks_;
};

// A new object with one reference, owned by the returned pointer.
template <class T, class... Args>
ComPtr<T> makeObject(Args&&... args) {
  return ComPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace zpr::com
