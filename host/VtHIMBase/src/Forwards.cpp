// The device-handle face of the network layer's FIFOs and file transfers.
#include <arpa/inet.h>

#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMBase/VtHIMForwards.h"

namespace {

// Offset 0x800 selects the RPC client group in MessageTexts.cpp and 7 the entry within it. That
// group starts at index 7, so the text is kTexts[14], "Cannot resolve IP address from
// communication handle."
constexpr std::uint32_t kErrNoAddress = 0x12100807;

// The board's dotted address from device parameter 6; false (with the error written) when
// it cannot be read, so that no caller silently lands on the local host.
bool boardAddress(VtCErrorListPool& errors, void* deviceHandle, const char* origin, char (&text)[INET_ADDRSTRLEN]) {
  // size tells VtHIM_getParam that 4 bytes fit. address starts at 0 so that a call reporting
  // success without writing a value is caught by the zero test below.
  std::uint32_t address = 0, size = sizeof address;
  if (VtHIM_getParam(errors, deviceHandle, 6, 0, &size, &address) != 0 || address == 0 ||
      !::inet_ntop(AF_INET, &address, text, sizeof text)) {
    // The three causes share one entry. origin is the name of the public function, so the list
    // shows which create call failed, while the line number is this helper's.
    errors.setError(kErrNoAddress, __LINE__, origin);
    return false;
  }
  return true;
}

}  // namespace

std::int32_t VtHIM_createFiFoClientHandle(VtCErrorListPool& errors, void* deviceHandle, std::uint32_t,
                                          VtHIMNLFifoAddress address, void** handle) {
  char text[INET_ADDRSTRLEN];
  // boardAddress has already written the error; adding one here would report the same failure
  // twice.
  if (!boardAddress(errors, deviceHandle, "VtHIM_createFiFoClientHandle", text)) return -1;
  // text is a local buffer and exists only until this call returns. The 0 stands where the
  // caller's unnamed third argument would go.
  return VtHIMNL_createFiFoClientHandle(errors, text, 0, address, handle);
}

std::int32_t VtHIM_createFiFoServerHandle(VtCErrorListPool& errors, void* deviceHandle, std::uint32_t,
                                          std::uint32_t kind, void** handle) {
  char text[INET_ADDRSTRLEN];
  if (!boardAddress(errors, deviceHandle, "VtHIM_createFiFoServerHandle", text)) return -1;
  // The address is no destination here but the peer to accept, which is why a server end needs the
  // lookup as well.
  return VtHIMNL_createFiFoServerHandle(errors, text, 0, kind, handle);
}

// The unnamed argument is dropped and 0 passed on, matching what the create function handed to the
// network layer.
std::int32_t VtHIM_deleteFiFoClientHandle(VtCErrorListPool& errors, std::uint32_t, void* handle) {
  return VtHIMNL_deleteFiFoClientHandle(errors, 0, handle);
}

std::int32_t VtHIM_deleteFiFoServerHandle(VtCErrorListPool& errors, std::uint32_t, void* handle) {
  return VtHIMNL_deleteFiFoServerHandle(errors, 0, handle);
}

// From here on reserved travels through as given, unlike in the create and delete functions, which
// substitute 0.
std::int32_t VtHIM_setFiFoParameter(VtCErrorListPool& errors, std::uint32_t reserved, void* handle, std::uint32_t id,
                                    const void* value, std::uint32_t size) {
  return VtHIMNL_setFiFoParameter(errors, reserved, handle, id, value, size);
}

std::int32_t VtHIM_getFiFoParameter(VtCErrorListPool& errors, std::uint32_t reserved, void* handle, std::uint32_t id,
                                    void* value, std::uint32_t* size) {
  return VtHIMNL_getFiFoParameter(errors, reserved, handle, id, value, size);
}

std::int32_t VtHIM_applyFifoConfiguration(VtCErrorListPool& errors, std::uint32_t reserved, void* handle) {
  return VtHIMNL_applyFifoConfiguration(errors, reserved, handle);
}

std::int32_t VtHIM_sendToFiFo(VtCErrorListPool& errors, std::uint32_t reserved, void* handle, const std::uint8_t* data,
                              std::uint32_t length, std::uint32_t* sent) {
  // Nothing is added to errors at this level, so entries found after a failed transfer come from
  // the network layer.
  return VtHIMNL_sendToFiFo(errors, reserved, handle, data, length, sent);
}

std::int32_t VtHIM_sendToFiFoNC(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent) {
  return VtHIMNL_sendToFiFoNC(errors, reserved, handle, data, length, sent);
}

