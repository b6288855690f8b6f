// The error module's apartment class served on a private bus: a late-bound client on another
// connection calls MergeStacks by name, and its in/out arguments come back as from a direct call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CmnVTErrorModuleWrapper20/MessageModuleCom.hpp"
#include "private_bus.hpp"
#include "server_library.hpp"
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

}  // namespace

TEST(ErrorModuleOnTheBus, MergeStacksByNameComesBackAcrossTheBus) {
  zpr::com::testing::PrivateBus bus;
  ms::registerClassObjects();
  ASSERT_EQ(serverlib::callEntry(ZPR_ERRMOD_LIBRARY, "DllRegisterServer"), com::S_OK);
  com::CoInitialize(nullptr);
  {
    com::CLSID clsid{};
    ASSERT_EQ(com::CLSIDFromProgID(u"ErrorModuleDll.MessageModuleWrapperImpl3.1", &clsid), com::S_OK);
    com::ComPtr<IVTMessageModule2> m;
    ASSERT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, IVTMessageModule2::iid, m.putVoid()),
              com::S_OK);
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
    std::atomic<bool> done{false};
    Outcome o;
    std::thread caller([&] {
      o = mergeByName(name, a2, b2);
      done = true;
    });
    // This thread serves the object until the caller is through.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < end) com::MsgWaitForMultipleObjects(0, nullptr, 20);
    caller.join();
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
  com::closeThreadBus();
  com::CoUninitialize();
  com::CoFreeUnusedLibraries();
  serverlib::callEntry(ZPR_ERRMOD_LIBRARY, "DllUnregisterServer");
}
