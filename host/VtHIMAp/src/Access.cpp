// Access restriction, board resets and the version query. A program claims an access level
// from the board through the board's shared access-program client and keeps the key the
// board answers with. What a call needs of a handle is copied under the API lock; the
// client is held by a shared reference, so a concurrent delete cannot free it mid-call.
#include <cstring>
#include <new>

#include "BoardClients.h"
#include "Handles.h"
#include "HostIdentity.h"
#include "ServiceExchange.h"

using namespace vthim;
using namespace VtNHIM;

namespace {

// The two ids VtHIM_getAccessRestrictionInfo answers; it refuses other ids with
// ParameterNotAllowed.
constexpr std::uint32_t kParamKey = 12, kParamApplication = 13;

// The device's client: Success, or the device handle's validation result.
int deviceClient(void* device, std::shared_ptr<BoardClient>* client) {
  // Callers hold the API lock: node belongs to the handle table, and only the shared reference
  // copied out of it may be used once the lock is released.
  HandleNode* node = nullptr;
  if (const int r = findHandleOfKind(device, KindDevice, &node)) return r;
  if (!node->device || !node->device->client) return NullOrNotFound;
  *client = node->device->client;
  return Success;
}

// A handle the lookup does not know is reported as WrongHandleKind here, so NullOrNotFound from
// this function means a node of the right kind without access data.
int accessNode(void* handle, HandleNode** node) {
  const int r = findHandleOfKind(handle, KindAccess, node);
  if (r == NullOrNotFound) return WrongHandleKind;
  if (r) return r;
  return (*node)->access ? Success : NullOrNotFound;
}

// Decoded results released by the same routine whatever happened.
template <class Result>
struct Decoded {
  VtNHIMAp::VtCRpcClient& client;
  bool_t (*routine)(XDR*, Result*);
  // Value-initialized, so that freeing after a call that decoded nothing meets null pointers.
  Result value{};
  // Runs at every return, so whatever the caller wants from the reply has to be copied out before.
  // The shared client is declared ahead of the Decoded object in each function and therefore
  // outlives it; this call still goes through that client.
  ~Decoded() { client.freeResults(reinterpret_cast<xdrproc_t>(routine), &value); }
};

// Identifies the claiming process and thread to the board and sends the key held so far along. It
// reads node->access, so the API lock must be held.
int levelArgs(HandleNode* node, std::uint32_t application, int level, VtHIMSLevelArgs* args) {
  VtHIMSRequester requester;
  if (const int r = buildRequester(&requester)) return r;
  *args = {{requester.hardwareWords[0], requester.hardwareWords[1]},
           {requester.processId, requester.threadId},
           node->access->key,
           static_cast<std::uint32_t>(level),
           application};
  return Success;
}

}  // namespace

int VtHIM_createAccessRestrictionHandle(VtCErrorListPool&, void* device, void** handle) {
  if (!handle) return NullOrNotFound;
  std::lock_guard lock(apiLock());
  HandleNode* deviceNode = nullptr;
  if (findHandleOfKind(device, KindDevice, &deviceNode) != Success) return WrongHandleKind;
  auto data = std::unique_ptr<AccessData>(new (std::nothrow) AccessData);
  if (!data) {
    *handle = nullptr;
    return OutOfMemory;
  }
  // Only the device handle is kept, not its client: each later call looks the device up again. The
  // board is not contacted until a level is requested.
  data->device = device;
  HandleNode* node = nullptr;
  if (const int r = addHandle(KindAccess, &node)) return r;
  node->access = std::move(data);
  *handle = node;
  return Success;
}

int VtHIM_requestAccessRestrictionLevel(VtCErrorListPool& errors, void* handle, std::uint32_t application, int level) {
  std::lock_guard lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = accessNode(handle, &node)) return r;
  std::shared_ptr<BoardClient> client;
  if (const int r = deviceClient(node->access->device, &client)) return r;
  VtHIMSLevelArgs args;
  if (const int r = levelArgs(node, application, level, &args)) return r;
  Decoded<VtHIMSLevelResult> reply{client->rpc, xdr_VtHIMSLevelResult};
  // The API lock stays held during the remote call, so node is still valid when the answer is
  // stored, and other calls that need the lock wait for the board.
  if (client->rpc.requestLevel_10(errors, &args, &reply.value) != 0) return RemoteCallFailed;
  // The key is taken from a refusal too; the application changes only when the board grants the
  // level.
  node->access->key = reply.value.accessKey;
  if (reply.value.result != 0) return RefusedByBoard;
  node->access->application = application;
  return Success;
}