std::int32_t VtHIM_recvFromFiFo(VtCErrorListPool& errors, std::uint32_t reserved, void* handle, std::uint8_t* buffer,
                                std::uint32_t size, std::uint32_t* received) {
  return VtHIMNL_recvFromFiFo(errors, reserved, handle, buffer, size, received);
}

std::int32_t VtHIM_recvFromFiFoTimeout(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                       std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received,
                                       std::uint32_t timeLimit) {
  // timeLimit must go through unscaled: a unit conversion here would also alter 0xFFFFFFFF, which
  // stands for no limit.
  return VtHIMNL_recvFromFiFoTimeout(errors, reserved, handle, buffer, size, received, timeLimit);
}

std::int32_t VtHIM_recvFromFiFoNC(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                  std::uint8_t** message, std::uint32_t* received) {
  return VtHIMNL_recvFromFiFoNC(errors, reserved, handle, message, received);
}

std::int32_t VtHIM_ackRecvBuffer(VtCErrorListPool& errors, std::uint32_t reserved, void* handle) {
  return VtHIMNL_ackRecvBuffer(errors, reserved, handle);
}

std::int32_t VtHIM_clearFiFo(VtCErrorListPool& errors, std::uint32_t reserved, void* handle) {
  return VtHIMNL_clearFiFo(errors, reserved, handle);
}

// The VtCn prefix belongs to the exported name, although the network-layer function follows the
// usual pattern. Renaming it to match its neighbours would break callers that link against it.
std::int32_t VtCnHIM_notifyFiFoRecv(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                    std::uint32_t timeLimit, VtHIMNLNotifyCallback callback, void* user) {
  return VtHIMNL_notifyFiFoRecv(errors, reserved, handle, timeLimit, callback, user);
}

std::int32_t VtHIM_createFTClientHandle(VtCErrorListPool& errors, void* deviceHandle, void** handle) {
  char text[INET_ADDRSTRLEN];
  if (!boardAddress(errors, deviceHandle, "VtHIM_createFTClientHandle", text)) return -1;
  // The file-transfer create function takes no placeholder argument, so there is no 0 to pass as
  // in the FIFO pair.
  return VtHIMNL_createFTClientHandle(errors, text, handle);
}

std::int32_t VtHIM_deleteFTClientHandle(VtCErrorListPool& errors, void* handle) {
  return VtHIMNL_deleteFTClientHandle(errors, handle);
}

std::int32_t VtHIM_putFile(VtCErrorListPool& errors, std::uint32_t reserved, void* handle, const char* localDirectory,
                           const char* fileName, const char* remoteDirectory, const char* remoteName,
                           VtHIMNLProgressCallback progress, int user) {
  // Four neighbouring arguments have the same type, so the compiler does not notice a changed
  // order: local directory and file, then remote directory and name.
  return VtHIMNL_putFile(errors, reserved, handle, localDirectory, fileName, remoteDirectory, remoteName, progress,
                         user);
}

std::int32_t VtHIM_getFile(VtCErrorListPool& errors, std::uint32_t reserved, void* handle, const char* remoteDirectory,
                           const char* fileName, const char* localDirectory, const char* localName,
                           VtHIMNLProgressCallback progress, int user) {
  // The reverse order of VtHIM_putFile: remote directory and file first, then the local pair.
  return VtHIMNL_getFile(errors, reserved, handle, remoteDirectory, fileName, localDirectory, localName, progress,
                         user);
}

std::int32_t VtHIM_deleteFile(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                              const char* remoteDirectory, const char* name) {
  return VtHIMNL_deleteFile(errors, reserved, handle, remoteDirectory, name);
}

std::int32_t VtHIM_makeDir(VtCErrorListPool& errors, std::uint32_t reserved, void* handle, const char* remoteDirectory,
                           const char* name) {
  return VtHIMNL_makeDir(errors, reserved, handle, remoteDirectory, name);
}

std::int32_t VtHIM_removeDir(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                             const char* remoteDirectory, const char* name) {
  return VtHIMNL_removeDir(errors, reserved, handle, remoteDirectory, name);
}

std::int32_t VtHIM_listDir(VtCErrorListPool& errors, std::uint32_t reserved, void* handle, const char* path, char* out,
                           std::uint32_t* size) {
  // out and size are not tested here; whether the listing fits is for the network layer to decide.
  return VtHIMNL_listDir(errors, reserved, handle, path, out, size);
}
