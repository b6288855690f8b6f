// The host interface manager across real boundaries: two zprnetboard boards, each in its own
// network namespace with its own portmapper, the zprdevaccsvc service and host programs in
// a host namespace on one bridge. Discovery by directed and limited broadcast, device handles
// through the service, access levels held by two host processes, resets, the RPC classes
// against a killed and restarted board, and the time stamps the service publishes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMApRpc.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMBase/VtCRpcClient.h"
#include "VtOncRpc/VtETS.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"
#include "him_suite.hpp"
#include "zpr/win32/registry.hpp"

namespace fs = std::filesystem;
using namespace VtNHIM;
using Clock = std::chrono::steady_clock;

namespace {

// Runs discovery, device and access handles, RPC clients and time stamps end to end against two
// board processes and one service process. The fixture's static members hold these processes for
// the whole suite, so a test that restarts a board or the service with a knob, or kills it, puts a
// plain one back at its end for the tests that follow. Most device tests take the same path:
// infoOf discovers a board, its record creates a device handle, and that handle leads to access
// handles or RPC clients. Results are checked from outside as well, in the boards' logs, the
// service's request dump, the kernel's TCP table and the portmapper's list.
constexpr const char* kServiceKey = "SOFTWARE\\Vantor\\VtDevAccSvc\\FeatureManagers\\VtHIMSP";

// Converts to the pool it wraps, so a test can hand it directly to the API functions and
// afterwards read the collected errors as a plain list of codes.
struct Pool {
  VtCErrorListPool pool{3, 20, 4, 300, 0};
  operator VtCErrorListPool&() { return pool; }
  std::vector<std::uint32_t> codes() const {
    std::vector<std::uint32_t> out;
    // Entries are numbered from 1 to the count inclusive. A null entry is left out, so the list
    // can be shorter than the count.
    for (std::uint32_t i = 1; i <= pool.getNumberOfUsedEntries(); ++i)
      if (const VtCError* e = pool.getError(i)) out.push_back(e->getErrorCode());
    return out;
  }
};

// A file that cannot be opened reads as an empty string, not as an error. The request dump relies
// on this after a test has removed it.
std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Measured on the steady clock, so a change of the system time cannot upset the time bounds that
// the tests check.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class HimNetwork : public himnet::TwoBoardSuite<HimNetwork> {
 protected:
  // Board 0 has a numeric type and a type name, board 1 has type 0 and just a type text, so one
  // discovery covers both ways of finding the type. Index 1 gives "--type 0 --type-text vt6260
  // --id 102 --text board1", then the log path and the knobs.
  static std::string boardArguments(int i, const std::string& knobs = {}) {
    const std::string log = (dir / ("board" + std::to_string(i) + ".log")).string();
    const std::string type = i == 0 ? "--type 3615 --type-name VT3615" : "--type 0 --type-text vt6260";
    return type + " --id " + std::to_string(101 + i) + " --text board" + std::to_string(i) + " --log " + log + " " +
           knobs;
  }
  // The running board is stopped before its successor starts, because both use the same namespace
  // and log path. Called without knobs, it puts back the plain board that the other tests expect.
  static bool startBoard(int i, const std::string& knobs = {}) {
    boards[i].stop();
    boards[i] = net->startBoard(i, ZPR_NETBOARD, boardArguments(i, knobs));
    return boards[i].ready();
  }
  // The caller's arguments end up between the fixed ones: {"--knob", "silent:7"} becomes the
  // program, --stdin, --knob silent:7, --dump and the dump's path. Without arguments it brings
  // back the plain service.
  static bool startService(std::vector<std::string> arguments = {}) {
    service.stop();
    arguments.insert(arguments.begin(), {ZPR_DEVACCSVC, "--stdin"});
    arguments.insert(arguments.end(), {"--dump", (dir / "requests.txt").string()});
    service = net->startInHost(arguments);
    return service.ready();
  }

