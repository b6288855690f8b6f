// Firing to three sinks whose second is gone: it is disconnected, the first and third are
// still called, and a sink that merely fails stays connected.
#include <gtest/gtest.h>

#include "EventFanOut.hpp"
#include "zpr/com/dispatch.hpp"

using namespace zpr::com;
using namespace zpr::manager;

namespace {

// Fires an event twice through a connection point and compares what each sink recorded. A Sink
// notes the call and answers with the HRESULT it was built with, so the same class plays a
// healthy, a failing and an unreachable client. Source only supplies the connection point that the
// sinks are advised on.
class Sink final : public Object<Sink, IDispatch> {
 public:
  explicit Sink(HRESULT answer) : answer_(answer) {}
  // A count of 0 says there is no type information, in line with GetTypeInfo's E_NOTIMPL.
  HRESULT GetTypeInfoCount(std::uint32_t* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, char16_t**, std::uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, std::uint16_t flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                 std::uint32_t*) override {
    ++calls;
    lastId = id;
    lastLcid = lcid;
    lastFlags = flags;
    // Null parameters count as no arguments.
    lastArgs = p ? p->cArgs : 0;
    return answer_;
  }
  int calls = 0;
  DISPID lastId = 0;
  LCID lastLcid = 0;
  std::uint16_t lastFlags = 0;
  std::uint32_t lastArgs = 0;

 private:
  HRESULT answer_;
};

class Source final : public Object<Source, IConnectionPointContainer> {
 public:
  HRESULT EnumConnectionPoints(void**) override { return E_NOTIMPL; }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    return findConnectionPoint({&point}, riid, out);
  }
  ConnectionPoint point{*this, guid("{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}")};
};

}  // namespace

TEST(FanOut, AGoneSinkIsDroppedAndTheOthersAreStillCalled) {
  auto source = makeObject<Source>();
  auto one = makeObject<Sink>(S_OK), gone = makeObject<Sink>(RPC_E_SERVER_UNAVAILABLE),
       failing = makeObject<Sink>(E_FAIL), three = makeObject<Sink>(S_OK);
  // Each Advise overwrites the cookie, so no sink can be disconnected singly later; unadviseAll
  // ends the connections instead.
  DWORD cookie = 0;
  for (auto* s : {one.get(), gone.get(), failing.get(), three.get()}) ASSERT_EQ(source->point.Advise(s, &cookie), S_OK);
  // The result is S_OK although two of the four sinks answer with an error.
  EXPECT_EQ(fireToSinks(source->point, 2, {Variant::i4(7), Variant::str("Running")}), S_OK);
  for (auto* s : {one.get(), gone.get(), failing.get(), three.get()}) EXPECT_EQ(s->calls, 1);
  // This sink comes after both that fail, so its record shows that the event got past them
  // unchanged.
  EXPECT_EQ(three->lastId, 2);
  EXPECT_EQ(three->lastLcid, 1024u);
  EXPECT_EQ(three->lastFlags, DISPATCH_METHOD);
  EXPECT_EQ(three->lastArgs, 2u);
  // Four were advised and one dropped.
  EXPECT_EQ(source->point.sinkCount(), 3u);
  fireToSinks(source->point, 2, {});
  // Still 1 after the second firing, while the sink that answers E_FAIL goes up to 2.
  EXPECT_EQ(gone->calls, 1);
  EXPECT_EQ(one->calls, 2);
  EXPECT_EQ(failing->calls, 2);
  EXPECT_EQ(three->calls, 2);
  source->point.unadviseAll();
}
