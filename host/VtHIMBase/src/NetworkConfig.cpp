// Network configuration and reset by search criterion (see VtHIMNetworkConfig.h). One
// critical section serialises the requests of the process and guards what the reply
// collector writes; each request makes and deletes its own multicall client.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMBase/VtHIMNetworkConfig.h"

namespace {

constexpr std::uint32_t kNullPointer = 0x400;  // the error library's null-pointer code
constexpr std::uint32_t kProgram = 2;          // 0x2004002
// Microseconds, that is half a second for each multicall. The lock in request is held meanwhile,
// so waiting callers are delayed by at least as much as the running call takes.
constexpr std::uint32_t kTimeOutUs = 500000;
// The type tells the board how to match itself: 4 goes with a numeric value, 17 with text.
// Criterion sets type and kind together so that they agree.
constexpr std::uint32_t kCriterionAddress = 4, kCriterionHardware = 17;
constexpr std::uint32_t kAccessKey = 12;
constexpr std::uint32_t kBroadcast = 0xFFFFFFFFu;  // 255.255.255.255

// A function-local static is created at its first use, in a thread-safe way, so the lock exists
// even if a request is made while other static objects are still being constructed.
std::mutex& section() {
  static std::mutex lock;
  return lock;
}

// What the collector keeps of the replies; the last reply decides.
struct Collected {
  std::uint32_t status = 0;
  // -1 marks that no value has been stored. get accepts only kind 0, so a run in which collectRead
  // never fires cannot pass off the initial value 0 as an answer.
  std::int32_t kind = -1;
  std::uint32_t value = 0;
};
// The collectors are plain functions without a context argument, so their results have to go
// through this global. Touch it only while section() is held.
Collected gCollected;

// Serves set and reset, whose procedures both answer with VtHIMSConfigResult. The cast is
// unchecked: each collector must be paired with a procedure that has its result type.
bool_t collectStatus(caddr_t results, sockaddr_in*) {
  gCollected.status = reinterpret_cast<const VtHIMSConfigResult*>(results)->status;
  // In the ONC RPC broadcast convention FALSE means go on collecting, so a later reply overwrites
  // an earlier one.
  return FALSE;
}

bool_t collectApply(caddr_t results, sockaddr_in*) {
  gCollected.status = reinterpret_cast<const VtHIMSConfigApplyResult*>(results)->status;
  return FALSE;
}

// Keeps kind beside the number, because a status of 0 alone does not show that the reply carries a
// numeric value.
bool_t collectRead(caddr_t results, sockaddr_in*) {
  const auto* r = reinterpret_cast<const VtHIMSConfigReadResult*>(results);
  gCollected.status = r->status;
  gCollected.kind = r->value.kind;
  gCollected.value = r->value.number;
  return FALSE;
}

// The board's criterion: its address (kind 0) or its hardware-address text (kind 2, copied).
struct Criterion {
  // For a hardware address head.value.text points into the text member of the same object. Do not
  // copy or move a Criterion: the copy's head would still point at the old string.
  VtHIMSSearchCriterion head{};
  std::string text;
  Criterion(std::uint32_t ip) {
    head.type = kCriterionAddress;
    head.value.kind = 0;
    head.value.number = ip;
  }
  // The null test only keeps std::string from being built from a null pointer, which is undefined;
  // the public ByMac functions refuse a null mac before they get here.
  Criterion(const char* mac) : text(mac ? mac : "") {
    head.type = kCriterionHardware;
    head.value.kind = 2;
    // Set in the body, after text has been constructed; text must not change afterwards or the
    // pointer may dangle.
    head.value.text = text.data();
  }
};

// Ids out of range are not refused locally: 6 stays 6, while 0 and 7 both become 0xFFFFFFFF and
// the request is still sent, leaving the answer to the board.
std::uint32_t sentParameter(std::uint32_t param) { return param >= 1 && param <= 6 ? param : 0xFFFFFFFFu; }

// Writes the error and returns -1, so callers can report and leave in one statement. The ByMac
// functions pass the name of their address form, so both forms appear alike in the list.
int nullPointer(VtCErrorListPool& errors, const char* function) {
  errors.setError(kNullPointer, __LINE__, function, "%s", "value");
  return -1;
}

// The client of the port: Success or -1 (0x400 with "createRPCClient" for a missing out).
int createRPCClient(VtCErrorListPool& errors, std::uint32_t port, std::unique_ptr<VtCRpcMultiCallClient>* client) {
  if (!client) {
    errors.setError(kNullPointer, __LINE__, "createRPCClient", "%s", "client");
    return -1;
  }
  const bool portmapper = port == 111;
  std::unique_ptr<VtCRpcMultiCallClient> c;
  // nothrow turns a failed allocation into a null pointer, which the next test maps to -1, so no
  // exception leaves through the public functions from here.
  if (portmapper) c.reset(new (std::nothrow) VTCNHIM_PROG0x2FE45D2Client(errors, nullptr));
  else c.reset(new (std::nothrow) VTCNHIM_PROG0x2FE45D3Client(errors, nullptr));
  if (!c) return -1;
  const std::uint32_t version = portmapper ? VtNHIMSRecords::VersionPortmapper : VtNHIMSRecords::VersionMulticall;
  // The parameters must come before connect, since a connected client refuses changes to them. The
  // chain stops at the first failure, and c then destroys the half-prepared client. The cast fixes
  // the port's type at 16 bits, because the conditional alone yields an int.
  if (c->setParameter(errors, 1, kProgram) || c->setParameter(errors, 2, version) ||
      c->setParameter(errors, 10, static_cast<std::uint16_t>(portmapper ? 111 : 9923)) || c->connect(errors))
    return -1;
  *client = std::move(c);
  return 0;
}

int deleteRPCClient(VtCErrorListPool& errors, std::unique_ptr<VtCRpcMultiCallClient>& client) {
  if (!client) {
    errors.setError(kNullPointer, __LINE__, "deleteRPCClient", "%s", "client");
    return -1;
  }
  // Empties the caller's pointer as well, so a second call would find null and report it rather
  // than delete twice.
  client.reset();
  return 0;
}

// Calls the procedure through whichever client the port chose.
template <class Call>
int request(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t to, Call call) {
  // Held from creating the client until the results are copied out. The mutex is not recursive:
  // neither call nor a collector may start another request, or the thread blocks itself.
  std::lock_guard hold(section());
  std::unique_ptr<VtCRpcMultiCallClient> client;
  if (createRPCClient(errors, port, &client) != 0) return -1;
  // Drops what an earlier request left behind; otherwise its status or value could be taken for
  // this one's.
  gCollected = {};
  const in_addr_t addresses[1] = {to};
  int status;
  // The casts are unchecked and rely on createRPCClient choosing the class by the same test, port
  // == 111. Change both places together. Since call is a generic lambda compiled for both classes,
  // both must offer the procedure, even reset_6, which only ever runs with port 111.
  if (port == 111) status = call(static_cast<VTCNHIM_PROG0x2FE45D2Client&>(*client), addresses);
  else status = call(static_cast<VTCNHIM_PROG0x2FE45D3Client&>(*client), addresses);
  // Copied while the lock is still held; after that the global belongs to the next request.
  const Collected got = gCollected;
  deleteRPCClient(errors, client);
  gCollected = {};
  // A failed call outweighs the collected status, which may be just the initial 0.
  if (status != 0) return -1;
  return got.status == 0 ? 0 : -2;  // -2: a board's refusal, told apart below
}

int accessKey(VtCErrorListPool& errors, void* access, const char* function, std::uint32_t* key) {
  if (!access) return nullPointer(errors, function);
  // Tells VtHIM_getParam that 4 bytes fit. If the read fails, this helper adds no error entry of
  // its own.
  std::uint32_t size = sizeof *key;
  return VtHIM_getParam(errors, access, kAccessKey, 0, &size, key) == 0 ? 0 : -1;
}

int apply(VtCErrorListPool& errors, std::uint32_t port, const Criterion& c, bool forced, std::uint32_t key,
          std::uint32_t to) {
  // A forced request carries flag 1 and key 0, a keyed one flag 0 and the key as read. args holds
  // a copy of c.head, but a hardware text still lives in c, so c must outlast the request; the
  // callers' temporaries do.
  VtHIMSConfigApplyArgs args{VtNHIMSRecords::Marker, forced ? 1u : 0u, forced ? 0u : key, c.head};
  const int r = request(errors, port, to, [&](auto& client, const in_addr_t* addresses) {
    VtHIMSConfigApplyResult result;
    return client.applyNetworkConfiguration_5(errors, 1, addresses, &args, &result, collectApply, kTimeOutUs);
  });
  // Merges -1 (the call failed) and -2 (the board refused) into the single failure value of the
  // public functions.
  return r == 0 ? 0 : -1;
}

int get(VtCErrorListPool& errors, std::uint32_t port, const Criterion& c, bool forced, std::uint32_t key,
        std::uint32_t to, std::uint32_t param, std::uint32_t* value) {
  VtHIMSConfigGetArgs args{VtNHIMSRecords::Marker, forced ? 1u : 0u, forced ? 0u : key, c.head, sentParameter(param)};
  std::int32_t kind = -1;
  std::uint32_t got = 0;
  const int r = request(errors, port, to, [&](auto& client, const in_addr_t* addresses) {
    VtHIMSConfigReadResult result;
    const int status = client.getNetworkParameter_4(errors, 1, addresses, &args, &result, collectRead, kTimeOutUs);
    // Must be read inside the lambda: request clears gCollected before it returns, and once the
    // lock is released another thread may fill it.
    kind = gCollected.kind;
    got = gCollected.value;
    return status;
  });
  // Kind 0 is the numeric form, the only one that fits *value. On any failure *value stays
  // untouched.
  if (r != 0 || kind != 0) return -1;
  *value = got;
  return 0;
}

int set(VtCErrorListPool& errors, std::uint32_t port, const Criterion& c, bool forced, std::uint32_t key,
        std::uint32_t to, std::uint32_t param, std::uint32_t value) {
  VtHIMSConfigSetArgs args{VtNHIMSRecords::Marker, forced ? 1u : 0u,      forced ? 0u : key, c.head,
                           sentParameter(param),   VtHIMSCriterionValue{}};
  // Kind 0 marks the value as a number, as for an address criterion. An unknown parameter id is
  // still sent, with the id replaced by 0xFFFFFFFF.
  args.value.kind = 0;
  args.value.number = value;
  const int r = request(errors, port, to, [&](auto& client, const in_addr_t* addresses) {
    VtHIMSConfigResult result;
    return client.setNetworkParameter_3(errors, 1, addresses, &args, &result, collectStatus, kTimeOutUs);
  });
  return r == 0 ? 0 : -1;
}

int reset(VtCErrorListPool& errors, const Criterion& c, std::uint32_t mode) {
  VtHIMSResetRequest args{VtNHIMSRecords::Marker, c.head, mode};
  // Port 111 makes request choose the 0x2FE45D2 client. The broadcast reaches more than one board,
  // so only the criterion in args singles out the one to reset; mode goes along unchecked.
  const int r = request(errors, 111, kBroadcast, [&](auto& client, const in_addr_t* addresses) {
    VtHIMSConfigResult result;
    return client.reset_6(errors, 1, addresses, &args, &result, collectStatus, kTimeOutUs);
  });
  return r == 0 ? 0 : -1;
}

// The checks of a get: pointers, then the size.
int getChecks(VtCErrorListPool& errors, const char* function, std::uint32_t* value, std::uint32_t* size) {
  // The pointers come first because the size test reads and writes through size.
  if (!value || !size) return nullPointer(errors, function);
  if (*size != 4) {
    *size = 4;
    // No error entry is written for a wrong size. A caller with *size 8 gets -1 and finds 4 there,
    // so repeating the call with the same variable passes this check.
    return -1;
  }
  return 0;
}

}  // namespace

