// The engine calls of a sequence served over the engine's ONC program (RPC handles). Each
// call runs on an error list of its own, deleted with it: the board's errors it gathers are
// not kept. A reply with a non-zero status leaves the caller's outputs as they were.
#include <cstdlib>
#include <cstring>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "VTZephrunAP/vtzpr_onc_client.hpp"
#include "call_list.hpp"
#include "VtErrorHandling/VtCErrorManager.h"

using namespace vtzpr::onc;

namespace {

// The decoded reply, released with its routine when the call is done.
template <class Reply>
class Decoded {
 public:
  Decoded(VtCRpcClient& client, bool_t (*routine)(XDR*, Reply*)) : client_(client), routine_(routine) {}
  // Runs on each way out of the calling method, also after a failed call, so a method must copy
  // what it needs from the reply before it returns.
  ~Decoded() { client_.freeResults(reinterpret_cast<xdrproc_t>(routine_), &reply); }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  Reply reply;

 private:
  VtCRpcClient& client_;
  bool_t (*routine_)(XDR*, Reply*);
};

// A text field from the board: up to its zero, at most N-1 characters, always terminated.
template <std::size_t N, std::size_t M>
void copyText(char (&to)[N], const char (&from)[M]) {
  // Both sizes must agree, so that a field changed on one side only stops the build and is not
  // silently cut.
  static_assert(N == M);
  std::size_t n = 0;
  while (n < N - 1 && from[n]) ++n;
  // At most N-1 bytes are copied: a field of 32 bytes without a zero gives 31 characters and the
  // terminator, and "abc" gives 3.
  std::memcpy(to, from, n);
  to[n] = 0;
}

}  // namespace

// Declares list and d in the calling method and can return from it, so it fits once into a scope
// and cannot be wrapped in a block of its own. The code after it runs only with a reply whose
// status is 0, read through d.reply. The last statement has no semicolon; the use supplies it. As
// d is declared after list, the reply is released before the list goes.
#define ONC_CALL(reply_routine, stub, ...)                                                \
  if (!rpc_client_) return VTZPR_NO_RPC_CLIENT;                                           \
  CallList list;                                                                          \
  if (!list) return VTZPR_RPC_CALL_FAILED;                                                \
  Decoded d(*rpc_client_, reply_routine);                                                 \
  if (rpc_client_->stub(*list, __VA_ARGS__, &d.reply) != 0) return VTZPR_RPC_CALL_FAILED; \
  if (d.reply.tail.status != 0) return d.reply.tail.status

int VtZPRRPCClient::onc_get_sequence_info(const vtzpr_handle& handle, rt_sequence_info* info) {
  ONC_CALL(xdr_InfoReply, get_sequence_info_1, handle.sequence_id);
  // A null output is tested after the call, so the caller still learns the status of the sequence.
  if (!info) return 0;
  info->state = static_cast<std::uint32_t>(d.reply.state);
  copyText(info->name, d.reply.name);
  copyText(info->description, d.reply.description);
  copyText(info->file_name, d.reply.fileName);
  info->channel = d.reply.channel;
  info->priority = d.reply.priority;
  return 0;
}

int VtZPRRPCClient::onc_get_sequence_state(const vtzpr_handle& handle, rt_sequence_state* state) {
  ONC_CALL(xdr_IntReply, get_sequence_state_1, handle.sequence_id);
  if (state) *state = static_cast<rt_sequence_state>(d.reply.value);
  return 0;
}

int VtZPRRPCClient::onc_get_last_exception(const vtzpr_handle& handle, rt_sequence_exception* exception) {
  ONC_CALL(xdr_ExceptionReply, get_last_exception_1, handle.sequence_id);
  if (!exception) return 0;
  copyText(exception->type, d.reply.type);
  copyText(exception->value, d.reply.value);
  copyText(exception->traceback, d.reply.traceback);
  return 0;
}

int VtZPRRPCClient::onc_send_command(const vtzpr_handle& handle, int command, const char* format, va_list args) {
  CommandArgs a;
  va_list copy;
  // commandArgs consumes the copy, so the caller's argument list stays where it was. The copy is
  // ended before the result is tested, which covers the early return too.
  va_copy(copy, args);
  const int built = commandArgs(handle.sequence_id, command, format, copy, &a);
  va_end(copy);
  if (built != 0) return built;  // nothing sent
  ONC_CALL(xdr_IntReply, send_command_1, &a);
  return 0;
}

int VtZPRRPCClient::onc_get_number_of_dynvars(int* count) {
  // Written out because this stub takes no argument besides the reply: with an empty argument list
  // ONC_CALL would leave two commas in a row.
  if (!rpc_client_) return VTZPR_NO_RPC_CLIENT;
  CallList list;
  if (!list) return VTZPR_RPC_CALL_FAILED;
  Decoded d(*rpc_client_, xdr_IntReply);
  if (rpc_client_->get_number_of_dynvars_1(*list, &d.reply) != 0) return VTZPR_RPC_CALL_FAILED;
  if (d.reply.tail.status != 0) return d.reply.tail.status;
  if (count) *count = d.reply.value;
  return 0;
}

