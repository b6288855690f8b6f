// The client object: its connection to one board, handle kinds and error texts.
#include <cstring>
#include <string>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "VTZephrunAP/vtzpr_onc_client.hpp"
#include "VtHIMAp/VtHIMEvents.h"
#include "VtHIMBase/VtHIMForwards.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtCMessage.h"
#include "rpc_lock.hpp"

// Registers with the call lock first; the destructor's rpc_lock_user_gone() is the matching step.
// The error list may stay null, and then there is no event packet and an HLIB_QLNET connect is
// refused with VTZPR_NO_DEVICE.
VtZPRRPCClient::VtZPRRPCClient() {
  vtzpr::rpc_lock_user_added();
  if (VtCErrorManager* manager = VtCErrorManager::getInstance())
    error_list_ = manager->createErrorList(0, 3, 20, 4, 300);
  if (error_list_) event_packet_ = std::make_unique<VtCHIMEventPacket>(*error_list_);
}

VtZPRRPCClient::~VtZPRRPCClient() {
  if (connection_type_ != -1) disconnect();
  // disconnect() leaves the device and event client handles in place, so they are dropped here,
  // whether or not a connection was open.
  drop_network_handles();
  // The packet was built on *error_list_, so it goes before the list is deleted.
  event_packet_.reset();
  if (error_list_)
    if (VtCErrorManager* manager = VtCErrorManager::getInstance()) manager->deleteErrorList(error_list_);
  vtzpr::rpc_lock_user_gone();
}

int VtZPRRPCClient::connect(char* host, char* client_name, hlib_connection_type type) {
  // A second connect would take a second library reference that one disconnect never drops.
  if (connection_type_ != -1) return VTZPR_ALREADY_CONNECTED;
  switch (type) {
    case HLIB_BUS:
    case HLIB_NET: {
      // Set ahead of the load and put back to -1 if that fails, so a failed connect can be tried
      // again.
      connection_type_ = type;
      const int st = load_hlib(client_name ? client_name : "", type);
      // Without a reference of its own, this object must not drop another's at disconnect.
      if (st != 0) connection_type_ = -1;
      return st;
    }
    case HLIB_QLNET: {
      if (connected_ == 1 || !host) return VTZPR_ALREADY_CONNECTED;
      if (!error_list_) return VTZPR_NO_DEVICE;
      host_ = host;
      int st = vtzpr_create_device_handle();
      if (!device_) return st != 0 ? st : VTZPR_NO_DEVICE;
      st = vtzpr_create_event_client_handle(device_);
      if (!event_client_) {
        drop_network_handles();
        return st != 0 ? st : VTZPR_NO_DEVICE;
      }
      if (vtzpr_create_rpc_client() != 0 || !rpc_client_) {
        drop_network_handles();
        return VTZPR_NO_RPC_CLIENT;
      }
      // The last of four steps: device, event client, RPC client, file transfer client. A failure
      // here takes down the earlier ones, and connection_type_ is still -1, so neither
      // disconnect() nor the destructor treats the object as connected.
      if (VtHIM_createFTClientHandle(*error_list_, device_, &ft_client_) != 0 || !ft_client_) {
        ft_client_ = nullptr;
        rpc_client_.reset();
        drop_network_handles();
        return VTZPR_NO_FT_CLIENT;
      }
      connection_type_ = type;
      connected_ = 1;
      return 0;
    }
    default: return VTZPR_UNKNOWN_CONNECTION;
  }
}

// Undoes connect() by the kind it recorded. With no connection, as on a second call, it changes
// nothing and returns VTZPR_NO_RPC_CLIENT.
int VtZPRRPCClient::disconnect() {
  switch (connection_type_) {
    case HLIB_BUS:
    case HLIB_NET: unload_hlib(connection_type_); break;
    case HLIB_QLNET:
      rpc_client_.reset();
      if (ft_client_ && error_list_) VtHIM_deleteFTClientHandle(*error_list_, ft_client_);
      ft_client_ = nullptr;
      connected_ = 0;
      break;
    default: return VTZPR_NO_RPC_CLIENT;
  }
  connection_type_ = -1;
  return 0;
}

// The kind follows from which one of pipe, FIFO client and sequence id is set. None set is an
// empty handle; two or more, such as a pipe with a sequence id, is VTZPR_WRONG_HANDLE, as is a
// null handle.
int VtZPRRPCClient::vtzpr_get_handle_type(const vtzpr_handle* handle) const {
  if (!handle) return VTZPR_WRONG_HANDLE;
  const bool pipe = handle->pipe != nullptr, fifo = handle->fifo_client != nullptr, id = handle->sequence_id != 0;
  if (pipe && !fifo && !id) return VTZPR_HANDLE_PIPE;
  if (id && !pipe && !fifo) return VTZPR_HANDLE_RPC;
  if (fifo && !pipe && !id) return VTZPR_HANDLE_FIFO;
  if (!pipe && !fifo && !id) return VTZPR_HANDLE_EMPTY;
  return VTZPR_WRONG_HANDLE;
}

void VtZPRRPCClient::vtzpr_fill_last_error(vtzpr_error_message* message, VtCErrorListPool* list) {
  if (!message) return;
  std::memset(message->text, 0, sizeof message->text);
  if (!list) return;
  // One byte is held back, so the zeroed text stays terminated even when full.
  constexpr std::size_t kRoom = sizeof message->text - 1;
  std::size_t used = 0;
  const std::uint32_t count = list->getErrorCount();
  // Each message composed as a person reads it (its error string is only the conversion
  // list of its parameters), one a line.
  for (std::uint32_t i = 1; i <= count && used < kRoom; ++i) {
    const VtCError* error = list->getError(i);
    if (!error) continue;
    const std::string text = error->getComposedText() + "\n";
    // The last message is cut to what is left: with 10 bytes of room and 8 used, a 5-byte line
    // gives 2 bytes and the loop ends.
    const std::size_t n = std::min(text.size(), kRoom - used);
    std::memcpy(message->text + used, text.data(), n);
    used += n;
  }
  // Reading empties the list, including messages that did not fit; a second call without new
  // errors gives an empty text.
  list->reset();
}

void VtZPRRPCClient::vtzpr_get_last_rpc_error(vtzpr_error_message* message) {
  vtzpr_fill_last_error(message, error_list_);
}

void VtZPRRPCClient::vtzpr_get_last_pipe_error(vtzpr_handle* handle, vtzpr_error_message* message) {
  // A null handle still clears the caller's text.
  vtzpr_fill_last_error(message, handle ? handle->error_list : nullptr);
}
