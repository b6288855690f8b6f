// The system-manager client against zprnetboard's system manager across a namespace, and
// the file transfers of a device handle against the board's FTP server: one board with its
// portmapper and file server, the local service and the test in the host namespace. The board
// writes every call it gets to its log, so the test sees what went over the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ApplCtlAP/VtApplMan.h"
#include "ApplCtlAP/VtSysManClient.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMBase/VtHIMForwards.h"
#include "him_net.hpp"

namespace fs = std::filesystem;
using namespace VtNSysManRecords;

namespace {

// Wraps one error list and converts to a reference to it, so a Pool can be passed wherever a call
// wants a VtCErrorListPool. Most steps take a Pool of their own, so that the codes read afterwards
// come from that step alone.
struct Pool {
  VtCErrorListPool pool{3, 20, 4, 300, 0};
  operator VtCErrorListPool&() { return pool; }
  // Entries count from 1 up to and including the number in use. An entry that comes back null is
  // left out, so the vector can be shorter than that number.
  std::vector<std::uint32_t> codes() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 1; i <= pool.getNumberOfUsedEntries(); ++i)
      if (const VtCError* e = pool.getError(i)) out.push_back(e->getErrorCode());
    return out;
  }
  bool holds(std::uint32_t code) const {
    const auto c = codes();
    return std::find(c.begin(), c.end(), code) != c.end();
  }
};

// Reads the whole file anew at each call, so it sees what was written up to then. A file that
// cannot be opened gives an empty vector, the same as no match. The callers end a procedure number
// with a space: "sysman 1 " would match a line of procedure 1 but not one that starts "sysman 13
// ".
std::vector<std::string> lines(const fs::path& file, const std::string& prefix) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The network, board, service and file server live for the whole suite, while the device handle
// and the client are made anew for each test. Applications registered on the board and the lines
// of its log therefore outlast a test until startBoard runs. A test that ends on other knobs
// starts a busy:3 board again for the tests after it.
class HimSysMan : public ::testing::Test {
 protected:
  static inline std::unique_ptr<himnet::HimNet> net;
  static inline himnet::Child board, service, files;
  static inline fs::path dir;

  static fs::path log() { return dir / "board.log"; }
  // The old board is stopped before its log is removed, and the new one starts on a fresh log.
  // Counts of log lines after this call therefore hold just the new board's calls.
  static bool startBoard(const std::string& knobs) {
    board.stop();
    fs::remove(log());
    board = net->startBoard(0, ZPR_NETBOARD, "--log " + log().string() + " " + knobs);
    return board.ready();
  }