int VtZPRRPCClient::onc_get_dynvar_info(int index, vtzpr_dynamic_variableobject_export* info) {
  ONC_CALL(xdr_DynvarInfoReply, get_dynvar_info_1, static_cast<std::uint32_t>(index));
  if (!info) return 0;
  info->data_type = d.reply.words[0];
  info->address = d.reply.words[1];
  info->flags = d.reply.words[2];
  copyText(info->name, d.reply.text1);
  copyText(info->description, d.reply.text2);
  copyText(info->path_name, d.reply.text3);
  copyText(info->sequence_name, d.reply.text4);
  return 0;
}

int VtZPRRPCClient::onc_get_number_of_data_streams(unsigned long sequence, int* count) {
  // Cleared before the macro can return, so a failed call leaves a count of 0 here and not the
  // caller's old value.
  if (count) *count = 0;
  ONC_CALL(xdr_IntReply, get_number_of_data_streams_1, static_cast<std::uint32_t>(sequence));
  if (count) *count = d.reply.value;
  return 0;
}

int VtZPRRPCClient::onc_get_datastream_info(unsigned long sequence, int index, byte_array_t* info) {
  DataStreamArgs a{static_cast<std::uint32_t>(sequence), static_cast<std::uint32_t>(index)};
  ONC_CALL(xdr_DataStreamInfoReply, get_datastream_info_1, &a);
  if (!d.reply.description.data || d.reply.description.length == 0) return VTZPR_EMPTY_DESCRIPTION;
  // The description belongs to the reply, which d releases on return, so the caller gets a copy of
  // its own, to be released with free.
  auto* bytes = static_cast<unsigned char*>(std::malloc(d.reply.description.length));
  if (!bytes) return VTZPR_NO_MEMORY;
  std::memcpy(bytes, d.reply.description.data, d.reply.description.length);
  if (!info) {
    std::free(bytes);
    return 0;
  }
  // The length the board states, bounded by the bytes that came.
  const auto stated = static_cast<std::uint32_t>(d.reply.length);
  info->length = stated <= d.reply.description.length ? stated : d.reply.description.length;
  info->bytes = bytes;
  return 0;
}

int VtZPRRPCClient::onc_init(const char* trz_file, const char* library_archive) {
  if (!trz_file || !library_archive) return VTZPR_NULL_FILE;
  // Both files have to be on the board before the engine is told their names. The archive goes
  // first, and if it fails the model file is not sent.
  if (vtzpr_sm_load_file(library_archive, "Python Standard Lib File from ZPR.") < 0 ||
      vtzpr_sm_load_file(trz_file, "Model TRZ File from ZPR.") < 0)
    return VTZPR_COPY_FAILED;
  if (!rpc_client_) return VTZPR_NO_RPC_CLIENT;
  if (!error_list_) return VTZPR_RPC_CALL_FAILED;
  // The argument structure takes non-const pointers, hence the casts. The strings are borrowed
  // from the caller for the length of the call.
  InitArgs a{const_cast<char*>(library_archive), const_cast<char*>(trz_file)};
  Decoded d(*rpc_client_, xdr_IntReply);
  if (rpc_client_->init_engine_1(*error_list_, &a, &d.reply) != 0) return VTZPR_RPC_CALL_FAILED;
  return d.reply.tail.status;
}

int VtZPRRPCClient::onc_create_sequence(const char* archive_file, byte_array_t pickled_arguments,
                                        rt_sequence_channel channel, int priority, const char* description,
                                        unsigned long* sequence_id) {
  if (!archive_file) return VTZPR_NULL_FILE;
  // The archive is copied to the board before the RPC client is checked, so without a client the
  // file may already be there when VTZPR_NO_RPC_CLIENT is returned.
  if (vtzpr_sm_load_file(archive_file, "BCG-File from a ZPR-Sequence.") != 0) return VTZPR_COPY_FAILED;
  if (!rpc_client_) return VTZPR_NO_RPC_CLIENT;
  if (!error_list_) return VTZPR_RPC_CALL_FAILED;
  // The archive name fills the first two fields, and a missing description is sent as an empty
  // text. The pickled arguments are passed by pointer and length without a copy; they stay the
  // caller's.
  CreateArgs a{const_cast<char*>(archive_file),
               const_cast<char*>(archive_file),
               const_cast<char*>(description ? description : ""),
               static_cast<std::int32_t>(channel),
               priority,
               {pickled_arguments.length, pickled_arguments.bytes}};
  Decoded d(*rpc_client_, xdr_IntReply);
  if (rpc_client_->create_sequence_1(*error_list_, &a, &d.reply) != 0) return VTZPR_RPC_CALL_FAILED;
  // Converted through 32 bits so that an id with its top bit set is not sign-extended in a wider
  // unsigned long.
  if (sequence_id) *sequence_id = static_cast<std::uint32_t>(d.reply.value);
  return d.reply.tail.status;
}