int VtHIM_requestAccessRestrictionLevelEx(VtCErrorListPool& errors, void* handle, std::uint32_t application, int level,
                                          const char* text, int* size, void* buffer) {
  // Size 0 with a null buffer is allowed: the request is made all the same and *size returns the
  // bytes the holder records need.
  if (!size || *size < 0 || (*size > 0 && !buffer)) return NullOrNotFound;
  std::lock_guard lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = accessNode(handle, &node)) return r;
  std::shared_ptr<BoardClient> client;
  if (const int r = deviceClient(node->access->device, &client)) return r;
  VtHIMSLevelExArgs args{};
  if (const int r = levelArgs(node, application, level, &args.level)) return r;
  args.room = static_cast<std::uint32_t>(*size);
  // An XDR string cannot be a null pointer, so a missing text goes out as an empty one.
  args.text = const_cast<char*>(text ? text : "");
  Decoded<VtHIMSLevelResultEx> reply{client->rpc, xdr_VtHIMSLevelResultEx};
  if (client->rpc.requestLevelEx_18(errors, &args, &reply.value) != 0) return RemoteCallFailed;
  // The board's stated size must lie within the records it sent.
  const std::uint64_t available = std::uint64_t{reply.value.holderCount} * sizeof(VtHIMSAccessHolder);
  // Two records of 1064 bytes make 2128 available: a stated size of 2128 passes, 2129 fails before
  // the key, the buffer or *size is touched.
  if (reply.value.holderBytes > available) return RemoteCallFailed;
  node->access->key = reply.value.accessKey;
  const std::uint32_t needed = reply.value.holderBytes;
  // A buffer that is too small is zeroed, not partly filled. With *size 1064 and two holders the
  // caller gets zeros and *size 2128; the return value does not tell, so the caller compares the
  // sizes.
  if (static_cast<std::uint32_t>(*size) < needed) {
    if (*size) std::memset(buffer, 0, static_cast<std::size_t>(*size));
  } else if (needed) {
    std::memcpy(buffer, reply.value.holders, needed);
  }
  *size = static_cast<int>(needed);
  if (reply.value.result != 0) return RefusedByBoard;
  node->access->application = application;
  return Success;
}

int VtHIM_getAccessRestrictionInfo(VtCErrorListPool&, void* handle, std::uint32_t id, std::uint32_t,
                                   std::uint32_t* size, void* value) {
  if (!size || !value) return NullOrNotFound;
  AccessData copy;
  {
    std::lock_guard lock(apiLock());
    HandleNode* node = nullptr;
    if (const int r = accessNode(handle, &node)) return r;
    // Copied so that the checks and the write to the caller's memory run without the lock.
    copy = *node->access;
  }
  if (id != kParamKey && id != kParamApplication) return ParameterNotAllowed;
  // The needed size is handed back, so a caller can repeat the call with it.
  if (*size != 4) {
    *size = 4;
    return WrongSize;
  }
  const std::uint32_t word = id == kParamKey ? copy.key : copy.application;
  std::memcpy(value, &word, 4);
  return Success;
}

int VtHIM_deleteAccessRestrictionHandle(VtCErrorListPool& errors, void* handle) {
  std::lock_guard lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = accessNode(handle, &node)) return r;
  std::shared_ptr<BoardClient> client;
  // Releasing the level goes through the device's client, so the access handle has to be deleted
  // before its device handle.
  if (const int r = deviceClient(node->access->device, &client)) return r;
  std::uint32_t key = node->access->key;
  Decoded<VtHIMSPlainResult> reply{client->rpc, xdr_VtHIMSPlainResult};
  // Without an answer the handle and its key stay, and the delete can be repeated.
  if (client->rpc.releaseLevel_11(errors, &key, &reply.value) != 0) return RemoteCallFailed;
  // Once the board has answered, the handle goes even if the answer is a refusal; after
  // RefusedByBoard it must not be used again.
  removeHandle(node);
  return reply.value.result != 0 ? RefusedByBoard : Success;
}

int VtHIM_resetDevice(VtCErrorListPool& errors, void* device, void* access, std::uint32_t mode) {
  std::lock_guard lock(apiLock());
  std::shared_ptr<BoardClient> client;
  if (const int r = deviceClient(device, &client)) return r;
  HandleNode* node = nullptr;
  if (const int r = accessNode(access, &node)) return r;
  VtHIMSResetArgs args{node->access->key, mode};
  Decoded<VtHIMSPlainResult> reply{client->rpc, xdr_VtHIMSPlainResult};
  if (client->rpc.resetWithKey_8(errors, &args, &reply.value) != 0) return RemoteCallFailed;
  // Unlike the level calls, this hands on the board's own result number instead of RefusedByBoard.
  return reply.value.result;
}

int VtHIM_FORCE_resetDevice(VtCErrorListPool& errors, void* device, std::uint32_t mode) {
  std::shared_ptr<BoardClient> client;
  {
    std::lock_guard lock(apiLock());
    // Only the lookup needs the lock; the shared reference keeps the client alive while the reset
    // runs without it.
    if (const int r = deviceClient(device, &client)) return r;
  }
  Decoded<VtHIMSPlainResult> reply{client->rpc, xdr_VtHIMSPlainResult};
  if (client->rpc.resetForced_9(errors, &mode, &reply.value) != 0) return RemoteCallFailed;
  return reply.value.result;
}

int VtHIM_getVersion(VtCErrorListPool& errors, std::uint32_t* major, std::uint32_t* minor, std::uint32_t* patch,
                     std::uint32_t kind) {
  if (!major || !minor || !patch) return NullOrNotFound;
  std::lock_guard lock(apiLock());
  // Kind 3 is answered from constants; kind 2 asks the local service.
  if (kind == 3) {
    *major = 3, *minor = 3, *patch = 4;
    return Success;
  }
  if (kind != 2) return UnsupportedVersionKind;
  const std::uint32_t request = 2;
  std::vector<std::uint8_t> reply;
  if (const int r = serviceExchange(errors, CmdVersion, &request, sizeof request, &reply)) return r;
  // The reply is exactly four words: result, major, minor, patch. {0, 3, 1, 2} yields version
  // 3.1.2 and returns 0; with a non-zero first word the outputs stay as they were and that word is
  // returned.
  if (reply.size() != 16) return MalformedReply;
  std::uint32_t words[4];
  std::memcpy(words, reply.data(), sizeof words);
  if (words[0] == 0) *major = words[1], *minor = words[2], *patch = words[3];
  return static_cast<int>(words[0]);
}