  static void SetUpTestSuite() {
    if (!himnet::canMakeNamespaces()) return;
    // The process id in the name keeps the logs, dump and registry of runs that overlap apart.
    dir = fs::temp_directory_path() / ("zpr-him-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A registry and time stamps of this run's own.
    ::setenv("ZPR_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    ::setenv("ZPR_ETS_INSTANCE", ("." + std::to_string(::getpid())).c_str(), 1);
    net = std::make_unique<himnet::HimNet>(2);
    // The boards and the service are started after this process has entered the host side. If
    // either step fails, nothing is started and the members stay as they were.
    if (!net->ok() || !net->enterHost()) return;
    startBoard(0);
    startBoard(1);
    startService();
  }

  // An applied search filter with the given board addresses (none: broadcast).
  static void* filter(std::initializer_list<int> boardsToAsk) {
    Pool p;
    void* f = nullptr;
    EXPECT_EQ(VtHIM_createFilter(p, &f, 1), 0);
    // Parameters 8 and 9 are changed just for a search by address. With an empty list the filter
    // is applied as created, which gives the broadcast search.
    if (boardsToAsk.size()) {
      std::uint32_t size = 4, one = 1, zero = 0;
      EXPECT_EQ(VtHIM_setFilterParameter(p, f, 8, &size, &one), 0);
      EXPECT_EQ(VtHIM_setFilterParameter(p, f, 9, &size, &zero), 0);
      for (int i : boardsToAsk) {
        std::uint32_t a = address(i);
        EXPECT_EQ(VtHIM_setFilterParameter(p, f, 6, &size, &a), 0);
      }
    }
    EXPECT_EQ(VtHIM_applyFilter(p, f), 0);
    return f;
  }

  static std::vector<VtHIMSDeviceInfo> discover(std::initializer_list<int> boardsToAsk, int* result,
                                                std::uint32_t room = 8, bool force = false) {
    // The errors go into a pool that ends with this function, so a caller has the result code and
    // the list to judge by.
    Pool p;
    void* f = filter(boardsToAsk);
    std::vector<VtHIMSDeviceInfo> list(room);
    std::uint32_t count = room;
    *result =
        force ? VtHIM_FORCE_getDeviceList(p, f, list.data(), &count) : VtHIM_getDeviceList(p, f, list.data(), &count);
    VtHIM_deleteFilter(p, f);
    // The count goes in as the room and comes back as the number of boards that answered, which
    // may be larger. With room for 1 and two answers the list grows to 2, and its second record is
    // all zero rather than a board's.
    list.resize(count);
    return list;
  }

  // A board answers within the discovery window; on a busy machine one may come late, so
  // a discovery that should find boards is asked again (up to three times) until it does.
  static std::vector<VtHIMSDeviceInfo> discoverAll(std::initializer_list<int> boardsToAsk, std::size_t expected,
                                                   int* result, bool force = false) {
    // The result is that of the last attempt. Extra boards do not cause another round, as the loop
    // ends once the list has at least the expected size. With an expected size of 0 nothing would
    // be asked and the result would stay unset.
    std::vector<VtHIMSDeviceInfo> list;
    for (int attempt = 0; attempt < 3 && list.size() < expected; ++attempt)
      list = discover(boardsToAsk, result, 8, force);
    return list;
  }

  static VtHIMSDeviceInfo infoOf(int i) {
    int r = -1;
    auto list = discoverAll({i}, 1, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(list.size(), 1u);
    // A failed discovery is recorded by the expectations above but does not stop the calling test,
    // which then goes on with a zeroed record.
    return list.empty() ? VtHIMSDeviceInfo{} : list.front();
  }
};

std::vector<std::uint32_t> idsOf(const std::vector<VtHIMSDeviceInfo>& list) {
  std::vector<std::uint32_t> ids;
  for (const auto& d : list) ids.push_back(d.boardId);
  // Replies can arrive in either order, so the ids are sorted before they are compared with a
  // fixed list.
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(HimNetwork, DiscoveryByDirectedBroadcastFindsBothBoards) {
  int r = -1;
  auto list = discoverAll({}, 2, &r);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(idsOf(list), (std::vector<std::uint32_t>{101, 102}));
  for (const auto& d : list) {
    // The ids are 101 plus the index, so 101 belongs to board 0 and 102 to board 1. The expected
    // address and texts follow from that.
    const int i = static_cast<int>(d.boardId - 101);
    EXPECT_EQ(d.address, address(i));
    EXPECT_STREQ(d.firstText, ("board" + std::to_string(i)).c_str());
    EXPECT_STREQ(d.thirdText, "third");
    EXPECT_EQ(d.word532, 0x532u);
    // Type 0 with the type text "vt6260" is listed as 6260.
    EXPECT_EQ(d.boardType, i == 0 ? 3615u : 6260u);
    EXPECT_STREQ(d.typeName, i == 0 ? "VT3615" : "vt6260");
  }
  // Room for one of two: 21 and the count of those that answered.
  list.clear();
  // discoverAll offers room for 8 and could not provoke the overflow, so the retry is written out
  // here with room for 1. The size compared is the reported count, not the number of records
  // filled.
  for (int attempt = 0; attempt < 3 && list.size() != 2; ++attempt) list = discover({}, &r, 1);
  EXPECT_EQ(r, TooManyBoards);
  EXPECT_EQ(list.size(), 2u);
  // An address filter asks that board only.
  list = discoverAll({1}, 1, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(idsOf(list), std::vector<std::uint32_t>{102});
  // Forced, without addresses: by limited broadcast, answered through the portmappers.
  list = discoverAll({}, 2, &r, true);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(idsOf(list), (std::vector<std::uint32_t>{101, 102}));
}

TEST_F(HimNetwork, ThePortmapperRoundRunsOnlyWhenPort9923IsSilent) {
  ASSERT_TRUE(startBoard(0, "--knob silent-9923"));
  int r = -1;
  // Board 1 answers on 9923, so nobody asks the portmappers: board 0 is not seen. (An answer
  // of board 1 that came after the window would rightly start the portmapper round: asked
  // again then.)
  std::vector<std::uint32_t> seen;
  for (int attempt = 0; attempt < 3 && seen != std::vector<std::uint32_t>{102}; ++attempt)
    seen = idsOf(discover({}, &r));
  EXPECT_EQ(seen, std::vector<std::uint32_t>{102});
  // Asked alone, board 0 is silent on 9923 and answers through its portmapper.
  EXPECT_EQ(idsOf(discoverAll({0}, 1, &r)), std::vector<std::uint32_t>{101});
  // A board expecting another marker answers neither way.
  ASSERT_TRUE(startBoard(0, "--knob marker"));
  const auto start = Clock::now();
  // Finding nobody is not a failure: the list is empty and the result is still 0.
  EXPECT_TRUE(discover({0}, &r).empty());
  EXPECT_EQ(r, 0);
  EXPECT_LT(secondsSince(start), 20.0);  // two rounds, each within its window
  ASSERT_TRUE(startBoard(0));
}

// The requests the service received, oldest first: command and payload.
std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> requests(const fs::path& file) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> out;
  std::istringstream in(slurp(file));
  std::uint32_t command;
  std::size_t length;
  std::string hex;
  // A record is three fields parted by white space: command, length and the payload in hex. The
  // length is read just to get past it, and the bytes come from the hex text. A missing file gives
  // an empty list.
  while (in >> command >> length >> hex) {
    std::vector<std::uint8_t> bytes;
    // Two digits make one byte, so "0a1f" gives 0x0A and 0x1F. Writing the test as i + 1 < size
    // keeps substr within the text and drops an odd last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.emplace_back(command, bytes);
  }
  return out;
}

TEST_F(HimNetwork, DeviceHandlesAndTheirParametersLiveInTheService) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(0);
  // Removes what earlier tests left in the dump, so that the create request below is its one
  // record.
  fs::remove(dir / "requests.txt");
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0) << ::testing::PrintToString(p.codes());
  // The create request: 272, the record, the process and user names, the requester.
  auto seen = requests(dir / "requests.txt");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 7u);
  const auto& b = seen[0].second;
  // The offsets checked below add up to this size: a word of 4 bytes, the record up to 828, the
  // names up to 1340 and 48 bytes for the requester. A change of any of these layouts shows up
  // here first.
  ASSERT_EQ(b.size(), 1388u);
  std::uint32_t word;
  std::memcpy(&word, b.data(), 4);
  EXPECT_EQ(word, 272u);
  // The record travels as its bytes in memory, so its field order and padding are part of the
  // protocol with the service.
  EXPECT_EQ(std::memcmp(b.data() + 4, &info, sizeof info), 0);
  // This is the name of the running test program; building it under another name makes this check
  // fail.
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 828), "it_him_network");
  std::memcpy(&word, b.data() + 1340, 4);
  EXPECT_EQ(word, inet_addr(net->hostAddress().c_str()));  // the requester's adapter
  std::memcpy(&word, b.data() + 1340 + 24, 4);
  EXPECT_EQ(word, static_cast<std::uint32_t>(::getpid()));

  std::uint32_t value = 0, size = 4;
  EXPECT_EQ(VtHIM_getParam(p, device, 6, 0, &size, &value), 0);
  EXPECT_EQ(value, address(0));
  EXPECT_EQ(VtHIM_getParam(p, device, 0, 0, &size, &value), 0);
  EXPECT_EQ(value, 1u);  // device handles report kind 1
  const char stamp[] = "app 1.2";
  // sizeof counts the closing zero, so 8 bytes are stored for "app 1.2" and the value read back is
  // a complete C string.
  EXPECT_EQ(VtHIM_setParam(p, device, 20, sizeof stamp, stamp), 0);
  char back[64] = {};
  // The size is the room on the way in and is written by the call, so it is set again before a
  // read into a larger buffer.
  size = sizeof back;
  EXPECT_EQ(VtHIM_getParam(p, device, 20, 0, &size, back), 0);
  EXPECT_STREQ(back, stamp);
  std::vector<std::uint8_t> tooLong(257, 1);
  // The number of requests before the call is kept, so that an unchanged number afterwards shows
  // the value was refused on this side.
  seen = requests(dir / "requests.txt");
  EXPECT_EQ(VtHIM_setParam(p, device, 20, 257, tooLong.data()), ValueTooLong);
  EXPECT_EQ(requests(dir / "requests.txt").size(), seen.size()) << "nothing is sent for it";
  EXPECT_EQ(VtHIM_getParam(p, device, 99, 0, &size, back), NotSet);

  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), 0);
  // Gone: refused locally, without a request.
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), NullOrNotFound);
  EXPECT_EQ(VtHIM_getParam(p, device, 6, 0, &size, &value), NullOrNotFound);
  std::uint64_t junk[16] = {};
  EXPECT_EQ(VtHIM_setParam(p, junk, 20, 4, &value), NullOrNotFound);
}

