// The error module's apartment class served on a private bus: a late-bound client on another
// connection calls its members by name, and results, in/out arguments and effects are those
// of the direct call on a twin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "CmnVTErrorModuleWrapper20/MessageModuleCom.hpp"
#include "private_bus.hpp"
#include "server_library.hpp"
#include "twins.hpp"
#include "zpr/com/bus.hpp"
#include "zpr/msgsvc/msgsvc.hpp"

namespace com = zpr::com;
namespace ms = zpr::msgsvc;
using namespace zpr::errmod;

namespace {

using L = std::int32_t;

// What the merged stack is, in terms of the two given.
const char* relation(L merged, L first, L second) {
  return merged == 0 ? "none" : merged == first ? "first" : merged == second ? "second" : "other";
}

struct Outcome {
  com::HRESULT found = com::E_FAIL, merged = com::E_FAIL;
  L first = 0, second = 0;
};

// On its own thread and bus connection, as another process would: MergeStacks by name with
// both arguments by reference.
Outcome mergeByName(const std::string& busName, L first, L second) {
  Outcome o;
  com::CoInitialize(nullptr);
  {
    com::ComPtr<com::IDispatch> remote;
    o.found = com::lookupPublishedObject(busName, remote.put());
    if (com::SUCCEEDED(o.found)) {
      std::u16string name = u"MergeStacks";
      char16_t* names[] = {name.data()};
      com::DISPID id = 0;
      o.found = remote->GetIDsOfNames(com::IID_NULL, names, 1, 0, &id);
      o.first = first;
      o.second = second;
      com::VARIANT args[2];  // last first
      for (auto& [v, target] : {std::pair{&args[0], &o.second}, std::pair{&args[1], &o.first}}) {
        com::VariantInit(v);
        v->vt = com::VARTYPE(com::VT_BYREF | com::VT_I4);
        v->byref = target;
      }
      com::DISPPARAMS params{args, nullptr, 2, 0};
      com::Variant result;
      if (com::SUCCEEDED(o.found))
        o.merged = remote->Invoke(id, com::IID_NULL, 0, com::DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    }
  }
  com::closeThreadBus();
  com::CoUninitialize();
  return o;
}

// Runs call on a thread of its own while this thread serves its objects, for at most a minute.
void servedWhile(const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::thread caller([&] {
    call();
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < end) com::MsgWaitForMultipleObjects(0, nullptr, 20);
  caller.join();
}

// On its own thread and bus connection: one member by name, arguments by value; what came
// back is told there.
twins::Call invokeByName(const std::string& busName, const char16_t* member, std::vector<com::Variant> argsInOrder,
                         const twins::Stacks& stacks) {
  twins::Call call;
  com::CoInitialize(nullptr);
  {
    com::ComPtr<com::IDispatch> remote;
    com::HRESULT hr = com::lookupPublishedObject(busName, remote.put());
    std::u16string name(member);
    char16_t* names[] = {name.data()};
    com::DISPID id = 0;
    if (com::SUCCEEDED(hr)) hr = remote->GetIDsOfNames(com::IID_NULL, names, 1, 0, &id);
    std::vector<com::Variant> reversed(argsInOrder.rbegin(), argsInOrder.rend());
    com::DISPPARAMS params{reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
    com::Variant result;
    if (com::SUCCEEDED(hr))
      hr = remote->Invoke(id, com::IID_NULL, 0, com::DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    call = twins::called(hr, result, stacks);
  }
  com::closeThreadBus();
  com::CoUninitialize();
  return call;
}

class ErrorModuleOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ms::registerClassObjects();
    ASSERT_EQ(serverlib::callEntry(ZPR_ERRMOD_LIBRARY, "DllRegisterServer"), com::S_OK);
    com::CoInitialize(nullptr);
  }
  void TearDown() override {
    ms::setDialogAnswer(1);
    com::closeThreadBus();
    com::CoUninitialize();
    com::CoFreeUnusedLibraries();
    serverlib::callEntry(ZPR_ERRMOD_LIBRARY, "DllUnregisterServer");
  }
  com::ComPtr<IVTMessageModule2> create() {
    com::CLSID clsid{};
    EXPECT_EQ(com::CLSIDFromProgID(u"ErrorModuleDll.MessageModuleWrapperImpl3.1", &clsid), com::S_OK);
    com::ComPtr<IVTMessageModule2> m;
    EXPECT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, IVTMessageModule2::iid, m.putVoid()),
              com::S_OK);
    return m;
  }
  zpr::com::testing::PrivateBus bus_;
};

}  // namespace

