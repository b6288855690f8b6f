// The board object's connect road on fake boards whose engine is the fake engine, the
// application check against the platform manager, and board lookup through the server
// object: names, platforms and what the platform manager prints.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Board.hpp"
#include "Boards.hpp"
#include "ServerModule.hpp"
#include "ServerObject.hpp"
#include "engine_board.hpp"
#include "private_bus.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/com/apartment.hpp"
#include "zpr/com/bus.hpp"
#include "zpr/com/errorinfo.hpp"
#include "zpr/win32/registry.hpp"

using namespace zpr::com;
using namespace zpr::manager;
namespace fs = std::filesystem;

namespace {

std::string description(HRESULT hr) {
  RaiseComError(hr);
  return utf8FromUtf16(takeErrorDetails(hr).description);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Environment variables, the log path, the error adapter and the platform manager settings belong
// to the whole process, so whatever a test here changes must be put back in TearDown or the next
// test inherits it.
class Boards : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpr-boards-XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl has to be a writable array and dir_ can
    // be set only afterwards.
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    setenv("ZPR_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    setenv("ZPR_PLATFORMMANAGER_LOG", (dir_ / "tool.log").c_str(), 1);
    zpr::msgsvc::registerClassObjects();
    zpr::msgsvc::setLogPath((dir_ / "msgsvc.log").string());
    auto a = std::make_unique<VTCErrorModuleAdapter>();
    ASSERT_EQ(a->Initialize(72, 0, 0, "1.8", "Zephrun"), S_OK);
    setErrorModuleAdapter(std::move(a));
    setPlatformManagerPath(ZPR_PLATFORMMANAGER);
  }
  void TearDown() override {
    setPlatformManagerPath({});
    setPlatformManagerTimeoutMs(0);
    setErrorModuleAdapter(nullptr);
    zpr::msgsvc::setLogPath({});
    for (const char* v : {"ZPR_REGISTRY_DIR", "ZPR_PLATFORMMANAGER_LOG", "ZPR_PLATFORMS", "ZPR_PLATFORMMANAGER_EXIT"})
      unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string log() const { return readFile(dir_ / "msgsvc.log"); }
  std::string toolLog() const { return readFile(dir_ / "tool.log"); }
  // A tool standing in for the platform manager: a shell script.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it can be run. A second script of the same name replaces the first.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // A board with the fake engine, past its start-up, its engine of the given version.
  std::unique_ptr<zpr::test::FakeEngineBoard> engineBoard(std::uint32_t version = 0x01080000) {
    auto b = std::make_unique<zpr::test::FakeEngineBoard>(zpr::test::uniqueBoardName("rd"));
    b->hlib().view().setWord(0x27FF0000, 41);
    VtCRegistryAccess access(b->index(), HLIB_BUS, 12, nullptr);
    std::uint32_t engine = 0;
    EXPECT_EQ(access.FindEngineModule(engine), S_OK);
    b->hlib().view().setWord(engine + 8, version);
    b->hlib().view().setWord(engine + 4, 1);  // initialised: the sequence collection leaves it be
    return b;
  }
  // Runs the connect road on a board object made directly, without the server object. The object
  // is handed out even when the result is a failure, so callers look at the result first; without
  // out the reference is dropped on return.
  HRESULT connect(const std::string& name, ComPtr<VtCBoard>* out = nullptr) {
    auto board = makeObject<VtCBoard>();
    board->Initialize(name, -1, nullptr);
    const HRESULT hr = board->FinalConstruct();
    if (out) *out = board;
    return hr;
  }
  fs::path dir_;
};

}  // namespace

TEST(Stamps, FormatReadsEachFieldAndRefusesWhatIsOutOfRange) {
  struct Row {
    // Digits run from year to minute, with seconds after the point. What is left off takes a
    // default: month and day 1, 12 o'clock, zero minutes and seconds, so "2009" reads as 1 January
    // 2009, 12:00:00. An empty stamp gives 1970.
    const char* stamp;
    HRESULT result;
    const char* text;
  } rows[] = {
      {"200912311859.59", S_OK, "Thursday, 31. December 2009, 18:59:59"},
      {"200912311859", S_OK, "Thursday, 31. December 2009, 18:59:00"},
      {"2009", S_OK, "Thursday, 01. January 2009, 12:00:00"},
      {"", S_OK, "Thursday, 01. January 1970, 12:00:00"},
      {"20100101", S_OK, "Friday, 01. January 2010, 12:00:00"},
      {"200913011200.00", E_FAIL, ""},
      {"200912321200.00", E_FAIL, ""},
      {"200912312400.00", E_FAIL, ""},
      {"200912311260.00", E_FAIL, ""},
      {"200912311259.60", E_FAIL, ""},
      {"180012311259.00", E_FAIL, ""},
  };
  for (const auto& r : rows) {
    // The filler shows that a refusal empties the text instead of leaving it as it was.
    std::string text = "x";
    EXPECT_EQ(VtCBoard::FormatStamp(r.stamp, text), r.result) << r.stamp;
    EXPECT_EQ(text, r.text) << r.stamp;
  }
}

TEST_F(Boards, TheApplicationCheckComparesTheStampsOfBoardAndFile) {
  const fs::path app = dir_ / "app.bin";
  std::ofstream(app) << "image";
  auto board = makeObject<VtCBoard>();
  board->Initialize("rig", -1, nullptr);
  struct Row {
    // What the script prints is taken as the file's stamp. Stamps are compared without regard to
    // letter case, so "ab12" matches "AB12", and matching stamps need not be dates.
    std::string tool;  // script body
    std::string boardStamp;
    std::string file;
    std::string description;  // empty: consistent
  } rows[] = {
      {"printf 200912311859.59", "200912311859.59", app.string(), ""},
      {"printf ab12", "AB12", app.string(), ""},
      {"printf 201001011200.00", "200912311859.59", app.string(),
       "The application running on the 'rig' board and the application file on the PC are not consistent. Reload "
       "the application. The application '" +
           app.string() +
           "' modified on Thursday, 31. December 2009, 18:59:59 is running on the 'rig' board. The "
           "application file on PC '" +
           app.string() + "' was modified on Friday, 01. January 2010, 12:00:00."},
      {"printf broken; exit 3", "200912311859.59", app.string(),
       "platform manager failed to read the application "
       "stamp: Code: 3,\nText: broken"},
      {"echo ran >> " + (dir_ / "ran").string(), "1", (dir_ / "missing.bin").string(), "cannot be opened: 2: "},
  };
  for (const auto& r : rows) {
    setPlatformManagerPath(script("pm", r.tool));
    const HRESULT hr = board->CheckApplication(r.file, r.boardStamp);
    if (r.description.empty()) {
      EXPECT_EQ(hr, S_OK) << r.tool;
    } else {
      EXPECT_NE(description(hr).find(r.description), std::string::npos) << r.tool << "\n" << description(hr);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "ran")) << "the tool ran for a file that is not there";

  // The real tool gets a path with a quote and a blank as one argument.
  setPlatformManagerPath(ZPR_PLATFORMMANAGER);
  const fs::path odd = dir_ / "it's an \"app\".bin";
  std::ofstream(odd) << "image";
  // The board's stamp is worked out in this process and the file's by the tool, so S_OK also shows
  // that both arrive at the same stamp.
  EXPECT_EQ(board->CheckApplication(odd.string(), zpr::applicationStamp(odd)), S_OK);
  // The scripts above do not write to this log, so the real tool's single run is all it holds: the
  // option, a tab and the path, unsplit and with its quotes intact.
  EXPECT_EQ(toolLog(), "-d\t" + odd.string() + "\n");
}

TEST_F(Boards, TheConnectRoadOnTheFakeEngine) {
  struct Row {
    // One byte per part, highest first: 0x01080100 is reported as 1.8.1. The lowest byte does not
    // matter to the check, as 0x01080005 connects just like 0x01080000.
    std::uint32_t version;
    bool disableCheck;
    std::string description;  // empty: connected
  } rows[] = {
      {0x01080005, false, ""},
      {0x01080000, false, ""},
      {0x01080100, false, "The engine on the board has version 1.8.1; version 1.8 is expected."},
      {0x01090000, false, "The engine on the board has version 1.9.0; version 1.8 is expected."},
      {0x01080100, true, ""},
      {0x01090000, true, ""},
  };
  for (const auto& r : rows) {
    // Written for each row, "0" included, because the registry directory lasts for the whole test
    // and a value from an earlier row would still hold.
    ASSERT_EQ(zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE, kSettingsKey, "DisableZPRVersionCheck",
                                         r.disableCheck ? "1" : "0"),
              zpr::win32::ERROR_SUCCESS);
    auto b = engineBoard(r.version);
    // Declared after b, so this reference is released before the fake board it is connected to
    // goes away.
    ComPtr<VtCBoard> board;
    const HRESULT hr = connect(b->hlib().board().name(), &board);
    if (r.description.empty()) {
      ASSERT_EQ(hr, S_OK) << std::hex << r.version << " " << description(hr);
      Bstr name;
      ASSERT_EQ(board->get_Name(name.put()), S_OK);
      EXPECT_EQ(name.utf8(), b->hlib().board().name());
      EXPECT_NE(board->id(), -1);
      EXPECT_EQ(board->Execute(), S_OK);
    } else {
      EXPECT_EQ(description(hr), r.description) << std::hex << r.version;
    }
  }
}

