// Data pipes: a sequence's output, the host-call channel and data streams, as board pipes on
// BUS and NET boards and as FIFO clients on network boards, behind one set of operations.
#include <arpa/inet.h>

#include <cstring>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "pipe_sync.hpp"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMBase/VtHIMForwards.h"
#include "VtOncRpc/VtHIMNLFifo.h"

namespace {

// FIFO results "nothing to move now" and "message too large" in the pipes' own codes.
int pipeCode(std::int32_t fifo) {
  // Both "nothing now" results become the code that poll loops retry on. Other values, such as
  // Failed, pass through unchanged, so a caller can still tell a dead FIFO from an idle one.
  switch (fifo) {
    case VtNHIMNLFifo::Incomplete:
    case VtNHIMNLFifo::NoData: return MQUEUE_EMPTY_OR_FULL;
    case VtNHIMNLFifo::TooLarge: return MQUEUE_BUFFER_TOO_SMALL;
    default: return fifo;
  }
}

// The FIFO operations take an error list; a handle without one of its own borrows the
// object's. Emptied first, so that it holds this operation's errors only.
VtCErrorListPool* listOf(vtzpr_handle& handle, VtCErrorListPool* own) {
  VtCErrorListPool* list = handle.error_list ? handle.error_list : own;
  // Null when neither list exists. Send and receive then return VTZPR_FIFO_FAILED, and close skips
  // the delete call, since the FIFO operations take the list by reference.
  if (list) list->reset();
  return list;
}

}  // namespace

// The connection type decides what address_or_port means: the pipe's address on a board, the port
// of the FIFO on a network board, where board_index plays no part.
int VtZPRRPCClient::vtzpr_pipe_open(vtzpr_handle* handle, int board_index, unsigned address_or_port) {
  if (!handle) return VTZPR_WRONG_HANDLE;
  switch (connection_type_) {
    case HLIB_BUS:
    case HLIB_NET: {
      mpipe_ptr pipe;
      const int st = mpipe_attach(board_index, connection_type_, address_or_port, pipe);
      // The handle takes the new pipe on success alone; a failed attach leaves it as it was.
      if (st == 0) handle->pipe = std::move(pipe);
      return st;
    }
    case HLIB_QLNET: {
      int status = 0;
      void* client = nullptr;
      vtzpr_create_fifo_client(static_cast<int>(address_or_port), &status, &client);
      if (status != 0) return status;
      // The handle is changed after the FIFO client exists, so a failed creation leaves it
      // untouched. Dropping the pipe keeps a handle to one transport.
      handle->pipe.reset();
      handle->fifo_client = client;
      handle->sequence_id = 0;
      // Without a manager the handle simply has no list of its own, and listOf falls back to the
      // object's.
      if (VtCErrorManager* manager = VtCErrorManager::getInstance())
        handle->error_list = manager->createErrorList(0, 3, 20, 4, 300);
      return 0;
    }
    default: return 0;
  }
}

int VtZPRRPCClient::vtzpr_pipe_close(vtzpr_handle* handle) {
  switch (vtzpr_get_handle_type(handle)) {
    case VTZPR_HANDLE_PIPE:
      // Takes the live pipe by reference, so it has to come before the reset.
      vtzpr::pipe_forgive(*handle->pipe);
      handle->pipe.reset();
      return 0;
    case VTZPR_HANDLE_FIFO: {
      // The client goes first, because its deletion reports into the list that may be the handle's
      // own; that list is deleted further down.
      if (VtCErrorListPool* list = listOf(*handle, error_list_))
        VtHIMNL_deleteFiFoClientHandle(*list, 0, handle->fifo_client);
      handle->fifo_client = nullptr;
      handle->sequence_id = 0;
      if (handle->error_list)
        if (VtCErrorManager* manager = VtCErrorManager::getInstance()) manager->deleteErrorList(handle->error_list);
      handle->error_list = nullptr;
      return 0;
    }
    default: return VTZPR_WRONG_HANDLE;
  }
}