// The members with arguments by value, each on a twin of its own: by name from another
// connection on one, directly on the other. (GetMessageObject stays in-process: the service
// stand-in's messages carry no tables, so a proxy of one cannot be read.)
TEST_F(ErrorModuleOnTheBus, MembersByNameAcrossTheBusEqualTheDirectCalls) {
  using twins::Stacks;
  auto viewer = create();
  ASSERT_TRUE(viewer);
  ASSERT_EQ(viewer->Initialize(nullptr, com::Bstr(u"Viewer").get(), 1, 1), com::S_OK);
  ms::setDialogAnswer(6);  // not the default: the user's response is seen to come back
  const com::Bstr twin(u"Twin"), again(u"Again"), x(u"x"), y(u"y");
  auto i = [](std::int32_t n) { return com::Variant::i4(n); };
  auto s = [](const char* text) { return com::Variant::str(text); };
  const com::Variant e = i(twins::kStackE), w = i(twins::kStackW), none;
  using twins::Direct;
  using twins::Out;
  const twins::MemberRow rows[] = {
      {u"CreateError",
       true,
       {i(91), e, s("x"), s("y")},
       Out::Value,
       [&](Direct& c) { return c.o.CreateError(91, c.s.e, x.get(), y.get(), &c.value); }},
      {u"CreateFormattedMessage",
       true,
       {i(2), i(3), i(0), i(92), w, s("x"), s("y")},
       Out::Value,
       [&](Direct& c) { return c.o.CreateFormattedMessage(2, 3, 0, 92, c.s.w, x.get(), y.get(), &c.value); }},
      {u"Display", true, {e, i(0)}, Out::Value, [](Direct& c) { return c.o.Display(c.s.e, 0, &c.value); }},
      {u"Display", true, {w, i(1)}, Out::Value, [](Direct& c) { return c.o.Display(c.s.w, 1, &c.value); }},
      {u"FreeStack", true, {e}, Out::None, [](Direct& c) { return c.o.FreeStack(c.s.e); }},
      {u"SetErrorInfoFromStack", true, {e}, Out::None, [](Direct& c) { return c.o.SetErrorInfoFromStack(c.s.e); }},
      {u"SetMode", true, {i(1)}, Out::None, [](Direct& c) { return c.o.SetMode(1); }},
      {u"SetMode", false, {i(1)}, Out::None, [](Direct& c) { return c.o.SetMode(1); }},
      {u"Destroy", true, {}, Out::None, [](Direct& c) { return c.o.Destroy(); }},
      {u"Initialize",
       false,
       {none, s("Twin"), i(7), i(4)},
       Out::None,
       [&](Direct& c) { return c.o.Initialize(nullptr, twin.get(), 7, 4); }},
      {u"Initialize",
       true,
       {none, s("Again"), i(1), i(2)},
       Out::None,
       [&](Direct& c) { return c.o.Initialize(nullptr, again.get(), 1, 2); }},
  };
  const std::string busName = "org.zephrun.Test.ErrorModuleTwin" + std::to_string(getpid());
  for (const auto& r : rows) {
    auto direct = create(), byName = create();
    ASSERT_TRUE(direct && byName);
    const Stacks a = r.initialized ? twins::prepareTwin(*direct.get()) : Stacks{};
    twins::startCall();
    Direct call{*direct.get(), a};
    const com::HRESULT hr = r.direct(call);
    const com::Variant value = twins::handedOut(hr, r.out, call);
    const std::string expected = twins::outcome(*direct.get(), *viewer.get(), a, twins::called(hr, value, a));
    SCOPED_TRACE(com::utf8FromUtf16(r.name) + ", direct:\n" + expected);

    const Stacks b = r.initialized ? twins::prepareTwin(*byName.get()) : Stacks{};
    ASSERT_EQ(com::publishObject(busName, byName.get()), com::S_OK);
    twins::startCall();
    twins::Call remote;
    servedWhile([&] { remote = invokeByName(busName, r.name, twins::withStacks(r.arguments, b), b); });
    com::withdrawObject(busName);
    EXPECT_EQ(twins::outcome(*byName.get(), *viewer.get(), b, remote), expected);
  }
}

TEST_F(ErrorModuleOnTheBus, MergeStacksByNameComesBackAcrossTheBus) {
  {
    auto m = create();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Initialize(nullptr, com::Bstr(u"Bus").get(), 7, 4), com::S_OK);
    auto stack = [&](bool error) {
      L id = 0;
      error ? m->CreateError(71, 0, nullptr, nullptr, &id) : m->CreateWarning(72, 0, nullptr, nullptr, &id);
      return id;
    };
    const L a1 = stack(false), b1 = stack(true);
    L direct = a1, directSecond = b1;
    ASSERT_EQ(m->MergeStacks(&direct, &directSecond), com::S_OK);

    const std::string name = "org.zephrun.Test.ErrorModule" + std::to_string(getpid());
    ASSERT_EQ(com::publishObject(name, m.get()), com::S_OK);
    const L a2 = stack(false), b2 = stack(true);
    Outcome o;
    servedWhile([&] { o = mergeByName(name, a2, b2); });
    com::withdrawObject(name);
    EXPECT_EQ(o.found, com::S_OK);
    ASSERT_EQ(o.merged, com::S_OK);
    EXPECT_EQ(directSecond, 0);
    EXPECT_EQ(o.second, 0);
    EXPECT_STREQ(relation(o.first, a2, b2), relation(direct, a1, b1));
    EXPECT_NE(o.first, 0);
    m->FreeStack(direct);
    m->FreeStack(o.first);
  }
}