// ip only fills the criterion; the request itself goes to every board in reach, and the key
// argument 0 is unused because forced is true.
int VtHIM_FORCE_applyNetworkConfiguration(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip) {
  return apply(errors, port, Criterion(ip), true, 0, kBroadcast);
}

int VtHIM_FORCE_applyNetworkConfigurationByMac(VtCErrorListPool& errors, std::uint32_t port, const char* mac) {
  if (!mac) return nullPointer(errors, "VtHIM_FORCE_applyNetworkConfiguration");
  return apply(errors, port, Criterion(mac), true, 0, kBroadcast);
}

int VtHIM_FORCE_getNetworkConfigParameter(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                          std::uint32_t param, std::uint32_t* value, std::uint32_t* size) {
  if (getChecks(errors, "VtHIM_FORCE_getNetworkConfigParameter", value, size)) return -1;
  return get(errors, port, Criterion(ip), true, 0, kBroadcast, param, value);
}

int VtHIM_FORCE_getNetworkConfigParameterByMac(VtCErrorListPool& errors, std::uint32_t port, const char* mac,
                                               std::uint32_t param, std::uint32_t* value, std::uint32_t* size) {
  // Tested before getChecks, so with a null mac even a wrong *size is left as it was.
  if (!mac) return nullPointer(errors, "VtHIM_FORCE_getNetworkConfigParameter");
  if (getChecks(errors, "VtHIM_FORCE_getNetworkConfigParameter", value, size)) return -1;
  return get(errors, port, Criterion(mac), true, 0, kBroadcast, param, value);
}

