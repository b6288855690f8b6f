// Engine calls on board pipes: each a remote call of request, uploads and reply, made one
// unit across all host processes by the named mutex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "VTZephrunAP/pause_point.hpp"
#include "pipe_sync.hpp"
#include "rpc_lock.hpp"
#include "vtrpc_internal.hpp"

namespace {

using vtzpr::PipeDebt;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A file to upload, opened and measured before anything is sent, so that the engine is never
// told of a file that then cannot be read.
int openUpload(const char* name, File& file, std::uint64_t& size) {
  std::error_code ec;
  size = std::filesystem::file_size(name, ec);
  if (ec) return VTRPC_FILE_UNKNOWN;
  file.reset(std::fopen(name, "rb"));
  if (!file) return VTRPC_FILE_UNREADABLE;
  // The request announces the size in a signed 32-bit word.
  return size <= 0x7FFFFFFFu ? 0 : MQUEUE_TOO_LARGE;
}

// One remote call. It notes how much of it is on the wire before and as it goes, so that a
// failure half-way, or the death of this process, leaves the pipe's debt behind for the next
// call to settle.
enum class Refusal { Answered, Silent };  // how the engine refuses the request

class RemoteCall {
 public:
  RemoteCall(mpipe_struct& pipe, const char* reply, Refusal refusal = Refusal::Answered) : pipe_(pipe) {
    vtrpc::parse_format(reply, reply_);
    owed_.reply_messages = vtrpc::reply_messages(reply_);
    owed_.reply_may_be_late = refusal == Refusal::Answered;
  }
  RemoteCall(const RemoteCall&) = delete;
  RemoteCall& operator=(const RemoteCall&) = delete;

  // Takes the mutex and settles what earlier calls left on the pipe.
  int begin() {
    if (!lock_.held()) return VTZPR_RPC_MUTEX_TIMEOUT;
    return vtzpr::pipe_settle(pipe_);
  }
  // File uploads follow the request (said before it is sent): until each is whole or
  // ended, the engine collects it.
  void announce(int files) { files_ = files; }
  int send(vtrpc::Request& request) {
    vtzpr::pipe_journal_request(pipe_, debt());
    return sent(request.send(pipe_));
  }
  int sendIdentifier(int id) {
    vtzpr::pipe_journal_request(pipe_, debt());
    return sent(vtrpc_send_identifier(&pipe_, id));
  }
  // 0, or -1 when the file was shorter than announced (the transfer was ended, the engine
  // answers with an error), or the send's status with the upload left open.
  int upload(std::FILE* file, std::uint64_t size, const char* pause_step) {
    std::uint64_t done = 0;
    const int st = vtrpc::upload(pipe_, file, size, done, pause_step);
    // A file cut short ends the whole request: the engine answers without the rest.
    if (st == 0) --files_;
    if (st == VTRPC_FILE_UNREADABLE) files_ = 0;
    if (st == 0 || st == VTRPC_FILE_UNREADABLE) note();
    return st;
  }
  // The reply: the status word first, then one destination per further conversion.
  int reply(std::initializer_list<void*> destinations) {
    const std::vector<void*> d(destinations);
    int taken = 0;
    const int st = d.size() == reply_.size() ? vtrpc::receive_args(pipe_, reply_, d.data(), taken) : VTRPC_BAD_FORMAT;
    owed_.reply_messages -= taken;
    note();
    return st;
  }

 private:
  PipeDebt debt() const {
    PipeDebt d = owed_;
    d.upload_open = files_ > 0;
    return d;
  }
  void note() { vtzpr::pipe_journal(pipe_, debt()); }
  // A request that did not go out owes nothing (it is sent whole or not at all).
  int sent(int status) {
    if (status < 0) vtzpr::pipe_journal(pipe_, PipeDebt{});
    return status;
  }

