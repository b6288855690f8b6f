// Discovery of boards: a multicall of the discovery program to the filter's addresses or
// the host's directed broadcast addresses (or, forced, a limited broadcast), first to the
// boards' own port 9923 and, when nobody answered there, through their portmappers.
#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "Discovery.h"
#include "Filters.h"
#include "Handles.h"
#include "HostIdentity.h"
#include "VtHIMAp/VtHIMApRpc.h"

using namespace vthim;
using namespace VtNHIM;

namespace {

constexpr std::uint32_t kClientTimeOutUs = 6000000;
constexpr std::uint32_t kDiscoveryTimeOutUs = 1000000;
constexpr std::uint32_t kProgram = 2;  // 0x2004002
constexpr std::uint32_t kRound = VTRPC_MULTICALL_MAX_ADDRESSES;

// The two discovery clients of the process, made on the first discovery and kept.
struct Clients {
  std::unique_ptr<VtNHIMAp::VTCNHIM_PROG0x2FE45D3Client> multicall;  // port 9923
  std::unique_ptr<VtNHIMAp::VTCNHIM_PROG0x2FE45D2Client> portmapper;
  int failure = Success;
};

template <class Client>
std::unique_ptr<Client> makeClient(VtCErrorListPool& errors, std::uint32_t version, std::uint16_t port, int* failure) {
  std::unique_ptr<Client> c(new (std::nothrow) Client(errors, ""));
  if (!c) {
    *failure = RpcNoMemory;
    return nullptr;
  }
  if (c->setParameter(errors, 6, kClientTimeOutUs) || c->setParameter(errors, 1, kProgram) ||
      c->setParameter(errors, 2, version) || c->setParameter(errors, 10, port)) {
    *failure = RpcConfiguration;
    return nullptr;
  }
  if (c->connect(errors) != 0) {
    *failure = RpcConnection;
    return nullptr;
  }
  return c;
}

// Kept until the process ends, never destroyed.
Clients& clients(VtCErrorListPool& errors) {
  static Clients& c = *new Clients;
  static std::once_flag once;
  // Runs once, so a client that could not be made stays null and is not tried again. Discovery
  // goes on with the other one; failure is returned only when both are missing, and then holds the
  // portmapper client's code, which was written last.
  std::call_once(once, [&] {
    c.multicall =
        makeClient<VtNHIMAp::VTCNHIM_PROG0x2FE45D3Client>(errors, VtNHIMSRecords::VersionMulticall, 9923, &c.failure);
    c.portmapper = makeClient<VtNHIMAp::VTCNHIM_PROG0x2FE45D2Client>(errors, VtNHIMSRecords::VersionPortmapper,
                                                                     PMAPPORT, &c.failure);
  });
  return c;
}

std::mutex& discoveryLock() {
  static std::mutex lock;
  return lock;
}

// What the collector writes, under the discovery lock.
struct Collected {
  VtHIMSDeviceInfo* room = nullptr;
  std::uint32_t capacity = 0;
  // Counts replies beyond capacity too, so the caller learns how much room it needs.
  std::uint32_t replies = 0;
};
// A global, because the collector callback gets only the reply and the sender, no pointer of its
// caller.
Collected gCollected;

void copyText(char* to, std::size_t room, const char* from, std::size_t max) {
  if (!from) return;
  // No terminator is written: the destination must be zeroed beforehand, and at most room - 1
  // bytes are copied. A text of 300 characters with max 254 is cut to 254 or less.
  std::memcpy(to, from, strnlen(from, std::min(room - 1, max)));
}

}  // namespace

namespace vthim {

// A discovery reply as the host lists it.
void mapDiscoveryReply(const VtHIMSDiscoveryReply& r, std::uint32_t sender, VtHIMSDeviceInfo* info) {
  // Supplies the terminators that copyText leaves out.
  std::memset(info, 0, sizeof *info);
  info->boardId = r.description.words[1];
  info->word8 = r.description.words[0];
  copyText(info->firstText, sizeof info->firstText, r.description.firstText, 254);
  copyText(info->secondText, sizeof info->secondText, r.description.secondText, 254);
  info->word524 = r.description.words[3];
  // The board's address is taken from the packet's sender, not from the reply's contents.
  info->address = sender;
  // The pair is part of the reply only when pairKind is 0.
  info->word532 = r.pairKind == 0 ? r.pair[1] : 0;
  copyText(info->thirdText, sizeof info->thirdText, r.thirdText, 31);
  if (r.boardType != 0) {
    copyText(info->typeName, sizeof info->typeName, r.typeName, 15);
  } else {
    // The 12 bytes of typeText need not end in a zero; the 13th byte here makes them a string.
    char typeText[13] = {};
    std::memcpy(typeText, r.description.typeText, sizeof r.description.typeText);
    copyText(info->typeName, sizeof info->typeName, typeText, 11);
  }
  info->boardType = r.boardType;
  // A board that states no type number gets 6260 if its type text is VT6260 in upper or lower
  // case; others keep 0.
  if (r.boardType == 0 && strncasecmp(info->typeName, "VT6260", 16) == 0) info->boardType = 6260;
}

}  // namespace vthim