  static void SetUpTestSuite() {
    // Returning here leaves net null and dir empty. SetUp asks the same question again and skips
    // each test, and TearDownTestSuite leaves the file system alone because dir is empty.
    if (!himnet::canMakeNamespaces()) return;
    // The process id in the directory name, and in the instance name set below, keeps two runs on
    // one machine apart. Both variables are set before the board and the service are started.
    dir = fs::temp_directory_path() / ("zpr-sysman-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("ZPR_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    ::setenv("ZPR_ETS_INSTANCE", ("." + std::to_string(::getpid())).c_str(), 1);
    net = std::make_unique<himnet::HimNet>(1);
    // Leaves without a message: the assertions in SetUp are what report a network, board or
    // service that is not there.
    if (!net->ok() || !net->enterHost()) return;
    startBoard("--knob busy:3");
    service = net->startInHost({ZPR_DEVACCSVC, "--stdin"});
    // The board's file server on port 21 with the login of the file-transfer settings.
    fs::create_directories(dir / "ftp" / "apps");
    // The server is started with the user, password and port that the library itself reports for
    // file transfers, so the two sides cannot disagree. Its root is dir/ftp, so what a client
    // calls /apps is dir/ftp/apps here, where the tests look at the stored files directly.
    const auto login = VtHIMNL_getFileTransferSettings();
    files = himnet::Child({"ip", "netns", "exec", net->boardNamespace(0), ZPR_PYTHON, ZPR_FTP_SERVER, "--root",
                           (dir / "ftp").string(), "--log", (dir / "ftp.log").string(), "--user", login.userName,
                           "--password", login.password, "--host", "0.0.0.0", "--port", std::to_string(login.port),
                           "--ready"});
  }
  static void TearDownTestSuite() {
    // The processes stop before the network they run in is taken down, and the directory goes last
    // because the logs are written into it.
    files.stop();
    service.stop();
    board.stop();
    net.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
  void SetUp() override {
    if (!himnet::canMakeNamespaces()) GTEST_SKIP() << "needs root: creates network and mount namespaces (ip netns)";
    ASSERT_TRUE(net && net->ok()) << "the test network could not be made";
    // The FTP server is not part of this check; the file-transfer test asserts it for itself.
    ASSERT_TRUE(board.ready() && service.ready()) << "the board or the service did not start";
    ASSERT_TRUE(openDevice());
  }
  // Googletest runs this after a failed or skipped SetUp too, and some tests give up their handle
  // themselves, so both members may be null here. The client goes first because it was made on the
  // device handle. Errors from closing go into a local list and are not looked at.
  void TearDown() override {
    client_.reset();
    if (device_) {
      Pool p;
      VtHIM_deleteDeviceHandle(p, device_);
    }
    device_ = nullptr;
  }

  // A device handle of the board (discovery by its address, asked again on a busy machine)
  // and a system-manager client on it.
  bool openDevice() {
    Pool p;
    // Up to three attempts, ending at the first that yields a handle. The loop does not run at all
    // while device_ is set, so whoever reopens the device must set it to null first.
    for (int attempt = 0; attempt < 3 && !device_; ++attempt) {
      void* f = nullptr;
      // Each filter value is a 32-bit word, hence the size of 4 bytes. inet_addr gives the address
      // in network byte order, and it is passed on that way.
      std::uint32_t size = 4, one = 1, zero = 0, a = inet_addr(net->boardAddress(0).c_str());
      VtHIM_createFilter(p, &f, 1);
      VtHIM_setFilterParameter(p, f, 8, &size, &one);
      VtHIM_setFilterParameter(p, f, 9, &size, &zero);
      VtHIM_setFilterParameter(p, f, 6, &size, &a);
      VtHIM_applyFilter(p, f);
      // There is room for two devices although one is wanted: if the filter let two through, count
      // would be 2 and the attempt would not be accepted. Both are declared inside the loop, so
      // each attempt starts with the full capacity again.
      VtHIMSDeviceInfo info[2];
      std::uint32_t count = 2;
      if (VtHIM_getDeviceList(p, f, info, &count) == 0 && count == 1) VtHIM_createDeviceHandle(p, &device_, &info[0]);
      VtHIM_deleteFilter(p, f);
    }
    if (!device_) return false;
    client_ = std::make_unique<VT_RPC_PROG_SYSMAN_HOST2Client>(p, device_);
    // The parameters are set before connect, and the first call that fails ends the chain. The
    // client then stays in client_ until TearDown or the next reset.
    return client_->setParameter(p, 1, std::uint32_t{6}) == 0 && client_->setParameter(p, 2, Version) == 0 &&
           client_->setParameter(p, 6, CallTimeOutUs) == 0 && client_->connect(p) == 0;
  }

  std::int32_t plain(int (VT_RPC_PROG_SYSMAN_HOST2Client::*stub)(VtCErrorListPool&, VtSysManApplArgs*,
                                                                 VtSysManPlainResult*),
                     Pool& p, std::uint32_t first, std::uint32_t application) {
    // The header carries the first word and the key 0x77, which the board's log shows as "key
    // 119".
    VtSysManApplArgs args{{first, 0x77}, application};
    VtSysManPlainResult r;
    // Two results are kept apart: the stub's return value says whether the call itself went
    // through and must be 0, while the board's own answer in r.result goes back to the caller to
    // judge.
    EXPECT_EQ(((*client_).*stub)(p, &args, &r), 0);
    // Copied out before freeResults is given the structure.
    const std::int32_t result = r.result;
    client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManPlainResult), &r);
    return result;
  }
  // Polls procedure 9 until the board is no longer busy; the busy answers it saw.
  int busyAnswers(Pool& p, std::uint32_t application, std::int32_t* final) {
    int busy = 0;
    // The poll comes before the bound is looked at. With busy:3 there are four polls: three busy
    // answers are counted, the fourth puts the outcome into final, and 3 is returned. A board that
    // stays busy ends the loop at the eleventh poll with 10 returned and final still ResultBusy.
    while ((* final = plain(&VT_RPC_PROG_SYSMAN_HOST2Client::isBusy_9, p, FirstWord, application)) == ResultBusy &&
           busy < 10)
      ++busy;
    return busy;
  }
  // The board chooses the id, and the name it returns must be built from it: id 1 comes with
  // "appl1". The tests use the returned id and do not assume a number.
  std::uint32_t registerOne(Pool& p) {
    VtSysManRequest header{FirstWord, 0x77};
    VtSysManRegisterResult r;
    EXPECT_EQ(client_->registerAppl_1(p, &header, &r), 0);
    EXPECT_EQ(r.result, 0);
    const auto id = static_cast<std::uint32_t>(r.application);
    EXPECT_EQ(std::string(r.firstText), "appl" + std::to_string(id));
    client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManRegisterResult), &r);
    return id;
  }

  // A fresh board with the knobs, and a device handle on it.
  void restartBoard(const std::string& knobs) {
    // Client, then device handle, then board: the handles are closed while the old board still
    // runs. device_ must be null before openDevice, which otherwise would not look for the new
    // board.
    client_.reset();
    Pool closing;
    if (device_) VtHIM_deleteDeviceHandle(closing, device_);
    device_ = nullptr;
    ASSERT_TRUE(startBoard(knobs));
    ASSERT_TRUE(openDevice());
  }
  // An access handle holding the application manager's level.
  void* accessHandle() {
    // The caller owns the returned handle and deletes it with VtHIM_deleteAccessRestrictionHandle;
    // the tests do so before they restart the board. A refused request is recorded as a failure,
    // but the handle is returned all the same.
    Pool p;
    void* access = nullptr;
    EXPECT_EQ(VtHIM_createAccessRestrictionHandle(p, device_, &access), 0);
    EXPECT_EQ(VtHIM_requestAccessRestrictionLevel(p, access, 0, 0x30002), 0) << ::testing::PrintToString(p.codes());
    return access;
  }
  static std::size_t boardCalls() { return lines(log(), "sysman ").size(); }

  void* device_ = nullptr;
  std::unique_ptr<VT_RPC_PROG_SYSMAN_HOST2Client> client_;
};

