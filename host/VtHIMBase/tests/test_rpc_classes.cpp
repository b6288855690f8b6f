// The RPC client classes of both libraries: parameters and their refusals, connection
// rules, and calls over a real named pipe to a board program in a child process that the
// tests kill and restart.
#include <gtest/gtest.h>

#include <memory>

#include "PipeBoard.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMApRpc.h"
#include "VtHIMBase/VtCRpcClient.h"

using namespace vthim::test;

namespace {

// An error pool with a short way to compare what was recorded. The pool stores a repeated code
// once, so codes() shows which errors occurred and not how often.
struct Errors {
  VtCErrorListPool pool{3, 20, 4, 300, 0};
  // Codes of the recorded errors, oldest first.
  std::vector<std::uint32_t> codes() const {
    std::vector<std::uint32_t> out;
    // Pool entries are numbered from 1, so the loop includes the count itself.
    for (std::uint32_t i = 1; i <= pool.getNumberOfUsedEntries(); ++i)
      if (const VtCError* e = pool.getError(i)) out.push_back(e->getErrorCode());
    return out;
  }
  bool has(std::uint32_t code) const {
    for (std::uint32_t c : codes())
      if (c == code) return true;
    return false;
  }
};

// The process number keeps test runs going on at the same time off each other's pipes; the suffix
// does so for tests within one process.
std::string uniquePipe(const char* what) { return std::string("zprhim") + what + std::to_string(::getpid()); }

static_assert(!std::is_copy_constructible_v<VtCRpcClient> && !std::is_copy_assignable_v<VtCRpcClient>);
static_assert(!std::is_copy_constructible_v<VtNHIMAp::VtCRpcClient>);
// The server's destructor releases a socket-layer reference, so a copy would release one it never
// took.
static_assert(!std::is_copy_constructible_v<VtCRpcServer>);

TEST(RpcClientParameters, ProgramNumbersWithinTheBoardRangeAreOffset) {
  // Covers both sides of the limit: 0x1FFFFFF is still offset and gives 0x4003FFF, 0x2000000 is
  // kept. 0x2004006 shows that a number already offset is not offset again.
  const struct {
    std::uint32_t given, stored;
  } cases[] = {{6, 0x2004006}, {0x2004006, 0x2004006}, {0x1FFFFFF, 0x4003FFF}, {0x2000000, 0x2000000}, {0, 0x2004000}};
  Errors e;
  VtCRpcClient client(e.pool, nullptr);
  VtNHIMAp::VtCRpcClient apClient(e.pool, "10.0.0.1");
  for (const auto& c : cases) {
    std::uint32_t value = 0;
    ASSERT_EQ(client.setParameter(e.pool, 1, c.given), 0);
    ASSERT_EQ(client.getParameter(e.pool, 1, &value), 0);
    EXPECT_EQ(value, c.stored) << std::hex << c.given;
    ASSERT_EQ(apClient.setParameter(e.pool, 1, c.given), 0);
    ASSERT_EQ(apClient.getParameter(e.pool, 1, &value), 0);
    EXPECT_EQ(value, c.stored) << std::hex << c.given;
  }
  EXPECT_TRUE(e.codes().empty());
}

TEST(RpcClientParameters, RefusalsNameTheirCause) {
  // The integer type of the value picks the overload, and each overload knows its own identifiers.
  // Thus 3 is a valid flag as 8 bits but unknown as 32 bits, and 1 the other way round. Code
  // 0x12100803 means an unknown identifier, 0x12100804 a value that is not allowed.
  const struct {
    const char* what;
    std::function<int(VtCErrorListPool&, VtNHIMAp::VtCRpcMultiCallClient&)> set;
    std::uint32_t code;
  } cases[] = {
      {"unknown u32 id", [](auto& p, auto& c) { return c.setParameter(p, 7, std::uint32_t{1}); }, 0x12100803},
      {"flag through the u32 form", [](auto& p, auto& c) { return c.setParameter(p, 3, std::uint32_t{1}); },
       0x12100803},
      {"unknown u8 id", [](auto& p, auto& c) { return c.setParameter(p, 1, std::uint8_t{1}); }, 0x12100803},
      {"flag value 2", [](auto& p, auto& c) { return c.setParameter(p, 4, std::uint8_t{2}); }, 0x12100804},
      {"attempts 3", [](auto& p, auto& c) { return c.setParameter(p, 13, std::uint32_t{3}); }, 0x12100804},
      {"port 5000", [](auto& p, auto& c) { return c.setParameter(p, 10, std::uint16_t{5000}); }, 0x12100804},
      {"u16 id 11", [](auto& p, auto& c) { return c.setParameter(p, 11, std::uint16_t{111}); }, 0x12100803},
  };
  for (const auto& c : cases) {
    // A fresh pool for each case, because the whole list is compared and a code left from the case
    // before would hide a missing one.
    Errors e;
    VtNHIMAp::VtCRpcMultiCallClient client(e.pool, "10.0.0.1");
    EXPECT_EQ(c.set(e.pool, client), -1) << c.what;
    EXPECT_EQ(e.codes(), std::vector<std::uint32_t>{c.code}) << c.what;
  }
}

// Ports 111 and 9923 are accepted, with 9923 as the default. Once connect has succeeded, port,
// program and transport flag are refused with 0x12100802, while the time-out can still be changed.
TEST(RpcClientParameters, MulticallPortsAndTheConnectedState) {
  Errors e;
  VTCNHIM_PROG0x2FE45D3Client client(e.pool, nullptr);
  std::uint16_t port = 0;
  ASSERT_EQ(client.getParameter(e.pool, 10, &port), 0);
  EXPECT_EQ(port, 9923);
  EXPECT_EQ(client.setParameter(e.pool, 10, std::uint16_t{111}), 0);
  EXPECT_EQ(client.setParameter(e.pool, 10, std::uint16_t{9923}), 0);
  EXPECT_EQ(client.setParameter(e.pool, 2, std::uint32_t{0x2FE45D3}), 0);
  EXPECT_TRUE(e.codes().empty());
  ASSERT_EQ(client.connect(e.pool), 0);
  EXPECT_EQ(client.setParameter(e.pool, 10, std::uint16_t{111}), -1);
  EXPECT_EQ(client.setParameter(e.pool, 1, std::uint32_t{2}), -1);
  EXPECT_EQ(client.setParameter(e.pool, 3, std::uint8_t{1}), -1);
  EXPECT_EQ(client.setParameter(e.pool, 6, std::uint32_t{1000}), 0);  // the time-out may change any time
  EXPECT_EQ(e.codes(), std::vector<std::uint32_t>{0x12100802});       // a repeated code is stored once
  // Counts the three refusals above, although the list holds their shared code once.
  EXPECT_EQ(e.pool.getErrorCount(), 3u);
}

// TCP is the default. Choosing UDP switches TCP off, but clearing UDP does not bring TCP back, so
// connect finds no transport and reports 0x12100806.
TEST(RpcClientParameters, TransportFlagsExcludeEachOther) {
  Errors e;
  VtCRpcClient client(e.pool, nullptr);
  std::uint8_t tcp = 0, udp = 0, pipe = 0;
  auto read = [&] {
    client.getParameter(e.pool, 3, &tcp);
    client.getParameter(e.pool, 4, &udp);
    client.getParameter(e.pool, 5, &pipe);
  };
  read();
  EXPECT_EQ(std::tuple(tcp, udp, pipe), std::tuple(1, 0, 0));
  client.setParameter(e.pool, 4, std::uint8_t{1});
  read();
  EXPECT_EQ(std::tuple(tcp, udp, pipe), std::tuple(0, 1, 0));
  client.setParameter(e.pool, 4, std::uint8_t{0});
  read();
  EXPECT_EQ(std::tuple(tcp, udp, pipe), std::tuple(0, 0, 0));
  EXPECT_EQ(client.connect(e.pool), -1);
  EXPECT_EQ(e.codes(), std::vector<std::uint32_t>{0x12100806});
}

// A null device handle yields no board address, so connect fails with 0x12100807 and the client
// stays unconnected.
TEST(RpcClientConnect, WithoutADeviceAddressNothingIsTried) {
  Errors e;
  VtCRpcClient client(e.pool, nullptr);
  EXPECT_EQ(client.connect(e.pool), -1);
  EXPECT_TRUE(e.has(0x12100807));
  EXPECT_EQ(client.getConnectionState(), -1);
}

// Calls procedure 1 of PipeBoard, which answers its argument plus one, so a correct result also
// proves that the argument arrived.
int callIncrement(VtCErrorListPool& pool, auto& client, std::uint32_t in, std::uint32_t* out) {
  return client.clntCall(pool, 1, reinterpret_cast<xdrproc_t>(xdr_u_int32_t), &in,
                         reinterpret_cast<xdrproc_t>(xdr_u_int32_t), out);
}

template <class Client>
void usePipe(VtCErrorListPool& pool, Client& client) {
  // Choosing the pipe also clears the default TCP flag. The program number lies above the offset
  // range and is therefore stored unchanged, matching what the child registers.
  ASSERT_EQ(client.setParameter(pool, 5, std::uint8_t{1}), 0);
  ASSERT_EQ(client.setParameter(pool, 1, kPipeProgram), 0);
  ASSERT_EQ(client.setParameter(pool, 2, kPipeVersion), 0);
}

TEST(RpcClientPipe, ConnectWaitsForTheFirstCallAndAKilledBoardGivesMinusTwoThenReconnects) {
  const std::string name = uniquePipe("base");
  PipeBoard board(name);
  Errors e;
  // With the pipe transport, this client takes the pipe's name in place of the device handle.
  VtCRpcClient client(e.pool, const_cast<char*>(name.c_str()));
  usePipe(e.pool, client);
  EXPECT_EQ(client.connect(e.pool), 0);
  EXPECT_EQ(client.getConnectionState(), -1);  // opened by the first call
  std::uint32_t out = 0;
  ASSERT_EQ(callIncrement(e.pool, client, 41, &out), 0);
  EXPECT_EQ(out, 42u);
  EXPECT_EQ(client.getConnectionState(), 0);

  board.kill();
  // The server is gone but the client still holds its old connection: the call returns -2, records
  // 0x12100801 and leaves the client unconnected.
  EXPECT_EQ(callIncrement(e.pool, client, 1, &out), -2);
  EXPECT_TRUE(e.has(0x12100801));
  EXPECT_EQ(client.getConnectionState(), -1);

  board.start();
  // Empties the pool so that the check at the end sees errors of the reconnecting call alone. The
  // same client object opens the new connection by itself.
  e.pool.reset();
  ASSERT_EQ(callIncrement(e.pool, client, 7, &out), 0);
  EXPECT_EQ(out, 8u);
  EXPECT_TRUE(e.codes().empty());
}

// Parameter 13 sets how many times a call is tried. With 1, the dead connection is found and the
// call ends with -2; with 2, the second try reaches the restarted server and 2 comes back as 3,
// with no error recorded.
TEST(RpcClientPipe, TwoAttemptsSurviveADroppedConnectionOneDoesNot) {
  for (std::uint32_t attempts : {1u, 2u}) {
    // Each round has its own pipe name, so the second board cannot be confused with the first.
    const std::string name = uniquePipe("ap") + "x" + std::to_string(attempts);
    PipeBoard board(name);
    Errors e;
    VtNHIMAp::VtCRpcClient client(e.pool, name.c_str());
    usePipe(e.pool, client);
    ASSERT_EQ(client.setParameter(e.pool, 13, attempts), 0);
    std::uint32_t out = 0;
    ASSERT_EQ(callIncrement(e.pool, client, 1, &out), 0);
    board.kill();
    board.start();  // a new server: the old connection is gone
    EXPECT_EQ(callIncrement(e.pool, client, 2, &out), attempts == 2 ? 0 : -2) << attempts;
    if (attempts == 2) { EXPECT_EQ(out, 3u); }
    EXPECT_EQ(e.has(0x12100801), attempts == 1) << attempts;
  }
}

TEST(RpcClientTcp, NoPortmapperGivesUpAfterFiveAttemptsWithTheCreationError) {
  Errors e;
  // Nothing of ours listens on this machine's loopback portmapper port; whatever may does
  // not know the program either.
  const std::string name = "127.0.0.1";
  VtNHIMAp::VtCRpcClient client(e.pool, name.c_str());
  ASSERT_EQ(client.setParameter(e.pool, 1, kPipeProgram), 0);
  std::uint32_t out = 0;
  // Measured because the pauses between attempts are part of what is tested: 4 times 500 ms gives
  // the lower limit of 2000 ms. No upper limit is checked, as a slow machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(callIncrement(e.pool, client, 1, &out), -2);
  // Five attempts with four pauses of 500 ms between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(e.codes(), std::vector<std::uint32_t>{0x12100800});
  const VtCError* error = e.pool.getError(1);
  ASSERT_NE(error, nullptr);
  // 33570935 is kPipeProgram, 0x2004077, in decimal. The version was never set here, so the text
  // also shows that it defaults to 1.
  EXPECT_NE(error->getComposedText().find("server 127.0.0.1, interface 33570935, version 1"), std::string::npos)
      << error->getComposedText();
}

TEST(RpcServerParameters, FlagsRunModeAndPipeName) {
  Errors e;
  VtCRpcServer server(e.pool);
  std::uint8_t v = 0;
  EXPECT_EQ(server.getParameter(e.pool, 3, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(server.setParameter(e.pool, 8, std::uint8_t{7}), 0);
  EXPECT_EQ(server.getParameter(e.pool, 8, &v), 0);
  EXPECT_EQ(v, 7);
  // A null name is refused without recording anything, which is why the list at the end holds two
  // codes for three refusals.
  EXPECT_EQ(server.setParameter(e.pool, 9, static_cast<const char*>(nullptr)), -1);
  EXPECT_EQ(server.setParameter(e.pool, 4, std::uint8_t{2}), -1);
  EXPECT_EQ(server.setParameter(e.pool, 12, std::uint8_t{1}), -1);
  // Oldest first: the flag value 2, then the unknown identifier 12.
  EXPECT_EQ(e.codes(), (std::vector<std::uint32_t>{0x12101001, 0x12101000}));
}

TEST(RpcMessageTexts, TheModuleTextsAreRegisteredWhileTheLibraryIsLoaded) {
  Errors e;
  VtCRpcClient client(e.pool, nullptr);
  // Identifier 99 is unknown, and its number must turn up in the composed text. That needs both
  // the registered message text and the argument stored with the error.
  client.setParameter(e.pool, 99, std::uint32_t{1});
  const VtCError* error = e.pool.getError(1);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->getComposedText().find(
                "Configuration error: Unknown remote procedure call client configuration parameter identifier 99."),
            std::string::npos)
      << error->getComposedText();
}

}  // namespace