  mpipe_struct& pipe_;
  vtzpr::RpcCallLock lock_;
  std::string reply_;
  PipeDebt owed_;
  int files_ = 0;
};

// The status of a call: a failed send or upload, else a failed receive, else the engine's
// negative reply status.
int callStatus(int sendStatus, int receiveStatus, std::int32_t reply) {
  if (sendStatus < 0) return sendStatus;
  if (receiveStatus < 0) return receiveStatus;
  return reply < 0 ? reply : 0;
}

// Reverses each 4-byte group of a text field once more after the words were converted, so
// that numbers stand in host order and texts in their own.
void restoreText(void* record, std::size_t from, std::size_t to) {
  auto* p = static_cast<std::uint8_t*>(record);
  for (std::size_t i = from; i + 4 <= to; i += 4) {
    std::swap(p[i], p[i + 3]);
    std::swap(p[i + 1], p[i + 2]);
  }
}

struct Freed {
  void operator()(void* p) const { std::free(p); }
};

// Texts from the board end inside their fields whatever the engine sent.
template <std::size_t N>
void endText(char (&field)[N]) {
  field[N - 1] = 0;
}

// A %p reply into a fixed record: more words than the record holds is -7002, the record
// stays zeroed.
int copyWords(const vtrpc_word_array_t& words, void* record, std::size_t size) {
  std::memset(record, 0, size);
  if (std::size_t{words.count} * 4 > size) return MQUEUE_BUFFER_TOO_SMALL;
  if (words.count) std::memcpy(record, words.words, std::size_t{words.count} * 4);
  return 0;
}

// Whether a call runs on the board pipe of a handle of this kind, else its status (RPC
// handles take the network path before they get here).
int boardPipeKind(int kind) {
  if (kind == VTZPR_HANDLE_RPC) return VTZPR_NO_RPC_CLIENT;
  return kind == VTZPR_HANDLE_PIPE ? 0 : VTZPR_WRONG_HANDLE;
}

}  // namespace

void VtZPRRPCClient::vtzpr_rpc_init(vtzpr_handle* handle, const char* trz_file, const char* library_archive,
                                    int* status) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_init(trz_file, library_archive);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  File trz, library;
  std::uint64_t trzSize = 0, librarySize = 0;
  if (!trz_file || !library_archive) {
    *status = VTRPC_FILE_UNKNOWN;
    return;
  }
  if (int st = openUpload(trz_file, trz, trzSize); st != 0) {
    *status = st;
    return;
  }
  if (int st = openUpload(library_archive, library, librarySize); st != 0) {
    *status = st;
    return;
  }
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d");
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  vtrpc::Request request(pipe, VTRPC_RSM_INIT);
  request.add_word(static_cast<std::uint32_t>(trzSize));
  request.add_word(static_cast<std::uint32_t>(librarySize));
  call.announce(2);
  int sent = call.send(request);
  if (sent >= 0) {
    sent = call.upload(trz.get(), trzSize, "init-trz");
    // A short first file ends the request: the engine answers without waiting for the second.
    if (sent >= 0) sent = call.upload(library.get(), librarySize, "init-library");
  }
  std::int32_t reply = 0;
  const int received = sent >= 0 || sent == VTRPC_FILE_UNREADABLE ? call.reply({&reply}) : 0;
  *status = callStatus(sent, received, reply);
}

void VtZPRRPCClient::vtzpr_rpc_create_sequence(vtzpr_handle* handle, const char* archive_file,
                                               byte_array_t pickled_arguments, rt_sequence_channel channel,
                                               int priority, const char* description, unsigned /*options*/, int* status,
                                               unsigned long* sequence_id) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_create_sequence(archive_file, pickled_arguments, channel, priority, description, sequence_id);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  if (!archive_file) {
    *status = VTRPC_FILE_UNKNOWN;
    return;
  }
  File archive;
  std::uint64_t size = 0;
  if (int st = openUpload(archive_file, archive, size); st != 0) {
    *status = st;
    return;
  }
  if (pickled_arguments.length && !pickled_arguments.bytes) {
    *status = VTRPC_BAD_FORMAT;
    return;
  }
  const char* text = description ? description : "";
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d %d");
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  vtrpc::Request request(pipe, VTRPC_RSM_DOWNLOAD_SEQUENCE);
  request.add_bytes(archive_file, static_cast<std::uint32_t>(std::strlen(archive_file)));
  request.add_bytes(pickled_arguments.bytes, pickled_arguments.length);
  request.add_bytes(text, static_cast<std::uint32_t>(std::strlen(text)));
  request.add_word(static_cast<std::uint32_t>(channel));
  request.add_word(static_cast<std::uint32_t>(priority));
  request.add_word(static_cast<std::uint32_t>(size));
  call.announce(1);
  int sent = call.send(request);
  if (sent >= 0) sent = call.upload(archive.get(), size, "create-archive");
  std::int32_t reply = 0, id = -1;
  const bool answered = sent >= 0 || sent == VTRPC_FILE_UNREADABLE;
  const int received = answered ? call.reply({&reply, &id}) : 0;
  *status = callStatus(sent, received, reply);
  // A failure with an id still made the sequence: the caller needs the id to remove it.
  if (sequence_id && answered && received >= 0) *sequence_id = static_cast<std::uint32_t>(id);
}