TEST_F(Boards, TheConnectRoadStopsAtTheFirstFault) {
  // An application whose stamp differs from the board's.
  {
    auto b = engineBoard();
    setPlatformManagerPath(script("pm", "printf 200001010000.00"));
    EXPECT_NE(description(connect(b->hlib().board().name())).find("are not consistent. Reload the application."),
              std::string::npos);
    setPlatformManagerPath(ZPR_PLATFORMMANAGER);
  }
  // A board without the engine.
  {
    zpr::test::HlibBoard plain(zpr::test::uniqueBoardName("ne"));
    plain.view().setWord(0x27FF0000, 41);
    const std::string name = plain.board().name();
    EXPECT_EQ(description(connect(name)), "The Zephrun engine was not found on the board '" + name + "'.");
  }
  // A name nobody knows: the network search's own error, then the server's, and no other;
  // one longer than a board's name is told the limit.
  for (const auto& [name, said] : std::vector<std::pair<std::string, std::string>>{
           {"nosuchbd", "The board 'nosuchbd' was not found: no board of that name runs on this machine or answers on "
                        "the network (no usable connection type). Start the board, or check its name."},
           {"nosuchboard", "The board 'nosuchboard' was not found: no board of that name runs on this machine or "
                           "answers on the network, and board names have at most 8 characters (host programs look "
                           "boards up by their first 8); a network board is named by its address or alias."}}) {
    const std::size_t before = count(log(), "error ");
    // "nosuchbd" fills the 8 characters exactly and gets the plain text; "nosuchboard" has 11 and
    // is told about the limit.
    EXPECT_EQ(description(connect(name)), said);
    EXPECT_EQ(count(log(), "error "), before + 2) << log();
  }
}

