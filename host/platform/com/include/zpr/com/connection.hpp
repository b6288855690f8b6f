// Connection points (event sources with cookies) and the enumerator of collections.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "zpr/com/dispatch.hpp"

namespace zpr::com {

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(void** out) = 0;
};

struct IConnectionPointContainer : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT EnumConnectionPoints(void** out) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) = 0;
};

struct IEnumVARIANT : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{00020404-0000-0000-C000-000000000046}");
  // Its table, registered in every process that loads this library, so that an enumerator
  // handed to another process answers there.
  static const InterfaceInfo& info();
  virtual HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** out) = 0;
};

// One event source inside its container object: its references are the container's, so a
// sink's holder keeps the container alive and no cycle forms. limit 0: any number of sinks;
// otherwise Advise beyond it gives CONNECT_E_ADVISELIMIT.
class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer& container, REFIID eventIid, std::size_t limit = 0);
  ~ConnectionPoint();

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(void** out) override;

  REFIID eventIid() const { return iid_; }
  std::size_t sinkCount() const;
  // The connected sinks by cookie, in connection order.
  std::vector<std::pair<DWORD, ComPtr<IUnknown>>> sinks() const;
  // Invoke(dispid, IID_NULL, 1024, DISPATCH_METHOD) on every sink in turn, with the
  // arguments in declaration order; onResult sees each sink's result. Returns the last one
  // (S_OK with no sink).
  HRESULT fire(DISPID id, std::vector<Variant> args, VARIANT* lastResult = nullptr,
               const std::function<void(DWORD cookie, HRESULT hr, const VARIANT& result)>& onResult = {});
  void unadviseAll();

 private:
  IConnectionPointContainer& container_;
  IID iid_;
  std::size_t limit_;
  mutable std::mutex mutex_;
  DWORD nextCookie_ = 1;
  std::vector<std::pair<DWORD, ComPtr<IUnknown>>> sinks_;
};

// FindConnectionPoint over a fixed set of points.
HRESULT findConnectionPoint(std::initializer_list<ConnectionPoint*> points, REFIID riid, IConnectionPoint** out);

struct IEnumConnectionPoints : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{B196B285-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT Next(ULONG count, IConnectionPoint** points, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** out) = 0;
};

// Enumerator over a container's points (each handed out with a reference). Next gives S_FALSE
// when it fetched fewer than asked, Skip when it reached the end first.
class ConnectionPointEnum final : public Object<ConnectionPointEnum, IEnumConnectionPoints> {
 public:
  explicit ConnectionPointEnum(std::vector<ComPtr<IConnectionPoint>> points, std::size_t position = 0);
  HRESULT Next(ULONG count, IConnectionPoint** points, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumConnectionPoints** out) override;

 private:
  std::vector<ComPtr<IConnectionPoint>> points_;
  std::size_t pos_ = 0;
};

// EnumConnectionPoints over a fixed set of points (an IEnumConnectionPoints into out).
HRESULT enumConnectionPoints(std::initializer_list<ConnectionPoint*> points, void** out);

// Enumerator over a copy of a collection's elements. A count above 1 is E_INVALIDARG; a
// count of 0 fetches nothing (the caller's array may be empty). A clone starts where its
// original stands.
class EnumVariant final : public Object<EnumVariant, IEnumVARIANT> {
 public:
  explicit EnumVariant(std::vector<Variant> items, std::size_t position = 0);
  HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumVARIANT** out) override;

 private:
  std::vector<Variant> items_;
  std::size_t pos_ = 0;
};

}  // namespace zpr::com