// Takes one application through its whole life with bare client calls, without the application
// manager. The steps build on each other: the size and file name set first are what the download
// line and the information calls show later, and the state asked for is the one the last stop
// left. It counts on a busy:3 board.
TEST_F(HimSysMan, AnApplicationsRoadThroughTheBoard) {
  Pool p;
  const std::uint32_t id = registerOne(p);

  // The parameters a download writes, in their kinds.
  struct {
    // The kind decides which one of number, hyper and text holds the value; the others stay 0 or
    // null. The last field is what the board must log, in decimal, so 0x10 appears as 16. The
    // value 5000000000 is above 4294967295 and would not survive being cut to 32 bits.
    std::uint32_t parameter;
    std::int32_t kind;
    std::uint32_t number;
    std::int64_t hyper;
    const char* text;
    const char* logged;
  } parameters[] = {
      {10, KindNumber, 0x10, 0, nullptr, "param 10 kind 0 value 16"},
      {7, KindHyper, 0, 5000000000LL, nullptr, "param 7 kind 4 value 5000000000"},
      {5, KindText, 0, 0, "app.x", "param 5 kind 2 value app.x"},
  };
  for (const auto& c : parameters) {
    VtSysManParameterArgs args{{FirstWord, 0x77}, id, c.parameter, {}};
    args.value.kind = c.kind;
    args.value.number = c.number;
    args.value.hyper = c.hyper;
    // The argument structure wants a plain char pointer, so the const is cast away. The text stays
    // the test's own: freeResults is called on the result, not on the arguments.
    args.value.text = const_cast<char*>(c.text);
    VtSysManPlainResult r;
    ASSERT_EQ(client_->setApplParameter_2(p, &args, &r), 0);
    EXPECT_EQ(r.result, 0);
    client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManPlainResult), &r);
  }
  const char* texts[] = {"one", "two"};
  // One parameter holding several texts. The array lives on the test's stack and is only lent to
  // the call; the board logs the texts joined by a bar, as "one|two".
  VtSysManParameterArgs list{{FirstWord, 0x77}, id, 13, {}};
  list.value.kind = KindTexts;
  list.value.textCount = 2;
  list.value.texts = const_cast<char**>(texts);
  VtSysManPlainResult done;
  ASSERT_EQ(client_->setApplParameter_2(p, &list, &done), 0);
  client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManPlainResult), &done);
  // Four lines: the three single parameters in the order they were sent, then the list. This needs
  // a log without earlier parameter calls.
  const auto set = lines(log(), "sysman 2 ");
  ASSERT_EQ(set.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(set[i].find(parameters[i].logged), std::string::npos) << set[i];
  EXPECT_NE(set[3].find("param 13 kind 5 value one|two"), std::string::npos) << set[3];

  // Download, initialise, apply, start, stop: each busy three polls, then done.
  std::int32_t final = -9;
  using C = VT_RPC_PROG_SYSMAN_HOST2Client;
  // The answer 0 to each call means only that the step was accepted. Its outcome comes from the
  // polls, so the next step is not sent before final has been read.
  for (auto stub : {&C::downloadAppl_13, &C::initAppl_3, &C::applyAppl_8, &C::startAppl_6, &C::stopAppl_7}) {
    EXPECT_EQ(plain(stub, p, FirstWord, id), 0);
    EXPECT_EQ(busyAnswers(p, id, &final), 3);
    EXPECT_EQ(final, 0);
  }
  EXPECT_EQ(lines(log(), "download appl " + std::to_string(id) + " file /apps/app.x").size(), 1u);
  // A stopped application cannot be stopped again: the board refuses, with its error listed.
  EXPECT_EQ(plain(&C::stopAppl_7, p, FirstWord, id), ResultFailed);
  EXPECT_TRUE(p.holds(0x14A00801)) << "the board's error list reaches the caller's list";
  // The refusal above was wanted, so its entries are cleared. The check for an empty list further
  // down then speaks for the steps after this point.
  p.pool.reset();

  // Information: the state (stopped) as a number, the remote directory as a text, the size.
  const struct {
    // Id 7 returns the size that was written as parameter 7 above, so the 64-bit value is checked
    // in both directions. As before, the kind tells which field to compare.
    std::uint32_t info;
    std::int32_t kind;
    std::uint32_t number;
    std::int64_t hyper;
    const char* text;
  } infos[] = {{11, KindNumber, 5, 0, nullptr}, {4, KindText, 0, 0, "/apps"}, {7, KindHyper, 0, 5000000000LL, nullptr}};
  for (const auto& c : infos) {
    VtSysManInfoArgs args{{FirstWord, 0x77}, id, c.info};
    VtSysManValueResult r;
    ASSERT_EQ(client_->getApplInfo_10(p, &args, &r), 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.value.kind, c.kind) << c.info;
    if (c.kind == KindNumber) {
      EXPECT_EQ(r.value.number, c.number);
    } else if (c.kind == KindHyper) {
      EXPECT_EQ(r.value.hyper, c.hyper);
    } else {
      EXPECT_STREQ(r.value.text, c.text);
    }
    client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManValueResult), &r);
  }

  // Two additional files, listed back.
  for (std::uint32_t type : {1u, 2u}) {
    const std::string target = "extra" + std::to_string(type) + ".dat";
    // Nothing creates /tmp/x.dat: this call carries names only, and the board answers with the
    // directory and name under which the file belongs.
    VtSysManLoadFileArgs args{
        {FirstWord, 0x77},          id, type, const_cast<char*>("/tmp/x.dat"), const_cast<char*>(target.c_str()),
        const_cast<char*>("about"), 0};
    VtSysManLoadFileResult r;
    ASSERT_EQ(client_->loadFile_15(p, &args, &r), 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_STREQ(r.remoteDirectory, "/apps");
    EXPECT_STREQ(r.remoteName, target.c_str());
    client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManLoadFileResult), &r);
  }
  VtSysManApplArgs which{{FirstWord, 0x77}, id};
  VtSysManFileListResult files;
  ASSERT_EQ(client_->getFileInfo_16(p, &which, &files), 0);
  // The files come back in the order they were announced, so index 1 is the second one, extra2.dat
  // with type 2.
  ASSERT_EQ(files.fileCount, 2u);
  EXPECT_STREQ(files.files[1].firstText, "extra2.dat");
  EXPECT_EQ(files.files[1].fileType, 2u);
  client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManFileListResult), &files);

  // Listed by state (5, stopped) and among all (4); then unloaded with the first word 2.
  for (std::uint32_t selector : {5u, 4u}) {
    // Here the second field is the selector and not an application id, and the key is 0. The id is
    // searched for in the returned numbers, since other applications may be listed as well.
    VtSysManApplArgs args{{FirstWord, 0}, selector};
    VtSysManValueResult r;
    ASSERT_EQ(client_->getApplications_11(p, &args, &r), 0);
    ASSERT_EQ(r.value.kind, KindNumbers);
    EXPECT_NE(std::find(r.value.numbers, r.value.numbers + r.value.numberCount, id),
              r.value.numbers + r.value.numberCount);
    client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManValueResult), &r);
  }
  EXPECT_EQ(plain(&C::unloadAppl_5, p, UnloadFirstWord, id), 0);
  EXPECT_EQ(busyAnswers(p, id, &final), 3);
  EXPECT_EQ(final, 0);
  const auto unloads = lines(log(), "sysman 5 ");
  ASSERT_EQ(unloads.size(), 1u);
  EXPECT_EQ(unloads[0], "sysman 5 first 2 key 119 appl " + std::to_string(id));
  EXPECT_TRUE(p.codes().empty()) << ::testing::PrintToString(p.codes());

  // A forced reset of the real-time environment: no key, forced 1.
  VtSysManResetArgs reset{{FirstWord, 0}, 3, 1};
  VtSysManPlainResult r;
  ASSERT_EQ(client_->resetRealTimeEnvironment_14(p, &reset, &r), 0);
  EXPECT_EQ(r.result, 0);
  client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManPlainResult), &r);
  EXPECT_EQ(lines(log(), "sysman 14 first 1 key 0 mode 3 forced 1").size(), 1u);
}

