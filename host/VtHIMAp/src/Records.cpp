// XDR routines of the host-interface programs' records. The criterion list is walked in a
// loop, not by recursion, so that a long list from a board costs no stack and stops at its
// bound; strings, error lists and holder arrays are bounded likewise.
#include <cstdlib>
#include <cstring>

#include "VtHIMAp/VtHIMSRecords.h"

using namespace VtNHIMSRecords;

namespace {

// Translates the records of the host-interface programs to and from XDR. Each routine serves
// encoding, decoding and freeing, chosen by x_op, so the order of calls in it is the order on the
// wire and must not change. Words, texts and byte blocks have small helpers; the criterion
// routines build on these, and the request and reply routines on both. A false return stops a
// record midway, and what decoding allocated until then is left for a pass in free mode. Records
// must be zeroed before decoding, because the XDR library allocates only where it finds a null
// pointer.
bool_t xdrWords(XDR* xdrs, std::uint32_t* words, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if (!xdr_u_int32_t(xdrs, &words[i])) return FALSE;
  return TRUE;
}

bool_t xdrText(XDR* xdrs, char** text) { return xdr_string(xdrs, text, TextMax); }

// Goes through locals of the types that xdr_bytes expects. They are written back even on failure,
// so that a buffer allocated by a decode that broke off can still be freed, and a freed one leaves
// a null pointer behind.
bool_t xdrBytes(XDR* xdrs, VtHIMSBytes* bytes) {
  auto* data = reinterpret_cast<char*>(bytes->data);
  u_int length = bytes->length;
  bool_t ok = xdr_bytes(xdrs, &data, &length, ErrorListMax);
  bytes->data = reinterpret_cast<std::uint8_t*>(data);
  bytes->length = length;
  return ok;
}

// A fixed vector of XDR characters (four bytes each on the wire).
bool_t xdrCharVector(XDR* xdrs, char* chars, unsigned count) {
  return xdr_vector(xdrs, chars, count, sizeof(char), reinterpret_cast<xdrproc_t>(xdr_char));
}

// Leaves out the link to the next criterion, which the list routine handles itself.
bool_t xdrCriterionHead(XDR* xdrs, VtHIMSSearchCriterion* c) {
  return xdr_u_int32_t(xdrs, &c->type) && xdr_VtHIMSCriterionValue(xdrs, &c->value);
}

}  // namespace

