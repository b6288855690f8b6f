// What only network boards offer: the board found through the host interface manager, its
// application events, the engine's ONC program (registry reads, validity, debug output,
// dynamic variables) and FIFO channels to the board.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ApplCtlAP/VtApplMan.h"
#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "VTZephrunAP/vtzpr_onc_client.hpp"
#include "call_list.hpp"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMAp/VtHIMEvents.h"
#include "VtHIMBase/VtHIMForwards.h"

using namespace vtzpr::onc;

namespace {

// A filter of the host interface manager, deleted on every path.
class Filter {
 public:
  Filter(VtCErrorListPool& errors, std::uint32_t kind) : errors_(errors) {
    // A failed create leaves the status non-zero, so users of the class look at status() before
    // they set a parameter.
    status_ = VtHIM_createFilter(errors, &filter_, kind);
  }
  ~Filter() {
    // The error list is held by reference and used once more here, so it has to outlive the
    // filter.
    if (filter_) VtHIM_deleteFilter(errors_, filter_);
  }
  // A copy would hold the same filter pointer, and the second destructor would delete it again.
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  int status() const { return status_; }
  void* get() const { return filter_; }
  int set(std::uint32_t id, std::uint32_t value) {
    std::uint32_t size = 4;
    return VtHIM_setFilterParameter(errors_, filter_, id, &size, &value);
  }
  int setPointer(std::uint32_t id, void* value) {
    std::uint32_t size = sizeof value;
    // The parameter is the pointer itself, not what it points to: the size is that of a pointer
    // and the address handed over is that of the local variable.
    return VtHIM_setFilterParameter(errors_, filter_, id, &size, &value);
  }
  int setText(std::uint32_t id, const std::string& text) {
    // The size counts the terminating zero and stops at 255. A text of 3 characters gives size 4;
    // one of 300 gives size 255 and is cut to 254 characters plus the zero.
    std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(text.size() + 1, 255));
    std::string copy = text.substr(0, size - 1);
    return VtHIM_setFilterParameter(errors_, filter_, id, &size, copy.data());
  }

 private:
  VtCErrorListPool& errors_;
  void* filter_ = nullptr;
  int status_ = 0;
};

constexpr std::uint32_t kAllApplicationEvents = 0x11E00000;
// The receive status that vtzpr_rpc_is_appl_valid takes as the normal end of its loop, not as an
// error.
constexpr std::uint32_t kEventNothingPending = 36;

// Decides which events make vtzpr_rpc_is_appl_valid clear its cached validity; other codes are
// read from the queue and dropped.
bool invalidatingEvent(std::uint32_t code) { return code == 0x11E00002 || code == 0x11E00005 || code == 0x11E00006; }

}  // namespace

int VtZPRRPCClient::vtzpr_create_device_handle() {
  // An open handle is kept, so a second call costs nothing and does not search again.
  if (device_) return 0;
  if (host_.empty()) return VTZPR_ALREADY_CONNECTED;
  if (!error_list_) return VTZPR_NO_DEVICE;
  Filter filter(*error_list_, 1);
  if (filter.status() != 0) return filter.status();
  // The parameters go in first, then the filter is applied, and only then is the device list read
  // through it. The chain on st skips the remaining steps after the first failure and keeps its
  // status.
  int st = filter.set(8, 1);
  if (st == 0) st = filter.set(9, 0);
  if (st == 0) {
    if (std::isalpha(static_cast<unsigned char>(host_[0]))) st = filter.setText(10, host_);
    else st = filter.set(6, inet_addr(host_.c_str()));
  }
  if (st == 0) st = VtHIM_applyFilter(*error_list_, filter.get());
  if (st != 0) return st;
  VtHIMSDeviceInfo info{};
  // There is room for one entry, so the count goes in as 1. If it does not come back as exactly 1,
  // the result is 6 and no handle is made.
  std::uint32_t count = 1;
  st = VtHIM_getDeviceList(*error_list_, filter.get(), &info, &count);
  if (st != 0) return st;
  if (count != 1) return 6;
  void* device = nullptr;
  st = VtHIM_createDeviceHandle(*error_list_, &device, &info);
  // Stored only on success, because a non-null device_ makes the next call return 0 at once.
  if (st == 0) device_ = device;
  return st;
}

