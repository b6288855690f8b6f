// The client of the boards' system-manager program (0x2004006 version 2, TCP): one stub per
// procedure. Each clears the result record, calls, and when the call went through merges a
// non-empty error list of the reply into the caller's list. The stubs return 0 or -2; the
// caller releases the decoded result with freeResults and the same routine.
#pragma once

#include "ApplCtlAP/VtSysManRecords.h"
#include "VtHIMBase/VtCRpcClient.h"

class VTSYSMAN_API VT_RPC_PROG_SYSMAN_HOST2Client : public VtCRpcClient {
 public:
  VT_RPC_PROG_SYSMAN_HOST2Client(VtCErrorListPool& errors, void* deviceHandle);

  int registerAppl_1(VtCErrorListPool& errors, VtSysManRequest* args, VtSysManRegisterResult* result);
  int setApplParameter_2(VtCErrorListPool& errors, VtSysManParameterArgs* args, VtSysManPlainResult* result);
  int initAppl_3(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManPlainResult* result);
  int downloadApplOnly_4(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManPlainResult* result);
  int unloadAppl_5(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManPlainResult* result);
  int startAppl_6(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManPlainResult* result);
  int stopAppl_7(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManPlainResult* result);
  int applyAppl_8(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManPlainResult* result);
  int isBusy_9(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManPlainResult* result);
  int getApplInfo_10(VtCErrorListPool& errors, VtSysManInfoArgs* args, VtSysManValueResult* result);
  int getApplications_11(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManValueResult* result);
  int downloadAppl_13(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManPlainResult* result);
  int resetRealTimeEnvironment_14(VtCErrorListPool& errors, VtSysManResetArgs* args, VtSysManPlainResult* result);
  int loadFile_15(VtCErrorListPool& errors, VtSysManLoadFileArgs* args, VtSysManLoadFileResult* result);
  int getFileInfo_16(VtCErrorListPool& errors, VtSysManApplArgs* args, VtSysManFileListResult* result);
};
