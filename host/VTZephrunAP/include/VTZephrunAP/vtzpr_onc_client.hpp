// The client of the engine's ONC program on a network board: one stub per procedure. A stub
// clears the reply record, calls, and when the call went through merges a non-empty error
// list of the reply into the caller's list. It returns the RPC client class's result (0, or
// -2 when no connection could be made or the call failed); the caller releases the decoded
// reply with freeResults and the same routine.
#pragma once

#include "VTZephrunAP/vtzpr_onc.hpp"
#include "VtHIMBase/VtCRpcClient.h"

class VT_RPC_PROG_ZEPHRUN1Client : public VtCRpcClient {
 public:
  VT_RPC_PROG_ZEPHRUN1Client(VtCErrorListPool& errors, void* deviceHandle);
  ~VT_RPC_PROG_ZEPHRUN1Client() override;

  int get_sequence_info_1(VtCErrorListPool& errors, std::uint32_t sequence, vtzpr::onc::InfoReply* reply);
  int create_sequence_1(VtCErrorListPool& errors, vtzpr::onc::CreateArgs* args, vtzpr::onc::IntReply* reply);
  int get_sequence_state_1(VtCErrorListPool& errors, std::uint32_t sequence, vtzpr::onc::IntReply* reply);
  int init_engine_1(VtCErrorListPool& errors, vtzpr::onc::InitArgs* args, vtzpr::onc::IntReply* reply);
  int send_command_1(VtCErrorListPool& errors, vtzpr::onc::CommandArgs* args, vtzpr::onc::IntReply* reply);
  int get_last_exception_1(VtCErrorListPool& errors, std::uint32_t sequence, vtzpr::onc::ExceptionReply* reply);
  int read_vcm_module_1(VtCErrorListPool& errors, std::uint32_t address, vtzpr::onc::RegistryEntryReply* reply);
  int get_vcm_address_1(VtCErrorListPool& errors, std::int32_t id, vtzpr::onc::IntReply* reply);
  int read_vcm_memory_1(VtCErrorListPool& errors, std::uint32_t address, vtzpr::onc::RegistryDataReply* reply);
  int set_appl_valid_1(VtCErrorListPool& errors, std::uint32_t flag, vtzpr::onc::IntReply* reply);
  int set_debug_output_1(VtCErrorListPool& errors, std::uint32_t level, vtzpr::onc::VoidReply* reply);
  int read_dynvar_1(VtCErrorListPool& errors, std::uint32_t address, vtzpr::onc::DoubleReply* reply);
  int write_dynvar_1(VtCErrorListPool& errors, vtzpr::onc::WriteDynvarArgs* args, vtzpr::onc::VoidReply* reply);
  int get_number_of_dynvars_1(VtCErrorListPool& errors, vtzpr::onc::IntReply* reply);
  int get_dynvar_info_1(VtCErrorListPool& errors, std::uint32_t index, vtzpr::onc::DynvarInfoReply* reply);
  int get_number_of_data_streams_1(VtCErrorListPool& errors, std::uint32_t sequence, vtzpr::onc::IntReply* reply);
  int get_datastream_info_1(VtCErrorListPool& errors, vtzpr::onc::DataStreamArgs* args,
                            vtzpr::onc::DataStreamInfoReply* reply);
};