extern "C" {

// The kind travels first and decides which fields follow. In free mode the same branch releases
// the texts of that kind, so the kind must not be changed between decoding and freeing.
bool_t xdr_VtHIMSCriterionValue(XDR* xdrs, VtHIMSCriterionValue* v) {
  if (!xdr_int32_t(xdrs, &v->kind)) return FALSE;
  switch (v->kind) {
    case 0: return xdr_u_int32_t(xdrs, &v->number);
    case 1: return xdr_double(xdrs, &v->real);
    case 2: return xdrText(xdrs, &v->text);
    case 3:
      return xdrWords(xdrs, v->k3Words4, 4) && xdrWords(xdrs, v->k3Words2a, 2) && xdrWords(xdrs, v->k3Words2b, 2) &&
             xdrText(xdrs, &v->k3Text);
    case 4:
      if (!xdrWords(xdrs, v->k4Words4, 4) || !xdr_u_int32_t(xdrs, &v->k4Word1) || !xdr_u_int32_t(xdrs, &v->k4Word2) ||
          !xdr_u_int32_t(xdrs, &v->k4Word3))
        return FALSE;
      for (char*& text : v->k4Texts)
        if (!xdrText(xdrs, &text)) return FALSE;
      return TRUE;
    // Any other kind consists of the kind word alone and counts as success.
    default: return TRUE;
  }
}

// The head lives in the caller's record; the criteria behind it are malloc'ed on decode and
// freed (and the links cleared) in free mode.
bool_t xdr_VtHIMSSearchCriterion(XDR* xdrs, VtHIMSSearchCriterion* list) {
  if (xdrs->x_op == XDR_FREE) {
    // The head belongs to the caller, so only its value is released; the link is saved here before
    // it is cleared.
    VtHIMSSearchCriterion* c = list->next;
    xdr_VtHIMSCriterionValue(xdrs, &list->value);
    list->next = nullptr;
    while (c) {
      // The link must be read before the criterion that holds it is freed.
      VtHIMSSearchCriterion* after = c->next;
      xdr_VtHIMSCriterionValue(xdrs, &c->value);
      std::free(c);
      c = after;
    }
    return TRUE;
  }
  VtHIMSSearchCriterion* c = list;
  for (std::uint32_t n = 1;; ++n) {
    if (!xdrCriterionHead(xdrs, c)) return FALSE;
    // A flag after each criterion tells whether another follows, so two criteria travel as head,
    // 1, head, 0. When encoding, the flag comes from the link; when decoding, xdr_bool overwrites
    // it.
    bool_t more = c->next != nullptr;
    if (!xdr_bool(xdrs, &more)) return FALSE;
    if (!more) {
      if (xdrs->x_op == XDR_DECODE) c->next = nullptr;
      return TRUE;
    }
    // Checked only when another criterion is announced: a list of exactly CriterionCountMax has
    // already returned above, and one more fails before anything is allocated for it.
    if (n >= CriterionCountMax) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
      // Zeroed memory matters twice: the null text pointers make the XDR library allocate the
      // texts, and the null link ends the list properly if decoding breaks off at this criterion.
      // It pairs with std::free in free mode.
      c->next = static_cast<VtHIMSSearchCriterion*>(std::calloc(1, sizeof(VtHIMSSearchCriterion)));
      if (!c->next) return FALSE;
    }
    c = c->next;
  }
}

// The type text is a fixed block of bytes without a length in front, unlike the two texts at the
// end, which carry their own length.
bool_t xdr_VtHIMSBoardDescription(XDR* xdrs, VtHIMSBoardDescription* d) {
  return xdr_opaque(xdrs, d->typeText, sizeof d->typeText) && xdrWords(xdrs, d->words, 5) &&
         xdrText(xdrs, &d->firstText) && xdrText(xdrs, &d->secondText);
}

bool_t xdr_VtHIMSDiscoveryReply(XDR* xdrs, VtHIMSDiscoveryReply* r) {
  if (!xdr_u_int32_t(xdrs, &r->status) || !xdr_u_int32_t(xdrs, &r->word2) ||
      !xdr_VtHIMSBoardDescription(xdrs, &r->description) || !xdr_int32_t(xdrs, &r->pairKind))
    return FALSE;
  // The pair is on the wire only for kind 0. For other kinds the next word follows directly, so
  // reading the pair regardless would shift the rest of the record by eight bytes.
  if (r->pairKind == 0 && !xdrWords(xdrs, r->pair, 2)) return FALSE;
  return xdr_u_int32_t(xdrs, &r->wordAfterPair) && xdrBytes(xdrs, &r->errorList) && xdrText(xdrs, &r->thirdText) &&
         xdrText(xdrs, &r->typeName) && xdr_u_int32_t(xdrs, &r->boardType);
}

bool_t xdr_VtHIMSDiscoverArgs(XDR* xdrs, VtHIMSDiscoverArgs* a) {
  return xdr_u_int32_t(xdrs, &a->marker) && xdr_VtHIMSSearchCriterion(xdrs, &a->criteria);
}