namespace {

bool_t collect(caddr_t results, sockaddr_in* sender) {
  const auto* reply = reinterpret_cast<const VtHIMSDiscoveryReply*>(results);
  if (gCollected.replies < gCollected.capacity)
    mapDiscoveryReply(*reply, sender ? sender->sin_addr.s_addr : 0, &gCollected.room[gCollected.replies]);
  ++gCollected.replies;
  // FALSE tells the RPC layer to go on collecting, so further boards are heard until the time-out.
  return FALSE;
}

// Criteria from the filter in the order the boards expect; one empty criterion without any.
// The texts are copied: the round runs outside the API lock, while the filter may go.
struct Criteria {
  std::vector<VtHIMSSearchCriterion> list;
  std::vector<std::string> texts;
  VtHIMSSearchCriterion& head() { return list.front(); }
};

void buildCriteria(FilterData& f, Criteria* c) {
  // At most four texts are added, so the reserve rules out a reallocation. Without it a growing
  // vector would move the strings and leave the text pointers set below dangling.
  c->texts.reserve(8);
  for (std::uint32_t id : {FpText3, FpNumber4, FpNumber5, FpNumber7, FpNumber2, FpText1, FpText16, FpText17}) {
    if (!f.set[id]) continue;
    VtHIMSSearchCriterion one{};
    one.type = id;
    if (id == FpText1 || id == FpText3 || id == FpText16 || id == FpText17) {
      one.value.kind = 2;
      c->texts.push_back(f.text[id]);
      one.value.text = c->texts.back().data();
    } else {
      one.value.kind = 0;
      one.value.number = f.value[id];
    }
    c->list.push_back(one);
  }
  // head() takes the first element, so the list must not be empty.
  if (c->list.empty()) c->list.push_back(VtHIMSSearchCriterion{});
  // Linked only when the list is complete, since push_back may move the elements. The links point
  // into the vector, which must neither grow nor be destroyed while a request uses them.
  for (std::size_t i = 0; i + 1 < c->list.size(); ++i) c->list[i].next = &c->list[i + 1];
}

// Runs the rounds under the discovery lock; the number of replies.
template <class Ask>
std::uint32_t gather(VtHIMSDeviceInfo* room, std::uint32_t capacity, Clients& c, Ask ask) {
  // One round at a time: gCollected is shared by all discoveries of the process.
  std::lock_guard lock(discoveryLock());
  gCollected = {room, capacity, 0};
  bool failed = true;
  if (c.multicall) failed = !ask(*c.multicall) && failed;
  // The portmappers are asked only when no board at all answered the first way; a single reply is
  // enough to skip them.
  if (gCollected.replies == 0 && c.portmapper) failed = !ask(*c.portmapper) && failed;
  const std::uint32_t replies = gCollected.replies;
  // Clears the pointer to the caller's room, which does not outlive the discovery.
  gCollected = {};
  if (failed && replies == 0) return 0;
  return replies;
}

}  // namespace

