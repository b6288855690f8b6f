// Parameters of any handle: id 0 gives the kind; device parameters live in the local
// service, filter parameters here, access-restriction parameters with the handle.
#include <cstring>

#include "Filters.h"
#include "Handles.h"
#include "ServiceExchange.h"

using namespace vthim;
using namespace VtNHIM;

namespace {

// Looks the handle up under the API lock and then branches on the kind of its node. Device
// parameters become a fixed-layout request to the local service, whose reply is checked for size
// and result before a value is copied out. Filter and access parameters are passed to their own
// functions.
constexpr std::uint32_t kValueRoom = 256;
constexpr std::size_t kPlainErrorOffset = 8;  // {272, result, length, list}
constexpr std::size_t kGetValueOffset = 12;   // {272, result, value length, value[256], length, list}
constexpr std::size_t kGetErrorOffset = 268;

struct GetParameterRequest {
  std::uint32_t word, deviceId, id, index, room;
};

struct SetParameterRequest {
  std::uint32_t word, deviceId, id, length;
  std::uint8_t value[kValueRoom];
};
// Four words and 256 value bytes: 16 + 256 = 272. The structure is sent as it lies in memory, so
// padding would shift the value.
static_assert(sizeof(SetParameterRequest) == 272);

int getDeviceParameter(VtCErrorListPool& errors, HandleNode* node, std::uint32_t id, std::uint32_t index,
                       std::uint32_t* size, void* value) {
  GetParameterRequest request{kServiceWord, node->device->deviceId, id, index, *size};
  std::vector<std::uint8_t> reply;
  if (const int r = serviceExchange(errors, CmdGetParameter, &request, sizeof request, &reply)) return r;
  // 268 is 12 + 256, the end of the value field. With this many bytes present, the length at 8 and
  // a full value from 12 can be read without further checks.
  if (reply.size() < kGetErrorOffset) return MalformedReply;
  const int result = serviceResult(errors, reply, kGetErrorOffset);
  if (result != Success) return result;
  std::uint32_t length = 0;
  std::memcpy(&length, reply.data() + 8, 4);
  // The length comes from the service, so it is held against both the caller's room and the
  // 256-byte field before it sizes the copy.
  if (length > *size || length > kValueRoom) return NoReply;
  if (length) std::memcpy(value, reply.data() + kGetValueOffset, length);
  return Success;
}

int setDeviceParameter(VtCErrorListPool& errors, HandleNode* node, std::uint32_t id, std::uint32_t size,
                       const void* value) {
  if (size > kValueRoom) return ValueTooLong;
  // The empty braces zero the value field, so a 4-byte value travels with 252 zero bytes and not
  // with leftover stack contents.
  SetParameterRequest request{kServiceWord, node->device->deviceId, id, size, {}};
  if (size) std::memcpy(request.value, value, size);
  std::vector<std::uint8_t> reply;
  if (const int r = serviceExchange(errors, CmdSetParameter, &request, sizeof request, &reply)) return r;
  return serviceResult(errors, reply, kPlainErrorOffset);
}

}  // namespace

int VtHIM_getParam(VtCErrorListPool& errors, void* handle, std::uint32_t id, std::uint32_t index, std::uint32_t* size,
                   void* value) {
  if (!size || !value) return NullOrNotFound;
  std::unique_lock lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = findHandle(handle, &node)) return r;
  if (id == 0) {
    // On a wrong size the needed one is written back, so the caller can repeat the call with it.
    if (*size != 4) {
      *size = 4;
      return WrongSize;
    }
    const std::uint32_t kind = node->kind == KindDevice ? 1 : node->kind;
    std::memcpy(value, &kind, 4);
    return Success;
  }
  switch (node->kind) {
    // The API lock stays held during the service exchange, which keeps the node alive but makes
    // other users of the lock wait for the reply.
    case KindDevice: return getDeviceParameter(errors, node, id, index, size, value);
    case KindFilter: return getFilterParameter(*node->filter, id, index, size, value);
    // The lock is dropped first, so the node may vanish from here on; the handle is passed on
    // instead of the node.
    case KindAccess: lock.unlock(); return VtHIM_getAccessRestrictionInfo(errors, handle, id, index, size, value);
    case 0: return ParameterNotAllowed;
    case 1: return WrongHandleKind;
  }
  return NotSupported;
}

int VtHIM_setParam(VtCErrorListPool& errors, void* handle, std::uint32_t id, std::uint32_t size, const void* value) {
  // A null value is accepted only together with size zero.
  if (!value && size) return NullOrNotFound;
  std::lock_guard lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = findHandle(handle, &node)) return r;
  switch (node->kind) {
    case KindDevice: return setDeviceParameter(errors, node, id, size, value);
    case KindFilter: return VtHIM_setFilterParameter(errors, handle, id, &size, value);
    case 0: return ParameterNotAllowed;
    case 1: return WrongHandleKind;
  }
  return NotSupported;
}