void VtZPRRPCClient::vtzpr_rpc_send_command(vtzpr_handle* handle, int command, int* status, const char* format,
                                            va_list args) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_send_command(*handle, command, format, args);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  // An empty format text, like none, announces no further arguments.
  const bool arguments = format && *format;
  std::string letters;
  if (arguments && !vtrpc::parse_format(format, letters)) {
    *status = VTRPC_BAD_FORMAT;
    return;
  }
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d");
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  // The command's own arguments go with the request in one send: the same messages, but the
  // engine never sees a command whose arguments did not follow.
  vtrpc::Request request(pipe, VTRPC_RSM_SEND_COMMAND);
  request.add_word(static_cast<std::uint32_t>(command));
  request.add_bytes(format ? format : "", format ? static_cast<std::uint32_t>(std::strlen(format)) : 0);
  if (arguments) request.add(letters, args);
  const int sent = call.send(request);
  if (sent >= 0) vtzpr_pause_point(("command-" + std::to_string(command)).c_str());
  std::int32_t reply = 0;
  const int received = sent >= 0 ? call.reply({&reply}) : 0;
  *status = callStatus(sent, received, reply);
}

void VtZPRRPCClient::vtzpr_rpc_send_command_wrapper(vtzpr_handle* handle, int command, int* status, const char* format,
                                                    ...) {
  va_list ap;
  va_start(ap, format);
  vtzpr_rpc_send_command(handle, command, status, format, ap);
  va_end(ap);
}

void VtZPRRPCClient::vtzpr_rpc_get_sequence_info(vtzpr_handle* handle, int* status, rt_sequence_info* info) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_get_sequence_info(*handle, info);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  if (!info) {
    *status = VTRPC_BAD_FORMAT;
    return;
  }
  std::memset(info, 0, sizeof *info);
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d %p");
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  const int sent = call.sendIdentifier(VTRPC_RSM_GET_SEQUENCE_INFO);
  std::int32_t reply = 0;
  vtrpc_word_array_t words{0, nullptr};
  int received = sent >= 0 ? call.reply({&reply, &words}) : 0;
  std::unique_ptr<std::uint32_t, Freed> owned(words.words);
  if (sent >= 0 && received >= 0) {
    received = copyWords(words, info, sizeof *info);
    if (received == 0 && vtrpc_swap_endian_needed(pipe) == 1) {
      restoreText(info, 4, 260);
      restoreText(info, 260, 772);
      restoreText(info, 772, 1028);
    }
    endText(info->name);
    endText(info->description);
    endText(info->file_name);
  }
  *status = callStatus(sent, received, reply);
}

void VtZPRRPCClient::vtzpr_rpc_get_sequence_state(vtzpr_handle* handle, int* status, rt_sequence_state* state) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_get_sequence_state(*handle, state);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d %u");
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  const int sent = call.sendIdentifier(VTRPC_RSM_GET_SEQUENCE_STATE);
  std::int32_t reply = 0;
  std::uint32_t value = 0;
  const int received = sent >= 0 ? call.reply({&reply, &value}) : 0;
  *status = callStatus(sent, received, reply);
  if (state && sent >= 0 && received >= 0) *state = static_cast<rt_sequence_state>(value);
}

void VtZPRRPCClient::vtzpr_rpc_get_last_exception(vtzpr_handle* handle, int* status, rt_sequence_exception* exception) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_get_last_exception(*handle, exception);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  if (!exception) {
    *status = VTRPC_BAD_FORMAT;
    return;
  }
  std::memset(exception, 0, sizeof *exception);
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d %r");
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  const int sent = call.sendIdentifier(VTRPC_RSM_GET_SEQUENCE_EXCEPTION);
  std::int32_t reply = 0;
  byte_array_t block{0, nullptr};
  int received = sent >= 0 ? call.reply({&reply, &block}) : 0;
  std::unique_ptr<unsigned char, Freed> owned(block.bytes);
  if (sent >= 0 && received >= 0) {
    if (block.length > sizeof *exception) received = MQUEUE_BUFFER_TOO_SMALL;
    else if (block.length) std::memcpy(exception, block.bytes, block.length);
    // Texts end inside their fields whatever the engine sent.
    exception->type[sizeof exception->type - 1] = 0;
    exception->value[sizeof exception->value - 1] = 0;
    exception->traceback[sizeof exception->traceback - 1] = 0;
  }
  *status = callStatus(sent, received, reply);
}

void VtZPRRPCClient::vtzpr_rpc_get_number_of_dynvars(vtzpr_handle* handle, int* status, int* count) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_get_number_of_dynvars(count);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d %d");
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  const int sent = call.sendIdentifier(VTRPC_RSM_GET_NUMBER_OF_DYNVARS);
  std::int32_t reply = 0, value = 0;
  const int received = sent >= 0 ? call.reply({&reply, &value}) : 0;
  *status = callStatus(sent, received, reply);
  if (count && sent >= 0 && received >= 0) *count = value;
}

