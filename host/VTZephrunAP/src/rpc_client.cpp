// The client object: its connection to one board, handle kinds and error texts.
#include <cstring>
#include <string>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtCMessage.h"

VtZPRRPCClient::VtZPRRPCClient() {
  if (VtCErrorManager* manager = VtCErrorManager::getInstance())
    error_list_ = manager->createErrorList(0, 3, 20, 4, 300);
}

VtZPRRPCClient::~VtZPRRPCClient() {
  if (connection_type_ != -1) disconnect();
  if (error_list_)
    if (VtCErrorManager* manager = VtCErrorManager::getInstance()) manager->deleteErrorList(error_list_);
}

int VtZPRRPCClient::connect(char* host, char* client_name, hlib_connection_type type) {
  // A second connect would take a second library reference that one disconnect never drops.
  if (connection_type_ != -1) return VTZPR_ALREADY_CONNECTED;
  switch (type) {
    case HLIB_BUS:
    case HLIB_NET: {
      connection_type_ = type;
      const int st = load_hlib(client_name ? client_name : "", type);
      // Without a reference of its own, this object must not drop another's at disconnect.
      if (st != 0) connection_type_ = -1;
      return st;
    }
    case HLIB_QLNET: {
      if (connected_ == 1 || !host) return VTZPR_ALREADY_CONNECTED;
      host_ = host;
      const int st = vtzpr_create_device_handle();
      if (!device_) return st != 0 ? st : VTZPR_NO_DEVICE;
      connection_type_ = type;
      return st;
    }
    default: return VTZPR_UNKNOWN_CONNECTION;
  }
}

int VtZPRRPCClient::disconnect() {
  switch (connection_type_) {
    case HLIB_BUS:
    case HLIB_NET: unload_hlib(connection_type_); break;
    case HLIB_QLNET:
      rpc_client_ = nullptr;
      ft_client_ = nullptr;
      connected_ = 0;
      break;
    default: return VTZPR_NO_RPC_CLIENT;
  }
  connection_type_ = -1;
  return 0;
}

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
  constexpr std::size_t kRoom = sizeof message->text - 1;
  std::size_t used = 0;
  const std::uint32_t count = list->getErrorCount();
  // Each message composed as a person reads it (its error string is only the conversion
  // list of its parameters), one a line.
  for (std::uint32_t i = 1; i <= count && used < kRoom; ++i) {
    const VtCError* error = list->getError(i);
    if (!error) continue;
    const std::string text = error->getComposedText() + "\n";
    const std::size_t n = std::min(text.size(), kRoom - used);
    std::memcpy(message->text + used, text.data(), n);
    used += n;
  }
  list->reset();
}

void VtZPRRPCClient::vtzpr_get_last_rpc_error(vtzpr_error_message* message) {
  vtzpr_fill_last_error(message, error_list_);
}

void VtZPRRPCClient::vtzpr_get_last_pipe_error(vtzpr_handle* handle, vtzpr_error_message* message) {
  vtzpr_fill_last_error(message, handle ? handle->error_list : nullptr);
}
