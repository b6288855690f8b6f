// Device handles and their parameters: kept by the local device-access service, reached
// through serviceExchange; the handle holds the service's device identifier and the shared
// client of the board's access program.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "BoardClients.h"
#include "Filters.h"
#include "Handles.h"
#include "HostIdentity.h"
#include "ServiceExchange.h"
#include "TimeStampUsers.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

using namespace vthim;
using namespace VtNHIM;

namespace {

struct CreateDeviceRequest {
  std::uint32_t word;
  VtHIMSDeviceInfo info;
  char processName[256];
  char userName[256];
  VtHIMSRequester requester;
};
// The struct is sent to the service as it lies in memory, so a changed field or padding would
// change the message.
static_assert(sizeof(CreateDeviceRequest) == 1388);

// Offsets in the replies.
constexpr std::size_t kCreateErrorOffset = 12;  // {272, result, device id, length, list}
// Both offsets point at the length word in front of the list: two words precede it here, three in
// the create reply.
constexpr std::size_t kPlainErrorOffset = 8;    // {272, result, length, list}

void userName(char* out, std::size_t room) {
  passwd entry{}, *found = nullptr;
  char buffer[1024];
  // On failure the name stays empty. The copy leaves the last byte alone, so the caller must pass
  // a zeroed buffer for the text to be terminated.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
    std::strncpy(out, found->pw_name, room - 1);
}

void processName(char* out, std::size_t room) {
  if (!VtNRtosAbstraction::getProcessName(VtNRtosAbstraction::getPID(), out, room)) out[0] = 0;
}

// Deletes a device node with what it holds; under the API lock.
void dropDevice(HandleNode* node) {
  // The address is read from the node, so this has to come before removeHandle.
  releaseBoardClient(node->device->address);
  removeHandle(node);
  releaseTimeStampUser();
}

}  // namespace

int VtHIM_createDeviceHandle(VtCErrorListPool& errors, void** handle, VtHIMSDeviceInfo* info) {
  if (!handle || !info) return NullOrNotFound;
  *handle = nullptr;
  auto request = std::unique_ptr<CreateDeviceRequest>(new (std::nothrow) CreateDeviceRequest{});
  if (!request) return OutOfMemory;
  request->word = kServiceWord;
  request->info = *info;
  if (const int r = buildRequester(&request->requester)) return r;
  userName(request->userName, sizeof request->userName);
  processName(request->processName, sizeof request->processName);

  HandleNode* node = nullptr;
  {
    // The node is made before the service is asked, because the exchange runs outside the lock.
    // Each failure below gives back exactly what was acquired up to that point.
    std::lock_guard lock(apiLock());
    auto data = std::unique_ptr<DeviceData>(new (std::nothrow) DeviceData);
    if (!data) return OutOfMemory;
    data->address = info->address;
    if (const int r = acquireBoardClient(errors, info->address, &data->client)) return r;
    if (const int r = addHandle(KindDevice, &node)) {
      // The client's use is counted in the table, not in data, so freeing data alone would leave
      // the slot occupied.
      releaseBoardClient(info->address);
      return r;
    }
    node->device = std::move(data);
    // Counted for a made handle only; a valid delete gives it back.
    if (const int r = acquireTimeStampUser(errors)) {
      releaseBoardClient(info->address);
      removeHandle(node);
      return r;
    }
  }
  std::vector<std::uint8_t> reply;
  int result = serviceExchange(errors, CmdCreateDevice, request.get(), sizeof *request, &reply);
  std::uint32_t deviceId = 0;
  if (result == Success) {
    result = serviceResult(errors, reply, kCreateErrorOffset);
    if (reply.size() >= 12) std::memcpy(&deviceId, reply.data() + 8, 4);
  }
  std::lock_guard lock(apiLock());
  HandleNode* still = nullptr;
  // The lock was free during the exchange, so the node has to be found again before it is touched.
  if (findHandleOfKind(node, KindDevice, &still) != Success) return result == Success ? NullOrNotFound : result;
  if (result != Success) {
    // Undoes all three steps of the first locked part: client use, handle and time stamp user.
    dropDevice(node);
    return result;
  }
  // The handle is published only together with its service id; on each failure *handle stays null.
  node->device->deviceId = deviceId;
  *handle = node;
  return Success;
}

int VtHIM_deleteDeviceHandle(VtCErrorListPool& errors, void* handle) {
  std::uint32_t deviceId = 0;
  {
    std::lock_guard lock(apiLock());
    HandleNode* node = nullptr;
    if (const int r = findHandleOfKind(handle, KindDevice, &node)) return r;
    // Must be read before dropDevice removes the node.
    deviceId = node->device->deviceId;
    dropDevice(node);
  }
  const std::uint32_t request[2] = {kServiceWord, deviceId};
  std::vector<std::uint8_t> reply;
  // The local handle is already gone here: an error from the service does not bring it back, and
  // the delete cannot be repeated.
  if (const int r = serviceExchange(errors, CmdDeleteDevice, request, sizeof request, &reply)) return r;
  return serviceResult(errors, reply, kPlainErrorOffset);
}