// On a FIFO the result is the number of bytes sent, or a negative code already translated by
// pipeCode. The pipe case hands back the result of mpipe_send as it is.
int VtZPRRPCClient::vtzpr_pipe_send(vtzpr_handle* handle, unsigned char* data, unsigned length) {
  switch (vtzpr_get_handle_type(handle)) {
    case VTZPR_HANDLE_PIPE: return mpipe_send(*handle->pipe, data, static_cast<int>(length));
    case VTZPR_HANDLE_FIFO: {
      VtCErrorListPool* list = listOf(*handle, error_list_);
      if (!list) return VTZPR_FIFO_FAILED;
      std::uint32_t sent = 0;
      const std::int32_t st = VtHIMNL_sendToFiFo(*list, 0, handle->fifo_client, data, length, &sent);
      return st < 0 ? pipeCode(st) : static_cast<int>(sent);
    }
    default: return VTZPR_WRONG_HANDLE;
  }
}

// The result counts parts, not bytes. A FIFO has no gathered send here, so the parts go out one
// after another and the call can end between two of them.
int VtZPRRPCClient::vtzpr_pipe_sendv(vtzpr_handle* handle, mqueue_message_t* parts, unsigned long count) {
  switch (vtzpr_get_handle_type(handle)) {
    case VTZPR_HANDLE_PIPE: return mpipe_sendv(*handle->pipe, parts, static_cast<int>(count));
    case VTZPR_HANDLE_FIFO: {
      if (count && !parts) return MQUEUE_OUT_OF_RANGE;
      VtCErrorListPool* list = listOf(*handle, error_list_);
      if (!list) return VTZPR_FIFO_FAILED;
      for (unsigned long i = 0; i < count; ++i) {
        std::uint32_t sent = 0;
        const std::int32_t st = VtHIMNL_sendToFiFo(
            *list, 0, handle->fifo_client, static_cast<const std::uint8_t*>(parts[i].data), parts[i].length, &sent);
        if (st >= 0 && sent == parts[i].length) continue;
        // Parts already out cannot be taken back, so their number is returned in place of the
        // error: if the third of three fails, i is 2 and the caller gets 2. Callers must compare
        // the result with count, not just test for a negative value.
        if (i > 0) return static_cast<int>(i);
        // A first part that was not sent in full, though without an error, is reported like a full
        // queue.
        return st < 0 ? pipeCode(st) : MQUEUE_EMPTY_OR_FULL;
      }
      return static_cast<int>(count);
    }
    default: return VTZPR_WRONG_HANDLE;
  }
}

// An idle FIFO gives MQUEUE_EMPTY_OR_FULL here, while vtzpr_fifo_receive gives 0 for the same
// state. Code moved from one to the other must change its test for "nothing yet".
int VtZPRRPCClient::vtzpr_pipe_receive(vtzpr_handle* handle, unsigned char* buffer, unsigned size) {
  switch (vtzpr_get_handle_type(handle)) {
    case VTZPR_HANDLE_PIPE: return mpipe_receive(*handle->pipe, buffer, static_cast<int>(size));
    case VTZPR_HANDLE_FIFO: {
      VtCErrorListPool* list = listOf(*handle, error_list_);
      if (!list) return VTZPR_FIFO_FAILED;
      std::uint32_t received = 0;
      const std::int32_t st = VtHIMNL_recvFromFiFo(*list, 0, handle->fifo_client, buffer, size, &received);
      return st < 0 ? pipeCode(st) : static_cast<int>(received);
    }
    default: return VTZPR_WRONG_HANDLE;
  }
}

// Callers must compare with 1 rather than test for nonzero, as an unusable handle gives an error
// code instead of a yes or no.
int VtZPRRPCClient::vtzpr_vtrpc_swap_endian_needed(vtzpr_handle* handle) {
  switch (vtzpr_get_handle_type(handle)) {
    case VTZPR_HANDLE_PIPE: return vtrpc_swap_endian_needed(*handle->pipe);
    case VTZPR_HANDLE_FIFO: return 0;  // the network path carries no byte-order conversion
    default: return VTZPR_WRONG_HANDLE;
  }
}

// The properties are zeroed before the handle is looked at, so a handle that is not a FIFO yields
// all zeros. The sizes for a FIFO are fixed figures, not asked of the client.
void VtZPRRPCClient::vtzpr_fifo_get_properties(vtzpr_handle* handle, mpipe_properties* properties) {
  if (!properties) return;
  *properties = {};
  if (vtzpr_get_handle_type(handle) != VTZPR_HANDLE_FIFO) return;
  properties->out_queue.size = 4096;
  properties->in_queue.size = 4096;
}

