// The VtApplMan_ functions: each opens its own system-manager connection on the device,
// calls, waits while the board is busy where the operation takes time, and closes again.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "ApplCtlAP/VtApplMan.h"
#include "ApplCtlAP/VtSysManClient.h"
#include "ApplManDetail.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMBase/VtHIMForwards.h"

using namespace VtNSysManRecords;

namespace {

constexpr std::uint32_t kNullPointer = 0x400;  // the error library's null-pointer code
// Codes for the caller's error list, separate from the negative results the functions return. A
// failure can write two of them, the particular cause first and the general one after it, as
// openClient does. The codes for a refused start or stop are not in this list: VtApplMan_startAppl
// and VtApplMan_stopAppl pass 0x12500004 and 0x12500005 as literals.
enum Code : std::uint32_t {
  ErrRegister = 0x12500000,
  ErrInit = 0x12500001,
  ErrDownload = 0x12500002,
  ErrApply = 0x12500003,
  ErrUnload = 0x12500006,
  ErrInfo = 0x12500007,
  ErrCreateClient = 0x12500008,
  ErrRemoteCall = 0x1250000A,
  ErrCreateFT = 0x1250000B,
  ErrDeleteFT = 0x1250000C,
  ErrTransfer = 0x1250000D,
  ErrClientParameter = 0x1250000E,
  ErrConnect = 0x1250000F,
  ErrRoom = 0x12500012,
  ErrKind = 0x12500013,
  ErrParameter = 0x12500014,
  ErrState = 0x12500015,
  ErrList = 0x12500016,
  ErrSetParameter = 0x12500028,
  ErrAccessLevel = 0x1250002A,
  ErrBinaryMissing = 0x1250002B,
  ErrReset = 0x1250002F,
  ErrAdditionalFile = 0x12500030,
  ErrFileType = 0x12500031,
  ErrFileMissing = 0x12500032,
};
constexpr std::uint32_t kBoardUnloadRemoved = 0x14A00803;
constexpr int kOwnAccessLevel = 0x30002;

// How long an operation may keep the board busy.
std::chrono::milliseconds busyLimit() {
  // The variable is read again for every wait, so a change applies from the next operation on.
  // Unset, empty, non-numeric, zero and negative values all give 120 s; "30" gives 30 s.
  const char* v = std::getenv("ZPR_APPLMAN_BUSY_LIMIT_S");
  const long seconds = v && *v ? std::strtol(v, nullptr, 10) : 120;
  return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

// Taking routine and record as one template type makes the compiler check that they belong
// together, which the cast to xdrproc_t would hide. Strings and arrays of the reply are gone
// afterwards, so callers copy what they need first.
template <class Result>
void release(VT_RPC_PROG_SYSMAN_HOST2Client& c, bool_t (*routine)(XDR*, Result*), Result* r) {
  c.freeResults(reinterpret_cast<xdrproc_t>(routine), r);
}

// The function name is what tells the callers apart in the error list, since the recorded line is
// the one in this helper.
int nullArgument(VtCErrorListPool& e, const char* fn) {
  e.setError(kNullPointer, __LINE__, fn);
  return -100;
}

// Reads parameter 12 of the access handle into key. A null handle and a failed read end alike,
// with the null-pointer code and false, which the callers turn into -100.
bool accessKey(VtCErrorListPool& e, void* access, const char* fn, std::uint32_t* key) {
  std::uint32_t size = sizeof *key;
  if (access && VtHIM_getParam(e, access, 12, 0, &size, key) == 0) return true;
  e.setError(kNullPointer, __LINE__, fn);
  return false;
}

// createRpcClient: the connection of one call; null (with the errors written) on failure.
std::unique_ptr<VT_RPC_PROG_SYSMAN_HOST2Client> openClient(VtCErrorListPool& e, void* device, const char* fn) {
  // The connection belongs to the caller's unique_ptr, so every return path of the calling
  // function destroys it without a cleanup of its own.
  auto c = std::make_unique<VT_RPC_PROG_SYSMAN_HOST2Client>(e, device);
  // The parameters have to be in place before connect. The chain stops at the first one refused,
  // and all three share one error code.
  if (c->setParameter(e, 6, CallTimeOutUs) != 0 || c->setParameter(e, 1, std::uint32_t{6}) != 0 ||
      c->setParameter(e, 2, Version) != 0) {
    e.setError(ErrClientParameter, __LINE__, fn);
    e.setError(ErrCreateClient, __LINE__, fn);
    return nullptr;
  }
  if (c->connect(e) != 0) {
    e.setError(ErrConnect, __LINE__, fn);
    e.setError(ErrCreateClient, __LINE__, fn);
    return nullptr;
  }
  return c;
}

// Stands for a call that did not go through, as opposed to a reply that carries ResultFailed; the
// function name is also written as the message text.
int remoteCallFailed(VtCErrorListPool& e, const char* fn) {
  e.setError(ErrRemoteCall, __LINE__, fn, "%s", fn);
  return -185;
}

enum class Operation { Init, Apply, Download, Start, Stop, Unload };

struct OperationCodes {
  std::uint32_t code;  // 0: no record
  int result;
};
// Gives the code and result for an operation the board accepted but then failed or did not finish
// in time. The results equal those the callers use for a refused request (init gives -120 in both
// cases), so a change here needs the same change there.
OperationCodes codesOf(Operation op) {
  switch (op) {
    case Operation::Init: return {ErrInit, -120};
    case Operation::Apply: return {ErrApply, -140};
    case Operation::Download: return {ErrDownload, -130};
    case Operation::Start: return {0, -150};
    case Operation::Stop: return {0, -160};
    case Operation::Unload: return {ErrUnload, -170};
  }
  // Reached only by a value outside the enumerators; the switch covers all six.
  return {0, -1};
}

// Pool entries count from 1 up to and including the number used, and an entry may come back null,
// hence the test before its code is read.
bool holds(const VtCErrorListPool& pool, std::uint32_t code) {
  for (std::uint32_t i = 1; i <= pool.getNumberOfUsedEntries(); ++i)
    if (const VtCError* err = pool.getError(i); err && err->getErrorCode() == code) return true;
  return false;
}

// Copies the entries of `from` other than `code` into `to` (code, line and function).
void mergeExcept(VtCErrorListPool& to, const VtCErrorListPool& from, std::uint32_t code) {
  for (std::uint32_t i = 1; i <= from.getNumberOfUsedEntries(); ++i)
    if (const VtCError* err = from.getError(i); err && err->getErrorCode() != code)
      to.setError(err->getErrorCode(), err->getLineNumber(), err->getFunctionName());
}

// Polls procedure 9 every 500 ms until the board is no longer busy, at most busyLimit().
int waitWhileBusy(VtCErrorListPool& e, VT_RPC_PROG_SYSMAN_HOST2Client& c, std::uint32_t key, std::uint32_t appl,
                  Operation op) {
  // The limit is fixed once for the whole wait, on the steady clock, so setting the system time
  // neither shortens nor stretches it.
  const auto until = std::chrono::steady_clock::now() + busyLimit();
  // Errors of a poll are collected apart from the caller's list, because the unload case below has
  // to look at them before deciding which ones to pass on.
  VtCErrorListPool last(1, 20, 4, 300, 0);
  std::int32_t result = ResultBusy;
  // Starting from ResultBusy forces at least one poll, and the sleep comes first, so even an
  // operation that ends at once takes about 500 ms here.
  while (result == ResultBusy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Without the reset, errors already passed on in an earlier round would be added to the
    // caller's list again.
    last.reset();
    VtSysManApplArgs args{{FirstWord, key}, appl};
    VtSysManPlainResult r;
    if (c.isBusy_9(last, &args, &r) != 0) {
      e += last;
      return remoteCallFailed(e, "waitWhileBusy");
    }
    result = r.result;
    release(c, xdr_VtSysManPlainResult, &r);
    // The errors are passed on now since the next round clears them. The deadline is tested only
    // after a poll that answered busy, so a board that finishes during the last sleep still counts
    // as done. With the default of 120 s the wait can therefore overrun by about one sleep and one
    // call.
    if (result == ResultBusy) {
      e += last;
      if (std::chrono::steady_clock::now() >= until) {
        const OperationCodes codes = codesOf(op);
        // Start and stop have no code in codesOf; a timeout still has to leave a record, so
        // ErrRemoteCall takes its place.
        e.setError(codes.code ? codes.code : ErrRemoteCall, __LINE__, "waitWhileBusy");
        return codes.result;
      }
    }
  }
  // Any answer other than -1 (failed) and 2 (busy) is taken as success.
  if (result != ResultFailed) {
    e += last;
    return 0;
  }
  // The board may report an unload as failed while its error list holds kBoardUnloadRemoved. That
  // counts as success: this one entry is dropped and the others still reach the caller.
  if (op == Operation::Unload && holds(last, kBoardUnloadRemoved)) {
    mergeExcept(e, last, kBoardUnloadRemoved);  // the board's "removed" is no failure
    return 0;
  }
  e += last;
  const OperationCodes codes = codesOf(op);
  // For a failed start or stop the errors the board sent are the only record added here, as their
  // code is 0.
  if (codes.code) e.setError(codes.code, __LINE__, "waitWhileBusy");
  return codes.result;
}

using PlainStub = int (VT_RPC_PROG_SYSMAN_HOST2Client::*)(VtCErrorListPool&, VtSysManApplArgs*, VtSysManPlainResult*);

// Common path of init, apply, start, stop and unload: fetch the key, connect, send the request
// through the given stub, then poll on the same connection until the board is done. failCode and
// failResult cover a refused request; a failure found while polling takes its code and result from
// codesOf(op), so op must match the stub.
int plainOperation(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl, const char* fn, PlainStub stub,
                   std::uint32_t firstWord, Operation op, std::uint32_t failCode, int failResult) {
  if (!device) return nullArgument(e, fn);
  std::uint32_t key = 0;
  if (!accessKey(e, access, fn, &key)) return -100;
  auto c = openClient(e, device, fn);
  if (!c) return -180;
  // Just this first request carries firstWord; the polls that follow send FirstWord for an unload
  // too.
  VtSysManApplArgs args{{firstWord, key}, appl};
  // Left uninitialised because the client's stubs clear the result record before they call.
  VtSysManPlainResult r;
  if (((*c).*stub)(e, &args, &r) != 0) return remoteCallFailed(e, fn);
  const std::int32_t result = r.result;
  release(*c, xdr_VtSysManPlainResult, &r);
  if (result == ResultFailed) {
    if (failCode) e.setError(failCode, __LINE__, fn);
    return failResult;
  }
  // A reply other than ResultFailed means only that the board took the request; the outcome comes
  // from polling.
  return waitWhileBusy(e, *c, key, appl, op);
}

// Runs fn with an access handle of its own at level 0x30002 for the application.
template <class F>
int withOwnAccess(VtCErrorListPool& e, void* device, std::uint32_t appl, const char* fn, F body) {
  void* access = nullptr;
  if (VtHIM_createAccessRestrictionHandle(e, device, &access) != 0) return -1;
  // Creation can report success and still leave the handle null; that is treated as a null
  // argument, before the handle is used.
  if (!access) return nullArgument(e, fn);
  if (VtHIM_requestAccessRestrictionLevel(e, access, appl, kOwnAccessLevel) != 0) {
    e.setError(ErrAccessLevel, __LINE__, fn);
    // The body has not run yet, but the handle exists and must be deleted on this path as well.
    VtHIM_deleteAccessRestrictionHandle(e, access);
    return -245;
  }
  const int result = body(access);
  // The handle is deleted whatever the body returned. If the deletion fails, -1 replaces the
  // body's result, even a 0.
  return VtHIM_deleteAccessRestrictionHandle(e, access) != 0 ? -1 : result;
}

// stat follows symbolic links, so a link to a regular file passes; a null path, a directory or a
// missing file does not.
bool isRegularFile(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Puts the local file into the board's directory under the name by a file-transfer handle
// of its own; the failing step's result, 0 when all went.
int transfer(VtCErrorListPool& e, void* device, const std::string& localDirectory, const std::string& fileName,
             const std::string& remoteDirectory, const std::string& remoteName, std::uint32_t* failedStep) {
  void* ft = nullptr;
  if (VtHIM_createFTClientHandle(e, device, &ft) != 0 || !ft) {
    *failedStep = 1;
    return -1;
  }
  // The result of the put is kept and judged only after the handle is deleted, so a failed
  // transfer does not leave the handle behind. When both fail, the put is the step reported.
  const int put = VtHIM_putFile(e, 0, ft, localDirectory.c_str(), fileName.c_str(), remoteDirectory.c_str(),
                                remoteName.c_str(), nullptr, 0);
  const int deleted = VtHIM_deleteFTClientHandle(e, ft);
  if (put < 0) {
    *failedStep = 2;
    return -1;
  }
  if (deleted != 0) {
    *failedStep = 3;
    return -1;
  }
  return 0;
}

// Sends one parameter and checks the reply, without polling. The value is copied shallowly into
// the request: its strings stay the caller's and must live until the call returns, and release
// touches the reply alone.
int setParameter(VtCErrorListPool& e, VT_RPC_PROG_SYSMAN_HOST2Client& c, std::uint32_t key, std::uint32_t appl,
                 std::uint32_t id, const VtSysManValue& value, const char* fn) {
  VtSysManParameterArgs args{{FirstWord, key}, appl, id, value};
  VtSysManPlainResult r;
  if (c.setApplParameter_2(e, &args, &r) != 0) return remoteCallFailed(e, fn);
  const std::int32_t result = r.result;
  release(c, xdr_VtSysManPlainResult, &r);
  if (result == ResultFailed) {
    e.setError(ErrSetParameter, __LINE__, fn);
    return -176;
  }
  return 0;
}

// Board information id of a caller's id, and the size it takes (0: a text).
bool infoOf(std::uint32_t id, std::uint32_t* boardId, long* size) {
  // The size column also fixes the type: 4 is a number, 8 a 64-bit value and 0 a text of any
  // length. Caller id 4, for example, reads board id 7 as 8 bytes, the number under which
  // download() stores the file's size.
  static const struct {
    std::uint32_t id, boardId;
    long size;
  } kTable[] = {{0, 11, 4}, {1, 1, 4}, {2, 5, 0},     {3, 6, 0},     {4, 7, 8},     {5, 12, 8},
                {6, 8, 0},  {7, 9, 0}, {1002, 15, 0}, {1003, 14, 0}, {1004, 16, 8}, {2048, 0, 4}};
  for (const auto& row : kTable)
    if (row.id == id) {
      *boardId = row.boardId;
      *size = row.size;
      return true;
    }
  return false;
}

// The value is the index into the table. Numbers beyond its end, including a negative one seen as
// unsigned, give false and leave out untouched.
bool mapState(const int* table, std::size_t n, std::uint32_t value, std::uint32_t* out) {
  if (value >= n) return false;
  *out = static_cast<std::uint32_t>(table[value]);
  return true;
}
// From the caller's state selector to the board's: 0 becomes 4, and 1 becomes 0.
const int kEnumExtern[] = {4, 0, 1, 2, 3, 5};
// From the board's state to the caller's, the exact inverse of kEnumExtern: 4 becomes 0, and 0
// becomes 1. The two must change together, or the states read by getApplInfo no longer match the
// selectors of getApplications.
const int kDefineExtern[] = {1, 2, 3, 4, 0, 5};
// The board's internal state to the caller's value, used for information id 2048: 1 becomes 1024,
// and 6 becomes 0.
const int kDefineIntern[] = {1, 1024, 1026, 3, 4, 1025, 0, 5};

// Both downloads run here and differ in the announcing stub. The board is first asked where the
// binary goes, then told about it through parameters, then the file is transferred over a handle
// of its own, and last the board is told to take it and is polled.
int download(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl, std::uint32_t flags, const char* path,
             const char* fn, PlainStub announce) {
  if (!device) return nullArgument(e, fn);
  if (!isRegularFile(path)) {
    e.setError(ErrBinaryMissing, __LINE__, fn, "%s", path ? path : "");
    return -250;
  }
  std::uint32_t key = 0;
  if (!accessKey(e, access, fn, &key)) return -100;
  auto c = openClient(e, device, fn);
  if (!c) return -180;

  // The board's name and directory for the binary.
  std::string remote[2];
  // These are board ids used directly; they are not among those infoOf offers to callers.
  const std::uint32_t infos[2] = {3, 4};
  for (int i = 0; i < 2; ++i) {
    VtSysManInfoArgs args{{FirstWord, key}, appl, infos[i]};
    VtSysManValueResult r;
    if (c->getApplInfo_10(e, &args, &r) != 0) return remoteCallFailed(e, fn);
    const bool ok = r.result != ResultFailed && r.value.kind == KindText && r.value.text;
    // Copied before release frees the reply's text. An empty name is accepted here and replaced by
    // the local file's name further down.
    if (ok) remote[i] = r.value.text;
    release(*c, xdr_VtSysManValueResult, &r);
    if (!ok) {
      e.setError(ErrInfo, __LINE__, fn);
      return -175;
    }
  }
  const std::string& remoteName = remote[0];
  const std::string& remoteDirectory = remote[1];

  struct stat st {};
  const std::int64_t bytes = ::stat(path, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  std::string directory, name;
  const bool split = VtNApplMan::splitPath(path, &directory, &name);
  VtSysManValue v{};
  v.kind = KindNumber;
  v.number = flags;
  // The first parameter that fails ends the download with its own result, -185 or -176. Parameters
  // already sent stay as they are on the board.
  if (int r = setParameter(e, *c, key, appl, 10, v, fn)) return r;
  v = {};
  v.kind = KindHyper;
  v.hyper = bytes;
  if (int r = setParameter(e, *c, key, appl, 7, v, fn)) return r;
  // The kind is still KindHyper from the file size, so only the number changes.
  v.hyper = static_cast<std::int64_t>(std::time(nullptr));
  if (int r = setParameter(e, *c, key, appl, 12, v, fn)) return r;
  if (!split) return nullArgument(e, fn);
  v = {};
  v.kind = KindText;
  // The record borrows the string's buffer, so name, and directory after it, must stay alive and
  // unchanged during the calls.
  v.text = name.data();
  if (int r = setParameter(e, *c, key, appl, 5, v, fn)) return r;
  v.text = directory.data();
  if (int r = setParameter(e, *c, key, appl, 6, v, fn)) return r;

  // Directory and name come from the board's reply and decide where the file is written, so both
  // are checked before the transfer starts. If the local name stands in for an empty remote one,
  // it is checked too.
  if (!VtNApplMan::remoteTextAcceptable(remoteDirectory, false) ||
      !VtNApplMan::remoteTextAcceptable(remoteName.empty() ? name : remoteName, true)) {
    e.setError(ErrTransfer, __LINE__, fn);
    return -195;
  }
  std::uint32_t step = 0;
  if (transfer(e, device, directory, name, remoteDirectory, remoteName.empty() ? name : remoteName, &step) != 0) {
    // Indexed by the failed step less one: step 2, the put, gives ErrTransfer and -195.
    const OperationCodes failed[] = {{ErrCreateFT, -190}, {ErrTransfer, -195}, {ErrDeleteFT, -191}};
    e.setError(failed[step - 1].code, __LINE__, fn);
    return failed[step - 1].result;
  }

  VtSysManApplArgs args{{FirstWord, key}, appl};
  VtSysManPlainResult r;
  // The announcement has to follow the transfer, since it makes the board work on the file that
  // was just put there.
  if (((*c).*announce)(e, &args, &r) != 0) return remoteCallFailed(e, fn);
  const std::int32_t result = r.result;
  release(*c, xdr_VtSysManPlainResult, &r);
  if (result == ResultFailed) {
    e.setError(ErrDownload, __LINE__, fn);
    return -130;
  }
  return waitWhileBusy(e, *c, key, appl, Operation::Download);
}

// The board's direct reply is the outcome here; nothing is polled. The result -160 is also that of
// a failed stop, and ErrReset in the error list tells them apart.
int reset(VtCErrorListPool& e, void* device, std::uint32_t key, std::uint32_t mode, std::uint32_t forced,
          const char* fn) {
  auto c = openClient(e, device, fn);
  if (!c) return -180;
  VtSysManResetArgs args{{FirstWord, key}, mode, forced};
  VtSysManPlainResult r;
  if (c->resetRealTimeEnvironment_14(e, &args, &r) != 0) return remoteCallFailed(e, fn);
  const std::int32_t result = r.result;
  release(*c, xdr_VtSysManPlainResult, &r);
  if (result == ResultFailed) {
    e.setError(ErrReset, __LINE__, fn);
    return -160;
  }
  return 0;
}

// The room includes the terminating zero, so 256 bytes take at most 255 characters. A null source
// gives an empty text, and a text that does not fit leaves the destination untouched.
bool copyText(char* to, std::size_t room, const char* from) {
  const std::size_t n = from ? std::strlen(from) : 0;
  if (n + 1 > room) return false;
  if (n) std::memcpy(to, from, n);
  to[n] = '\0';
  return true;
}

}  // namespace

int VtApplMan_registerAppl(VtCErrorListPool& e, void* device, void* access, std::uint32_t* appl) {
  const char* fn = "VtApplMan_registerAppl";
  if (!appl) return nullArgument(e, fn);
  *appl = 0;
  if (!device) return nullArgument(e, fn);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string stamp = VtNApplMan::applicationStamp(local);
  // The size counts the terminating zero. The stamp is set on the device before the connection is
  // opened.
  VtHIM_setParam(e, device, 20, static_cast<std::uint32_t>(stamp.size() + 1), stamp.c_str());
  std::uint32_t key = 0;
  if (!accessKey(e, access, fn, &key)) return -100;
  auto c = openClient(e, device, fn);
  if (!c) return -180;
  VtSysManRequest header{FirstWord, key};
  VtSysManRegisterResult r;
  if (c->registerAppl_1(e, &header, &r) != 0) return remoteCallFailed(e, fn);
  *appl = static_cast<std::uint32_t>(r.application);
  const std::int32_t result = r.result;
  release(*c, xdr_VtSysManRegisterResult, &r);
  // The id has already been handed to the caller at this point, so the return value, not a nonzero
  // id, tells whether the registration worked.
  if (result == ResultFailed) {
    e.setError(ErrRegister, __LINE__, fn);
    return -110;
  }
  return 0;
}

int VtApplMan_InitAppl(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl) {
  return plainOperation(e, device, access, appl, "VtApplMan_InitAppl", &VT_RPC_PROG_SYSMAN_HOST2Client::initAppl_3,
                        FirstWord, Operation::Init, ErrInit, -120);
}

int VtApplMan_InitAppl(VtCErrorListPool& e, void* device, std::uint32_t appl) {
  // Checked here because withOwnAccess passes the device on without a test of its own.
  if (!device) return nullArgument(e, "VtApplMan_InitAppl");
  return withOwnAccess(e, device, appl, "VtApplMan_InitAppl",
                       [&](void* access) { return VtApplMan_InitAppl(e, device, access, appl); });
}

int VtApplMan_ApplyAppl(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl) {
  return plainOperation(e, device, access, appl, "VtApplMan_ApplyAppl", &VT_RPC_PROG_SYSMAN_HOST2Client::applyAppl_8,
                        FirstWord, Operation::Apply, ErrApply, -140);
}

int VtApplMan_ApplyAppl(VtCErrorListPool& e, void* device, std::uint32_t appl) {
  if (!device) return nullArgument(e, "VtApplMan_ApplyAppl");
  return withOwnAccess(e, device, appl, "VtApplMan_ApplyAppl",
                       [&](void* access) { return VtApplMan_ApplyAppl(e, device, access, appl); });
}

int VtApplMan_downloadAppl(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl, std::uint32_t flags,
                           const char* path, VtApplManProgress) {
  return download(e, device, access, appl, flags, path, "VtApplMan_downloadAppl",
                  &VT_RPC_PROG_SYSMAN_HOST2Client::downloadAppl_13);
}

int VtApplMan_downloadAppl_Only(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl,
                                std::uint32_t flags, const char* path, VtApplManProgress) {
  return download(e, device, access, appl, flags, path, "VtApplMan_downloadAppl_Only",
                  &VT_RPC_PROG_SYSMAN_HOST2Client::downloadApplOnly_4);
}

int VtApplMan_startAppl(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl) {
  // 0x12500004 is written only when the board refuses the request; a start that fails later, while
  // polling, adds no code of its own.
  return plainOperation(e, device, access, appl, "VtApplMan_startAppl", &VT_RPC_PROG_SYSMAN_HOST2Client::startAppl_6,
                        FirstWord, Operation::Start, 0x12500004, -150);
}

int VtApplMan_stopAppl(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl) {
  return plainOperation(e, device, access, appl, "VtApplMan_stopAppl", &VT_RPC_PROG_SYSMAN_HOST2Client::stopAppl_7,
                        FirstWord, Operation::Stop, 0x12500005, -160);
}

int VtApplMan_unloadAppl(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl) {
  return plainOperation(e, device, access, appl, "VtApplMan_unloadAppl", &VT_RPC_PROG_SYSMAN_HOST2Client::unloadAppl_5,
                        UnloadFirstWord, Operation::Unload, ErrUnload, -170);
}

int VtApplMan_resetRealTimeEnvironment(VtCErrorListPool& e, void* device, void* access, std::uint32_t mode) {
  const char* fn = "VtApplMan_resetRealTimeEnvironment";
  if (!device) return nullArgument(e, fn);
  std::uint32_t key = 0;
  if (!accessKey(e, access, fn, &key)) return -100;
  // With a key the request is marked as not forced.
  return reset(e, device, key, mode, 0, fn);
}

int VtApplMan_FORCE_resetRealTimeEnvironment(VtCErrorListPool& e, void* device, std::uint32_t mode) {
  const char* fn = "VtApplMan_FORCE_resetRealTimeEnvironment";
  if (!device) return nullArgument(e, fn);
  // No access handle is needed: the request goes out with key 0 and is marked as forced.
  return reset(e, device, 0, mode, 1, fn);
}

int VtApplMan_getApplications(VtCErrorListPool& e, void* device, void*, std::uint32_t selector, std::uint32_t* ids,
                              long* count) {
  const char* fn = "VtApplMan_getApplications";
  // On entry count is the room in ids, on return the number of applications the board listed, so
  // zero or less is refused.
  if (!count || *count <= 0) {
    e.setError(ErrRoom, __LINE__, fn);
    return -200;
  }
  std::uint32_t boardSelector = 0;
  if (!mapState(kEnumExtern, std::size(kEnumExtern), selector, &boardSelector)) {
    e.setError(ErrState, __LINE__, "ApplicationStatesToEnumExtern");
    return -210;
  }
  if (!device || !ids) return nullArgument(e, fn);
  auto c = openClient(e, device, fn);
  if (!c) return -180;
  // This procedure carries the state selector in the application field, and it is sent with key 0.
  VtSysManApplArgs args{{FirstWord, 0}, boardSelector};
  VtSysManValueResult r;
  if (c->getApplications_11(e, &args, &r) != 0) return remoteCallFailed(e, fn);
  int result = 0;
  if (r.result == ResultFailed) {
    e.setError(ErrList, __LINE__, fn);
    result = -215;
  } else {
    // A reply of another kind counts as an empty list, not as an error.
    const long n = r.value.kind == KindNumbers ? static_cast<long>(r.value.numberCount) : 0;
    const long room = *count;
    *count = n;
    // With room for 10 and 12 applications listed, count becomes 12, ids stays unwritten and the
    // result is -200, so the caller can come back with a larger array.
    if (n > room) {
      e.setError(ErrRoom, __LINE__, fn);
      result = -200;
    } else if (n) {
      std::memcpy(ids, r.value.numbers, static_cast<std::size_t>(n) * sizeof *ids);
    }
  }
  release(*c, xdr_VtSysManValueResult, &r);
  return result;
}

int VtApplMan_getApplInfo(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl, std::uint32_t id,
                          void* out, long* size) {
  const char* fn = "VtApplMan_getApplInfo";
  std::uint32_t key = 0;
  if (!accessKey(e, access, fn, &key)) return -100;
  if (!size || !out) return nullArgument(e, fn);
  std::uint32_t boardId = 0;
  long needed = 0;
  if (!infoOf(id, &boardId, &needed)) {
    e.setError(ErrParameter, __LINE__, fn);
    return -205;
  }
  // Numbers need their exact size, a larger buffer is refused too. Asking for id 4 with size 4
  // sets size to 8 and returns -200 before any connection is opened.
  if (needed && *size != needed) {
    *size = needed;
    e.setError(ErrParameter, __LINE__, fn);
    return -200;
  }
  if (!device) return nullArgument(e, fn);
  auto c = openClient(e, device, fn);
  if (!c) return -180;
  VtSysManInfoArgs args{{FirstWord, key}, appl, boardId};
  VtSysManValueResult r;
  if (c->getApplInfo_10(e, &args, &r) != 0) return remoteCallFailed(e, fn);
  int result = 0;
  // The expected kind follows from the table's size, so a reply of another type is refused before
  // any of its fields is read.
  const std::int32_t expectedKind = needed == 4 ? KindNumber : needed == 8 ? KindHyper : KindText;
  if (r.result == ResultFailed) {
    e.setError(ErrInfo, __LINE__, fn);
    result = -175;
  } else if (r.value.kind != expectedKind) {
    e.setError(ErrKind, __LINE__, fn);
    result = -204;
  } else if (needed == 4) {
    std::uint32_t value = r.value.number;
    // Ids 0 and 2048 are states and go through their tables; id 1 is passed on unchanged. For a
    // state outside the table the function still returns 0: the error list gets ErrState and the
    // caller's value becomes -210 as an unsigned number.
    if (id == 0 && !mapState(kDefineExtern, std::size(kDefineExtern), r.value.number, &value)) {
      e.setError(ErrState, __LINE__, "ApplicationStatesToDefineExtern");
      value = static_cast<std::uint32_t>(-210);
    } else if (id == 2048 && !mapState(kDefineIntern, std::size(kDefineIntern), r.value.number, &value)) {
      e.setError(ErrState, __LINE__, "ApplicationStatesToDefineIntern");
      value = static_cast<std::uint32_t>(-210);
    }
    std::memcpy(out, &value, 4);
  } else if (needed == 8) {
    std::memcpy(out, &r.value.hyper, 8);
  } else {
    const std::size_t length = r.value.text ? std::strlen(r.value.text) : 0;
    // A text of 5 characters needs a size of 6. If the room is short, size is set to what is
    // needed and out stays unwritten.
    if (*size < 0 || length + 1 > static_cast<std::size_t>(*size)) {
      *size = static_cast<long>(length + 1);
      e.setError(ErrParameter, __LINE__, fn);
      result = -200;
    } else {
      copyText(static_cast<char*>(out), static_cast<std::size_t>(*size), r.value.text);
    }
  }
  release(*c, xdr_VtSysManValueResult, &r);
  return result;
}

int VtApplMan_setApplParameter(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl, std::uint32_t id,
                               const void* value, long size) {
  const char* fn = "VtApplMan_setApplParameter";
  if (!device || !value) return nullArgument(e, fn);
  if (size < 0) {
    e.setError(ErrRoom, __LINE__, fn);
    return -200;
  }
  VtSysManValue v{};
  std::uint32_t boardId = 0;
  // The id decides how value and size are read. For 1001, value is an array of strings and size
  // their number; for 1002 and 1003 it is a zero-terminated text whose size is not used; 1004
  // takes exactly 8 bytes. The board ids of the last three match those infoOf uses for reading.
  switch (id) {
    case 1001:
      boardId = 13;
      v.kind = KindTexts;
      v.textCount = static_cast<std::uint32_t>(size);
      // The records have non-const pointers because one XDR routine both encodes and decodes;
      // encoding a request only reads them.
      v.texts = const_cast<char**>(static_cast<const char* const*>(value));
      break;
    case 1002:
    case 1003:
      boardId = id == 1002 ? 15 : 14;
      v.kind = KindText;
      v.text = const_cast<char*>(static_cast<const char*>(value));
      break;
    case 1004:
      if (size != 8) {
        e.setError(ErrRoom, __LINE__, fn);
        return -200;
      }
      boardId = 16;
      v.kind = KindHyper;
      // memcpy puts no alignment demand on the caller's pointer.
      std::memcpy(&v.hyper, value, 8);
      break;
    default: e.setError(ErrParameter, __LINE__, fn); return -205;
  }
  std::uint32_t key = 0;
  if (!accessKey(e, access, fn, &key)) return -100;
  auto c = openClient(e, device, fn);
  if (!c) return -180;
  return setParameter(e, *c, key, appl, boardId, v, fn);
}

// Works in the other order than download(): the board is asked first, its reply names the
// directory and file name, and the file is transferred last, with no polling after it.
int VtApplMan_loadFile(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl, const char* localPath,
                       const char* targetName, const char* description, std::uint32_t fileType, std::uint32_t flags) {
  const char* fn = "VtApplMan_loadFile";
  if (!device) return nullArgument(e, fn);
  std::uint32_t key = 0;
  if (!accessKey(e, access, fn, &key)) return -100;
  if (fileType != 1 && fileType != 2) {
    e.setError(ErrFileType, __LINE__, fn);
    return -820;
  }
  if (!isRegularFile(localPath)) {
    e.setError(ErrFileMissing, __LINE__, fn, "%s", localPath ? localPath : "");
    return -830;
  }
  auto c = openClient(e, device, fn);
  if (!c) return -180;
  std::string directory, name;
  if (!VtNApplMan::splitPath(localPath, &directory, &name)) return nullArgument(e, fn);
  // A null or empty target name falls back to the local file's name. The request points into this
  // string, so it has to outlive the call.
  const std::string target = targetName && *targetName ? targetName : name;
  VtSysManLoadFileArgs args{{FirstWord, key},
                            appl,
                            fileType,
                            const_cast<char*>(localPath),
                            const_cast<char*>(target.c_str()),
                            const_cast<char*>(description ? description : ""),
                            flags};
  VtSysManLoadFileResult r;
  if (c->loadFile_15(e, &args, &r) != 0) return remoteCallFailed(e, fn);
  const std::int32_t result = r.result;
  // Both texts are copied before release frees them; an empty remote name falls back to the target
  // that was requested.
  const std::string remoteDirectory = r.remoteDirectory ? r.remoteDirectory : "";
  const std::string remoteName = r.remoteName && *r.remoteName ? r.remoteName : target;
  release(*c, xdr_VtSysManLoadFileResult, &r);
  // A refusal is looked at before anything is copied to the board.
  if (result == ResultFailed) {
    e.setError(ErrReset, __LINE__, fn);
    return -160;
  }
  if (!VtNApplMan::remoteTextAcceptable(remoteDirectory, false) ||
      !VtNApplMan::remoteTextAcceptable(remoteName, true)) {
    e.setError(ErrAdditionalFile, __LINE__, fn);
    return -1;
  }
  std::uint32_t step = 0;
  // All three transfer steps give the same code and -1 here, so the step number is not evaluated.
  if (transfer(e, device, directory, name, remoteDirectory, remoteName, &step) != 0) {
    e.setError(ErrAdditionalFile, __LINE__, fn);
    return -1;
  }
  return 0;
}

int VtApplMan_getFileInfo(VtCErrorListPool& e, void* device, void* access, std::uint32_t appl, std::uint32_t* count,
                          TApplManAddFileInfo* files) {
  const char* fn = "VtApplMan_getFileInfo";
  if (!device) return nullArgument(e, fn);
  std::uint32_t key = 0;
  if (!accessKey(e, access, fn, &key)) return -100;
  auto c = openClient(e, device, fn);
  if (!c) return -180;
  VtSysManApplArgs args{{FirstWord, key}, appl};
  VtSysManFileListResult r;
  if (c->getFileInfo_16(e, &args, &r) != 0) return remoteCallFailed(e, fn);
  int result = 0;
  // From here on failures set result instead of returning, so that the reply is released at the
  // end on every path.
  if (!count) {
    e.setError(ErrParameter, __LINE__, fn);
    result = -205;
  } else if (r.fileCount > *count) {
    *count = r.fileCount;
    e.setError(ErrRoom, __LINE__, fn);
    result = -200;
  } else {
    *count = r.fileCount;
    // A null array is accepted as long as there is nothing to store. With count 0 and no array, a
    // caller learns the number of files from count, together with -200.
    if (r.fileCount && !files) {
      e.setError(ErrParameter, __LINE__, fn);
      result = -205;
    }
    // Stops at the first record that fails; the entries before it are already filled.
    for (std::uint32_t i = 0; result == 0 && i < r.fileCount; ++i) {
      TApplManAddFileInfo& f = files[i];
      // Clears the bytes behind the texts and the unused block as well, so no old memory contents
      // remain in the caller's record.
      std::memset(&f, 0, sizeof f);
      const VtSysManFileRecord& rec = r.files[i];
      // The fields take 1023, 255 and 1023 characters, while the board's texts may be up to 4096
      // long. A longer one is refused with -200, not cut.
      if (!copyText(f.firstText, sizeof f.firstText, rec.firstText) ||
          !copyText(f.secondText, sizeof f.secondText, rec.secondText) ||
          !copyText(f.thirdText, sizeof f.thirdText, rec.thirdText)) {
        e.setError(ErrRoom, __LINE__, fn);
        result = -200;
      } else if (rec.fileType != 1 && rec.fileType != 2) {
        e.setError(ErrFileType, __LINE__, fn);
        result = -820;
      } else {
        f.fileType = rec.fileType;
      }
    }
    if (result == 0 && r.result == ResultFailed) {
      e.setError(ErrReset, __LINE__, fn);
      result = -160;
    }
  }
  release(*c, xdr_VtSysManFileListResult, &r);
  return result;
}