TEST_F(HimNetwork, ServiceFaultsGiveTheirResultsWithinTheWait) {
  VtHIMSDeviceInfo info = infoOf(1);
  ::setenv("ZPR_HIM_SERVICE_WAIT_MS", "1500", 1);
  // A knob names a fault and, after the colon, the command it applies to; 7 is the create request,
  // as the dump in the test before shows. A service that stays silent gives the same result as a
  // reply cut short, so a caller cannot tell the two apart.
  const struct {
    const char* knob;
    int expected;
  } cases[] = {{"short-header:7", MalformedReply}, {"short-payload:7", MalformedReply}, {"silent:7", MalformedReply}};
  for (const auto& c : cases) {
    ASSERT_TRUE(startService({"--knob", c.knob})) << c.knob;
    Pool p;
    void* device = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(VtHIM_createDeviceHandle(p, &device, &info), c.expected) << c.knob;
    EXPECT_EQ(device, nullptr);
    EXPECT_LT(secondsSince(start), 30.0) << c.knob;
  }
  // A value longer than the caller's room is not copied.
  ASSERT_TRUE(startService({"--knob", "oversize-value:9"}));
  {
    Pool p;
    void* device = nullptr;
    ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
    // The pattern makes a partial write visible: if the reply were copied in spite of its length,
    // the value would differ afterwards.
    std::uint32_t value = 0xAAAAAAAA, size = 4;
    EXPECT_EQ(VtHIM_getParam(p, device, 6, 0, &size, &value), NoReply);
    EXPECT_EQ(value, 0xAAAAAAAAu);
    EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), 0);
  }
  // A reply whose first word is 271 gives its result, but its errors are not merged; with
  // 272 they are.
  ASSERT_TRUE(startService({"--knob", "word271:7"}));
  {
    Pool p;
    void* device = nullptr;
    ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
    EXPECT_TRUE(p.codes().empty());
    EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), 0);
  }
  ASSERT_TRUE(startService());
  {
    Pool p;
    void* device = nullptr;
    ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
    std::uint32_t value = 0, size = 4;
    // The service forgets devices of a former instance; its refusal comes with its errors.
    startService();
    EXPECT_EQ(VtHIM_getParam(p, device, 6, 0, &size, &value), NullOrNotFound);
    // The code was produced in the service and reached this pool with the reply, unlike the local
    // refusal of a deleted handle, which sends no request.
    EXPECT_EQ(p.codes(), std::vector<std::uint32_t>{0x12100001});
    EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), NullOrNotFound);
  }
  // Without the endpoint nothing is sent.
  zpr::win32::HKEY key = nullptr;
  ASSERT_EQ(zpr::win32::RegOpenKeyEx(zpr::win32::HKEY_LOCAL_MACHINE, kServiceKey, 0, zpr::win32::KEY_ALL_ACCESS, &key),
            0);
  // The client finds the service through this value. The test does not restore it; it later writes
  // one of its own and ends by starting a fresh service.
  zpr::win32::RegDeleteValue(key, "ServerId");
  zpr::win32::RegCloseKey(key);
  {
    Pool p;
    void* device = nullptr;
    std::uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(VtHIM_createDeviceHandle(p, &device, &info), NoServiceEndpoint);
    EXPECT_EQ(VtHIM_getVersion(p, &a, &b, &c, 2), NoServiceEndpoint);
  }
  // A killed service: the connection is refused at once.
  service.kill();
  // The low half holds the port in network byte order: on a little-endian host htons(9) is 0x0900,
  // so the value is 0x01000900. The service is no longer there to overwrite it.
  ASSERT_EQ(zpr::win32::regWriteDword(zpr::win32::HKEY_LOCAL_MACHINE, kServiceKey, "ServerId", 0x01000000 | htons(9)),
            0);
  {
    Pool p;
    void* device = nullptr;
    EXPECT_EQ(VtHIM_createDeviceHandle(p, &device, &info), FifoFailure);
  }
  ::unsetenv("ZPR_HIM_SERVICE_WAIT_MS");
  ASSERT_TRUE(startService());
}