int VtZPRRPCClient::vtzpr_create_event_client_handle(void* device) {
  if (!device) return VTZPR_NO_DEVICE;
  if (!error_list_) return VTZPR_NO_DEVICE;
  // A reconnect makes a new client: the one of the previous connection goes first.
  if (event_client_) {
    VtHIM_deleteEventClientHandle(*error_list_, event_client_);
    event_client_ = nullptr;
  }
  // The filter lives only for this function; the event client handle made from it is what stays,
  // in event_client_.
  Filter filter(*error_list_, 2);
  if (filter.status() != 0) return filter.status();
  int st = filter.set(11, 2);
  if (st == 0) st = filter.setPointer(12, device);
  if (st == 0) st = filter.set(13, kAllApplicationEvents);
  if (st == 0) st = VtHIM_applyFilter(*error_list_, filter.get());
  if (st == 0) st = VtHIM_createEventClientHandle(*error_list_, filter.get(), &event_client_);
  // Other methods take a non-null event_client_ for a live one, so whatever a failed create may
  // have written is cleared.
  if (st != 0) event_client_ = nullptr;
  return st;
}

int VtZPRRPCClient::vtzpr_create_rpc_client() {
  if (!device_) return VTZPR_NO_DEVICE;
  if (!error_list_) return VTZPR_NO_RPC_CLIENT;
  // The client is built in a local pointer and reaches rpc_client_ only once connected. On a
  // failure it is destroyed on return and an existing rpc_client_ stays as it was.
  auto client = std::make_unique<VT_RPC_PROG_ZEPHRUN1Client>(*error_list_, device_);
  int st = client->setParameter(*error_list_, 6, CallTimeOutUs);
  // Only negative results count as failures here, unlike the handle calls above, where anything
  // but 0 does. A positive result of connect still ends in return 0.
  if (st >= 0) st = client->setParameter(*error_list_, 1, ProgramIndex);
  if (st >= 0) st = client->setParameter(*error_list_, 2, Version);
  if (st >= 0) st = client->connect(*error_list_);
  if (st < 0) return st;
  rpc_client_ = std::move(client);
  return 0;
}

// A failed connect leaves nothing behind; so does the destructor.
void VtZPRRPCClient::drop_network_handles() {
  if (!error_list_) return;
  // The event client goes before the device it was filtered on, the reverse of their creation.
  // Both pointers are then cleared, so a second call, for instance from the destructor after a
  // failed connect, deletes nothing twice. The RPC client is not touched here.
  if (event_client_) VtHIM_deleteEventClientHandle(*error_list_, event_client_);
  event_client_ = nullptr;
  if (device_) VtHIM_deleteDeviceHandle(*error_list_, device_);
  device_ = nullptr;
}

void VtZPRRPCClient::vtzpr_rpc_read_dynvar(vtzpr_handle* handle, int* status, unsigned long address, double* value) {
  // The status is the only way to report a result, so without it no call is made.
  if (!status) return;
  if (vtzpr_get_handle_type(handle) != VTZPR_HANDLE_RPC) {
    *status = VTZPR_WRONG_HANDLE;
    return;
  }
  if (!rpc_client_) {
    *status = VTZPR_NO_RPC_CLIENT;
    return;
  }
  CallList list;
  DoubleReply r;
  // The list is tested before it is dereferenced. A failed call returns here without releasing the
  // reply; only a reply that arrived reaches freeResults below.
  if (!list || rpc_client_->read_dynvar_1(*list, static_cast<std::uint32_t>(address), &r) != 0) {
    *status = VTZPR_RPC_CALL_FAILED;
    return;
  }
  *status = r.tail.status;
  // A board status other than 0 leaves the caller's value unchanged.
  if (r.tail.status == 0 && value) *value = r.value;
  rpc_client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_DoubleReply), &r);
}