namespace {

// The common start of the set, get and apply requests. A change here alters the wire format of all
// three.
bool_t xdrConfigHead(XDR* xdrs, std::uint32_t* marker, std::uint32_t* forced, std::uint32_t* key,
                     VtHIMSSearchCriterion* criteria) {
  return xdr_u_int32_t(xdrs, marker) && xdr_u_int32_t(xdrs, forced) && xdr_u_int32_t(xdrs, key) &&
         xdr_VtHIMSSearchCriterion(xdrs, criteria);
}

// The common start of the three configuration results; what follows it differs for each.
bool_t xdrConfigResultHead(XDR* xdrs, std::uint32_t* status, std::uint32_t* word2, std::int32_t* result) {
  return xdr_u_int32_t(xdrs, status) && xdr_u_int32_t(xdrs, word2) && xdr_int32_t(xdrs, result);
}

}  // namespace

bool_t xdr_VtHIMSConfigSetArgs(XDR* xdrs, VtHIMSConfigSetArgs* a) {
  return xdrConfigHead(xdrs, &a->marker, &a->forced, &a->accessKey, &a->criteria) &&
         xdr_u_int32_t(xdrs, &a->parameter) && xdr_VtHIMSCriterionValue(xdrs, &a->value);
}

bool_t xdr_VtHIMSConfigGetArgs(XDR* xdrs, VtHIMSConfigGetArgs* a) {
  return xdrConfigHead(xdrs, &a->marker, &a->forced, &a->accessKey, &a->criteria) && xdr_u_int32_t(xdrs, &a->parameter);
}

bool_t xdr_VtHIMSConfigApplyArgs(XDR* xdrs, VtHIMSConfigApplyArgs* a) {
  return xdrConfigHead(xdrs, &a->marker, &a->forced, &a->accessKey, &a->criteria);
}

bool_t xdr_VtHIMSConfigResult(XDR* xdrs, VtHIMSConfigResult* r) {
  return xdrConfigResultHead(xdrs, &r->status, &r->word2, &r->result) && xdrBytes(xdrs, &r->errorList);
}

bool_t xdr_VtHIMSConfigReadResult(XDR* xdrs, VtHIMSConfigReadResult* r) {
  return xdrConfigResultHead(xdrs, &r->status, &r->word2, &r->result) && xdr_VtHIMSCriterionValue(xdrs, &r->value) &&
         xdrBytes(xdrs, &r->errorList);
}

bool_t xdr_VtHIMSConfigApplyResult(XDR* xdrs, VtHIMSConfigApplyResult* r) {
  if (!xdrConfigResultHead(xdrs, &r->status, &r->word2, &r->result) || !xdr_int32_t(xdrs, &r->pairKind)) return FALSE;
  // As in the discovery reply, the two words are present only for kind 0.
  if (r->pairKind == 0 && !xdrWords(xdrs, r->pair, 2)) return FALSE;
  return xdrBytes(xdrs, &r->errorList);
}

bool_t xdr_VtHIMSResetRequest(XDR* xdrs, VtHIMSResetRequest* r) {
  return xdr_u_int32_t(xdrs, &r->marker) && xdr_VtHIMSSearchCriterion(xdrs, &r->criteria) &&
         xdr_u_int32_t(xdrs, &r->mode);
}

// The short word takes four bytes on the wire, as XDR has no smaller unit. The address array
// carries its count and is refused above HostAddressMax.
bool_t xdr_VtHIMSBroadcastArgs(XDR* xdrs, VtHIMSBroadcastArgs* a) {
  auto* addresses = reinterpret_cast<char*>(a->hostAddresses);
  u_int count = a->hostAddressCount;
  bool_t ok = xdr_u_int32_t(xdrs, &a->firstWord) && xdr_u_int32_t(xdrs, &a->secondWord) &&
              xdr_u_int16_t(xdrs, &a->shortWord) &&
              xdr_array(xdrs, &addresses, &count, HostAddressMax, sizeof(std::uint32_t),
                        reinterpret_cast<xdrproc_t>(xdr_u_int32_t));
  // Written back before the result is tested, so the array stays reachable for freeing even if a
  // later step fails.
  a->hostAddresses = reinterpret_cast<std::uint32_t*>(addresses);
  a->hostAddressCount = count;
  return ok && xdr_VtHIMSSearchCriterion(xdrs, &a->criteria);
}