// ---- lookup through the server object ----------------------------------------------------

namespace {

class Lookup : public Boards {
 protected:
  void SetUp() override {
    Boards::SetUp();
    b1_ = engineBoard();
    b2_ = engineBoard();
    server_ = makeObject<VtCZephrunManager>();
    ASSERT_EQ(server_->FinalConstruct(), S_OK);
  }
  void TearDown() override {
    // Released before the base class takes away the error adapter, the log path and the platform
    // manager path.
    server_ = nullptr;
    Boards::TearDown();
  }
  std::string n1() const { return b1_->hlib().board().name(); }
  std::string n2() const { return b2_->hlib().board().name(); }
  // One line per platform: its name, then its boards, parted by "$;$". The tool finds the file
  // through the environment it inherits, so a new text holds from its next run.
  void platforms(const std::string& text) {
    std::ofstream(dir_ / "platforms", std::ios::binary) << text;
    setenv("ZPR_PLATFORMS", (dir_ / "platforms").c_str(), 1);
  }
  // The board's name, or the failure's description.
  std::string get(const std::string& name, IDispatch** out = nullptr) {
    ComPtr<IDispatch> board;
    const HRESULT hr = server_->GetBoard(Bstr(name).get(), board.put());
    if (FAILED(hr)) {
      // The text is not in the HRESULT but in the thread's error object, so it is fetched at once,
      // before another call can replace it. Without such an object the result is just "error: ".
      ComPtr<IErrorInfo> info;
      Bstr text;
      if (GetErrorInfo(0, info.put()) == S_OK && info) info->GetDescription(text.put());
      return "error: " + text.utf8();
    }
    auto b = board.query<IRTBoard>();
    Bstr text;
    b->get_Name(text.put());
    // detach passes the reference on to the caller. On failure out is not written, and without out
    // the reference ends with this function.
    if (out) *out = board.detach();
    return text.utf8();
  }
  std::int32_t boardCount() {
    std::int32_t n = -1;
    server_->boards()->get_Count(&n);
    return n;
  }
  std::unique_ptr<zpr::test::FakeEngineBoard> b1_, b2_;
  ComPtr<VtCZephrunManager> server_;
};

}  // namespace

