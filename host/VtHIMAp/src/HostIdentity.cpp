// Host identity and adapters from the system's interface list.
#include "HostIdentity.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "VtHIMAp/VtHIMApi.h"
#include "zpr/unique_fd.hpp"

namespace vthim {
namespace {

// Reads the system's interface list once per call and turns it into either a requester record or a
// plain list of adapters. Both ways go through one filter that keeps IPv4 entries that are
// non-zero and not loopback. The requester takes its address and hardware address from the first
// entry kept, so the two belong to the same interface.
constexpr std::size_t kMaxAdapters = 32;

struct Interface {
  char name[IFNAMSIZ];
  Adapter adapter;
};

int interfaces(std::vector<Interface>* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return VtNHIM::NoAdapterInfo;
  for (ifaddrs* i = list; i && out->size() < kMaxAdapters; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come first. An
    // interface with two IPv4 addresses gives two entries.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const std::uint32_t address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (address == 0) continue;
    Interface entry{};
    // Copies at most IFNAMSIZ - 1 bytes into a zeroed entry, which keeps the name terminated.
    std::memcpy(entry.name, i->ifa_name, strnlen(i->ifa_name, IFNAMSIZ - 1));
    entry.adapter.address = address;
    entry.adapter.mask = i->ifa_netmask ? reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : 0;
    out->push_back(entry);
  }
  freeifaddrs(list);
  return VtNHIM::Success;
}

std::uint32_t bigEndianWord(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

}  // namespace

int buildRequester(VtHIMSRequester* requester) {
  std::memset(requester, 0, sizeof *requester);
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return VtNHIM::NoComputerName;
  // At most 15 characters fit; the cleared record supplies the ending zero.
  std::memcpy(requester->computerName, name, strnlen(name, sizeof requester->computerName - 1));
  std::vector<Interface> list;
  if (const int r = interfaces(&list)) return r;
  if (list.empty()) return VtNHIM::NoAdapterInfo;
  requester->address = list.front().adapter.address;
  zpr::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::memcpy(request.ifr_name, list.front().name, sizeof request.ifr_name);
  // The hardware address is optional: if the socket or the query fails, both words stay zero and
  // the call still succeeds.
  if (probe.valid() && ::ioctl(probe.get(), SIOCGIFHWADDR, &request) == 0) {
    unsigned char hardware[8] = {};
    std::memcpy(hardware, request.ifr_hwaddr.sa_data, 6);
    requester->hardwareWords[0] = bigEndianWord(hardware);
    // The last two of the eight bytes stay zero: 02 11 22 33 44 55 gives 0x02112233 and
    // 0x44550000.
    requester->hardwareWords[1] = bigEndianWord(hardware + 4);
  }
  requester->processId = static_cast<std::uint32_t>(::getpid());
  requester->threadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return VtNHIM::Success;
}

int hostAdapters(std::vector<Adapter>* adapters) {
  std::vector<Interface> list;
  if (const int r = interfaces(&list)) return r;
  for (const Interface& i : list) adapters->push_back(i.adapter);
  return VtNHIM::Success;
}

}  // namespace vthim