bool_t xdr_VtHIMSPlainResult(XDR* xdrs, VtHIMSPlainResult* r) {
  return xdr_u_int32_t(xdrs, &r->word) && xdr_int32_t(xdrs, &r->result) && xdrBytes(xdrs, &r->errorList);
}

bool_t xdr_VtHIMSLevelResult(XDR* xdrs, VtHIMSLevelResult* r) {
  return xdr_u_int32_t(xdrs, &r->word) && xdr_int32_t(xdrs, &r->result) && xdr_u_int32_t(xdrs, &r->accessKey) &&
         xdrBytes(xdrs, &r->errorList);
}

// Serves as the element routine for the holder array. Numbers take 8 + 16 + 16 = 40 bytes on the
// wire, then the texts follow.
bool_t xdr_VtHIMSAccessHolder(XDR* xdrs, VtHIMSAccessHolder* h) {
  if (!xdr_double(xdrs, &h->value) || !xdrWords(xdrs, h->words4, 4) || !xdrWords(xdrs, h->words, 4)) return FALSE;
  // Each text is sent at its full array length, whatever it holds, and each character takes four
  // bytes, so ten characters need 40.
  for (auto& text : h->texts)
    if (!xdrCharVector(xdrs, text, sizeof text)) return FALSE;
  return TRUE;
}

bool_t xdr_VtHIMSLevelResultEx(XDR* xdrs, VtHIMSLevelResultEx* r) {
  if (!xdr_u_int32_t(xdrs, &r->word) || !xdr_int32_t(xdrs, &r->result) || !xdr_u_int32_t(xdrs, &r->accessKey) ||
      !xdr_u_int32_t(xdrs, &r->holderBytes))
    return FALSE;
  auto* holders = reinterpret_cast<char*>(r->holders);
  u_int count = r->holderCount;
  // The element size is that of the structure in memory, by which xdr_array allocates and steps;
  // the wire size follows from the element routine.
  bool_t ok = xdr_array(xdrs, &holders, &count, HolderCountMax, sizeof(VtHIMSAccessHolder),
                        reinterpret_cast<xdrproc_t>(xdr_VtHIMSAccessHolder));
  // Pointer and count are stored even after a failure, so holders decoded until then can be freed.
  r->holders = reinterpret_cast<VtHIMSAccessHolder*>(holders);
  r->holderCount = count;
  return ok && xdrBytes(xdrs, &r->errorList);
}

bool_t xdr_VtHIMSLevelArgs(XDR* xdrs, VtHIMSLevelArgs* a) {
  return xdrWords(xdrs, a->hardwareAddress, 2) && xdrWords(xdrs, a->processThread, 2) &&
         xdr_u_int32_t(xdrs, &a->accessKey) && xdr_u_int32_t(xdrs, &a->level) && xdr_u_int32_t(xdrs, &a->application);
}

// Begins with the complete plain level arguments, so an extension of those would move the room and
// the text here as well.
bool_t xdr_VtHIMSLevelExArgs(XDR* xdrs, VtHIMSLevelExArgs* a) {
  return xdr_VtHIMSLevelArgs(xdrs, &a->level) && xdr_u_int32_t(xdrs, &a->room) && xdrText(xdrs, &a->text);
}

bool_t xdr_VtHIMSResetArgs(XDR* xdrs, VtHIMSResetArgs* a) {
  return xdr_u_int32_t(xdrs, &a->accessKey) && xdr_u_int32_t(xdrs, &a->mode);
}

bool_t xdr_VtHIMSMode(XDR* xdrs, std::uint32_t* mode) { return xdr_u_int32_t(xdrs, mode); }
bool_t xdr_VtHIMSKey(XDR* xdrs, std::uint32_t* key) { return xdr_u_int32_t(xdrs, key); }

}  // extern "C"