TEST_F(Lookup, NamesAndPlatforms) {
  // Rig10 stands before Rig1 so that a match by prefix would pick the wrong line, the "\r\n" must
  // not end up in a board name, and P/Q has the separator inside its own name.
  platforms("Rig10$;$" + n2() + "\nRig1$;$" + n1() + "\r\nP$;$" + n1() + "$;$" + n2() + "\nP/Q$;$" + n2() + "\n");
  ComPtr<IDispatch> first, again, viaPlatform;
  EXPECT_EQ(get(n1(), first.put()), n1());
  EXPECT_EQ(get("  " + n1() + " ", again.put()), n1());
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(boardCount(), 1);
  EXPECT_EQ(get("P/" + n1(), viaPlatform.put()), n1());
  EXPECT_EQ(viaPlatform.get(), first.get());
  EXPECT_EQ(boardCount(), 2);  // the platform's other board is connected too
  EXPECT_EQ(get("P/"),
            "error: Could not access processor board/system ''. The processor board/system name is "
            "invalid.");
  // The split is at the last slash, giving platform "P/Q" and board n2. Split at the first, it
  // would ask platform P for a board whose name starts with "Q/".
  EXPECT_EQ(get("P/Q/" + n2()), n2());
  EXPECT_EQ(get("Rig1/" + n1()), n1());
  EXPECT_EQ(get("Rig1/" + n2()), "error: The board '" + n2() + "' was not found on the platform 'Rig1'.");
  EXPECT_EQ(get(""), "error: Could not access processor board/system ''. The processor board/system name is invalid.");
}

TEST_F(Lookup, WhatThePlatformManagerPrints) {
  struct Row {
    // Runs of "$" and ";" count as one break and blank entries are passed over, so the second row
    // still reaches n2. A line without boards, "P", does not count as a platform.
    std::string platforms;
    std::string exitCode;  // empty: the tool's own
    std::string name;
    // In the last row the platform's first board cannot be connected, which fails the request
    // although n1 itself is there.
    std::string want;  // board name, or "error: " and a part of the description
  } rows[] = {
      {"X$;$a\r\nP$;$" + n1() + "$;$" + n2() + "\r\n", "", "P/" + n2(), n2()},
      {"P$;$$;$" + n1() + "$;$;$ ;$" + n2() + "\n", "", "P/" + n2(), n2()},
      {"P$;$" + n1() + "\n", "3", "P/" + n1(),
       "error: The platform manager failed to list the platforms: Code: 3,\nText: P$;$"},
      {"P$;$" + n1() + "\n", "", "Q/" + n1(), "error: The platform 'Q' was not found."},
      {"P\n", "", "P/" + n1(), "error: The platform 'P' was not found."},
      {"P$;$" + n1() + "\n", "", "P/" + n2(), "error: The board '" + n2() + "' was not found on the platform 'P'."},
      {"Rig10$;$nosuch\nRig1$;$" + n1() + "\n", "", "Rig1/" + n1(), n1()},
      {"P$;$nosuch$;$" + n1() + "$;$other\n", "", "P/" + n1(), "error: The board 'nosuch' was not found"},
  };
  for (const auto& r : rows) {
    platforms(r.platforms);
    // Cleared again, or the exit code 3 of one row would fail the rows after it.
    if (r.exitCode.empty()) unsetenv("ZPR_PLATFORMMANAGER_EXIT");
    else setenv("ZPR_PLATFORMMANAGER_EXIT", r.exitCode.c_str(), 1);
    const std::string got = get(r.name);
    EXPECT_EQ(got.substr(0, r.want.size()), r.want) << r.platforms;
  }
  // A platform manager that never ends is given up.
  setPlatformManagerPath(script("pm", "sleep 30"));
  setPlatformManagerTimeoutMs(200);
  // 62 is the length of the expected text, so the code that follows it is not compared.
  EXPECT_EQ(get("P/" + n1()).substr(0, 62), "error: The platform manager failed to list the platforms: Code");
}

