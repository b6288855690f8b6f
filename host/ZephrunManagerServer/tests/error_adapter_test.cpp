// The server's errors through our message service: the HRESULTs the adapter makes, the texts
// a client gets as error description, and the mapping of status codes to messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ErrorModuleAdapter.hpp"
#include "ManagerIds.hpp"
#include "zpr/com/errorinfo.hpp"

using namespace zpr::com;
using namespace zpr::manager;

namespace {

// Checks the path of an error from creation to client: a call makes an HRESULT whose text is kept
// aside, RaiseComError publishes that text, and takeErrorDetails hands it out. The adapter is
// process-wide, so the fixture installs a new one for each test and removes it afterwards.
// Messages go to a log file of the fixture's own, which the tests read piece by piece.
class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    zpr::msgsvc::registerClassObjects();
    // The process id in the name keeps test processes that run at the same time out of each
    // other's log.
    log_ = std::filesystem::temp_directory_path() / ("zpr_adapter_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(log_);
    zpr::msgsvc::setLogPath(log_.string());
    auto a = std::make_unique<VTCErrorModuleAdapter>();
    ASSERT_EQ(a->Initialize(72, 0, 0, "1.8", "Zephrun"), S_OK);
    setErrorModuleAdapter(std::move(a));
  }
  void TearDown() override {
    setErrorModuleAdapter(nullptr);
    zpr::msgsvc::setLogPath({});
    std::filesystem::remove(log_);
  }
  // Log lines written since the last call.
  std::string newLog() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    std::string all = s.str();
    // substr throws when the start lies past the end, so the mark is capped; a log that is missing
    // or has become shorter gives an empty string.
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  static void loggingOn(bool on) {
    ComPtr<zpr::msgsvc::IComProductInformation> p;
    auto h = ComPtr<IUnknown>();
    ASSERT_EQ(CoCreateInstance(zpr::msgsvc::CLSID_MessageService, nullptr, 23, IUnknown::iid, h.putVoid()), S_OK);
    auto s = h.query<zpr::msgsvc::IComMessageService>();
    s->get_ProductInformation(p.put());
    p->put_Logging(on);
  }

  std::filesystem::path log_;
  std::size_t seen_ = 0;
};

// Plays the application that holds the lock. The angle brackets in its name must reach the log
// unescaped.
struct Owner : LockOwnerSource {
  HRESULT GetLockOwner(std::string& name, std::int32_t& index) override {
    name = "Calib<1>";
    index = 2;
    return S_OK;
  }
};

}  // namespace

// Runs first in the process: the counter starts there.
TEST_F(Adapter, FirstErrorsOfTheProcess) {
  // The message ids 67 and 76 do not show in the results: the low word just counts 1, 2.
  EXPECT_EQ(ZPRCreateError(67, "A", "0x1"), hr(0x80040001));
  EXPECT_EQ(ZPRCreateError(76), hr(0x80040002));
}