// The board accepts the unload with 0 and reports the failure at the first poll, so no busy answer
// is counted. Its error must then be the one entry in the caller's list. Each knob gets a fresh
// board, because knobs are given at its start.
TEST_F(HimSysMan, AnUnloadThatEndsInFailureListsTheBoardsError) {
  for (const auto& [knobs, code] : {std::pair{"--knob unload-803", 0x14A00803u}, {"--knob unload-fail", 0x14A00804u}}) {
    client_.reset();
    Pool closing;
    VtHIM_deleteDeviceHandle(closing, device_);
    device_ = nullptr;
    ASSERT_TRUE(startBoard(knobs));
    ASSERT_TRUE(openDevice());
    Pool p;
    const std::uint32_t id = registerOne(p);
    EXPECT_EQ(plain(&VT_RPC_PROG_SYSMAN_HOST2Client::unloadAppl_5, p, UnloadFirstWord, id), 0);
    std::int32_t final = 0;
    EXPECT_EQ(busyAnswers(p, id, &final), 0);
    EXPECT_EQ(final, ResultFailed) << knobs;
    EXPECT_EQ(p.codes(), std::vector<std::uint32_t>{code}) << knobs;
  }
  // Leaves a busy:3 board for the following tests. No device is opened here, as the next SetUp
  // does that.
  client_.reset();
  Pool closing;
  VtHIM_deleteDeviceHandle(closing, device_);
  device_ = nullptr;
  ASSERT_TRUE(startBoard("--knob busy:3"));
}

