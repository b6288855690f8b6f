// The server transport table: at most 64 sockets in the read set.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Harness.h"
#include "VtOncRpc/VtOncRpc.h"

using namespace vtrpc::test;

namespace {

// Fills the library's read set to its limit, then checks that one more socket is refused with a
// report and is accepted once a place is free. The set is global, so its members are counted over
// all descriptors, and the test has to take out what it put in.
int socketsInReadSet() {
  int n = 0;
  for (int fd = 0; fd < FD_SETSIZE; ++fd) n += FD_ISSET(fd, &svc_fdset) ? 1 : 0;
  return n;
}

TEST(ServerTable, TheSixtyFifthSocketIsRefusedWithTheOverflowText) {
  ReportCapture reports;
  std::vector<std::unique_ptr<SVCXPRT>> transports;
  auto add = [&] {
    auto x = std::make_unique<SVCXPRT>();
    x->xp_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    xprt_register(x.get());
    transports.push_back(std::move(x));
    return transports.back().get();
  };
  // Fills by the count in the set, not by a fixed number of rounds, so sockets already there are
  // included.
  while (socketsInReadSet() < 64) {
    SVCXPRT* x = add();
    ASSERT_TRUE(FD_ISSET(x->xp_fd, &svc_fdset));
  }
  EXPECT_TRUE(reports.messages().empty());

  SVCXPRT* refused = add();
  EXPECT_FALSE(FD_ISSET(refused->xp_fd, &svc_fdset));
  EXPECT_EQ(socketsInReadSet(), 64);
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"too many connections (" + std::to_string(refused->xp_fd) +
                                                         "), compilation constant FD_SETSIZE was only 64"});
  // A socket already in the set may be registered again; a freed place can be taken.
  xprt_register(transports.front().get());
  EXPECT_EQ(reports.messages().size(), 1u);
  xprt_unregister(transports.front().get());
  xprt_register(refused);
  EXPECT_TRUE(FD_ISSET(refused->xp_fd, &svc_fdset));

  for (auto& x : transports) {
    // Unregistered before the socket is closed and the transport freed, so the library keeps no
    // entry for either.
    xprt_unregister(x.get());
    ::close(x->xp_fd);
  }
  EXPECT_EQ(socketsInReadSet(), 0);
}

}  // namespace