TEST_F(HimNetwork, VersionKinds) {
  Pool p;
  std::uint32_t v[3] = {};
  EXPECT_EQ(VtHIM_getVersion(p, &v[0], &v[1], &v[2], 2), 0);
  // The three numbers are compared as one list, so swapped output arguments would fail as well.
  // Kinds 2 and 3 report different versions, and each has to be updated here when it changes.
  EXPECT_EQ(std::vector<std::uint32_t>(v, v + 3), (std::vector<std::uint32_t>{4, 1, 7}));
  EXPECT_EQ(VtHIM_getVersion(p, &v[0], &v[1], &v[2], 3), 0);
  EXPECT_EQ(std::vector<std::uint32_t>(v, v + 3), (std::vector<std::uint32_t>{3, 3, 4}));
  EXPECT_EQ(VtHIM_getVersion(p, &v[0], &v[1], &v[2], 4), UnsupportedVersionKind);
}

// Established TCP connections of this namespace to the address.
int connectionsTo(std::uint32_t address) {
  // A network namespace belongs to a thread, and /proc/net shows that of the process's main
  // thread. Reading through thread-self gives the table of the calling thread.
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state == "01" && std::stoul(remote.substr(0, 8), nullptr, 16) == address) ++n;
  }
  return n;
}

// A second host process: reports each step's result as a byte on its pipe.
struct Peer {
  pid_t pid = -1;
  // The parent's ends of the two pipes: results is read from the child, go is written to let it
  // continue.
  int results = -1, go = -1;
  // Gives 0xFF when nothing arrives within two minutes and 0xFE when the pipe is closed or the
  // read fails. The child sends the low byte of its result, so a result of -1 also arrives as
  // 0xFF.
  std::uint8_t next() {
    std::uint8_t r = 0xFF;
    pollfd p{results, POLLIN, 0};
    if (::poll(&p, 1, 120000) > 0 && ::read(results, &r, 1) != 1) r = 0xFE;
    return r;
  }
  void signal() {
    const char c = 1;
    (void)!::write(go, &c, 1);
  }
  // Returns the raw status, where 0 means a normal exit with code 0. A child ended by a signal
  // gives another value, and a failed waitpid leaves -1.
  int wait() {
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(HimNetwork, AccessLevelsOfTwoHostProcesses) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(0);
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  EXPECT_EQ(connectionsTo(address(0)), 1);
  void* second = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &second, &info), 0);
  EXPECT_EQ(connectionsTo(address(0)), 1) << "two device handles share the board's client";
  void* filter = nullptr;
  ASSERT_EQ(VtHIM_createFilter(p, &filter, 1), 0);
  void* access = nullptr;
  EXPECT_EQ(VtHIM_createAccessRestrictionHandle(p, filter, &access), WrongHandleKind);
  ASSERT_EQ(VtHIM_createAccessRestrictionHandle(p, device, &access), 0);
  ASSERT_EQ(VtHIM_requestAccessRestrictionLevel(p, access, 7, 0x20002), 0);
  std::uint32_t keyA = 0, size = 4;
  EXPECT_EQ(VtHIM_getParam(p, access, 12, 0, &size, &keyA), 0);
  EXPECT_NE(keyA, 0u);

  int results[2], go[2];
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(go), 0);
  Peer b;
  b.pid = ::fork();
  // The child makes handles and a pool of its own instead of using the copies inherited from the
  // parent. It must leave through _exit, since a return would run the rest of the test and the
  // suite's cleanup a second time. The parent reads the reports by position, so a report added
  // here needs a matching next() there.
  if (b.pid == 0) {
    auto report = [&](int r) {
      const std::uint8_t c = static_cast<std::uint8_t>(r);
      (void)!::write(results[1], &c, 1);
    };
    VtCErrorListPool q(3, 20, 4, 300, 0);
    void* d = nullptr;
    void* a = nullptr;
    report(VtHIM_createDeviceHandle(q, &d, &info));
    report(VtHIM_createAccessRestrictionHandle(q, d, &a));
    report(VtHIM_requestAccessRestrictionLevel(q, a, 9, 0x20002));
    std::uint32_t key = 0, keySize = 4;
    VtHIM_getAccessRestrictionInfo(q, a, 12, 0, &keySize, &key);
    report(key != 0 ? 0 : 1);
    std::uint32_t application = 0;
    VtHIM_getAccessRestrictionInfo(q, a, 13, 0, &keySize, &application);
    report(application == 0 ? 0 : 1);  // a refused request stores no application
    // The holders: room for the record, then too little room.
    VtHIMSAccessHolder holder{};
    int room = sizeof holder;
    report(VtHIM_requestAccessRestrictionLevelEx(q, a, 9, 0x20002, "B", &room, &holder));
    report(room == 1064 && std::string(holder.texts[1]) == "pid " + std::to_string(::getppid()) ? 0 : 1);
    // With room for 100 bytes the record of 1064 does not fit. The call then zeroes the 100 bytes
    // and reports 1064 as the size needed; the 0xAA filling shows that the zeros were really
    // written.
    std::vector<std::uint8_t> small(100, 0xAA);
    room = 100;
    report(VtHIM_requestAccessRestrictionLevelEx(q, a, 9, 0x20002, "B", &room, small.data()));
    report(room == 1064 && small == std::vector<std::uint8_t>(100, 0) ? 0 : 1);
    char c;
    (void)!::read(go[0], &c, 1);  // A has released its level
    report(VtHIM_requestAccessRestrictionLevel(q, a, 9, 0x20002));
    report(VtHIM_deleteAccessRestrictionHandle(q, a));
    report(VtHIM_deleteDeviceHandle(q, d));
    ::_exit(0);
  }
  ::close(results[1]);
  ::close(go[0]);
  // The parent has closed its copy of the write end, so the child holds the last one. If the child
  // dies, the read ends at once with 0xFE instead of running into the timeout.
  b.results = results[0];
  b.go = go[1];
  EXPECT_EQ(b.next(), 0) << "B's device";
  EXPECT_EQ(b.next(), 0) << "B's access handle";
  EXPECT_EQ(b.next(), RefusedByBoard) << "B while A holds the level";
  EXPECT_EQ(b.next(), 0) << "B got a key all the same";
  EXPECT_EQ(b.next(), 0) << "B's application unchanged";
  EXPECT_EQ(b.next(), RefusedByBoard) << "B's Ex";
  EXPECT_EQ(b.next(), 0) << "A's holder record";
  EXPECT_EQ(b.next(), RefusedByBoard) << "B's Ex with little room";
  EXPECT_EQ(b.next(), 0) << "buffer cleared, size given";

  // Resets reach the board: with A's key, and forced.
  EXPECT_EQ(VtHIM_resetDevice(p, device, access, 3), 0);
  // The forced reset goes through the second device handle and takes no access handle, so it does
  // not depend on the level held.
  EXPECT_EQ(VtHIM_FORCE_resetDevice(p, second, 5), 0);
  const std::string log = slurp(dir / "board0.log");
  EXPECT_NE(log.find("reset mode 3 key " + std::to_string(keyA)), std::string::npos) << log;
  EXPECT_NE(log.find("forced reset mode 5"), std::string::npos) << log;

  // The level has to be released before the child is signalled, because its next request expects
  // to be granted.
  EXPECT_EQ(VtHIM_deleteAccessRestrictionHandle(p, access), 0);
  b.signal();
  EXPECT_EQ(b.next(), 0) << "B granted after A released";
  EXPECT_EQ(b.next(), 0) << "B released";
  EXPECT_EQ(b.next(), 0) << "B's device deleted";
  EXPECT_EQ(b.wait(), 0);
  ::close(b.results);
  ::close(b.go);

  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, second), 0);
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), 0);
  VtHIM_deleteFilter(p, filter);
}