void VtZPRRPCClient::vtzpr_rpc_write_dynvar(vtzpr_handle* handle, int* status, unsigned long address, double* value) {
  if (!status) return;
  if (vtzpr_get_handle_type(handle) != VTZPR_HANDLE_RPC) {
    *status = VTZPR_WRONG_HANDLE;
    return;
  }
  if (!rpc_client_) {
    *status = VTZPR_NO_RPC_CLIENT;
    return;
  }
  CallList list;
  // A null value pointer is not an error: 0.0 is written to the address.
  WriteDynvarArgs a{static_cast<std::uint32_t>(address), value ? *value : 0.0};
  VoidReply r;
  if (!list || rpc_client_->write_dynvar_1(*list, &a, &r) != 0) {
    *status = VTZPR_RPC_CALL_FAILED;
    return;
  }
  *status = r.tail.status;
  rpc_client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VoidReply), &r);
}

void VtZPRRPCClient::vtzpr_rpc_read_vcm_module(unsigned long address, int* status,
                                               vcm_module_descriptor_struct* module) {
  if (!status) return;
  if (!rpc_client_) {
    *status = VTZPR_NO_RPC_CLIENT;
    return;
  }
  RegistryEntryReply r;
  // This call and the registry calls below gather their errors in the client's own error_list_,
  // not in a list made for the call.
  if (!error_list_ || rpc_client_->read_vcm_module_1(*error_list_, static_cast<std::uint32_t>(address), &r) != 0) {
    *status = VTZPR_RPC_CALL_FAILED;
    return;
  }
  *status = r.tail.status;
  if (r.tail.status == 0 && module) {
    // The descriptor is filled as raw bytes: 56 of words, then 32 of name, 88 together. The
    // assertion stops the build if one of these sizes changes, since the copies below would then
    // miss fields or run past the end.
    static_assert(sizeof r.words == 56 && sizeof r.name == 32 && sizeof(vcm_module_descriptor_struct) == 88);
    std::memcpy(module, r.words, sizeof r.words);
    std::memcpy(reinterpret_cast<char*>(module) + sizeof r.words, r.name, sizeof r.name);
  }
  rpc_client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_RegistryEntryReply), &r);
}

void VtZPRRPCClient::vtzpr_rpc_get_vcm_address(long id, int* status, unsigned long* address) {
  if (!status) return;
  if (!rpc_client_) {
    *status = VTZPR_NO_RPC_CLIENT;
    return;
  }
  IntReply r;
  if (!error_list_ || rpc_client_->get_vcm_address_1(*error_list_, static_cast<std::int32_t>(id), &r) != 0) {
    *status = VTZPR_RPC_CALL_FAILED;
    return;
  }
  *status = r.tail.status;
  // The cast to 32 bits comes before the widening. A reply value of -2147483648 thus becomes
  // 0x80000000, where a direct conversion to a 64-bit unsigned long would give 0xFFFFFFFF80000000.
  if (r.tail.status == 0 && address) *address = static_cast<std::uint32_t>(r.value);
  rpc_client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_IntReply), &r);
}

void VtZPRRPCClient::vtzpr_rpc_read_vcm_memory(unsigned long address, int* status, int* kind, int* value) {
  if (!status) return;
  if (!rpc_client_) {
    *status = VTZPR_NO_RPC_CLIENT;
    return;
  }
  RegistryDataReply r;
  if (!error_list_ || rpc_client_->read_vcm_memory_1(*error_list_, static_cast<std::uint32_t>(address), &r) != 0) {
    *status = VTZPR_RPC_CALL_FAILED;
    return;
  }
  *status = r.tail.status;
  if (r.tail.status == 0) {
    if (kind) *kind = r.kind;
    if (value) *value = r.value;
  }
  rpc_client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_RegistryDataReply), &r);
}