TEST_F(HimSysMan, FileTransfersOnADeviceHandleReachTheBoardsServer) {
  ASSERT_TRUE(files.ready()) << "the board's FTP server did not start (is python3-pyftpdlib installed?)";
  Pool p;
  const fs::path local = dir / "local";
  fs::create_directories(local / "back");
  // The length is more than 16 bits can count. The factor 7 is odd, so i * 7 + 3 runs through all
  // 256 byte values every 256 bytes, zero and line ends included: index 0 gives 3, index 1 gives
  // 10, a line feed. A transfer that altered line ends or stopped at a zero would show.
  std::string bytes(70000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  // The unnamed stream is closed at the end of this statement, so the file is complete before it
  // is sent.
  std::ofstream(local / "app.x", std::ios::binary) << bytes;

  void* ft = nullptr;
  ASSERT_EQ(VtHIM_createFTClientHandle(p, device_, &ft), 0) << ::testing::PrintToString(p.codes());
  // A transfer returns the number of bytes moved, here 70000, whereas the listing and the deletion
  // return 0 on success.
  EXPECT_EQ(VtHIM_putFile(p, 0, ft, local.c_str(), "app.x", "/apps", nullptr, nullptr, 0),
            static_cast<std::int32_t>(bytes.size()));
  // Read straight from the server's root and not through FTP, so an error made alike in sending
  // and fetching cannot hide.
  std::ifstream stored(dir / "ftp" / "apps" / "app.x", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), bytes) << "the exact bytes on the board";
  char listing[4096] = {};
  std::uint32_t size = sizeof listing;
  ASSERT_EQ(VtHIM_listDir(p, 0, ft, "/apps", listing, &size), 0);
  EXPECT_NE(std::string(listing).find("|app.x"), std::string::npos) << listing;
  // Fetched into a directory of its own, so the original cannot be mistaken for the copy that came
  // back.
  EXPECT_EQ(VtHIM_getFile(p, 0, ft, "/apps", "app.x", (local / "back").c_str(), nullptr, nullptr, 0),
            static_cast<std::int32_t>(bytes.size()));
  std::ifstream back(local / "back" / "app.x", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), bytes);
  EXPECT_EQ(VtHIM_deleteFile(p, 0, ft, "/apps", "app.x"), 0);
  EXPECT_FALSE(fs::exists(dir / "ftp" / "apps" / "app.x"));
  EXPECT_EQ(VtHIM_deleteFTClientHandle(p, ft), 0);
  EXPECT_TRUE(p.codes().empty()) << ::testing::PrintToString(p.codes());
}