int VtHIM_FORCE_setNetworkConfigParameter(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                          std::uint32_t param, const std::uint32_t* value) {
  // Has to precede the call to set, whose last argument dereferences value.
  if (!value) return nullPointer(errors, "VtHIM_FORCE_setNetworkConfigParameter");
  return set(errors, port, Criterion(ip), true, 0, kBroadcast, param, *value);
}

int VtHIM_FORCE_setNetworkConfigParameterByMac(VtCErrorListPool& errors, std::uint32_t port, const char* mac,
                                               std::uint32_t param, const std::uint32_t* value) {
  if (!value || !mac) return nullPointer(errors, "VtHIM_FORCE_setNetworkConfigParameter");
  return set(errors, port, Criterion(mac), true, 0, kBroadcast, param, *value);
}

int VtHIM_applyNetworkConfiguration(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                    std::uint32_t target, void* access) {
  std::uint32_t key = 0;
  // The key is fetched before any client is created; if it cannot be read, nothing is sent.
  if (accessKey(errors, access, "VtHIM_applyNetworkConfiguration", &key)) return -1;
  // ip says which board is meant, target where the request is sent. The two are independent and
  // are not compared.
  return apply(errors, port, Criterion(ip), false, key, target);
}

int VtHIM_applyNetworkConfigurationByMac(VtCErrorListPool& errors, std::uint32_t port, const char* mac,
                                         std::uint32_t target, void* access) {
  if (!mac) return nullPointer(errors, "VtHIM_applyNetworkConfiguration");
  std::uint32_t key = 0;
  if (accessKey(errors, access, "VtHIM_applyNetworkConfiguration", &key)) return -1;
  return apply(errors, port, Criterion(mac), false, key, target);
}

