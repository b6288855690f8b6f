/*
 * Sends this module's class factory to a hand-over object that was published on the bus under a
 * token. The factory is wrapped in a dispatch object, since it is passed as a VT_DISPATCH
 * argument, and the receiver creates streams by calling CreateInstance on that wrapper.
 */
#include "HandOver.hpp"

#include <zpr/com/bus.hpp>

#include "DataStreaming.hpp"
#include "Trace.hpp"

namespace zprds {

namespace {
// The module's own class object of DataStreaming, in the form that crosses the bus.
class StreamingFactory : public Dispatch<StreamingFactory, IRTDataStreamingFactory> {
 public:
  explicit StreamingFactory(IClassFactory* factory) : factory_(factory) {}
  HRESULT CreateInstance(IDispatch** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    return factory_->CreateInstance(nullptr, I_RTDataStreaming::iid, reinterpret_cast<void**>(object));
  }

 private:
  ComPtr<IClassFactory> factory_;
};
}  // namespace

HRESULT SendClassFactory(unsigned long token, IClassFactory* factory) {
  if (!factory) return E_POINTER;
  ComPtr<IDispatch> handOver;
  HRESULT hr = lookupPublishedObject(handOverBusName(token), handOver.put());
  if (FAILED(hr)) {
    trace("No hand-over '%lu' to send the class factory to (0x%x).", token, static_cast<unsigned>(hr));
    return kNoSuchHandOver;
  }
  // This reference keeps the wrapper alive through the call. The argument only borrows the
  // pointer, which is why args is not cleared afterwards.
  auto wrapped = makeObject<StreamingFactory>(factory);
  // Arguments in reverse order: the factory, then the code.
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_DISPATCH;
  args[0].pdispVal = wrapped.get();
  args[1].vt = VT_I4;
  args[1].lVal = kHandOverCode;
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  // Dispatch id 1 is HandOver in the IRTStreamingHandOver table; the two must stay in step.
  hr = handOver->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  VariantClear(&result);
  if (FAILED(hr)) {
    trace("The manager refused the class factory or could not take it (0x%x).", static_cast<unsigned>(hr));
    // The detailed code goes only to the trace; callers see E_FAIL for every failed call.
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace zprds