TEST_F(HimSysMan, ADeviceWithoutAReadableAddressIsRefused) {
  // A deleted device handle: its address cannot be read, and nothing may fall back on the
  // local host.
  Pool p;
  client_.reset();
  ASSERT_EQ(VtHIM_deleteDeviceHandle(p, device_), 0);
  // Keeps the value of the deleted handle for the calls below, while device_ becomes null so that
  // TearDown does not delete it a second time.
  void* gone = device_;
  device_ = nullptr;
  const struct {
    const char* what;
    // The lambdas capture nothing and so fit one plain function pointer, which gives the three
    // create calls, with their different arguments, the same shape.
    std::int32_t (*create)(VtCErrorListPool&, void*, void**);
  } creates[] = {
      {"FIFO client",
       [](VtCErrorListPool& e, void* d, void** h) { return VtHIM_createFiFoClientHandle(e, d, 0, 0x01008813, h); }},
      {"FIFO server", [](VtCErrorListPool& e, void* d,
                         void** h) { return VtHIM_createFiFoServerHandle(e, d, 0, VtNHIMNLFifo::KindSocketFifo, h); }},
      {"file transfer", [](VtCErrorListPool& e, void* d, void** h) { return VtHIM_createFTClientHandle(e, d, h); }},
  };
  for (const auto& c : creates) {
    // A new list for each case, so that the comparison demands exactly one entry from that call.
    Pool each;
    void* handle = nullptr;
    EXPECT_EQ(c.create(each, gone, &handle), -1) << c.what;
    EXPECT_EQ(handle, nullptr) << c.what;
    EXPECT_EQ(each.codes(), std::vector<std::uint32_t>{0x12100807}) << c.what;
  }
}

TEST_F(HimSysMan, ApplicationManagerRefusalsThatNeedNoBoard) {
  void* access = accessHandle();
  // Taken once the access handle exists, so the comparison at the end covers the cases alone.
  const std::size_t before = boardCalls();
  const fs::path file = dir / "some.dat";
  // This file exists so that the case with file type 3 is refused for its type, -820, and not as a
  // missing file, -830.
  std::ofstream(file) << "x";
  std::uint32_t ids[4];
  std::uint64_t wide = 0;
  std::uint32_t narrow = 0;
  long zero = 0, four = 4, eight = 8;
  const struct {
    const char* what;
    std::function<int(VtCErrorListPool&)> call;
    int result;
    // Null where the size is of no interest. The case "id 4 with size 4" points it at four, which
    // goes in as 4 and must come out as 8, the size that would have been needed.
    long* size;
    long sizeAfter;
  } cases[] = {
      {"count 0", [&](VtCErrorListPool& e) { return VtApplMan_getApplications(e, device_, access, 0, ids, &zero); },
       -200, nullptr, 0},
      {"id 4 with size 4",
       [&](VtCErrorListPool& e) { return VtApplMan_getApplInfo(e, device_, access, 1, 4, &narrow, &four); }, -200,
       &four, 8},
      {"id 9", [&](VtCErrorListPool& e) { return VtApplMan_getApplInfo(e, device_, access, 1, 9, &wide, &eight); },
       -205, nullptr, 0},
      {"file type 3",
       [&](VtCErrorListPool& e) { return VtApplMan_loadFile(e, device_, access, 1, file.c_str(), nullptr, "", 3, 0); },
       -820, nullptr, 0},
      {"missing file",
       [&](VtCErrorListPool& e) {
         return VtApplMan_loadFile(e, device_, access, 1, (dir / "none.dat").c_str(), nullptr, "", 1, 0);
       },
       -830, nullptr, 0},
      {"download of a missing binary",
       [&](VtCErrorListPool& e) {
         return VtApplMan_downloadAppl(e, device_, access, 1, 0, (dir / "none.x").c_str(), nullptr);
       },
       -250, nullptr, 0},
  };
  for (const auto& c : cases) {
    Pool p;
    EXPECT_EQ(c.call(p), c.result) << c.what;
    if (c.size) { EXPECT_EQ(*c.size, c.sizeAfter) << c.what; }
    EXPECT_FALSE(p.codes().empty()) << c.what;
  }
  EXPECT_EQ(boardCalls(), before) << "none of them reached the board";
  Pool p;
  VtHIM_deleteAccessRestrictionHandle(p, access);
}