void VtZPRRPCClient::vtzpr_rpc_get_dynvar_info(vtzpr_handle* handle, int* status, int index,
                                               vtzpr_dynamic_variableobject_export* info) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_get_dynvar_info(index, info);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  if (!info) {
    *status = VTRPC_BAD_FORMAT;
    return;
  }
  std::memset(info, 0, sizeof *info);
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d %p");
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  vtrpc::Request request(pipe, VTRPC_RSM_GET_DYNVAR_INFO);
  request.add_word(static_cast<std::uint32_t>(index));
  const int sent = call.send(request);
  std::int32_t reply = 0;
  vtrpc_word_array_t words{0, nullptr};
  int received = sent >= 0 ? call.reply({&reply, &words}) : 0;
  std::unique_ptr<std::uint32_t, Freed> owned(words.words);
  if (sent >= 0 && received >= 0) {
    received = copyWords(words, info, sizeof *info);
    if (received == 0 && vtrpc_swap_endian_needed(pipe) == 1) {
      restoreText(info, 24, 280);
      restoreText(info, 280, 792);
      restoreText(info, 792, 1304);
      restoreText(info, 1304, 1560);
    }
    endText(info->name);
    endText(info->description);
    endText(info->path_name);
    endText(info->sequence_name);
  }
  *status = callStatus(sent, received, reply);
}

void VtZPRRPCClient::vtzpr_rpc_get_number_of_data_streams(vtzpr_handle* handle, int* status, unsigned long sequence,
                                                          int* count) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_get_number_of_data_streams(sequence, count);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d %d", Refusal::Silent);
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  vtrpc::Request request(pipe, VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS);
  request.add_word(static_cast<std::uint32_t>(sequence));
  const int sent = call.send(request);
  std::int32_t reply = 0, value = 0;
  const int received = sent >= 0 ? call.reply({&reply, &value}) : 0;
  *status = callStatus(sent, received, reply);
  if (count && sent >= 0 && received >= 0) *count = value;
}

void VtZPRRPCClient::vtzpr_rpc_get_datastream_info(vtzpr_handle* handle, int* status, unsigned long sequence, int index,
                                                   byte_array_t* info) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) == VTZPR_HANDLE_RPC) {
    *status = onc_get_datastream_info(sequence, index, info);
    return;
  }
  if (int st = boardPipeKind(vtzpr_get_handle_type(handle)); st != 0) {
    *status = st;
    return;
  }
  if (!info) {
    *status = VTRPC_BAD_FORMAT;
    return;
  }
  *info = {0, nullptr};
  mpipe_struct& pipe = *handle->pipe;
  RemoteCall call(pipe, "%d %r", Refusal::Silent);
  if (int st = call.begin(); st != 0) {
    *status = st;
    return;
  }
  vtrpc::Request request(pipe, VTRPC_RSM_GET_DATASTREAM_INFO);
  request.add_word(static_cast<std::uint32_t>(sequence));
  request.add_word(static_cast<std::uint32_t>(index));
  const int sent = call.send(request);
  std::int32_t reply = 0;
  const int received = sent >= 0 ? call.reply({&reply, info}) : 0;
  *status = callStatus(sent, received, reply);
}

void VtZPRRPCClient::vtzpr_rpc_send_args(vtzpr_handle* handle, int* status, const char* format, va_list args) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) != VTZPR_HANDLE_PIPE) {
    *status = VTZPR_WRONG_HANDLE;
    return;
  }
  vtzpr::RpcCallLock lock;
  if (!lock.held()) {
    *status = VTZPR_RPC_MUTEX_TIMEOUT;
    return;
  }
  if (!format) {
    *status = 0;
    return;
  }
  const int st = vtrpc_send_args(handle->pipe.get(), format, args);
  *status = st < 0 ? st : 0;
}

void VtZPRRPCClient::vtzpr_rpc_receive_args(vtzpr_handle* handle, int* status, const char* format, va_list args) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) != VTZPR_HANDLE_PIPE) {
    *status = VTZPR_WRONG_HANDLE;
    return;
  }
  vtzpr::RpcCallLock lock;
  if (!lock.held()) {
    *status = VTZPR_RPC_MUTEX_TIMEOUT;
    return;
  }
  *status = 0;
  if (!format) return;
  mpipe_properties properties{};
  if (int st = mpipe_get_properties(*handle->pipe, properties); st != 0) {
    *status = st;
    return;
  }
  if (properties.in_queue.used == 0) return;
  const int st = vtrpc_v_receive_args(handle->pipe.get(), format, args);
  *status = st < 0 ? st : 0;
}
