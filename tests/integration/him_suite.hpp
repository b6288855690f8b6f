// A test suite's network of two stand-in boards and the device-access service in front of
// them, made once per suite (each suite class has its own): the suite's SetUpTestSuite fills
// net, boards, service and dir; what is common to tearing down and to each test is here.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "him_net.hpp"

namespace himnet {

template <class Suite>
class TwoBoardSuite : public ::testing::Test {
 protected:
  static inline std::unique_ptr<HimNet> net;
  static inline Child boards[2];
  static inline Child service;
  static inline std::filesystem::path dir;

  static void TearDownTestSuite() {
    service.stop();
    for (auto& b : boards) b.stop();
    net.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void SetUp() override {
    if (!canMakeNamespaces()) GTEST_SKIP() << "needs root: creates network and mount namespaces (ip netns)";
    ASSERT_TRUE(net && net->ok()) << "the test network could not be made";
    ASSERT_TRUE(boards[0].ready() && boards[1].ready() && service.ready()) << "a board or the service did not start";
  }

  static std::uint32_t address(int i) { return inet_addr(net->boardAddress(i).c_str()); }
};

}  // namespace himnet
