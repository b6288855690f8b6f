// The engine host API: one connection of a host program to the sequence engine of one board.
//
// Engine calls write their status through the int* argument: 0 success, negative on failure,
// 65 when the host-wide lock of the engine's pipes could not be taken. Which transport a call
// takes follows from the handle: a board pipe (BUS and NET boards) or a sequence served over
// RPC (network boards). Bytes allocated for a caller are freed with free().
//
// An object is used by one thread at a time; objects are not copied (each owns its
// connection and error list).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "VTZephrunAP/vtzpr_types.hpp"

class VtCErrorListPool;
class VtCHIMEventPacket;
class VT_RPC_PROG_ZEPHRUN1Client;

class VtZPRRPCClient {
 public:
  VtZPRRPCClient();
  ~VtZPRRPCClient();
  VtZPRRPCClient(const VtZPRRPCClient&) = delete;
  VtZPRRPCClient& operator=(const VtZPRRPCClient&) = delete;

  // host: the board's address or alias (QLNET only); client: name the host application
  // registers under (BUS, NET).
  int connect(char* host, char* client_name, hlib_connection_type type);
  int disconnect();
  int connection_type() const { return connection_type_; }

  void vtzpr_get_last_rpc_error(vtzpr_error_message* message);
  void vtzpr_get_last_pipe_error(vtzpr_handle* handle, vtzpr_error_message* message);

  // Engine calls.
  void vtzpr_rpc_init(vtzpr_handle* handle, const char* trz_file, const char* library_archive, int* status);
  void vtzpr_rpc_create_sequence(vtzpr_handle* handle, const char* archive_file, byte_array_t pickled_arguments,
                                 rt_sequence_channel channel, int priority, const char* description, unsigned options,
                                 int* status, unsigned long* sequence_id);
  void vtzpr_rpc_send_command(vtzpr_handle* handle, int command, int* status, const char* format, va_list args);
  void vtzpr_rpc_send_command_wrapper(vtzpr_handle* handle, int command, int* status, const char* format, ...);
  void vtzpr_rpc_get_sequence_info(vtzpr_handle* handle, int* status, rt_sequence_info* info);
  void vtzpr_rpc_get_sequence_state(vtzpr_handle* handle, int* status, rt_sequence_state* state);
  void vtzpr_rpc_get_last_exception(vtzpr_handle* handle, int* status, rt_sequence_exception* exception);
  void vtzpr_rpc_get_number_of_dynvars(vtzpr_handle* handle, int* status, int* count);
  void vtzpr_rpc_get_dynvar_info(vtzpr_handle* handle, int* status, int index,
                                 vtzpr_dynamic_variableobject_export* info);
  void vtzpr_rpc_get_number_of_data_streams(vtzpr_handle* handle, int* status, unsigned long sequence, int* count);
  void vtzpr_rpc_get_datastream_info(vtzpr_handle* handle, int* status, unsigned long sequence, int index,
                                     byte_array_t* info);
  void vtzpr_rpc_send_args(vtzpr_handle* handle, int* status, const char* format, va_list args);
  void vtzpr_rpc_receive_args(vtzpr_handle* handle, int* status, const char* format, va_list args);

  // Network boards only (RPC handles, the engine's registry over RPC, application control).
  void vtzpr_rpc_read_dynvar(vtzpr_handle* handle, int* status, unsigned long address, double* value);
  void vtzpr_rpc_write_dynvar(vtzpr_handle* handle, int* status, unsigned long address, double* value);
  void vtzpr_rpc_read_vcm_module(unsigned long address, int* status, vcm_module_descriptor_struct* module);
  void vtzpr_rpc_get_vcm_address(long id, int* status, unsigned long* address);
  void vtzpr_rpc_read_vcm_memory(unsigned long address, int* status, int* kind, int* value);
  int vtzpr_rpc_open_handle(unsigned long address, vtzpr_handle* handle);
  void vtzpr_rpc_set_appl_valid(unsigned long valid, int* status);
  int vtzpr_rpc_is_appl_valid(int* status);
  void vtzpr_rpc_set_debug_output(unsigned long level, int* status);
  long vtzpr_sm_load_file(const char* file, const char* description);
  int vtzpr_ftp_load_file(char* file);
  int vtzpr_sm_get_appl_state();
  int vtzpr_sm_start_appl();
  int vtzpr_sm_stop_appl();
  void vtzpr_sm_create_appl_info_strings(char** name, char** build_time, char** third, char** fourth, int* status);

  // Data pipes.
  int vtzpr_pipe_open(vtzpr_handle* handle, int board_index, unsigned address_or_port);
  int vtzpr_pipe_close(vtzpr_handle* handle);
  int vtzpr_pipe_send(vtzpr_handle* handle, unsigned char* data, unsigned length);
  int vtzpr_pipe_sendv(vtzpr_handle* handle, mqueue_message_t* parts, unsigned long count);
  int vtzpr_pipe_receive(vtzpr_handle* handle, unsigned char* buffer, unsigned size);
  int vtzpr_vtrpc_swap_endian_needed(vtzpr_handle* handle);
  void vtzpr_fifo_get_properties(vtzpr_handle* handle, mpipe_properties* properties);
  // Bytes received, 0 when nothing is there, negative when the FIFO can no longer deliver.
  int vtzpr_fifo_receive(void* fifo_client, unsigned char* buffer, unsigned long size);
  void vtzpr_send_to_fifo(int* status, void* fifo_client, unsigned char* data, unsigned* sent);
  void vtzpr_create_fifo_client(int port, int* status, void** fifo_client);
  void vtzpr_close_handle(vtzpr_handle* handle);

 private:
  int vtzpr_create_device_handle();
  int vtzpr_create_event_client_handle(void* device);
  int vtzpr_create_rpc_client();
  int vtzpr_get_handle_type(const vtzpr_handle* handle) const;
  // The engine calls of a sequence served over RPC (the engine's ONC program).
  int onc_get_sequence_info(const vtzpr_handle& handle, rt_sequence_info* info);
  int onc_get_sequence_state(const vtzpr_handle& handle, rt_sequence_state* state);
  int onc_get_last_exception(const vtzpr_handle& handle, rt_sequence_exception* exception);
  int onc_send_command(const vtzpr_handle& handle, int command, const char* format, va_list args);
  int onc_get_number_of_dynvars(int* count);
  int onc_get_dynvar_info(int index, vtzpr_dynamic_variableobject_export* info);
  int onc_get_number_of_data_streams(unsigned long sequence, int* count);
  int onc_get_datastream_info(unsigned long sequence, int index, byte_array_t* info);
  int onc_init(const char* trz_file, const char* library_archive);
  int onc_create_sequence(const char* archive_file, byte_array_t pickled_arguments, rt_sequence_channel channel,
                          int priority, const char* description, unsigned long* sequence_id);
  void drop_network_handles();
  void vtzpr_fill_last_error(vtzpr_error_message* message, VtCErrorListPool* list);

  std::uint32_t flags_ = 0x80000000u;
  int connection_type_ = -1;
  std::string host_;  // copied: the caller's text may not outlive the connection
  std::unique_ptr<VT_RPC_PROG_ZEPHRUN1Client> rpc_client_;
  void* device_ = nullptr;
  void* event_client_ = nullptr;
  std::unique_ptr<VtCHIMEventPacket> event_packet_;
  void* ft_client_ = nullptr;
  std::uint32_t connected_ = 0;
  std::uint32_t application_valid_ = 0;
  VtCErrorListPool* error_list_ = nullptr;
};