TEST_F(HimNetwork, AnOversizedHolderSizeIsRefused) {
  ASSERT_TRUE(startBoard(1, "--knob oversize-holders"));
  Pool p;
  VtHIMSDeviceInfo info = infoOf(1);
  void* device = nullptr;
  void* access = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  ASSERT_EQ(VtHIM_createAccessRestrictionHandle(p, device, &access), 0);
  // Room for four holder records, 4256 bytes, so the refusal below comes from the size the board
  // claims and not from a small buffer on this side.
  std::vector<std::uint8_t> room(4 * 1064);
  int size = static_cast<int>(room.size());
  EXPECT_EQ(VtHIM_requestAccessRestrictionLevelEx(p, access, 1, 0x10001, "x", &size, room.data()), RemoteCallFailed);
  EXPECT_EQ(size, static_cast<int>(room.size())) << "nothing copied, nothing told";
  // The refused reply's key was not taken, so the board does not release for it.
  EXPECT_EQ(VtHIM_deleteAccessRestrictionHandle(p, access), RefusedByBoard);
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), 0);
  ASSERT_TRUE(startBoard(1));
}

// Calls procedure 0, which by RPC convention takes and returns nothing, so it tests just the
// connection. The auto parameter lets it serve both client classes. A negative status comes back
// as a large unsigned number, -2 as 0xFFFFFFFE, and the caller casts it back.
std::uint32_t nullCall(VtCErrorListPool& pool, auto& client) {
  return static_cast<std::uint32_t>(
      client.clntCall(pool, 0, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr,
                      reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr));
}

