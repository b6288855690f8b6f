// Answers to the many-target indirect call as a peer may send them: only an accepted,
// successful reply to our own call counts, whatever numbers stand in its status words.
// Built with the undefined-behaviour checks, so that a word read into an enum of a
// smaller range stops the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CallIt.h"

namespace {

constexpr std::uint32_t kXid = 0x1234ABCD;

struct Reply {
  std::uint32_t xid = kXid, direction = 1, replyStat = 0, flavor = 0;
  std::vector<std::uint32_t> verifier;  // body words
  std::uint32_t acceptStat = 0, port = 2049, result = 77;
  std::size_t cut = 0;  // bytes left off the end

  std::vector<char> bytes() const {
    std::vector<std::uint32_t> w{xid, direction, replyStat, flavor, static_cast<std::uint32_t>(4 * verifier.size())};
    w.insert(w.end(), verifier.begin(), verifier.end());
    w.insert(w.end(), {acceptStat, port, 4, result});
    std::vector<char> out;
    for (std::uint32_t v : w)
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    out.resize(out.size() - cut);
    return out;
  }
};

TEST(CallItAnswer, OnlyAcceptedSuccessfulRepliesToTheCallCount) {
  struct Case {
    const char* what;
    Reply reply;
    bool answer;
  };
  auto with = [](auto change) {
    Reply r;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"a successful reply", Reply{}, true},
      {"a verifier with a body", with([](Reply& r) {
         r.flavor = 1, r.verifier = {1, 2};
       }),
       true},
      {"program unavailable", with([](Reply& r) { r.acceptStat = 1; }), false},
      {"an accept status no enum holds", with([](Reply& r) { r.acceptStat = 610; }), false},
      {"the largest accept status", with([](Reply& r) { r.acceptStat = 0xFFFFFFFF; }), false},
      {"a denied reply", with([](Reply& r) { r.replyStat = 1; }), false},
      {"a reply status no enum holds", with([](Reply& r) { r.replyStat = 610; }), false},
      {"a call, not a reply", with([](Reply& r) { r.direction = 0; }), false},
      {"a direction no enum holds", with([](Reply& r) { r.direction = 610; }), false},
      {"another call's reply", with([](Reply& r) { r.xid = kXid + 1; }), false},
      {"a verifier above the limit", with([](Reply& r) { r.verifier.assign(MAX_AUTH_BYTES / 4 + 1, 0); }), false},
      {"cut inside the results", with([](Reply& r) { r.cut = 2; }), false},
      {"cut right before the accept status", with([](Reply& r) { r.cut = 16; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<char> data = c.reply.bytes();
    std::uint32_t port = 0, result = 0;
    const bool answer =
        vtrpc::decodeCallItAnswer(data.data(), data.size(), kXid, vtrpc::xdrproc(xdr_u_int32_t), &result, port);
    EXPECT_EQ(answer, c.answer);
    if (c.answer) {
      EXPECT_EQ(port, 2049u);
      EXPECT_EQ(result, 77u);
    }
  }
}

}  // namespace