// The same road as the first test, now through the application manager, which sends the
// parameters, copies the file and waits by itself. The restart comes first because the exact
// counts of log lines and of listed applications need a fresh board.
TEST_F(HimSysMan, ApplicationManagerDownloadsAndRunsAnApplication) {
  restartBoard("--knob busy:3");
  void* access = accessHandle();
  Pool p;
  std::uint32_t id = 0;
  ASSERT_EQ(VtApplMan_registerAppl(p, device_, access, &id), 0) << ::testing::PrintToString(p.codes());
  ASSERT_NE(id, 0u);
  char stamp[64] = {};
  std::uint32_t size = sizeof stamp;
  ASSERT_EQ(VtHIM_getParam(p, device_, 20, 0, &size, stamp), 0);
  EXPECT_EQ(std::strlen(stamp), 15u) << stamp;  // e.g. 200903051407.09
  // Twelve digits fill the indexes 0 to 11, then come the point and two more digits, 15 characters
  // in all.
  EXPECT_EQ(stamp[12], '.');

  const fs::path binary = dir / "local" / "app.x";
  fs::create_directories(binary.parent_path());
  std::string bytes(5000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  std::ofstream(binary, std::ios::binary) << bytes;
  ASSERT_EQ(VtApplMan_downloadAppl(p, device_, access, id, 0x21, binary.c_str(), nullptr), 0)
      << ::testing::PrintToString(p.codes());
  // The parameters in their order, then procedure 13, polled three times busy.
  const auto set = lines(log(), "sysman 2 ");
  // Five parameters from one download call. The first two repeat what was passed in: 0x21 is
  // logged as 33, and the file's 5000 bytes as its size. For parameter 12 just the kind is
  // compared.
  ASSERT_EQ(set.size(), 5u);
  const char* expected[] = {"param 10 kind 0 value 33", "param 7 kind 4 value 5000", "param 12 kind 4",
                            "param 5 kind 2 value app.x"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(set[i].find(expected[i]), std::string::npos) << set[i];
  EXPECT_NE(set[4].find("param 6 kind 2 value " + binary.parent_path().string()), std::string::npos) << set[4];
  EXPECT_EQ(lines(log(), "sysman 13 ").size(), 1u);
  // Counted before the next manager calls. The knob gives three busy answers, and the fourth poll
  // brings the result.
  EXPECT_EQ(lines(log(), "sysman 9 ").size(), 4u) << "busy three times, then done";
  // On the board the file is called after the application with the extension .x, for example
  // appl1.x, although parameter 5 carries the local name app.x.
  std::ifstream stored(dir / "ftp" / "apps" / ("appl" + std::to_string(id) + ".x"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), bytes) << "the file's exact bytes on the board";

  EXPECT_EQ(VtApplMan_InitAppl(p, device_, access, id), 0);
  EXPECT_EQ(VtApplMan_ApplyAppl(p, device_, access, id), 0);
  EXPECT_EQ(VtApplMan_startAppl(p, device_, access, id), 0);
  std::uint32_t state = 0;
  long four = 4;
  EXPECT_EQ(VtApplMan_getApplInfo(p, device_, access, id, 2048, &state, &four), 0);
  EXPECT_EQ(state, 4u) << "running, as the internal states name it";
  EXPECT_EQ(VtApplMan_stopAppl(p, device_, access, id), 0);
  std::uint32_t ids[8];
  // Goes in as the room in ids and comes back as the number found, which is 1 on this fresh board.
  long count = 8;
  EXPECT_EQ(VtApplMan_getApplications(p, device_, access, 0, ids, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(p.codes().empty()) << ::testing::PrintToString(p.codes());
  VtHIM_deleteAccessRestrictionHandle(p, access);
}

TEST_F(HimSysMan, ApplicationManagerEndsAtTheBusyBoundAndAtUnloadFailures) {
  restartBoard("--knob busy:100000");
  ::setenv("ZPR_APPLMAN_BUSY_LIMIT_S", "2", 1);
  void* access = accessHandle();
  Pool p;
  std::uint32_t id = 0;
  ASSERT_EQ(VtApplMan_registerAppl(p, device_, access, &id), 0);
  const fs::path binary = dir / "local" / "stuck.x";
  fs::create_directories(binary.parent_path());
  std::ofstream(binary) << "x";
  // The board would answer busy 100000 times, so the two-second limit set above ends the wait. The
  // download then returns -130, and the last entry in the list must come from the waiting
  // function.
  EXPECT_EQ(VtApplMan_downloadAppl(p, device_, access, id, 0, binary.c_str(), nullptr), -130);
  const VtCError* last = p.pool.getLastError();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->getErrorCode(), 0x12500002u);
  EXPECT_STREQ(last->getFunctionName(), "waitWhileBusy");
  ::unsetenv("ZPR_APPLMAN_BUSY_LIMIT_S");
  VtHIM_deleteAccessRestrictionHandle(p, access);

  const struct {
    // The two knobs differ in outcome: the manager counts the board's error 803 as a finished
    // unload and returns 0, while the other failure gives -170.
    const char* knobs;
    int result;
  } unloads[] = {{"--knob unload-803", 0}, {"--knob unload-fail", -170}};
  for (const auto& c : unloads) {
    restartBoard(c.knobs);
    access = accessHandle();
    Pool q;
    ASSERT_EQ(VtApplMan_registerAppl(q, device_, access, &id), 0);
    // An entry planted before the unload. It must still be first afterwards, which shows that the
    // manager does not empty the caller's whole list when 0x14A00803 is kept out of it.
    q.pool.setError(0x12345678, __LINE__, "earlier");
    EXPECT_EQ(VtApplMan_unloadAppl(q, device_, access, id), c.result) << c.knobs;
    const auto codes = q.codes();
    EXPECT_EQ(codes.front(), 0x12345678u) << "an earlier, unrelated entry stays";
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x14A00803u), 0) << c.knobs;
    if (c.result) { EXPECT_EQ(codes.back(), 0x12500006u); }
    VtHIM_deleteAccessRestrictionHandle(q, access);
  }
  restartBoard("--knob busy:3");
}

// The manager asks the board first and copies the file only after a usable answer. A refusal gives
// -160 and an unusable remote name -1, and in both cases nothing may appear on the file server.
TEST_F(HimSysMan, LoadFileChecksTheBoardsAnswerBeforeCopying) {
  const fs::path file = dir / "local" / "extra.dat";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "extra";
  const struct {
    const char* knobs;
    const char* target;
    int result;
    bool copied;
  } cases[] = {
      {"--knob busy:0", "given.dat", 0, true},
      {"--knob loadfile-refuse", "refused.dat", -160, false},
      {"--knob remote-name-break", "broken.dat", -1, false},
  };
  for (const auto& c : cases) {
    restartBoard(c.knobs);
    void* access = accessHandle();
    Pool p;
    std::uint32_t id = 0;
    ASSERT_EQ(VtApplMan_registerAppl(p, device_, access, &id), 0);
    EXPECT_EQ(VtApplMan_loadFile(p, device_, access, id, file.c_str(), c.target, "about", 2, 0), c.result) << c.knobs;
    // Each case has a target name of its own, so a file left by one cannot decide the check of
    // another; restarting the board does not empty the server's directory.
    EXPECT_EQ(fs::exists(dir / "ftp" / "apps" / c.target), c.copied) << c.knobs;
    if (c.copied) {
      // Room for two on the way in and the number found on the way out, so a second entry would be
      // noticed.
      std::uint32_t count = 2;
      TApplManAddFileInfo files[2];
      EXPECT_EQ(VtApplMan_getFileInfo(p, device_, access, id, &count, files), 0);
      ASSERT_EQ(count, 1u);
      EXPECT_STREQ(files[0].firstText, c.target);
      EXPECT_EQ(files[0].fileType, 2u);
    }
    VtHIM_deleteAccessRestrictionHandle(p, access);
  }
  // The FTP server keeps running while boards are restarted, so its log covers all three cases.
  EXPECT_TRUE(lines(dir / "ftp.log", "DELE x").empty()) << "no command smuggled into the FTP session";
  restartBoard("--knob busy:3");
}

}  // namespace