// Works on a bare client without a handle, so errors go to the object's list, and failures keep
// the FIFO's own codes instead of passing through pipeCode.
int VtZPRRPCClient::vtzpr_fifo_receive(void* fifo_client, unsigned char* buffer, unsigned long size) {
  if (!fifo_client || !error_list_) return VtNHIMNLFifo::Failed;
  error_list_->reset();
  std::uint32_t received = 0;
  const std::int32_t st =
      VtHIMNL_recvFromFiFo(*error_list_, 0, fifo_client, buffer, static_cast<std::uint32_t>(size), &received);
  // Nothing yet is 0; a FIFO that lost its peer or failed says so instead of looking empty.
  if (st == VtNHIMNLFifo::Incomplete || st == VtNHIMNLFifo::NoData) return 0;
  return st < 0 ? st : static_cast<int>(received);
}

// Sends a single byte of data per call, whatever the buffer holds; *sent receives the count the
// FIFO reports.
void VtZPRRPCClient::vtzpr_send_to_fifo(int* status, void* fifo_client, unsigned char* data, unsigned* sent) {
  if (!status) return;
  if (!fifo_client || !data || !sent || !error_list_) {
    *status = VTZPR_FIFO_FAILED;
    return;
  }
  std::uint32_t n = 0;
  const std::int32_t st = VtHIMNL_sendToFiFo(*error_list_, 0, fifo_client, data, 1, &n);
  *sent = n;
  // A negative result also deletes the client. The caller's pointer is dead from then on and must
  // be neither used nor closed again.
  if (st < 0) {
    VtHIMNL_deleteFiFoClientHandle(*error_list_, 0, fifo_client);
    *status = VTZPR_FIFO_FAILED;
    return;
  }
  *status = st;
}

// The outputs are set to null and failed first and changed at the very end, so each early return
// below already reports a failure.
void VtZPRRPCClient::vtzpr_create_fifo_client(int port, int* status, void** fifo_client) {
  if (fifo_client) *fifo_client = nullptr;
  if (!status) return;
  *status = VTZPR_FIFO_FAILED;
  // A FIFO goes to the board's address, which only a network connection's device knows.
  if (!fifo_client || !device_ || !error_list_ || port <= 0 || port > 0xFFFF) return;
  // The kind sits in the top byte and the port, in network byte order, in the low 16 bits. Port
  // 5000 is 0x1388 and is stored as 0x8813 on a little-endian host.
  const VtHIMNLFifoAddress address = (VtNHIMNLFifo::KindSocketFifo << 24) | htons(static_cast<std::uint16_t>(port));
  void* client = nullptr;
  if (VtHIM_createFiFoClientHandle(*error_list_, device_, 0, address, &client) != 0 || !client) return;
  const std::uint32_t payloadOnly = 1, nonBlocking = 0;
  // Both parameters are set before the configuration is applied. Non-blocking mode lets a receive
  // come back with NoData, which the callers above rely on. If one step fails, the half-configured
  // client is deleted, since the caller never sees its pointer.
  if (VtHIM_setFiFoParameter(*error_list_, 0, client, VtNHIMNLFifo::PayloadOnly, &payloadOnly, 4) != 0 ||
      VtHIM_setFiFoParameter(*error_list_, 0, client, VtNHIMNLFifo::Blocking, &nonBlocking, 4) != 0 ||
      VtHIM_applyFifoConfiguration(*error_list_, 0, client) != 0) {
    VtHIM_deleteFiFoClientHandle(*error_list_, 0, client);
    return;
  }
  *fifo_client = client;
  *status = 0;
}

// Deletes a FIFO client and nothing else: a handle that holds a board pipe is left as it is, and
// vtzpr_pipe_close is the call that releases that.
void VtZPRRPCClient::vtzpr_close_handle(vtzpr_handle* handle) {
  if (vtzpr_get_handle_type(handle) != VTZPR_HANDLE_FIFO || !error_list_) return;
  error_list_->reset();
  VtHIMNL_deleteFiFoClientHandle(*error_list_, 0, handle->fifo_client);
  // Cleared, so that closing again finds nothing to delete.
  handle->fifo_client = nullptr;
}
