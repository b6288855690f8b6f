// The data streaming server's start and class-factory hand-over, on a private bus: the real
// program hands over and is reused; stand-in programs that hand over nothing show the
// command line, the bounded spawns and that a hand-over from another process is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "DataStreamingServer.hpp"
#include "ErrorModuleAdapter.hpp"
#include "ds_fixture.hpp"
#include "private_bus.hpp"
#include "zpr/com/apartment.hpp"
#include "zpr/com/bus.hpp"
#include "zpr/com/errorinfo.hpp"
#include "zpr/win32/registry.hpp"

namespace {

using namespace zpr::manager;
using namespace zpr::com;
using zprds_test::Sandbox;
namespace fs = std::filesystem;

class FakeFactory : public Dispatch<FakeFactory, zprds::IRTDataStreamingFactory> {
 public:
  HRESULT CreateInstance(IDispatch** object) override {
    *object = nullptr;
    return E_NOTIMPL;
  }
};

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

HRESULT handOver(IDispatch* target, std::int32_t code, IDispatch* factory) {
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_DISPATCH;
  args[0].pdispVal = factory;
  args[1].vt = VT_I4;
  args[1].lVal = code;
  DISPPARAMS p{args, nullptr, 2, 0};
  VARIANT r;
  VariantInit(&r);
  return target->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr);
}

