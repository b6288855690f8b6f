// What only network boards offer: the engine's ONC program, the board's application
// manager and the host-interface devices. A BUS or NET connection has no client for any of
// them, which is what these operations report until the network path joins the library.
#include "VTZephrunAP/VtZPRRPCClient.hpp"

int VtZPRRPCClient::vtzpr_create_device_handle() {
  if (device_) return 0;
  return host_ ? VTZPR_NO_DEVICE : VTZPR_ALREADY_CONNECTED;
}

int VtZPRRPCClient::vtzpr_create_event_client_handle(void* device) { return device ? 0 : VTZPR_NO_DEVICE; }

int VtZPRRPCClient::vtzpr_create_rpc_client() { return device_ ? VTZPR_NO_RPC_CLIENT : VTZPR_NO_DEVICE; }

void VtZPRRPCClient::vtzpr_rpc_read_dynvar(vtzpr_handle* handle, int* status, unsigned long, double*) {
  if (!status) return;
  *status = vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC ? VTZPR_NO_RPC_CLIENT : VTZPR_WRONG_HANDLE;
}

void VtZPRRPCClient::vtzpr_rpc_write_dynvar(vtzpr_handle* handle, int* status, unsigned long, double*) {
  if (!status) return;
  *status = vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC ? VTZPR_NO_RPC_CLIENT : VTZPR_WRONG_HANDLE;
}

void VtZPRRPCClient::vtzpr_rpc_read_vcm_module(unsigned long, int* status, vcm_module_descriptor_struct*) {
  if (status) *status = VTZPR_NO_RPC_CLIENT;
}

void VtZPRRPCClient::vtzpr_rpc_get_vcm_address(long, int* status, unsigned long*) {
  if (status) *status = VTZPR_NO_RPC_CLIENT;
}

void VtZPRRPCClient::vtzpr_rpc_read_vcm_memory(unsigned long, int* status, int*, int*) {
  if (status) *status = VTZPR_NO_RPC_CLIENT;
}

int VtZPRRPCClient::vtzpr_rpc_open_handle(unsigned long address, vtzpr_handle* handle) {
  if (!handle) return VTZPR_WRONG_HANDLE;
  int status = 0, kind = 0, value = -1;
  vtzpr_rpc_read_vcm_memory(address, &status, &kind, &value);
  if (status < 0) return status;
  switch (kind) {
    case 2:
      handle->pipe.reset();
      handle->fifo_client = nullptr;
      handle->sequence_id = static_cast<std::uint32_t>(value);
      return 0;
    case 3: {
      void* client = nullptr;
      vtzpr_create_fifo_client(value, &status, &client);
      if (status < 0) return status;
      unsigned char x = 'x';
      unsigned sent = 0;
      vtzpr_send_to_fifo(&status, client, &x, &sent);
      if (status < 0) return status;
      handle->pipe.reset();
      handle->fifo_client = client;
      handle->sequence_id = 0;
      return 0;
    }
    case 4:
      handle->pipe.reset();
      handle->fifo_client = nullptr;
      handle->sequence_id = 0;
      return 0;
    default: return VTZPR_WRONG_HANDLE;
  }
}

void VtZPRRPCClient::vtzpr_rpc_set_appl_valid(unsigned long, int* status) {
  if (status) *status = VTZPR_NO_RPC_CLIENT;
}

int VtZPRRPCClient::vtzpr_rpc_is_appl_valid(int* status) {
  if (status) *status = 0;
  return static_cast<int>(application_valid_);
}

void VtZPRRPCClient::vtzpr_rpc_set_debug_output(unsigned long, int* status) {
  if (status) *status = VTZPR_NO_RPC_CLIENT;
}

long VtZPRRPCClient::vtzpr_sm_load_file(const char*, const char*) { return VTZPR_NO_DEVICE; }

int VtZPRRPCClient::vtzpr_ftp_load_file(char* file) { return static_cast<int>(vtzpr_sm_load_file(file, "")); }

int VtZPRRPCClient::vtzpr_sm_get_appl_state() { return VTZPR_NO_DEVICE; }

int VtZPRRPCClient::vtzpr_sm_start_appl() { return VTZPR_NO_DEVICE; }

int VtZPRRPCClient::vtzpr_sm_stop_appl() { return VTZPR_NO_DEVICE; }

void VtZPRRPCClient::vtzpr_sm_create_appl_info_strings(char** name, char** build_time, char** third, char** fourth,
                                                       int* status) {
  (void)name, (void)build_time, (void)third, (void)fourth;
  if (status) *status = -1;  // no access-restriction handle without a device
}
