// XDR routines of the system-manager program's records. Strings, value arrays, file lists
// and error lists are bounded so that a board's announcement cannot make the host allocate
// without limit.
#include "ApplCtlAP/VtSysManRecords.h"

using namespace VtNSysManRecords;

namespace {

// One routine serves encoding, decoding and freeing, as the XDR stream's operation decides. A
// decoded length above TextMax fails before memory is allocated for it. The char** signature also
// lets xdrArray use this as an element routine.
bool_t xdrText(XDR* xdrs, char** text) { return xdr_string(xdrs, text, TextMax); }


// The locals give xdr_bytes the pointer and length types it expects. Both are copied back even on
// failure, so that memory allocated by a broken decode stays reachable for xdr_free, and a freed
// pointer comes back as null.
bool_t xdrErrorList(XDR* xdrs, VtHIMSBytes* bytes) {
  auto* data = reinterpret_cast<char*>(bytes->data);
  u_int length = bytes->length;
  bool_t ok = xdr_bytes(xdrs, &data, &length, VtNHIMSRecords::ErrorListMax);
  bytes->data = reinterpret_cast<std::uint8_t*>(data);
  bytes->length = length;
  return ok;
}

// When decoding into a null pointer, xdr_array checks the count against the bound, allocates that
// many zeroed elements and runs the routine on each. Pointer and count are stored before the
// outcome is returned, so a decode that stops halfway can still be freed.
template <class T>
bool_t xdrArray(XDR* xdrs, T** items, std::uint32_t* count, std::uint32_t bound, bool_t (*routine)(XDR*, T*)) {
  auto* data = reinterpret_cast<char*>(*items);
  u_int n = *count;
  bool_t ok = xdr_array(xdrs, &data, &n, bound, sizeof(T), reinterpret_cast<xdrproc_t>(routine));
  *items = reinterpret_cast<T*>(data);
  *count = n;
  return ok;
}

bool_t xdrWord(XDR* xdrs, std::uint32_t* word) { return xdr_u_int32_t(xdrs, word); }

}  // namespace

extern "C" {

bool_t xdr_VtSysManRequest(XDR* xdrs, VtSysManRequest* r) {
  return xdr_u_int32_t(xdrs, &r->firstWord) && xdr_u_int32_t(xdrs, &r->accessKey);
}

// The kind goes first and selects the one member that follows: a hyper of 0x123456789 travels as
// 4, 0x1, 0x23456789. Freeing switches on the same field, so changing the kind of a decoded value
// would leave its array or text unreleased.
bool_t xdr_VtSysManValue(XDR* xdrs, VtSysManValue* v) {
  if (!xdr_int32_t(xdrs, &v->kind)) return FALSE;
  switch (v->kind) {
    case KindNumber: return xdr_u_int32_t(xdrs, &v->number);
    case KindDouble: return xdr_double(xdrs, &v->real);
    case KindText: return xdrText(xdrs, &v->text);
    case KindNumbers: return xdrArray(xdrs, &v->numbers, &v->numberCount, NumbersMax, xdrWord);
    case KindHyper: return xdr_int64_t(xdrs, &v->hyper);
    case KindTexts: return xdrArray(xdrs, &v->texts, &v->textCount, TextsMax, xdrText);
    default: return TRUE;  // other kinds carry nothing
  }
}

bool_t xdr_VtSysManApplArgs(XDR* xdrs, VtSysManApplArgs* a) {
  return xdr_VtSysManRequest(xdrs, &a->header) && xdr_u_int32_t(xdrs, &a->application);
}

bool_t xdr_VtSysManParameterArgs(XDR* xdrs, VtSysManParameterArgs* a) {
  return xdr_VtSysManRequest(xdrs, &a->header) && xdr_u_int32_t(xdrs, &a->application) &&
         xdr_u_int32_t(xdrs, &a->parameterId) && xdr_VtSysManValue(xdrs, &a->value);
}

bool_t xdr_VtSysManInfoArgs(XDR* xdrs, VtSysManInfoArgs* a) {
  return xdr_VtSysManRequest(xdrs, &a->header) && xdr_u_int32_t(xdrs, &a->application) &&
         xdr_u_int32_t(xdrs, &a->informationId);
}

bool_t xdr_VtSysManResetArgs(XDR* xdrs, VtSysManResetArgs* a) {
  return xdr_VtSysManRequest(xdrs, &a->header) && xdr_u_int32_t(xdrs, &a->mode) && xdr_u_int32_t(xdrs, &a->forced);
}

bool_t xdr_VtSysManLoadFileArgs(XDR* xdrs, VtSysManLoadFileArgs* a) {
  return xdr_VtSysManRequest(xdrs, &a->header) && xdr_u_int32_t(xdrs, &a->application) &&
         xdr_u_int32_t(xdrs, &a->fileType) && xdrText(xdrs, &a->localPath) && xdrText(xdrs, &a->targetName) &&
         xdrText(xdrs, &a->description) && xdr_u_int32_t(xdrs, &a->flags);
}

// The shortest reply is two words, the result and a zero length for an empty error list.
bool_t xdr_VtSysManPlainResult(XDR* xdrs, VtSysManPlainResult* r) {
  return xdr_int32_t(xdrs, &r->result) && xdrErrorList(xdrs, &r->errorList);
}

bool_t xdr_VtSysManRegisterResult(XDR* xdrs, VtSysManRegisterResult* r) {
  return xdr_int32_t(xdrs, &r->result) && xdr_int32_t(xdrs, &r->application) && xdrText(xdrs, &r->firstText) &&
         xdrText(xdrs, &r->secondText) && xdrErrorList(xdrs, &r->errorList);
}

bool_t xdr_VtSysManValueResult(XDR* xdrs, VtSysManValueResult* r) {
  return xdr_int32_t(xdrs, &r->result) && xdr_VtSysManValue(xdrs, &r->value) && xdrErrorList(xdrs, &r->errorList);
}

// Here the remote name follows the error list, while the other replies end with that list. The
// order is the wire format and must not be tidied up.
bool_t xdr_VtSysManLoadFileResult(XDR* xdrs, VtSysManLoadFileResult* r) {
  return xdr_int32_t(xdrs, &r->result) && xdrText(xdrs, &r->remoteDirectory) && xdrErrorList(xdrs, &r->errorList) &&
         xdrText(xdrs, &r->remoteName);
}

// Takes at least four words: three empty texts, each a zero length, and the file type.
bool_t xdr_VtSysManFileRecord(XDR* xdrs, VtSysManFileRecord* f) {
  return xdrText(xdrs, &f->firstText) && xdrText(xdrs, &f->secondText) && xdrText(xdrs, &f->thirdText) &&
         xdr_u_int32_t(xdrs, &f->fileType);
}

// The chain stops at the first field that fails, so later fields keep what they held before.
// Callers therefore zero the record ahead of a decode.
bool_t xdr_VtSysManFileListResult(XDR* xdrs, VtSysManFileListResult* r) {
  return xdr_int32_t(xdrs, &r->result) && xdr_int32_t(xdrs, &r->word) &&
         xdrArray(xdrs, &r->files, &r->fileCount, FilesMax, xdr_VtSysManFileRecord) &&
         xdrErrorList(xdrs, &r->errorList);
}

}  // extern "C"
