// Stubs of the engine's ONC program.
#include "VTZephrunAP/vtzpr_onc_client.hpp"

using namespace vtzpr::onc;

namespace {

// Both routines and both structures share the type parameters, so a routine paired with the wrong
// structure fails to compile here, before the casts to xdrproc_t drop the types. The result is
// that of clntCall alone: reply->tail.status is not looked at, so a caller that gets 0 still has
// to read it.
template <class Args, class Reply>
int call(VT_RPC_PROG_ZEPHRUN1Client& client, VtCErrorListPool& errors, Procedure procedure,
         bool_t (*encode)(XDR*, Args*), Args* args, bool_t (*decode)(XDR*, Reply*), Reply* reply) {
  *reply = Reply{};
  // The reply is reset first because XDR decoding allocates a buffer only where it finds a null
  // pointer and would otherwise write through a leftover one. Whatever pointers the caller still
  // had in the reply are overwritten, not freed.
  const int status = client.clntCall(errors, procedure, reinterpret_cast<xdrproc_t>(encode), args,
                                     reinterpret_cast<xdrproc_t>(decode), reply);
  // The tail is the last thing decoded, so the error list counts only when the whole call came
  // through.
  if (status == 0) VtHIMS_mergeErrorList(errors, reply->tail.errors);
  return status;
}

// Puts no bytes on the wire and reports success, for procedures without arguments.
bool_t xdrNothing(XDR*, void*) { return TRUE; }

}  // namespace

VT_RPC_PROG_ZEPHRUN1Client::VT_RPC_PROG_ZEPHRUN1Client(VtCErrorListPool& errors, void* deviceHandle)
    : VtCRpcClient(errors, deviceHandle) {}

VT_RPC_PROG_ZEPHRUN1Client::~VT_RPC_PROG_ZEPHRUN1Client() = default;

int VT_RPC_PROG_ZEPHRUN1Client::get_sequence_info_1(VtCErrorListPool& e, std::uint32_t sequence, InfoReply* r) {
  // The encoder wants a pointer, so the by-value parameter lends its own address, which is valid
  // until this method returns.
  return call(*this, e, ProcSequenceInfo, xdr_u_int_arg, &sequence, xdr_InfoReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::create_sequence_1(VtCErrorListPool& e, CreateArgs* a, IntReply* r) {
  return call(*this, e, ProcCreateSequence, xdr_CreateArgs, a, xdr_IntReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::get_sequence_state_1(VtCErrorListPool& e, std::uint32_t sequence, IntReply* r) {
  return call(*this, e, ProcSequenceState, xdr_u_int_arg, &sequence, xdr_IntReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::init_engine_1(VtCErrorListPool& e, InitArgs* a, IntReply* r) {
  return call(*this, e, ProcInitEngine, xdr_InitArgs, a, xdr_IntReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::send_command_1(VtCErrorListPool& e, CommandArgs* a, IntReply* r) {
  return call(*this, e, ProcSendCommand, xdr_CommandArgs, a, xdr_IntReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::get_last_exception_1(VtCErrorListPool& e, std::uint32_t sequence, ExceptionReply* r) {
  return call(*this, e, ProcLastException, xdr_u_int_arg, &sequence, xdr_ExceptionReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::read_vcm_module_1(VtCErrorListPool& e, std::uint32_t address, RegistryEntryReply* r) {
  return call(*this, e, ProcReadRegistryEntry, xdr_u_int_arg, &address, xdr_RegistryEntryReply, r);
}
// The id is signed, unlike the addresses and sequence numbers, so it goes through xdr_int_arg; the
// unsigned routine would not match its type.
int VT_RPC_PROG_ZEPHRUN1Client::get_vcm_address_1(VtCErrorListPool& e, std::int32_t id, IntReply* r) {
  return call(*this, e, ProcRegistryAddress, xdr_int_arg, &id, xdr_IntReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::read_vcm_memory_1(VtCErrorListPool& e, std::uint32_t address, RegistryDataReply* r) {
  return call(*this, e, ProcRegistryData, xdr_u_int_arg, &address, xdr_RegistryDataReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::set_appl_valid_1(VtCErrorListPool& e, std::uint32_t flag, IntReply* r) {
  return call(*this, e, ProcSetApplValid, xdr_u_int_arg, &flag, xdr_IntReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::set_debug_output_1(VtCErrorListPool& e, std::uint32_t level, VoidReply* r) {
  return call(*this, e, ProcSetDebugOutput, xdr_u_int_arg, &level, xdr_VoidReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::read_dynvar_1(VtCErrorListPool& e, std::uint32_t address, DoubleReply* r) {
  return call(*this, e, ProcReadDynvar, xdr_u_int_arg, &address, xdr_DoubleReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::write_dynvar_1(VtCErrorListPool& e, WriteDynvarArgs* a, VoidReply* r) {
  return call(*this, e, ProcWriteDynvar, xdr_WriteDynvarArgs, a, xdr_VoidReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::get_number_of_dynvars_1(VtCErrorListPool& e, IntReply* r) {
  // The cast gives the null pointer the type void*, from which the template takes Args; a bare
  // nullptr would not deduce.
  return call(*this, e, ProcDynvarCount, xdrNothing, static_cast<void*>(nullptr), xdr_IntReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::get_dynvar_info_1(VtCErrorListPool& e, std::uint32_t index, DynvarInfoReply* r) {
  return call(*this, e, ProcDynvarInfo, xdr_u_int_arg, &index, xdr_DynvarInfoReply, r);
}
int VT_RPC_PROG_ZEPHRUN1Client::get_number_of_data_streams_1(VtCErrorListPool& e, std::uint32_t sequence, IntReply* r) {
  return call(*this, e, ProcDataStreamCount, xdr_u_int_arg, &sequence, xdr_IntReply, r);
}
// Besides the error list, this reply has a second buffer that XDR allocates on decoding: the
// description. Nothing here releases it, so it is left in r for the caller.
int VT_RPC_PROG_ZEPHRUN1Client::get_datastream_info_1(VtCErrorListPool& e, DataStreamArgs* a, DataStreamInfoReply* r) {
  return call(*this, e, ProcDataStreamInfo, xdr_DataStreamArgs, a, xdr_DataStreamInfoReply, r);
}
