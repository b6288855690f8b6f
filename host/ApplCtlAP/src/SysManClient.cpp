// Stubs of the system-manager client.
#include <cstring>

#include "ApplCtlAP/VtSysManClient.h"

using namespace VtNSysManRecords;

namespace {

// All the stubs below end here: the record is cleared, the call made, and the reply's error list
// merged into the caller's pool. Args and Result are deduced from both the XDR routine and the
// record pointer, so a stub that pairs a routine with the wrong record does not compile. The casts
// to xdrproc_t drop that check, which is why a stub hands over typed routines and leaves the
// casting to this template.
template <class Args, class Result>
int call(VtCRpcClient& client, VtCErrorListPool& errors, Proc procedure, bool_t (*encode)(XDR*, Args*), Args* args,
         bool_t (*decode)(XDR*, Result*), Result* result) {
  // XDR decoding allocates where it finds a null pointer and writes into the memory where it does
  // not, so the pointers must start out null. A result still owning memory from an earlier reply
  // has to go through xdr_free first, because this wipes its pointers.
  std::memset(result, 0, sizeof *result);
  const int status = client.clntCall(errors, procedure, reinterpret_cast<xdrproc_t>(encode), args,
                                     reinterpret_cast<xdrproc_t>(decode), result);
  // The error list is read after a successful call alone. The record's own result code is not
  // looked at here; the caller has to check it besides the returned status.
  if (status == 0) VtHIMS_mergeErrorList(errors, result->errorList);
  return status;
}

}  // namespace

VT_RPC_PROG_SYSMAN_HOST2Client::VT_RPC_PROG_SYSMAN_HOST2Client(VtCErrorListPool& errors, void* deviceHandle)
    : VtCRpcClient(errors, deviceHandle) {}

int VT_RPC_PROG_SYSMAN_HOST2Client::registerAppl_1(VtCErrorListPool& e, VtSysManRequest* a, VtSysManRegisterResult* r) {
  return call(*this, e, ProcRegister, xdr_VtSysManRequest, a, xdr_VtSysManRegisterResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::setApplParameter_2(VtCErrorListPool& e, VtSysManParameterArgs* a,
                                                       VtSysManPlainResult* r) {
  return call(*this, e, ProcSetParameter, xdr_VtSysManParameterArgs, a, xdr_VtSysManPlainResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::initAppl_3(VtCErrorListPool& e, VtSysManApplArgs* a, VtSysManPlainResult* r) {
  return call(*this, e, ProcInit, xdr_VtSysManApplArgs, a, xdr_VtSysManPlainResult, r);
}
// Takes the same records as downloadAppl_13, so the compiler cannot notice if the two procedure
// constants are swapped.
int VT_RPC_PROG_SYSMAN_HOST2Client::downloadApplOnly_4(VtCErrorListPool& e, VtSysManApplArgs* a,
                                                       VtSysManPlainResult* r) {
  return call(*this, e, ProcDownloadOnly, xdr_VtSysManApplArgs, a, xdr_VtSysManPlainResult, r);
}
// The header goes out as the caller filled it. An unload is encoded with UnloadFirstWord (2) where
// a start has FirstWord (1), and this stub does not set that word itself.
int VT_RPC_PROG_SYSMAN_HOST2Client::unloadAppl_5(VtCErrorListPool& e, VtSysManApplArgs* a, VtSysManPlainResult* r) {
  return call(*this, e, ProcUnload, xdr_VtSysManApplArgs, a, xdr_VtSysManPlainResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::startAppl_6(VtCErrorListPool& e, VtSysManApplArgs* a, VtSysManPlainResult* r) {
  return call(*this, e, ProcStart, xdr_VtSysManApplArgs, a, xdr_VtSysManPlainResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::stopAppl_7(VtCErrorListPool& e, VtSysManApplArgs* a, VtSysManPlainResult* r) {
  return call(*this, e, ProcStop, xdr_VtSysManApplArgs, a, xdr_VtSysManPlainResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::applyAppl_8(VtCErrorListPool& e, VtSysManApplArgs* a, VtSysManPlainResult* r) {
  return call(*this, e, ProcApply, xdr_VtSysManApplArgs, a, xdr_VtSysManPlainResult, r);
}
// The returned int is the status of the call, not the answer. The reply has just its result code
// and error list to carry that.
int VT_RPC_PROG_SYSMAN_HOST2Client::isBusy_9(VtCErrorListPool& e, VtSysManApplArgs* a, VtSysManPlainResult* r) {
  return call(*this, e, ProcBusy, xdr_VtSysManApplArgs, a, xdr_VtSysManPlainResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::getApplInfo_10(VtCErrorListPool& e, VtSysManInfoArgs* a, VtSysManValueResult* r) {
  return call(*this, e, ProcGetInfo, xdr_VtSysManInfoArgs, a, xdr_VtSysManValueResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::getApplications_11(VtCErrorListPool& e, VtSysManApplArgs* a,
                                                       VtSysManValueResult* r) {
  return call(*this, e, ProcListApplications, xdr_VtSysManApplArgs, a, xdr_VtSysManValueResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::downloadAppl_13(VtCErrorListPool& e, VtSysManApplArgs* a, VtSysManPlainResult* r) {
  return call(*this, e, ProcDownload, xdr_VtSysManApplArgs, a, xdr_VtSysManPlainResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::resetRealTimeEnvironment_14(VtCErrorListPool& e, VtSysManResetArgs* a,
                                                                VtSysManPlainResult* r) {
  return call(*this, e, ProcReset, xdr_VtSysManResetArgs, a, xdr_VtSysManPlainResult, r);
}
// The directory, name and error list in the reply are allocated by the decode; the caller releases
// them with xdr_free and xdr_VtSysManLoadFileResult.
int VT_RPC_PROG_SYSMAN_HOST2Client::loadFile_15(VtCErrorListPool& e, VtSysManLoadFileArgs* a,
                                                VtSysManLoadFileResult* r) {
  return call(*this, e, ProcLoadFile, xdr_VtSysManLoadFileArgs, a, xdr_VtSysManLoadFileResult, r);
}
int VT_RPC_PROG_SYSMAN_HOST2Client::getFileInfo_16(VtCErrorListPool& e, VtSysManApplArgs* a,
                                                   VtSysManFileListResult* r) {
  return call(*this, e, ProcListFiles, xdr_VtSysManApplArgs, a, xdr_VtSysManFileListResult, r);
}
