// A remote object as its client sees it: IDispatch over the object's bus interfaces, its
// connection points (sinks exported from this thread), and re-binding on another thread.
#pragma once

#include "channel.hpp"
#include "zpr/com/connection.hpp"

namespace zpr::com::bus {

class RemoteObject final : public Object<RemoteObject, IDispatch, IConnectionPointContainer, IThreadMarshal> {
 public:
  RemoteObject(std::shared_ptr<Channel> channel, std::string peer, std::string path, const InterfaceInfo* table);
  ~RemoteObject() override;

  HRESULT GetTypeInfoCount(std::uint32_t* count) override;
  HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, void** info) override;
  HRESULT GetIDsOfNames(REFIID riid, char16_t** names, std::uint32_t count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, std::uint32_t* argErr) override;
  HRESULT EnumConnectionPoints(void** out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
  HRESULT unmarshalHere(REFIID riid, void** out) override;

  // Answered by QueryInterface with the proxy itself (for the transport only).
  static constexpr IID iidRemote = guid("{2F0C7A1E-93B4-4D5A-8C6E-1B2A3C4D5E6F}");
  void* queryExtra(REFIID riid) { return riid == iidRemote ? this : nullptr; }
  const std::string& peer() const { return peer_; }
  const std::string& path() const { return path_; }
  Channel& channel() { return *channel_; }
  void countHandOut() { ++handOuts_; }
  // A call on the object interface with no arguments the caller needs to see.
  // Invoke(id, DISPATCH_METHOD) sent without waiting; done runs from a later wait.
  void invokeWithoutWaiting(DISPID id, std::vector<Variant> args, DWORD timeoutMs, InvokeDone done);
  HRESULT callObject(const char* member, const std::function<void(sdbus::MethodCall&)>& args,
                     std::optional<sdbus::MethodReply>& reply);

 private:
  const std::vector<const InterfaceInfo*>& tables();
  HRESULT gone() const;
  HRESULT makeCall(DISPID id, std::uint16_t flags, DISPPARAMS* params, const MemberInfo*& m,
                   std::optional<sdbus::MethodCall>& c);
  // Also writes in/out values back through the caller's VT_BYREF arguments (params).
  void readResult(const MemberInfo* m, sdbus::MethodReply& reply, VARIANT* result, DISPPARAMS* params = nullptr);

  std::shared_ptr<Channel> channel_;
  std::string peer_, path_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::vector<const InterfaceInfo*> tables_;
  bool described_ = false;
  std::uint64_t handOuts_ = 0;  // given back by the Release
  const InterfaceInfo* const givenTable_;  // as made: read by other threads
};

}  // namespace zpr::com::bus
