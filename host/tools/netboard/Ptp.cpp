// The board's PTP version 1 master (--ptp ADDRESS): Syncs every 2 s to the host's slave at
// ADDRESS (event port 9929), a Follow_Up with the precise time when asked (general port
// 9930), and a Delay_Resp to every Delay_Req. The board's clock is the host's monotonic
// clock (the same machine) plus a set offset.
//
// Knobs: ptp-offset:SECONDS (default 0), ptp-follow-up (Syncs carry the assist flag),
// ptp-silent (no Syncs at all; Delay_Reqs are still answered), ptp-short (a 39-byte datagram
// before each Sync), ptp-version:N and ptp-subdomain:TEXT (what every message carries),
// ptp-second-master:SECONDS (a second master on the board, of a better stratum, whose clock
// is the host's plus SECONDS: its Sync follows each of the first's, and both answer every
// Delay_Req), ptp-second-silent-after:SECONDS (the second master's Syncs stop that long after
// the start, as a master that goes away), ptp-ask-identity (a management identity query to
// the host's slave after each Sync; its answer is logged as "ptp identity TEXT"),
// ptp-ask-target:12 HEX DIGITS (the clock the query is for; default all FF: every clock).
// What a master's Syncs state for the host's best-master decision, for the first master
// PREFIX "ptp", for the second "ptp-second": PREFIX-uuid:12 HEX DIGITS (its identity, also
// its grandmaster's unless PREFIX-grandmaster:12 HEX DIGITS names another, as a boundary
// clock does), PREFIX-steps:N (steps removed from that grandmaster, default 0),
// PREFIX-stratum:N (default 4, the second's 2), PREFIX-identifier:TEXT (default DFLT),
// PREFIX-variance:N (default 0), PREFIX-preferred. ptp-query-parent (a parent data-set query
// after each Sync, to the same target; its answer logged as "ptp parent uuid=HEX
// grandmaster=HEX stratum=N").
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Board.h"
#include "PtpMessages.h"