namespace vthim {

int discoverWith(VtCErrorListPool& errors, const FilterData& f, bool force, std::vector<VtHIMSDeviceInfo>* list,
                 std::uint32_t* count) {
  Clients& c = clients(errors);
  if (!c.multicall && !c.portmapper) return c.failure;

  auto criteria = std::make_shared<Criteria>();
  FilterData copy = f;
  buildCriteria(copy, criteria.get());
  std::vector<std::uint32_t> addresses = f.addresses;
  for (std::uint32_t a : addresses)
    if (a == 0 || a == 0xFFFFFFFF) return BadAddress;
  // force matters only for a filter without addresses; listed addresses are asked directly either
  // way.
  const bool broadcast = force && addresses.empty();
  std::vector<std::uint32_t> hostAddresses;
  if (addresses.empty()) {
    std::vector<Adapter> adapters;
    // An empty adapter list is an error only for the forced broadcast; otherwise there is nobody
    // to ask and the result is an empty list.
    if (hostAdapters(&adapters) != Success || (broadcast && adapters.empty())) return NoAdapterInfo;
    for (const Adapter& a : adapters) {
      if (broadcast) hostAddresses.push_back(a.address);
      else addresses.push_back(a.address | ~a.mask);
    }
  }
  std::vector<VtHIMSDeviceInfo>& room = *list;
  try {
    // Allocated at full capacity in advance, since the collector writes by index.
    room.assign(*count, VtHIMSDeviceInfo{});
  } catch (const std::bad_alloc&) { return OutOfMemory; }

  std::uint32_t replies = 0;
  if (broadcast) {
    VtHIMSBroadcastArgs args{};
    args.hostAddressCount = static_cast<std::uint32_t>(hostAddresses.size());
    args.hostAddresses = hostAddresses.data();
    // Copies the first criterion only; its next still points into criteria, which therefore has to
    // live until the rounds are over.
    args.criteria = criteria->head();
    replies = gather(room.data(), *count, c, [&](auto& client) {
      // A fresh copy for each client, because the broadcast layer overwrites the first two words
      // while sending.
      VtHIMSBroadcastArgs call = args;
      call.firstWord = VtNHIMSRecords::Marker;
      VtHIMSDiscoveryReply reply;
      return client.discoverBroadcast_2(errors, &call, &reply, collect, kDiscoveryTimeOutUs) == 0;
    });
  } else {
    VtHIMSDiscoverArgs args{VtNHIMSRecords::Marker, criteria->head()};
    // The multicall layer takes 20 addresses at a time.
    replies = gather(room.data(), *count, c, [&](auto& client) {
      bool any = false;
      for (std::size_t at = 0; at < addresses.size(); at += kRound) {
        // 45 addresses go out in rounds of 20, 20 and 5.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kRound, addresses.size() - at));
        VtHIMSDiscoveryReply reply;
        // The call stands left of the ||, so each later round is still sent after one has
        // succeeded.
        any = client.discover_1(errors, n, addresses.data() + at, &args, &reply, collect, kDiscoveryTimeOutUs) == 0 ||
              any;
      }
      return any;
    });
  }
  const std::uint32_t capacity = *count;
  *count = replies;
  // With room for 10 and 12 replies, *count becomes 12 and the call fails; the caller can repeat
  // it with more room.
  if (replies > capacity) return TooManyBoards;
  room.resize(replies);
  return Success;
}

}  // namespace vthim

namespace {

int listDevices(VtCErrorListPool& errors, void* filter, VtHIMSDeviceInfo* list, std::uint32_t* count, bool force) {
  // A null list is allowed with *count 0, which asks only for the number of boards.
  if (!count || (*count && !list)) return NullOrNotFound;
  std::unique_lock lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = findHandleOfKind(filter, KindFilter, &node)) return r;
  FilterData& f = *node->filter;
  if (f.kind != 1) return WrongFilterKind;
  if (!f.applied) return FilterNotApplied;
  // The texts and lists are copied: the round runs outside the API lock.
  const FilterData copy = f;
  lock.unlock();
  std::vector<VtHIMSDeviceInfo> room;
  const int r = discoverWith(errors, copy, force, &room, count);
  lock.lock();
  // On TooManyBoards the caller's list is untouched, but *count already holds the number of
  // replies.
  if (r != Success) return r;
  // After Success room holds no more entries than the caller's *count allowed, so the copy fits;
  // it is skipped when empty because list may then be null.
  if (!room.empty()) std::memcpy(list, room.data(), room.size() * sizeof(VtHIMSDeviceInfo));
  return Success;
}

}  // namespace

int VtHIM_getDeviceList(VtCErrorListPool& errors, void* filter, VtHIMSDeviceInfo* list, std::uint32_t* count) {
  return listDevices(errors, filter, list, count, false);
}

int VtHIM_FORCE_getDeviceList(VtCErrorListPool& errors, void* filter, VtHIMSDeviceInfo* list, std::uint32_t* count) {
  return listDevices(errors, filter, list, count, true);
}