class HandOver : public ::testing::Test {
 protected:
  zpr::com::testing::PrivateBus bus;
  Sandbox box{"handover"};
  void SetUp() override {
    CoInitialize(nullptr);
    zprds::registerDataStreamingInterfaces();
    box.install("R2010a", "7.10.0.499");
  }
  void TearDown() override {
    closeThreadBus();
    CoUninitialize();
  }
  // A stand-in program: logs its command line (one argument a line) and its id, then runs `tail`.
  fs::path standIn(const std::string& tail) {
    fs::path p = box.dir() / "standin.sh";
    std::ofstream(p) << "#!/bin/sh\necho $$ >> " << (box.dir() / "pids.log").string()
                     << "\nprintf '%s\\n' \"$0\" \"$@\" >> " << (box.dir() / "argv.log").string() << "\n"
                     << tail << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST_F(HandOver, TheRealServerHandsOverAndIsReusedUntilItDies) {
  VtCDataStreamingServer server(ZPR_DATASTREAMING);
  ComPtr<IDispatch> a, b;
  ASSERT_EQ(server.CreateStreamingObject(a), S_OK);
  ASSERT_TRUE(a);
  EXPECT_EQ(server.spawns(), 1);
  const pid_t first = server.childPid();
  ASSERT_EQ(server.CreateStreamingObject(b), S_OK);
  EXPECT_EQ(server.spawns(), 1);  // running, with its factory: no new process
  // The objects are the server's: State is 1 before any Start.
  VARIANT r;
  VariantInit(&r);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(a->Invoke(6, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(r.ulVal, 1u);
  a = nullptr;
  b = nullptr;
  // Killed: the next object comes from a new process and a new factory.
  kill(first, SIGKILL);
  ComPtr<IDispatch> c;
  ASSERT_EQ(server.CreateStreamingObject(c), S_OK);
  EXPECT_EQ(server.spawns(), 2);
  EXPECT_NE(server.childPid(), first);
  c = nullptr;
  kill(server.childPid(), SIGKILL);
}

// A second client whose call asks for a streaming object while the first start waits for
// its hand-over (the call is served inside that wait) meets the same start: one process,
// whose factory serves both.
class SecondClient : public Dispatch<SecondClient, zprds::IRTStreamingHandOver> {
 public:
  SecondClient(VtCDataStreamingServer& server, fs::path go) : server_(server), go_(std::move(go)) {}
  HRESULT HandOver(std::int32_t, IDispatch*) override {
    std::ofstream(go_.string()) << "go\n";  // lets the first start's program go on
    result = server_.CreateStreamingObject(object);
    return S_OK;
  }
  HRESULT result = E_UNEXPECTED;
  ComPtr<IDispatch> object;

 private:
  VtCDataStreamingServer& server_;
  fs::path go_;
};

TEST_F(HandOver, AStartAskedForDuringTheHandOverWaitMeetsTheStartUnderWay) {
  const fs::path go = box.dir() / "go";
  // The real program, held until the second client's call is inside the first start's wait.
  const fs::path program = standIn("while [ ! -f " + go.string() + " ]; do sleep 0.01; done\nexec " +
                                   std::string(ZPR_DATASTREAMING) + " \"$@\"");
  VtCDataStreamingServer server(program.string());
  auto second = makeObject<SecondClient>(server, go);
  const std::string name = "org.zephrun.Com.Test.SecondClient" + std::to_string(::getpid());
  ASSERT_EQ(publishObject(name, second->identity()), S_OK);
  std::atomic<HRESULT> called{E_UNEXPECTED};
  std::thread other([&] {
    for (int i = 0; i < 6000 && lines(box.dir() / "pids.log").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CoInitialize(nullptr);
    {
      ComPtr<IDispatch> target;
      HRESULT h = lookupPublishedObject(name, target.put());
      if (SUCCEEDED(h)) h = handOver(target.get(), 42, nullptr);
      called = h;
    }
    closeThreadBus();
    CoUninitialize();
  });
  ComPtr<IDispatch> first;
  const HRESULT h = server.CreateStreamingObject(first);
  other.join();
  withdrawObject(name);
  EXPECT_EQ(called.load(), S_OK);
  EXPECT_EQ(h, S_OK);
  EXPECT_EQ(second->result, S_OK);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second->object);
  const auto pids = lines(box.dir() / "pids.log");
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(server.spawns(), 1);
  first = nullptr;
  second->object = nullptr;
  for (const auto& p : pids) {
    ::kill(std::stoi(p), SIGKILL);
    ::waitpid(std::stoi(p), nullptr, WNOHANG);
  }
}

TEST_F(HandOver, WithoutARegisteredInstallationTheErrorNamesTheValueAndTheBuildsRegistrationMends) {
  zpr::win32::RegDeleteTree(zpr::win32::HKEY_LOCAL_MACHINE, "SOFTWARE\\MathWorks\\MATLAB");
  zpr::msgsvc::registerClassObjects();
  zpr::msgsvc::setLogPath((box.dir() / "msgsvc.log").string());
  auto adapter = std::make_unique<VTCErrorModuleAdapter>();
  ASSERT_EQ(adapter->Initialize(72, 0, 0, "1.8", "Zephrun"), S_OK);
  setErrorModuleAdapter(std::move(adapter));
  VtCDataStreamingServer server(ZPR_DATASTREAMING);
  ComPtr<IDispatch> object;
  const HRESULT h = server.CreateStreamingObject(object);
  ASSERT_TRUE(FAILED(h));
  RaiseComError(h);
  const std::string text = utf8FromUtf16(takeErrorDetails(h).description);
  for (const char* part : {"SOFTWARE\\MathWorks\\MATLAB", "MATLABROOT", "libmat.so", "zprmatroot"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;

  // What the build runs for its own installation.
  const std::string tool = std::string(ZPR_MATROOT_TOOL) + " " + ZPR_MATLAB_ROOT;
  ASSERT_EQ(std::system(tool.c_str()), 0);
  ASSERT_EQ(server.CreateStreamingObject(object), S_OK);
  ASSERT_TRUE(object);
  object = nullptr;
  kill(server.childPid(), SIGKILL);
  setErrorModuleAdapter(nullptr);
  zpr::msgsvc::setLogPath({});
}

TEST_F(HandOver, AProgramThatEndsWithoutHandingOverIsStartedThreeTimes) {
  const fs::path program = standIn("exit 0");
  VtCDataStreamingServer server(program.string());
  ComPtr<IDispatch> object;
  EXPECT_TRUE(FAILED(server.CreateStreamingObject(object)));
  EXPECT_FALSE(object);
  EXPECT_EQ(server.spawns(), VtCDataStreamingServer::kEarlyExitLimit);
  const auto argv = lines(box.dir() / "argv.log");
  ASSERT_EQ(argv.size(), 9u);
  std::set<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(argv[3 * i], program.string());
    EXPECT_EQ(argv[3 * i + 1], "/w");
    const std::string& t = argv[3 * i + 2];
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
    EXPECT_NE(t, "0");
    tokens.insert(t);
  }
  EXPECT_EQ(tokens.size(), 3u);  // every start its own hand-over
}

TEST_F(HandOver, OnlyTheStartedProcessMayHandOver) {
  // exec: the logged id is the sleeping process, so that killing it leaves nothing behind
  // holding the test's output open.
  const fs::path program = standIn("exec sleep 60");
  VtCDataStreamingServer server(program.string());
  std::atomic<HRESULT> wrongCode{S_OK}, foreign{S_OK};
  std::atomic<bool> reached{false};
  // Another process of the machine (here: another connection of this one) finds the
  // hand-over by its token and tries to hand over a factory of its own.
  std::thread other([&] {
    std::vector<std::string> argv;
    for (int i = 0; i < 3000 && argv.size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      argv = lines(box.dir() / "argv.log");
    }
    auto pids = lines(box.dir() / "pids.log");
    if (argv.size() >= 3) {
      CoInitialize(nullptr);
      ComPtr<IDispatch> target;
      if (SUCCEEDED(lookupPublishedObject(zprds::handOverBusName(std::stoul(argv[2])), target.put()))) {
        reached = true;
        auto fake = makeObject<FakeFactory>();
        wrongCode = handOver(target.get(), 41, fake.get());
        foreign = handOver(target.get(), 42, fake.get());
      }
      target = nullptr;
      closeThreadBus();
      CoUninitialize();
    }
    // Ends the stand-in, which ends the manager's wait.
    if (!pids.empty()) kill(std::stoi(pids[0]), SIGKILL);
  });
  const HRESULT h = server.EnsureRunning();
  other.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(wrongCode.load(), E_FAIL);
  EXPECT_EQ(foreign.load(), E_ACCESSDENIED);
  EXPECT_TRUE(FAILED(h));
  EXPECT_FALSE(server.hasFactory());
  EXPECT_EQ(server.spawns(), 1);
}

}  // namespace