TEST_F(Lookup, APassDropsABoardWhoseApplicationWasReloadedAndSaysWhyOnce) {
  ComPtr<IDispatch> first, second;
  ASSERT_EQ(get(n1(), first.put()), n1());
  ASSERT_EQ(server_->PollBoards(), S_OK);
  b1_->hlib().view().setWord(0x27FF04A8, 0);  // a new application clears the mark
  server_->PollBoards();
  server_->PollBoards();
  // Two passes ran after the reload, yet the reason is logged once and the board is gone from the
  // collection.
  EXPECT_EQ(count(log(), "error 72.24 "), 1u);
  EXPECT_EQ(boardCount(), 0);
  ASSERT_EQ(get(n1(), second.put()), n1());
  // first still holds the dropped object, so its address cannot have been reused and different
  // pointers mean different objects.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(boardCount(), 1);
}

// A second client asking for the same board while the first's connect road runs the
// platform manager: the road serves no calls, so the second is answered after it, with the
// board the first made, never a second object of the name.
TEST_F(Lookup, ASecondClientAskingDuringTheConnectRoadGetsTheSameBoard) {
  zpr::com::testing::PrivateBus bus;
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  for (const auto* info : {&IRTZephrunManagerServer::info(), &IRTBoard::info()}) registerInterface(*info);
  const fs::path running = dir_ / "running";
  // Only the "-d" call, which reads the application stamp during the connect road, leaves the mark
  // and waits a second; then, as for other calls, the real tool takes over with the same
  // arguments.
  setPlatformManagerPath(script("pm", "[ \"$1\" = -d ] && touch " + running.string() + " && sleep 1\nexec " +
                                          std::string(ZPR_PLATFORMMANAGER) + " \"$@\""));
  const std::string published = "org.zephrun.Com.Test.Lookup" + std::to_string(::getpid());
  ASSERT_EQ(publishObject(published, server_->identity()), S_OK);
  std::atomic<bool> done{false};
  std::string seen;
  std::thread second([&] {
    // Waits up to 30 s (3000 times 10 ms) for the script's mark, so that the call below arrives
    // while the connect road is in progress.
    for (int i = 0; i < 3000 && !fs::exists(running); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CoInitialize(nullptr);
    {
      ComPtr<IDispatch> server, board;
      HRESULT hr = lookupPublishedObject(published, server.put());
      Variant name = Variant::str(n1()), result, boardName;
      DISPPARAMS args{&name, nullptr, 1, 0}, none{nullptr, nullptr, 0, 0};
      // Late bound by number: 1 is the server's GetBoard, and 3 below is the board's name.
      if (SUCCEEDED(hr)) hr = server->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &args, &result, nullptr, nullptr);
      if (SUCCEEDED(hr) && result.vt == VT_DISPATCH)
        hr = result.pdispVal->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &boardName, nullptr, nullptr);
      seen = SUCCEEDED(hr) && boardName.vt == VT_BSTR ? utf8FromBstr(boardName.bstrVal) : "failed";
    }
    closeThreadBus();
    CoUninitialize();
    done = true;
  });
  ComPtr<IDispatch> first;
  EXPECT_EQ(get(n1(), first.put()), n1());
  EXPECT_TRUE(fs::exists(running));
  // The second client's call is answered only when this thread serves it, which happens in this
  // wait. Joining straight away could leave both threads waiting for each other. The loop gives up
  // after at most about a minute.
  for (int i = 0; i < 6000 && !done; ++i) MsgWaitForMultipleObjects(0, nullptr, 10);
  second.join();
  withdrawObject(published);
  EXPECT_EQ(seen, n1());
  EXPECT_EQ(boardCount(), 1);
  first = nullptr;
  closeThreadBus();
  CoUninitialize();
}