TEST_F(HimNetwork, RpcClientsAcrossAKilledAndRestartedBoard) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(1);
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  VtCRpcClient client(p, device);
  // Parameters have to be set before the connection is made; the same call after connect is
  // refused further down.
  ASSERT_EQ(client.setParameter(p, 1, std::uint32_t{3}), 0);
  ASSERT_EQ(client.setParameter(p, 2, std::uint32_t{2}), 0);
  ASSERT_EQ(client.setParameter(p, 6, std::uint32_t{3000000}), 0);
  VtNHIMAp::VtCRpcClient twice(p, net->boardAddress(1).c_str());
  ASSERT_EQ(twice.setParameter(p, 1, std::uint32_t{3}), 0);
  ASSERT_EQ(twice.setParameter(p, 2, std::uint32_t{2}), 0);
  ASSERT_EQ(twice.setParameter(p, 13, std::uint32_t{2}), 0);
  ASSERT_EQ(client.connect(p), 0);
  EXPECT_EQ(client.connect(p), -1);
  EXPECT_EQ(p.codes(), std::vector<std::uint32_t>{0x12100805});
  EXPECT_EQ(client.setParameter(p, 1, std::uint32_t{4}), -1);
  p.pool.reset();

  // The function reports whether the board's counter has moved since it was last asked. This first
  // call takes the present state as the baseline, and its answer is of no interest.
  VtHIMNL_isAlive(p, address(1));  // forget what came before
  EXPECT_EQ(nullCall(p, client), 0u);
  EXPECT_EQ(nullCall(p, twice), 0u);
  EXPECT_EQ(VtHIMNL_isAlive(p, address(1)), 1u) << "a good call moves the tick";
  EXPECT_EQ(VtHIMNL_isAlive(p, address(1)), 0u);

  boards[1].kill();
  EXPECT_EQ(static_cast<int>(nullCall(p, client)), -2);
  EXPECT_EQ(client.getConnectionState(), -1);
  EXPECT_EQ(VtHIMNL_isAlive(p, address(1)), 0u) << "a failed call does not";
  ASSERT_TRUE(startBoard(1));
  EXPECT_EQ(nullCall(p, client), 0u) << "the next call reconnects";
  EXPECT_EQ(client.getConnectionState(), 0);
  EXPECT_EQ(VtHIMNL_isAlive(p, address(1)), 1u);
  // The variant with two attempts gets over the dropped connection in one call.
  p.pool.reset();
  // This client was not used between the kill and the restart, so it still holds the old
  // connection. Its first attempt fails on that, the second connects anew, and no error is left in
  // the pool.
  EXPECT_EQ(nullCall(p, twice), 0u);
  EXPECT_TRUE(p.codes().empty());
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), 0);
}