// Codes -1004 and 3003 are logged as 10000 plus their magnitude (11004, 13003), and -8219 is
// reported as -8226. Codes such as -5 or 8001 end in message 47 with the code in its text. In the
// rows with extra texts, an info message follows the error.
TEST_F(Adapter, MapResultToErrorTable) {
  Owner owner;
  struct Row {
    std::int32_t code;
    Text t1, t2;
    LockOwnerSource* object;
    std::string description;
    std::vector<std::string> logged;  // created and submitted messages, in order
  } rows[] = {
      {-1004, {}, {}, &owner, "Board access library error 1004.", {"error 0.11004 ", "error 72.131 "}},
      {-1004, {}, {}, nullptr, "Board access library error 1004.", {"error 0.11004 "}},
      {3003, {}, {}, nullptr, "Board access library error 3003.", {"error 0.13003 "}},
      {-2206, "open", "pipe", nullptr, "Engine host API error 2206. open pipe", {"error 72.2206 ", "info 72.48 #"}},
      {2207, {}, {}, nullptr, "Error code 2207.", {"error 72.47 "}},
      {-2207, {}, {}, nullptr, "Error code 2207.", {"error 72.47 "}},
      {-8219, {}, {}, nullptr, "Zephrun engine error -8226.", {"error 72.8226 "}},
      {-8226, {}, {}, nullptr, "Zephrun engine error -8226.", {"error 72.8226 "}},
      {-7006, {}, {}, nullptr, "Error code -7006.", {"error 72.47 "}},
      {8001, {}, {}, nullptr, "Error code 8001.", {"error 72.47 "}},
      {-8001, "x", {}, nullptr, "Argument serialisation error -8001. x", {"error 72.8001 ", "info 72.49 #"}},
      {-7003, {}, {}, nullptr, "Host message queue error -7003.", {"error 72.7003 "}},
      {-5, {}, {}, nullptr, "Error code -5.", {"error 72.47 "}},
  };
  // Moves the read mark past anything set-up logged, so that the first row sees only its own
  // messages.
  newLog();
  for (const auto& r : rows) {
    const HRESULT h = MapResultToError(r.code, r.t1, r.t2, r.object);
    // Only the high word is compared, because the low word is a running number.
    EXPECT_EQ(std::uint32_t(h) & 0xFFFF0000u, 0x80040000u) << r.code;
    EXPECT_EQ(RaiseComError(h), h);
    const auto details = takeErrorDetails(h);
    EXPECT_EQ(utf8FromUtf16(details.description), r.description) << r.code;
    EXPECT_EQ(utf8FromUtf16(details.source), kProgId);
    const std::string log = newLog();
    // Each search starts where the previous message was found, so order counts: 0.11004 must come
    // before 72.131. A missing message leaves the position alone, and the rest are still looked
    // for.
    std::size_t at = 0;
    for (const auto& l : r.logged) {
      const auto found = log.find(l, at);
      EXPECT_NE(found, std::string::npos) << r.code << ": " << l << " in\n" << log;
      at = found == std::string::npos ? at : found;
    }
    if (r.object) { EXPECT_NE(log.find("locked by the application 'Calib<1>' (index 2)"), std::string::npos) << log; }
  }
  EXPECT_EQ(MapResultToError(0), 0);
  EXPECT_EQ(newLog(), "");
}

TEST_F(Adapter, PublishedTextIsTakenOnceAndWithoutAdapterNothingIsMade) {
  const HRESULT h = ZPRCreateError(24, "Board1", "0");
  RaiseComError(h);
  EXPECT_EQ(utf8FromUtf16(takeErrorDetails(h).description),
            "The application on the board 'Board1' (board index 0) is no longer valid.");
  // The first take used up the text, so raising the same HRESULT again finds none.
  RaiseComError(h);
  EXPECT_EQ(takeErrorDetails(h).description, u"");
  setErrorModuleAdapter(nullptr);
  EXPECT_EQ(MapResultToError(-1004), -1004);
  EXPECT_EQ(ZPRCreateError(24), S_OK);
  EXPECT_EQ(ZPRSubmitInfo(3), S_OK);
  EXPECT_EQ(RaiseComError(E_FAIL), E_FAIL);
}

TEST_F(Adapter, WrappedCounterSkipsWaitingTextsAndUnpublishedTextsAreBounded) {
  loggingOn(false);
  // Borrowed pointer: the adapter belongs to the global slot and lives until that is set again.
  auto* a = errorModuleAdapter();
  const HRESULT waiting = a->CreateError(3);
  // Ten more than the 65536 values of the low word, so the counter must come past the waiting
  // error's number and leave it out.
  for (int i = 0; i < 65536 + 10; ++i) {
    const HRESULT h = a->CreateError(3);
    ASSERT_NE(h, waiting) << i;
    // Publishing takes the text out of the kept ones, so only the waiting error's is left after
    // the loop.
    a->SetErrorInfoFor(h);
  }
  takeErrorDetails(0);
  EXPECT_EQ(a->keptTexts(), 1u);
  for (std::size_t i = 0; i < VTCErrorModuleAdapter::kMaxKeptTexts + 100; ++i) a->CreateError(3);
  EXPECT_EQ(a->keptTexts(), VTCErrorModuleAdapter::kMaxKeptTexts);
  loggingOn(true);
}

TEST_F(Adapter, ErrorsFromManyThreadsGetUniqueResults) {
  loggingOn(false);
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<HRESULT>> made(10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) made[t].push_back(ZPRCreateError(47, std::to_string(i)));
    });
  for (auto& th : threads) th.join();
  std::set<HRESULT> all;
  for (auto& v : made)
    for (HRESULT h : v) {
      EXPECT_EQ(std::uint32_t(h) & 0xFFFF0000u, 0x80040000u);
      all.insert(h);
    }
  // 10 threads times 1000 errors stay below 65536, so a wrapped counter cannot be the cause of a
  // duplicate.
  EXPECT_EQ(all.size(), 10000u);
  loggingOn(true);
}
