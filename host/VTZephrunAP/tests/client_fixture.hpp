// A client connected over BUS to a board whose engine answers, with the global control pipe
// open and helpers for the common requests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "engine_board.hpp"
#include "rpc_lock.hpp"

namespace zpr::test {

// The lock's name of this test process, so that parallel test processes never meet on it.
inline void privateRpcLock() {
  static const std::string name = std::string(vtzpr::kRpcMutexName) + ".test." + std::to_string(::getpid());
  vtzpr::rpc_lock_set_name(name.c_str());
}

inline std::filesystem::path writeTestFile(const std::string& name, const std::string& content) {
  const std::filesystem::path p = hostRuntimeDir() / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// Seconds that run on with every poll, so that waits end after their poll count.
// A poll still gives the engine real time to answer: through mapped board memory a poll
// costs under a microsecond, and 2500 of them would end before an engine idle for a
// millisecond has looked at its pipes.
struct FastClock {
  FastClock() {
    vtrpc_set_clock({[this] { return seconds.load(); },
                     [this] {
                       seconds += 1;
                       std::this_thread::sleep_for(std::chrono::microseconds(50));
                     }});
  }
  ~FastClock() { vtrpc_set_clock({}); }
  std::atomic<std::int64_t> seconds{1000};
};

class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  ClientTest() : board_(makeEngineBoard(uniqueBoardName("cl"), GetParam())) { privateRpcLock(); }

  void SetUp() override {
    ASSERT_EQ(client_.connect(nullptr, const_cast<char*>("zprtest"), testConnection()), 0);
    ASSERT_EQ(client_.vtzpr_pipe_open(&global_, board_->index(), board_->globalControl()), 0);
  }

  FakeEngine& fake() { return *board_->fake(); }

  // A sequence from a script; its id, or 0.
  std::uint32_t create(const std::string& script, int* status = nullptr, const std::string& file = "seq.bcg",
                       int priority = 0) {
    const auto path = writeTestFile(file, script);
    int st = 1;
    unsigned long id = 0;
    unsigned char argument[] = {0x80, 0x02, 'N', '.'};
    client_.vtzpr_rpc_create_sequence(&global_, path.c_str(), byte_array_t{4, argument}, scPreComputation, priority,
                                      "a test sequence", 0, &st, &id);
    if (status) *status = st;
    return static_cast<std::uint32_t>(id);
  }

  vtzpr_handle open(std::uint32_t record) {
    vtzpr_handle h;
    EXPECT_EQ(client_.vtzpr_pipe_open(&h, board_->index(), record), 0);
    return h;
  }

  vtzpr_handle control(std::uint32_t id) { return open(board_->scriptControl(id).value_or(0)); }

  int state(vtzpr_handle& h) {
    int st = 1;
    rt_sequence_state s = static_cast<rt_sequence_state>(-1);
    client_.vtzpr_rpc_get_sequence_state(&h, &st, &s);
    EXPECT_EQ(st, 0);
    return s;
  }

  int command(vtzpr_handle& h, int c, const char* format = nullptr, std::uint32_t value = 0) {
    int st = 1;
    client_.vtzpr_rpc_send_command_wrapper(&h, c, &st, format, value);
    return st;
  }

  std::unique_ptr<EngineBoard> board_;
  VtZPRRPCClient client_;
  vtzpr_handle global_;
};

}  // namespace zpr::test