TEST_F(HimNetwork, AKilledBoardEndsCallsWithinTheirBounds) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(1);
  void* device = nullptr;
  void* access = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  ASSERT_EQ(VtHIM_createAccessRestrictionHandle(p, device, &access), 0);
  // Both handles exist before the kill, so the request below meets a connection that was good and
  // has just been lost.
  boards[1].kill();
  auto start = Clock::now();
  EXPECT_EQ(VtHIM_requestAccessRestrictionLevel(p, access, 1, 0x10001), RemoteCallFailed);
  EXPECT_LT(secondsSince(start), 60.0);
  start = Clock::now();
  int r = -1;
  // One board is expected, not two: with 2 the search would be repeated in vain until its three
  // attempts were used up.
  EXPECT_EQ(idsOf(discoverAll({}, 1, &r)), std::vector<std::uint32_t>{101});
  EXPECT_LT(secondsSince(start), 60.0);
  ASSERT_TRUE(startBoard(1));
  // The next call reconnects; the restarted board holds no level for the handle's key.
  EXPECT_EQ(VtHIM_deleteAccessRestrictionHandle(p, access), RefusedByBoard);
  std::uint32_t key = 0, size = 4;
  EXPECT_EQ(VtHIM_getAccessRestrictionInfo(p, access, 12, 0, &size, &key), WrongHandleKind) << "deleted all the same";
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), 0);
}