int VtHIM_getNetworkConfigParameter(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                    std::uint32_t target, void* access, std::uint32_t param, std::uint32_t* value,
                                    std::uint32_t* size) {
  // accessKey would also notice the null handle, but only after getChecks; testing here leaves
  // *size alone when access is missing.
  if (!access) return nullPointer(errors, "VtHIM_getNetworkConfigParameter");
  if (getChecks(errors, "VtHIM_getNetworkConfigParameter", value, size)) return -1;
  std::uint32_t key = 0;
  if (accessKey(errors, access, "VtHIM_getNetworkConfigParameter", &key)) return -1;
  return get(errors, port, Criterion(ip), false, key, target, param, value);
}

int VtHIM_getNetworkConfigParameterByMac(VtCErrorListPool& errors, std::uint32_t port, const char* mac,
                                         std::uint32_t target, void* access, std::uint32_t param, std::uint32_t* value,
                                         std::uint32_t* size) {
  if (!access || !mac) return nullPointer(errors, "VtHIM_getNetworkConfigParameter");
  if (getChecks(errors, "VtHIM_getNetworkConfigParameter", value, size)) return -1;
  std::uint32_t key = 0;
  // Read last, after the cheaper argument checks, and outside the lock, which request takes later.
  if (accessKey(errors, access, "VtHIM_getNetworkConfigParameter", &key)) return -1;
  return get(errors, port, Criterion(mac), false, key, target, param, value);
}

int VtHIM_setNetworkConfigParameter(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                    std::uint32_t target, void* access, std::uint32_t param,
                                    const std::uint32_t* value) {
  // One test covers both pointers, so the entry does not tell which of them was null.
  if (!value || !access) return nullPointer(errors, "VtHIM_setNetworkConfigParameter");
  std::uint32_t key = 0;
  if (accessKey(errors, access, "VtHIM_setNetworkConfigParameter", &key)) return -1;
  return set(errors, port, Criterion(ip), false, key, target, param, *value);
}

int VtHIM_setNetworkConfigParameterByMac(VtCErrorListPool& errors, std::uint32_t port, const char* mac,
                                         std::uint32_t target, void* access, std::uint32_t param,
                                         const std::uint32_t* value) {
  if (!value || !access || !mac) return nullPointer(errors, "VtHIM_setNetworkConfigParameter");
  std::uint32_t key = 0;
  if (accessKey(errors, access, "VtHIM_setNetworkConfigParameter", &key)) return -1;
  return set(errors, port, Criterion(mac), false, key, target, param, *value);
}

int VtHIM_FORCE_resetDevice(VtCErrorListPool& errors, std::uint32_t ip, std::uint32_t mode) {
  // No access handle is involved, and ip is not tested: whatever number is given goes out as the
  // criterion.
  return reset(errors, Criterion(ip), mode);
}

int VtHIM_FORCE_resetDeviceByMac(VtCErrorListPool& errors, const char* mac, std::uint32_t mode) {
  if (!mac) return nullPointer(errors, "VtHIM_FORCE_resetDevice");
  // The temporary Criterion owns a copy of mac and lives until reset returns, so the text pointer
  // sent with the request stays valid throughout.
  return reset(errors, Criterion(mac), mode);
}
