// The board's network settings (procedures 3 to 6 of 0x2004002): parameters 1 to 6 stored
// and read back, applies and resets written to the log with the version they came by. The
// board answers only a request whose criterion names it: its address (type 4, kind 0) or
// its hardware-address text (type 17, kind 2). Forced requests need no key (the boards take
// them so); keyed ones the key of the access level's holder.
//
// Knobs: netcfg-text (reads answer with a value of kind 2); netcfg-refuse (every request
// refused); netcfg-after:FILE (an answer waits until FILE exists, up to 5 s) and
// netcfg-answered:FILE (FILE made once an answer is sent), so that of two boards that both
// answer one request the test knows which answers later.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "Board.h"

namespace {

using namespace VtNHIMSRecords;

constexpr std::uint32_t kAccessDenied = 0x12100006;

std::map<std::uint32_t, std::uint32_t> gSettings;
std::string gMac;
std::uint32_t gAddress = 0;

std::uint32_t ownAddress() {
  ifaddrs* list = nullptr;
  std::uint32_t address = 0;
  if (::getifaddrs(&list) != 0) return 0;
  for (ifaddrs* a = list; a && !address; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t v = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(v) >> 24) != 127) address = v;
  }
  ::freeifaddrs(list);
  return address;
}

bool namesThisBoard(const VtHIMSSearchCriterion& c) {
  if (c.next) return false;  // exactly one criterion
  if (c.type == 4 && c.value.kind == 0) return c.value.number == gAddress;
  if (c.type == 17 && c.value.kind == 2 && c.value.text) return strcasecmp(c.value.text, gMac.c_str()) == 0;
  return false;
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

bool allowed(std::uint32_t forced, std::uint32_t key) {
  return !netboard::knob("netcfg-refuse") && (forced == 1 || netboard::holdsLevel(key));
}

template <class Result>
bool encode(bool_t (*routine)(XDR*, Result*), Result* result, std::vector<char>* reply) {
  reply->assign(8192, 0);
  XDR out;
  xdrmem_create(&out, reply->data(), static_cast<u_int>(reply->size()), XDR_ENCODE);
  if (!routine(&out, result)) return false;
  reply->resize(xdr_getpos(&out));
  return true;
}

template <class Args>
struct Decoded {
  explicit Decoded(bool_t (*r)(XDR*, Args*)) : routine(r) {}
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  bool_t (*routine)(XDR*, Args*);
  Args args{};
  ~Decoded() { xdr_free(reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(&args)); }
};

}  // namespace

void netboard::beforeConfigurationAnswer() {
  const std::string after = knobValue("netcfg-after", "");
  if (after.empty()) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::access(after.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The other answer is on its way to the host already; a moment more for the bridge.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void netboard::afterConfigurationAnswer() {
  const std::string answered = knobValue("netcfg-answered", "");
  if (answered.empty()) return;
  const int fd = ::open(answered.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void netboard::configureNetwork(const std::string& mac) {
  gMac = mac;
  gAddress = ownAddress();
  gSettings = {{1, gAddress}, {2, htonl(0xFFFFFF00u)}, {3, 0}, {4, 0}, {5, 0}, {6, 0}};
}

bool netboard::serveConfiguration(std::uint32_t version, std::uint32_t procedure, XDR* in, std::vector<char>* reply) {
  const std::string by = "netcfg " + hex(version) + " ";
  switch (procedure) {
    case ProcSetNetworkParameter: {
      Decoded<VtHIMSConfigSetArgs> d{xdr_VtHIMSConfigSetArgs};
      if (!d.routine(in, &d.args) || d.args.marker != Marker || !namesThisBoard(d.args.criteria)) return false;
      const VtHIMSConfigSetArgs& a = d.args;
      const bool known = gSettings.count(a.parameter) && a.value.kind == 0;
      const bool ok = known && allowed(a.forced, a.accessKey);
      writeLog(by + "set " + std::to_string(a.parameter) + "=" + hex(a.value.number) + " forced " +
               std::to_string(a.forced) + (ok ? "" : " refused"));
      if (ok) gSettings[a.parameter] = a.value.number;
      ErrorBytes errors(ok ? 0 : kAccessDenied);
      VtHIMSConfigResult r{ok ? 0u : 1u, 0, ok ? 0 : -1, errors.bytes};
      return encode(xdr_VtHIMSConfigResult, &r, reply);
    }
    case ProcGetNetworkParameter: {
      Decoded<VtHIMSConfigGetArgs> d{xdr_VtHIMSConfigGetArgs};
      if (!d.routine(in, &d.args) || d.args.marker != Marker || !namesThisBoard(d.args.criteria)) return false;
      const VtHIMSConfigGetArgs& a = d.args;
      const bool ok = gSettings.count(a.parameter) && allowed(a.forced, a.accessKey);
      writeLog(by + "get " + std::to_string(a.parameter) + " forced " + std::to_string(a.forced) +
               (ok ? "" : " refused"));
      ErrorBytes errors(ok ? 0 : kAccessDenied);
      VtHIMSConfigReadResult r{ok ? 0u : 1u, 0, ok ? 0 : -1, VtHIMSCriterionValue{}, errors.bytes};
      std::string text = ok ? hex(gSettings[a.parameter]) : "";
      if (knob("netcfg-text")) {
        r.value.kind = 2;
        r.value.text = text.data();
      } else {
        r.value.kind = 0;
        r.value.number = ok ? gSettings[a.parameter] : 0;
      }
      return encode(xdr_VtHIMSConfigReadResult, &r, reply);
    }
    case ProcApplyNetworkConfiguration: {
      Decoded<VtHIMSConfigApplyArgs> d{xdr_VtHIMSConfigApplyArgs};
      if (!d.routine(in, &d.args) || d.args.marker != Marker || !namesThisBoard(d.args.criteria)) return false;
      const bool ok = allowed(d.args.forced, d.args.accessKey);
      writeLog(by + "apply forced " + std::to_string(d.args.forced) + (ok ? "" : " refused"));
      ErrorBytes errors(ok ? 0 : kAccessDenied);
      VtHIMSConfigApplyResult r{ok ? 0u : 1u, 0, ok ? 0 : -1, 0, {0, gSettings[1]}, errors.bytes};
      return encode(xdr_VtHIMSConfigApplyResult, &r, reply);
    }
    case ProcResetByCriterion: {
      Decoded<VtHIMSResetRequest> d{xdr_VtHIMSResetRequest};
      if (!d.routine(in, &d.args) || d.args.marker != Marker || !namesThisBoard(d.args.criteria)) return false;
      writeLog(by + "reset mode " + std::to_string(d.args.mode));
      sendEvent(0x11E00006, 0);
      VtHIMSConfigResult r{0, 0, 0, {0, nullptr}};
      return encode(xdr_VtHIMSConfigResult, &r, reply);
    }
    default: return false;
  }
}