int VtZPRRPCClient::vtzpr_rpc_open_handle(unsigned long address, vtzpr_handle* handle) {
  if (!handle) return VTZPR_WRONG_HANDLE;
  // These starting values matter when the read ends with a positive status: the outputs are then
  // not written, kind stays 0 and the switch ends in VTZPR_WRONG_HANDLE.
  int status = 0, kind = 0, value = -1;
  vtzpr_rpc_read_vcm_memory(address, &status, &kind, &value);
  if (status < 0) return status;
  switch (kind) {
    case 2:
      handle->pipe.reset();
      handle->fifo_client = nullptr;
      // For kind 2 the registry value is the sequence id that the later engine calls send to the
      // board.
      handle->sequence_id = static_cast<std::uint32_t>(value);
      return 0;
    case 3: {
      void* client = nullptr;
      // For kind 3 the registry value selects the FIFO. The handle is changed only after both the
      // client was created and the send succeeded, so a failure leaves it as it was.
      vtzpr_create_fifo_client(value, &status, &client);
      if (status < 0) return status;
      unsigned char x = 'x';
      unsigned sent = 0;
      vtzpr_send_to_fifo(&status, client, &x, &sent);
      if (status < 0) return status;
      // Each successful case sets all three fields, so nothing of an earlier use of the handle
      // remains.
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

void VtZPRRPCClient::vtzpr_rpc_set_appl_valid(unsigned long valid, int* status) {
  if (!status) return;
  if (!rpc_client_) {
    *status = VTZPR_NO_RPC_CLIENT;
    return;
  }
  IntReply r;
  if (!error_list_ || rpc_client_->set_appl_valid_1(*error_list_, static_cast<std::uint32_t>(valid), &r) != 0) {
    *status = VTZPR_RPC_CALL_FAILED;
    return;
  }
  *status = r.tail.status;
  // The cached validity follows the board: a status of 0 stores the value sent,
  // VTZPR_APPL_NOT_VALID stores 0, and other statuses leave the cache alone.
  if (r.tail.status == 0) application_valid_ = static_cast<std::uint32_t>(valid);
  else if (r.tail.status == VTZPR_APPL_NOT_VALID) application_valid_ = 0;
  rpc_client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_IntReply), &r);
}

int VtZPRRPCClient::vtzpr_rpc_is_appl_valid(int* status) {
  int result = 0;
  // No call goes to the engine here: the answer is the cached value after pending events have been
  // taken into account. Without an event client or packet the loop is skipped and the cache is
  // returned with status 0.
  if (event_client_ && event_packet_ && error_list_) {
    for (;;) {
      const int st = VtHIM_receiveEvent(*error_list_, event_client_, *event_packet_, 0);
      if (st != 0) {
        // Any non-zero status ends the loop. Status 36 means the queue is empty and is reported as
        // 0; others are passed on, and the cached value is still returned.
        result = st == static_cast<int>(kEventNothingPending) ? 0 : st;
        break;
      }
      std::uint32_t field = 0, code = 0;
      event_packet_->getParameter(*error_list_, 6, field);
      event_packet_->getParameter(*error_list_, 4, code);
      // The loop goes on after a match, so that one call empties the queue and no old event can
      // clear a validity set later.
      if (invalidatingEvent(code)) application_valid_ = 0;
    }
  }
  if (status) *status = result;
  return static_cast<int>(application_valid_);
}

void VtZPRRPCClient::vtzpr_rpc_set_debug_output(unsigned long level, int* status) {
  if (!status) return;
  if (!rpc_client_) {
    *status = VTZPR_NO_RPC_CLIENT;
    return;
  }
  VoidReply r;
  // Only negative board statuses are reported: a reply of -3 gives -3, while a reply of 5 gives 0.
  if (!error_list_ || rpc_client_->set_debug_output_1(*error_list_, static_cast<std::uint32_t>(level), &r) != 0) {
    *status = VTZPR_RPC_CALL_FAILED;
    return;
  }
  *status = r.tail.status < 0 ? r.tail.status : 0;
  rpc_client_->freeResults(reinterpret_cast<xdrproc_t>(xdr_VoidReply), &r);
}

namespace {

// The application-manager frame: an access-restriction handle for the device, deleted on
// every path, and the id of the board's application (0: the board has none).
class ApplFrame {
 public:
  ApplFrame(VtCErrorListPool& errors, void* device) : errors_(errors) {
    if (!device) {
      status_ = VTZPR_NO_DEVICE;
      return;
    }
    status_ = VtHIM_createAccessRestrictionHandle(errors, device, &access_);
    if (status_ != 0) return;
    // Room for one id, so at most one application is asked for. It is taken over only when the
    // call succeeds with a count above 0; otherwise id_ stays 0.
    long count = 1;
    std::uint32_t id = 0;
    status_ = VtApplMan_getApplications(errors, device, access_, 0, &id, &count);
    if (status_ == 0 && count > 0) id_ = id;
  }
  ~ApplFrame() {
    // The handle is also deleted when it was created but the query for the application failed.
    if (access_) VtHIM_deleteAccessRestrictionHandle(errors_, access_);
  }
  ApplFrame(const ApplFrame&) = delete;
  ApplFrame& operator=(const ApplFrame&) = delete;
  int status() const { return status_; }
  std::uint32_t id() const { return id_; }
  void* access() const { return access_; }
  // The request names the application, so the users of this frame check id() before they call it.
  int requestLevel(int level) { return VtHIM_requestAccessRestrictionLevel(errors_, access_, id_, level); }

 private:
  VtCErrorListPool& errors_;
  void* access_ = nullptr;
  int status_ = 0;
  std::uint32_t id_ = 0;
};

}  // namespace

long VtZPRRPCClient::vtzpr_sm_load_file(const char* file, const char* description) {
  if (!error_list_) return VTZPR_NO_DEVICE;
  ApplFrame frame(*error_list_, device_);
  if (frame.status() != 0) return frame.status();
  // A board without an application has nowhere to put the file: the copy failed, so that
  // nothing is run on a file that never arrived.
  if (frame.id() == 0) return VTZPR_COPY_FAILED;
  // The access level has to be granted before the file is loaded; a refusal returns its status
  // with nothing copied.
  if (int st = frame.requestLevel(0x10002); st != 0) return st;
  const int copied = VtApplMan_loadFile(*error_list_, device_, frame.access(), frame.id(), file, file,
                                        description ? description : "", 2, 1);
  // The level is changed back even after a failed copy, and the copy's error wins. With copied 7
  // and released 9 the result is 7; with copied 0 and released 9 it is 9.
  const int released = frame.requestLevel(0x10001);
  return copied != 0 ? copied : released;
}

int VtZPRRPCClient::vtzpr_ftp_load_file(char* file) { return static_cast<int>(vtzpr_sm_load_file(file, "")); }

int VtZPRRPCClient::vtzpr_sm_get_appl_state() {
  if (!error_list_) return VTZPR_NO_DEVICE;
  ApplFrame frame(*error_list_, device_);
  // A board without an application gives 0 here, the status of the successful query, and the state
  // is not read.
  if (frame.status() != 0 || frame.id() == 0) return frame.status();
  std::uint32_t state = 0;
  long size = 4;
  const int st = VtApplMan_getApplInfo(*error_list_, device_, frame.access(), frame.id(), 0, &state, &size);
  return st != 0 ? st : static_cast<int>(state);
}

int VtZPRRPCClient::vtzpr_sm_start_appl() {
  if (!error_list_) return VTZPR_NO_DEVICE;
  ApplFrame frame(*error_list_, device_);
  if (frame.status() != 0 || frame.id() == 0) return frame.status();
  if (int st = frame.requestLevel(0x20002); st != 0) return st;
  const int st = VtApplMan_startAppl(*error_list_, device_, frame.access(), frame.id());
  // Status 3 counts as success when starting, as 4 does when stopping. The access handle is
  // deleted by the frame on return.
  return st == 0 || st == 3 ? 0 : st;
}

int VtZPRRPCClient::vtzpr_sm_stop_appl() {
  if (!error_list_) return VTZPR_NO_DEVICE;
  ApplFrame frame(*error_list_, device_);
  if (frame.status() != 0 || frame.id() == 0) return frame.status();
  if (int st = frame.requestLevel(0x20002); st != 0) return st;
  const int st = VtApplMan_stopAppl(*error_list_, device_, frame.access(), frame.id());
  return st == 0 || st == 4 ? 0 : st;
}

namespace {

// Four zeroed texts; whatever is not handed over is freed.
struct InfoTexts {
  // The second text takes the 14 digits of localStamp and their zero, 15 bytes, so 16 suffice.
  static constexpr std::size_t kSizes[4] = {256, 16, 16, 256};
  char* text[4] = {};
  InfoTexts() {
    // The memory is zeroed, so the third and fourth texts, which are not filled below, reach the
    // caller as empty strings.
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char*>(std::calloc(kSizes[i], 1));
  }
  ~InfoTexts() {
    // Freeing null does nothing, so this fits a partly failed allocation as well as texts already
    // handed over.
    for (char* t : text) std::free(t);
  }
  InfoTexts(const InfoTexts&) = delete;
  InfoTexts& operator=(const InfoTexts&) = delete;
  bool ok() const { return text[0] && text[1] && text[2] && text[3]; }
  void handOver(char** out[4]) {
    for (int i = 0; i < 4; ++i) {
      // From here the caller owns the text and releases it with free, since it came from calloc. A
      // text whose output pointer is null is freed at once.
      if (out[i]) *out[i] = text[i];
      else std::free(text[i]);
      // Without this the destructor would free memory that now belongs to the caller.
      text[i] = nullptr;
    }
  }
};

// The build time as the 14 digits YYYYMMDDhhmmss of local time; false when the count of
// seconds has no such text.
bool localStamp(std::int64_t seconds, char* out, std::size_t size) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  // Where time_t has fewer than 64 bits, a count that does not fit changes in the conversion and
  // is refused here.
  if (static_cast<std::int64_t>(t) != seconds) return false;
  ::tzset();
  std::tm local{};
  // localtime_r, unlike localtime, need not read the time zone settings itself, which is why tzset
  // comes first.
  if (!::localtime_r(&t, &local)) return false;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 stand for January 2024.
  const long year = local.tm_year + 1900L;
  if (year < 0 || year > 9999) return false;
  // snprintf returns the length of the full text, so 14 proves that each field kept its width. In
  // UTC, 0 seconds gives 19700101000000.
  return std::snprintf(out, size, "%04ld%02d%02d%02d%02d%02d", year, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec) == 14;
}

}  // namespace

