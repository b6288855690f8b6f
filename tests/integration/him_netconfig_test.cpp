// Network settings and resets of boards named by address or hardware address, across real
// boundaries: two zprnetboard boards in their own network namespaces with their own
// portmappers, reached by multicall (forced: to 255.255.255.255) on port 111 or 9923; keyed
// requests carry the key of an access level held through the zprdevaccsvc service.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMBase/VtHIMNetworkConfig.h"
#include "him_suite.hpp"

namespace fs = std::filesystem;

namespace {

struct Pool {
  VtCErrorListPool pool{3, 20, 4, 300, 0};
  operator VtCErrorListPool&() { return pool; }
  std::vector<std::uint32_t> codes() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 1; i <= pool.getNumberOfUsedEntries(); ++i)
      if (const VtCError* e = pool.getError(i)) out.push_back(e->getErrorCode());
    return out;
  }
  std::string lastFunction() const {
    const std::uint32_t n = pool.getNumberOfUsedEntries();
    const VtCError* e = n ? pool.getError(n) : nullptr;
    return e ? e->getFunctionName() : "";
  }
};

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HimNetConfig : public himnet::TwoBoardSuite<HimNetConfig> {
 protected:
  static fs::path boardLog(int i) { return dir / ("board" + std::to_string(i) + ".log"); }
  static std::string log(int i) { return slurp(boardLog(i)); }
  static std::string mac(int i) { return "00:0D:41:00:00:0" + std::to_string(i + 1); }

  static bool startBoard(int i, const std::string& knobs = {}) {
    boards[i].stop();
    boards[i] = net->startBoard(
        i, ZPR_NETBOARD,
        "--id " + std::to_string(101 + i) + " --mac " + mac(i) + " --log " + boardLog(i).string() + " " + knobs);
    return boards[i].ready();
  }

  static void SetUpTestSuite() {
    if (!himnet::canMakeNamespaces()) return;
    dir = fs::temp_directory_path() / ("zpr-him-netcfg-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("ZPR_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    ::setenv("ZPR_ETS_INSTANCE", ("." + std::to_string(::getpid())).c_str(), 1);
    net = std::make_unique<himnet::HimNet>(2);
    if (!net->ok() || !net->enterHost()) return;
    startBoard(0);
    startBoard(1);
    service = net->startInHost({ZPR_DEVACCSVC, "--stdin"});
  }

  // A request that should succeed; on a busy machine a reply may miss the 500-ms window, so
  // it is made again (up to three times) until it does.
  template <class Call>
  static int succeeds(Call call) {
    int r = -1;
    for (int attempt = 0; attempt < 3 && r != 0; ++attempt) r = call();
    return r;
  }
};

TEST_F(HimNetConfig, SetThenGetReadsBackOnTheBoardNamedOnlyByTheVersionThePortChooses) {
  struct Case {
    std::uint32_t port;
    const char* version;
    std::uint32_t value;
  };
  for (const Case c : {Case{111, "netcfg 0x2FE45D2 ", 0xC0A80101}, Case{5000, "netcfg 0x2FE45D3 ", 0x0A000001}}) {
    SCOPED_TRACE(c.port);
    Pool p;
    const std::size_t before = count(log(0), c.version), otherBefore = log(1).size();
    EXPECT_EQ(succeeds([&] { return VtHIM_FORCE_setNetworkConfigParameter(p, c.port, address(0), 3, &c.value); }), 0);
    EXPECT_NE(log(0).find(c.version + std::string("set 3=")), std::string::npos) << log(0);
    std::uint32_t value = 0, size = 4;
    EXPECT_EQ(succeeds([&] { return VtHIM_FORCE_getNetworkConfigParameter(p, c.port, address(0), 3, &value, &size); }),
              0);
    EXPECT_EQ(value, c.value);
    EXPECT_GE(count(log(0), c.version), before + 2) << "every request came by that version";
    EXPECT_EQ(log(1).size(), otherBefore) << "the other board was not named";
    // By hardware address the same.
    value = 0;
    EXPECT_EQ(succeeds([&] {
                return VtHIM_FORCE_getNetworkConfigParameterByMac(p, c.port, mac(0).c_str(), 3, &value, &size);
              }),
              0);
    EXPECT_EQ(value, c.value);
  }
  // Board 1 kept its own setting.
  Pool p;
  std::uint32_t value = 1, size = 4;
  EXPECT_EQ(succeeds([&] { return VtHIM_FORCE_getNetworkConfigParameter(p, 111, address(1), 3, &value, &size); }), 0);
  EXPECT_EQ(value, 0u);
}

TEST_F(HimNetConfig, RefusalsAndWhatNeverLeavesTheHost) {
  Pool p;
  // A size other than 4: told 4, nothing sent.
  const std::string before = log(0), otherBefore = log(1);
  std::uint32_t value = 0, size = 8;
  EXPECT_EQ(VtHIM_FORCE_getNetworkConfigParameter(p, 111, address(0), 1, &value, &size), -1);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(log(0), before);
  // Parameter 9 goes out as -1, which the board refuses.
  const std::uint32_t nine = 9;
  EXPECT_EQ(VtHIM_FORCE_setNetworkConfigParameter(p, 5000, address(0), 9, &nine), -1);
  EXPECT_NE(log(0).find("set 4294967295=0x9 forced 1 refused"), std::string::npos) << log(0);

  // Missing pointers: the null-pointer error with the function's name, nothing sent.
  struct Case {
    const char* function;
    int (*call)(VtCErrorListPool&);
  };
  const Case cases[] = {
      {"VtHIM_FORCE_setNetworkConfigParameter",
       [](VtCErrorListPool& e) { return VtHIM_FORCE_setNetworkConfigParameter(e, 111, 1, 1, nullptr); }},
      {"VtHIM_FORCE_getNetworkConfigParameter",
       [](VtCErrorListPool& e) {
         std::uint32_t s = 4;
         return VtHIM_FORCE_getNetworkConfigParameter(e, 111, 1, 1, nullptr, &s);
       }},
      {"VtHIM_getNetworkConfigParameter",
       [](VtCErrorListPool& e) {
         std::uint32_t v = 0, s = 4;
         return VtHIM_getNetworkConfigParameter(e, 111, 1, 1, nullptr, 1, &v, &s);
       }},
      {"VtHIM_setNetworkConfigParameter",
       [](VtCErrorListPool& e) {
         const std::uint32_t v = 0;
         return VtHIM_setNetworkConfigParameter(e, 111, 1, 1, nullptr, 1, &v);
       }},
      {"VtHIM_applyNetworkConfiguration",
       [](VtCErrorListPool& e) { return VtHIM_applyNetworkConfiguration(e, 111, 1, 1, nullptr); }},
  };
  for (const Case& c : cases) {
    Pool q;
    EXPECT_EQ(c.call(q), -1) << c.function;
    EXPECT_EQ(q.codes(), std::vector<std::uint32_t>{0x400}) << c.function;
    EXPECT_EQ(q.lastFunction(), c.function);
  }
  EXPECT_EQ(log(1), otherBefore) << "nothing reached board 1";
}

TEST_F(HimNetConfig, AReadOfAnotherKindGivesMinusOne) {
  ASSERT_TRUE(startBoard(1, "--knob netcfg-text"));
  Pool p;
  std::uint32_t value = 0x5A5A, size = 4;
  EXPECT_EQ(VtHIM_FORCE_getNetworkConfigParameter(p, 5000, address(1), 1, &value, &size), -1);
  EXPECT_NE(log(1).find("netcfg 0x2FE45D3 get 1 forced 1"), std::string::npos) << "the board did answer";
  EXPECT_EQ(value, 0x5A5Au) << "nothing written";
  ASSERT_TRUE(startBoard(1));
}

TEST_F(HimNetConfig, KeyedRequestsCarryTheHeldKey) {
  Pool p;
  VtHIMSDeviceInfo info{};
  info.address = address(0);
  info.boardId = 101;
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  void* access = nullptr;
  ASSERT_EQ(VtHIM_createAccessRestrictionHandle(p, device, &access), 0);
  const std::uint32_t value = 0x1234;
  // Without a level the key is not the holder's: refused.
  EXPECT_EQ(VtHIM_setNetworkConfigParameter(p, 111, address(0), address(0), access, 4, &value), -1);
  ASSERT_EQ(VtHIM_requestAccessRestrictionLevel(p, access, 7, 0x30002), 0) << ::testing::PrintToString(p.codes());
  EXPECT_EQ(
      succeeds([&] { return VtHIM_setNetworkConfigParameter(p, 111, address(0), address(0), access, 4, &value); }), 0);
  std::uint32_t back = 0, size = 4;
  EXPECT_EQ(succeeds([&] {
              return VtHIM_getNetworkConfigParameterByMac(p, 5000, mac(0).c_str(), address(0), access, 4, &back, &size);
            }),
            0);
  EXPECT_EQ(back, value);
  EXPECT_EQ(succeeds([&] { return VtHIM_applyNetworkConfiguration(p, 5000, address(0), address(0), access); }), 0);
  EXPECT_NE(log(0).find("netcfg 0x2FE45D3 apply forced 0\n"), std::string::npos) << log(0);
  EXPECT_EQ(succeeds([&] { return VtHIM_FORCE_applyNetworkConfigurationByMac(p, 111, mac(0).c_str()); }), 0);
  EXPECT_NE(log(0).find("netcfg 0x2FE45D2 apply forced 1\n"), std::string::npos) << log(0);
  VtHIM_deleteAccessRestrictionHandle(p, access);
  VtHIM_deleteDeviceHandle(p, device);
}

// Two boards of one hardware address both answer a forced request (board 1 only once board
// 0's answer is out): the status of the later reply decides, and a read gives the later
// board's value (each board's parameter 1 is its own address).
TEST_F(HimNetConfig, OfTwoBoardsAnsweringOneForcedRequestTheLaterReplyDecides) {
  const std::string shared = "00:0D:41:00:00:77";
  const fs::path answered = dir / "first-answered";
  struct Restore {  // the boards as the other tests know them, also after a failure
    ~Restore() {
      for (int i = 0; i < 2; ++i) startBoard(i);
    }
  } restore;
  struct Case {
    bool firstRefuses, laterRefuses;
    int want;
  };
  // On 9923 (port 5000) the boards answer themselves; through the portmapper a relay of its
  // own would stand between a board's answer and the host.
  for (const Case c : {Case{true, false, 0}, Case{false, true, -1}}) {
    SCOPED_TRACE(c.laterRefuses ? "the later refuses" : "the first refuses");
    const std::string common = "--mac " + shared;
    ASSERT_TRUE(startBoard(
        0, common + (c.firstRefuses ? " --knob netcfg-refuse" : "") + " --knob netcfg-answered:" + answered.string()));
    ASSERT_TRUE(startBoard(
        1, common + (c.laterRefuses ? " --knob netcfg-refuse" : "") + " --knob netcfg-after:" + answered.string()));
    Pool p;
    const std::uint32_t value = 0x0A0000AA;
    const std::string set = "netcfg 0x2FE45D3 set 3=0xA0000AA";
    const std::size_t before[2] = {count(log(0), set), count(log(1), set)};
    fs::remove(answered);
    EXPECT_EQ(VtHIM_FORCE_setNetworkConfigParameterByMac(p, 5000, shared.c_str(), 3, &value), c.want);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(count(log(i), set), before[i] + 1) << "both answered\n" << log(i);

    fs::remove(answered);
    std::uint32_t read = 0, size = 4;
    EXPECT_EQ(VtHIM_FORCE_getNetworkConfigParameterByMac(p, 5000, shared.c_str(), 1, &read, &size), c.want);
    if (c.want == 0) EXPECT_EQ(read, address(1)) << "the later board's own address";
    else EXPECT_EQ(read, 0u) << "nothing written";
  }
  fs::remove(answered);
}

TEST_F(HimNetConfig, AForcedResetReachesOnlyTheNamedBoard) {
  Pool p;
  EXPECT_EQ(succeeds([&] { return VtHIM_FORCE_resetDevice(p, address(1), std::uint32_t{3}); }), 0);
  EXPECT_NE(log(1).find("netcfg 0x2FE45D2 reset mode 3"), std::string::npos) << log(1);
  EXPECT_EQ(log(0).find("reset mode 3"), std::string::npos) << log(0);
  EXPECT_EQ(succeeds([&] { return VtHIM_FORCE_resetDeviceByMac(p, mac(0).c_str(), 5); }), 0);
  EXPECT_NE(log(0).find("netcfg 0x2FE45D2 reset mode 5"), std::string::npos) << log(0);
  EXPECT_EQ(log(1).find("reset mode 5"), std::string::npos) << log(1);
  // Nobody of that address: no reply, -1.
  EXPECT_EQ(VtHIM_FORCE_resetDevice(p, inet_addr("198.18.0.99"), std::uint32_t{1}), -1);
}

}  // namespace