// A board ended by a signal withdraws its programs from its portmapper (which stays).
TEST_F(HimNetwork, ABoardEndedByASignalWithdrawsFromItsPortmapper) {
  // The query runs inside the board's namespace, as the portmapper there is a different one from
  // the host's. Error output is joined in so that a failure message shows why nothing was listed.
  const std::string programs = "ip netns exec " + net->boardNamespace(1) + " /usr/sbin/rpcinfo -p 127.0.0.1 2>&1";
  std::string out;
  auto registered = [&] {
    out.clear();
    if (FILE* f = ::popen(programs.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) out += line;
      ::pclose(f);
    }
    // The blanks on both sides keep the number from matching as part of a longer one.
    return out.find(" 33570819 ") != std::string::npos;  // the access program 0x2004003
  };
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ASSERT_TRUE(registered()) << "the board serves\n" << out;
    ::kill(boards[1].pid(), signal);
    // The board needs a moment to handle the signal, so the list is polled every 20 ms for up to
    // 60 seconds.
    const auto start = Clock::now();
    while (registered() && secondsSince(start) < 60) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(registered()) << "withdrawn when it ended";
    ASSERT_TRUE(startBoard(1));
  }
}

TEST_F(HimNetwork, TimeStampsThatTheServicePublishes) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(0);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &first, &info), 0);
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &second, &info), 0);
  // The service connected the address twice: one handle.
  std::uint32_t handle = 0;
  ASSERT_EQ(VTETS_getHandle(p, address(0), &handle), 0);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(VtCETSShmem::instance().getInstanceCounter(p, handle), 1u);
  std::uint64_t host = 0, board = 0;
  // The handle exists as soon as the service has connected the address, but until a pair of times
  // is stored both reads answer -2.
  EXPECT_EQ(VTETS_getTimestamp(p, handle, &host, &board), -2) << "no measurement yet";
  EXPECT_EQ(VTETS_getCurrentTimestamp(p, handle, &board), -2);
  EXPECT_EQ(VTETS_getTimestamp(p, 0, &host, &board), -1) << "handle 0 is never handed out";

  // Extrapolation from a stored pair: the board's time runs at (1 + rate) of the host's.
  const struct {
    std::uint64_t ageNs;
    double rate;
    int expected;
  } cases[] = {{10'000'000'000ull, 0.000001, 0},
               {500'000'000ull, 0.0, 0},
               {2'500'000'000ull, -0.25, 0},
               {31'000'000'000ull, 0.0, -3}};
  const std::uint64_t boardBase = 5'000'000'000'000ull;
  // With 2.5 s and a rate of -0.25 the board has advanced by 2.5 s * 0.75 = 1.875 s, so about
  // 5001.875 s are expected. The pair of 31 s is reported as too old with -3, yet the extrapolated
  // time is still delivered and checked in the same way.
  for (const auto& c : cases) {
    const std::uint64_t before = VTETS_hostNow();
    const std::uint64_t stamped = before - c.ageNs;
    const VtETSTimestamp h{static_cast<std::uint32_t>(stamped / 1000000000),
                           static_cast<std::uint32_t>(stamped % 1000000000)};
    const VtETSTimestamp b{static_cast<std::uint32_t>(boardBase / 1000000000), 0};
    ASSERT_TRUE(VtCETSShmem::instance().setTimestamp(p, handle, h, b, c.rate));
    std::uint64_t now = 0;
    EXPECT_EQ(VTETS_getCurrentTimestamp(p, handle, &now), c.expected) << c.ageNs;
    const std::uint64_t after = VTETS_hostNow();
    const auto expect = [&](std::uint64_t hostNow) {
      // The subtraction is done on integers before the conversion. Turning the full host times
      // into doubles first could lose nanoseconds.
      const double d = static_cast<double>(hostNow - stamped);
      return static_cast<double>(boardBase) + d + d * c.rate;
    };
    // The call reads the clock at some moment between before and after, so the result must lie
    // between the values for those two. The 2 ns allow for rounding.
    EXPECT_GE(static_cast<double>(now), expect(before) - 2) << c.ageNs;
    EXPECT_LE(static_cast<double>(now), expect(after) + 2) << c.ageNs;
    // Reading the stored pair succeeds whatever its age; just the extrapolation reports an old
    // one.
    ASSERT_EQ(VTETS_getTimestamp(p, handle, &host, &board), 0);
    EXPECT_EQ(host, stamped);
    EXPECT_EQ(board, boardBase);
  }
  // The first delete keeps the board's entry, the second removes it.
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, first), 0);
  EXPECT_EQ(VTETS_getHandle(p, address(0), &handle), 0);
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, second), 0);
  EXPECT_EQ(VTETS_getHandle(p, address(0), &handle), -1);
  // A failed lookup also sets the handle to 0, so the earlier value does not remain in the
  // caller's variable.
  EXPECT_EQ(handle, 0u);
}

}  // namespace