void VtZPRRPCClient::vtzpr_sm_create_appl_info_strings(char** name, char** build_time, char** third, char** fourth,
                                                       int* status) {
  int ignored = 0;
  // A null status is allowed: the result then goes into a local that nobody reads.
  int& st = status ? *status : ignored;
  InfoTexts texts;
  if (!error_list_ || !device_) {
    st = -1;  // no access-restriction handle without a device
    return;
  }
  if (!texts.ok()) {
    st = VTZPR_NO_APPL_INFO;
    return;
  }
  void* access = nullptr;
  if (VtHIM_createAccessRestrictionHandle(*error_list_, device_, &access) != 0 || !access) {
    st = -1;
    return;
  }
  long count = 1;
  std::uint32_t id = 0;
  // The steps form a chain: each one runs only if those before it succeeded, and a failure
  // anywhere ends in VTZPR_NO_APPL_INFO.
  bool read = VtApplMan_getApplications(*error_list_, device_, access, 0, &id, &count) == 0 && count > 0 && id != 0;
  if (read) {
    long size = 256;
    read = VtApplMan_getApplInfo(*error_list_, device_, access, id, 1002, texts.text[0], &size) == 0;
    // Ends the name inside its 256 bytes even if the call filled them all.
    texts.text[0][255] = 0;
  }
  std::int64_t seconds = 0;
  if (read) {
    long size = 8;
    read = VtApplMan_getApplInfo(*error_list_, device_, access, id, 1004, &seconds, &size) == 0;
  }
  if (read) read = localStamp(seconds, texts.text[1], InfoTexts::kSizes[1]);
  // Success and failure both pass here before the result is looked at, so this one call releases
  // the handle on both ways. The returns above happen before a handle exists.
  VtHIM_deleteAccessRestrictionHandle(*error_list_, access);
  if (!read) {
    st = VTZPR_NO_APPL_INFO;
    return;
  }
  char** outputs[4] = {name, build_time, third, fourth};
  // Handed over only after everything was read, so a failure leaves the caller's pointers alone
  // and the destructor frees the texts.
  texts.handOver(outputs);
  st = 0;
}
