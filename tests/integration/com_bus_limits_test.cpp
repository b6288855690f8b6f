// The object layer across processes at its limits: long calls, big messages and a second
// client that must keep being served meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "private_bus.hpp"
#include "test_objects.hpp"
#include "zpr/com/bus.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;

namespace {

int runServerSwitch(const char* sw) {
  const pid_t p = fork();
  if (p == 0) {
    execl(ZPR_COM_TEST_SERVER, ZPR_COM_TEST_SERVER, sw, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(p, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HRESULT call(IDispatch* d, const char* name, std::vector<Variant> args, Variant* result = nullptr) {
  std::u16string n = utf16FromUtf8(name);
  char16_t* names[] = {n.data()};
  DISPID id = 0;
  if (HRESULT h = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id); FAILED(h)) return h;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS p{reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  Variant ignored;
  return d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, result ? result : &ignored, nullptr, nullptr);
}

class ComBusLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_EQ(runServerSwitch("-RegServer"), 0);
    registerTestInterfaces();
    enableBusActivation();
  }
  void TearDown() override {
    SetErrorInfo(0, nullptr);
    closeThreadBus();
    CoUninitialize();
    unsetenv("SYSTEMD_BUS_TIMEOUT");
    bus_.reset();
  }
  // The bus library reads its default call time-out when the connection opens.
  ComPtr<IDispatch> activate(const char* busDefaultTimeout = nullptr) {
    if (busDefaultTimeout) setenv("SYSTEMD_BUS_TIMEOUT", busDefaultTimeout, 1);
    CoInitialize(nullptr);
    ComPtr<IDispatch> calc;
    EXPECT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, calc.putVoid()), S_OK);
    return calc;
  }
  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace

// Without a scope a call waits as long as its reply takes, past the bus library's default;
// with one it ends as a time-out, never as a peer that is gone.
TEST_F(ComBusLimits, ACallEndsByItsReplyOrByItsOwnScope) {
  auto calc = activate("1");
  ASSERT_TRUE(calc);
  struct Row {
    DWORD scopeMs;  // INFINITE: no scope
    std::int32_t holdMs;
    HRESULT want;
  } rows[] = {{INFINITE, 2500, S_OK}, {1500, 4000, RPC_E_TIMEOUT}};
  for (const auto& r : rows) {
    std::optional<CallTimeout> scope;
    if (r.scopeMs != INFINITE) scope.emplace(r.scopeMs);
    Variant seen;
    EXPECT_EQ(call(calc.get(), "Hold", {Variant::i4(r.holdMs)}, &seen), r.want) << r.holdMs;
    SetErrorInfo(0, nullptr);
  }
  // The server is still there for this client.
  Variant sum;
  EXPECT_EQ(call(calc.get(), "Add", {Variant::i4(1), Variant::i4(2)}, &sum), S_OK);
}