namespace netboard {
namespace {

using namespace VtNPtp;

const Uuid kBoardUuid{{0x00, 0x0D, 0x41, 0x00, 0x36, 0x26}};
const Uuid kSecondUuid{{0x00, 0x0D, 0x41, 0x00, 0x36, 0x27}};

Uuid parseUuid(const std::string& hex, const Uuid& fallback) {
  if (hex.size() != 12 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return fallback;
  Uuid u;
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return u;
}

// One master the board speaks for: its identity and the grandmaster data its Syncs carry.
struct Master {
  Uuid uuid;
  SyncBody quality;
  std::int64_t offsetNs = 0;
};

Master masterOf(const std::string& prefix, const Uuid& uuid, std::uint8_t stratum, std::int64_t offsetNs) {
  auto value = [&](const char* name, const std::string& fallback) {
    return knobValue((prefix + name).c_str(), fallback);
  };
  Master m;
  m.uuid = parseUuid(value("-uuid", ""), uuid);
  m.offsetNs = offsetNs;
  SyncBody& q = m.quality;
  q.grandmaster = parseUuid(value("-grandmaster", ""), m.uuid);
  q.stepsRemoved = static_cast<std::uint16_t>(std::stoul(value("-steps", "0")));
  q.grandmasterStratum = static_cast<std::uint8_t>(std::stoul(value("-stratum", std::to_string(stratum))));
  const std::string id = value("-identifier", "DFLT");
  std::memset(q.grandmasterIdentifier, 0, sizeof q.grandmasterIdentifier);
  std::memcpy(q.grandmasterIdentifier, id.data(), std::min(id.size(), sizeof q.grandmasterIdentifier));
  q.grandmasterVariance = static_cast<std::int16_t>(std::stoi(value("-variance", "0")));
  q.grandmasterPreferred = knob((prefix + "-preferred").c_str());
  return m;
}

Time boardNow(std::int64_t offsetNs) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Time::fromNs(std::int64_t{t.tv_sec} * 1000000000ll + t.tv_nsec + offsetNs);
}

int bound(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

Header header(std::uint8_t control, std::uint16_t sequence, const Uuid& source = kBoardUuid) {
  Header h;
  const std::string subdomain = knobValue("ptp-subdomain", Subdomain);
  std::memcpy(h.subdomain, subdomain.data(), std::min(subdomain.size(), sizeof h.subdomain));
  h.versionPtp = static_cast<std::uint16_t>(std::stoul(knobValue("ptp-version", "1")));
  h.source = source;
  h.sequenceId = sequence;
  h.control = control;
  h.messageType = control == Sync || control == DelayReq ? EventMessage : GeneralMessage;
  return h;
}

void sendTo(int fd, std::uint32_t address, std::uint16_t port, const std::vector<std::uint8_t>& m) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

// The management answers on the general port, logged: the identity's text, the parent's
// identity, grandmaster and stratum.
void readGeneral(int general) {
  std::uint8_t buffer[MessageMax];
  const ssize_t n = ::recv(general, buffer, sizeof buffer, MSG_DONTWAIT);
  Header h;
  ManagementBody b;
  if (n <= 0 || !decodeHeader(buffer, static_cast<std::size_t>(n), h) || h.control != Management ||
      !decodeManagement(buffer, static_cast<std::size_t>(n), b))
    return;
  const std::vector<std::uint8_t>& p = b.parameters;
  if (b.key == KeyClockIdentity && p.size() >= 64)
    writeLog("ptp identity " + std::string(reinterpret_cast<const char*>(p.data() + 16),
                                           strnlen(reinterpret_cast<const char*>(p.data() + 16), 48)));
  else if (b.key == KeyParentDataSet && p.size() >= 88)
    writeLog("ptp parent uuid=" + hex(p.data() + 4, 6) + " grandmaster=" + hex(p.data() + 52, 6) +
             " stratum=" + std::to_string(p[67]));
}

void master(std::uint32_t host) {
  const int event = bound(EventPort), general = bound(GeneralPort);
  if (event < 0 || general < 0) {
    writeLog("ptp cannot bind its ports");
    return;
  }
  const auto offset = static_cast<std::int64_t>(std::stod(knobValue("ptp-offset", "0")) * 1e9);
  const std::string second = knobValue("ptp-second-master", "");
  const auto secondOffset = second.empty() ? offset : static_cast<std::int64_t>(std::stod(second) * 1e9);
  const Master first = masterOf("ptp", kBoardUuid, 4, offset);
  const Master other = masterOf("ptp-second", kSecondUuid, 2, secondOffset);
  const bool followUp = knob("ptp-follow-up"), silent = knob("ptp-silent"), askIdentity = knob("ptp-ask-identity"),
             askParent = knob("ptp-query-parent");
  Uuid askTarget{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  if (const std::string t = knobValue("ptp-ask-target", ""); t.size() == 12)
    for (int i = 0; i < 6; ++i)
      askTarget.bytes[i] = static_cast<std::uint8_t>(std::stoul(t.substr(2 * i, 2), nullptr, 16));
  const double secondSilentAfter = std::stod(knobValue("ptp-second-silent-after", "-1"));
  const auto start = std::chrono::steady_clock::now();
  writeLog("ptp master up");
  std::uint16_t sequence = 0, managementSequence = 0;
  auto next = std::chrono::steady_clock::now();
  auto sync = [&](const Master& m) {
    const Uuid& source = m.uuid;
    Header h = header(Sync, sequence, source);
    SyncBody b = m.quality;
    if (followUp) h.flags = FlagAssist;
    b.origin = boardNow(m.offsetNs);
    if (knob("ptp-short")) {
      auto cut = encodeSync(h, b);
      cut.resize(HeaderLength - 1);
      sendTo(event, host, EventPort, cut);
    }
    sendTo(event, host, EventPort, encodeSync(h, b));
    if (followUp)
      sendTo(general, host, GeneralPort, encodeFollowUp(header(FollowUp, sequence, source), {sequence, b.origin}));
  };
  for (;;) {
    if (!silent && std::chrono::steady_clock::now() >= next) {
      next += std::chrono::seconds(2);
      ++sequence;
      sync(first);
      const bool secondQuiet = secondSilentAfter >= 0 && std::chrono::steady_clock::now() - start >=
                                                             std::chrono::duration<double>(secondSilentAfter);
      if (!second.empty() && !secondQuiet) sync(other);
      for (const auto& [asked, key] : {std::pair{askIdentity, KeyObtainIdentity}, {askParent, KeyGetParentDataSet}}) {
        if (!asked) continue;
        ManagementBody q;
        q.target = askTarget;
        q.key = key;
        sendTo(general, host, GeneralPort, encodeManagement(header(Management, ++managementSequence, first.uuid), q));
      }
    }
    readGeneral(general);
    pollfd p{event, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint8_t buffer[MessageMax];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(event, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    const Time receipt = boardNow(0);
    Header request;
    if (n < 0 || !decodeHeader(buffer, static_cast<std::size_t>(n), request) || request.control != DelayReq) continue;
    DelayRespBody r;
    r.requestingTechnology = request.technology;
    r.requestingSource = request.source;
    r.requestingPortId = request.portId;
    r.requestingSequenceId = request.sequenceId;
    // The slave takes the answer of the master it follows.
    r.receipt = Time::fromNs(receipt.ns() + offset);
    sendTo(general, from.sin_addr.s_addr, GeneralPort,
           encodeDelayResp(header(DelayResp, request.sequenceId, first.uuid), r));
    if (!second.empty()) {
      r.receipt = Time::fromNs(receipt.ns() + secondOffset);
      sendTo(general, from.sin_addr.s_addr, GeneralPort,
             encodeDelayResp(header(DelayResp, request.sequenceId, other.uuid), r));
    }
  }
}

}  // namespace

void startPtpMaster(const std::string& host) {
  if (!host.empty()) std::thread(master, inet_addr(host.c_str())).detach();
}

}  // namespace netboard
