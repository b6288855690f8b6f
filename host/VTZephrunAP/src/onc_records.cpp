// XDR routines of the engine's ONC program and the send-command record.
#include <cstring>

#include "VTZephrunAP/vtrpc.hpp"
#include "VTZephrunAP/vtzpr_onc.hpp"
#include "VTZephrunAP/vtzpr_types.hpp"

namespace vtzpr::onc {

namespace {

constexpr std::uint32_t kGlobalControl = 0xFFFFFFFFu;

// char x[N]: one XDR integer per character.
template <std::size_t N>
bool_t chars(XDR* xdrs, char (&field)[N]) {
  // The count N is not sent, so the array size in the structure is part of the wire format: a
  // char[16] takes 64 bytes. A field filled to its last character arrives without a terminating
  // zero.
  return xdr_vector(xdrs, field, N, sizeof(char), reinterpret_cast<xdrproc_t>(xdr_char));
}

// A length, the raw bytes and padding to 4: 5 bytes take 4 + 8 = 12. More than max bytes fails.
bool_t opaque(XDR* xdrs, VtHIMSBytes* b, std::uint32_t max) {
  auto* data = reinterpret_cast<char*>(b->data);
  u_int length = b->length;
  const bool_t ok = xdr_bytes(xdrs, &data, &length, max);
  // Copied back even on failure, since xdr_bytes may have allocated the buffer on decoding, or
  // freed and cleared it when releasing.
  b->data = reinterpret_cast<std::uint8_t*>(data);
  b->length = length;
  return ok;
}

bool_t text(XDR* xdrs, char** s) { return xdr_string(xdrs, s, TextMax); }

bool_t tail(XDR* xdrs, Tail* t) { return xdr_int(xdrs, &t->status) && opaque(xdrs, &t->errors, ErrorListMax); }

}  // namespace

bool_t xdr_u_int_arg(XDR* xdrs, std::uint32_t* value) { return xdr_u_int(xdrs, value); }
bool_t xdr_int_arg(XDR* xdrs, std::int32_t* value) { return xdr_int(xdrs, value); }

// Fields carry no tags, so this order is the wire format and must match the other side. The chain
// stops at the first field that fails and leaves the later ones untouched.
bool_t xdr_CreateArgs(XDR* xdrs, CreateArgs* a) {
  return text(xdrs, &a->archive) && text(xdrs, &a->archiveAgain) && text(xdrs, &a->description) &&
         xdr_int(xdrs, &a->channel) && xdr_int(xdrs, &a->priority) && opaque(xdrs, &a->arguments, BytesMax);
}

bool_t xdr_InitArgs(XDR* xdrs, InitArgs* a) { return text(xdrs, &a->libraryArchive) && text(xdrs, &a->trzFile); }

bool_t xdr_CommandArgs(XDR* xdrs, CommandArgs* a) {
  return xdr_int(xdrs, &a->global) && xdr_int(xdrs, &a->command) && xdr_u_int(xdrs, &a->target) &&
         opaque(xdrs, &a->arguments, BytesMax);
}

bool_t xdr_WriteDynvarArgs(XDR* xdrs, WriteDynvarArgs* a) {
  return xdr_u_int(xdrs, &a->address) && xdr_double(xdrs, &a->value);
}

bool_t xdr_DataStreamArgs(XDR* xdrs, DataStreamArgs* a) {
  return xdr_u_int(xdrs, &a->sequence) && xdr_u_int(xdrs, &a->index);
}

bool_t xdr_IntReply(XDR* xdrs, IntReply* r) { return xdr_int(xdrs, &r->value) && tail(xdrs, &r->tail); }

bool_t xdr_VoidReply(XDR* xdrs, VoidReply* r) { return tail(xdrs, &r->tail); }

bool_t xdr_InfoReply(XDR* xdrs, InfoReply* r) {
  return xdr_int(xdrs, &r->state) && chars(xdrs, r->name) && chars(xdrs, r->description) && chars(xdrs, r->fileName) &&
         xdr_int(xdrs, &r->channel) && xdr_int(xdrs, &r->priority) && tail(xdrs, &r->tail);
}

bool_t xdr_ExceptionReply(XDR* xdrs, ExceptionReply* r) {
  return chars(xdrs, r->type) && chars(xdrs, r->value) && chars(xdrs, r->traceback) && tail(xdrs, &r->tail);
}

bool_t xdr_RegistryEntryReply(XDR* xdrs, RegistryEntryReply* r) {
  // Sent without a count; the size of the array fixes how many words are expected.
  for (std::uint32_t& w : r->words)
    if (!xdr_u_int(xdrs, &w)) return FALSE;
  return chars(xdrs, r->name) && tail(xdrs, &r->tail);
}

bool_t xdr_RegistryDataReply(XDR* xdrs, RegistryDataReply* r) {
  return xdr_int(xdrs, &r->kind) && xdr_int(xdrs, &r->value) && tail(xdrs, &r->tail);
}

bool_t xdr_DoubleReply(XDR* xdrs, DoubleReply* r) { return xdr_double(xdrs, &r->value) && tail(xdrs, &r->tail); }

bool_t xdr_DynvarInfoReply(XDR* xdrs, DynvarInfoReply* r) {
  for (std::uint32_t& w : r->words)
    if (!xdr_u_int(xdrs, &w)) return FALSE;
  return chars(xdrs, r->text1) && chars(xdrs, r->text2) && chars(xdrs, r->text3) && chars(xdrs, r->text4) &&
         tail(xdrs, &r->tail);
}

bool_t xdr_DataStreamInfoReply(XDR* xdrs, DataStreamInfoReply* r) {
  auto* data = reinterpret_cast<char*>(r->description.data);
  u_int length = r->description.length;
  // Unlike opaque, each byte travels as a whole XDR integer after the count, so 5 bytes take 4 +
  // 20 = 24. The 1 is the element size in memory.
  const bool_t ok = xdr_int(xdrs, &r->length) &&
                    xdr_array(xdrs, &data, &length, DescriptionMax, 1, reinterpret_cast<xdrproc_t>(xdr_u_char));
  r->description.data = reinterpret_cast<std::uint8_t*>(data);
  r->description.length = length;
  return ok && tail(xdrs, &r->tail);
}

// Only the first two characters of the format are compared, and a null format counts as empty. For
// the global id with RT_GL_COMMAND_REMOVE, "%d" and 7, the record becomes global 1, target 7, no
// arguments.
int commandArgs(std::uint32_t sequenceId, int command, const char* format, va_list args, CommandArgs* out) {
  *out = {0, command, 0, {0, nullptr}};
  const char* f = format ? format : "";
  const bool bytesFirst = std::strncmp(f, "%r", 2) == 0;
  const bool global = sequenceId == kGlobalControl;
  // Only a sequence's run command takes a block; any other with one would lose it unseen.
  if (bytesFirst && (global || command != RT_SEQ_COMMAND_RUN)) return VTRPC_BAD_FORMAT;
  if (global) {
    out->global = 1;
    // Other global commands read nothing from args and leave the target 0.
    if (command != RT_GL_COMMAND_REMOVE) return 0;
    if (std::strncmp(f, "%d", 2) != 0) return VTRPC_BAD_FORMAT;
    out->target = static_cast<std::uint32_t>(va_arg(args, int));
    return 0;
  }
  // A format other than "%r" is ignored for a sequence, and its arguments stay unread.
  out->target = sequenceId;
  if (bytesFirst) {
    // The caller must pass the structure itself, by value, not a pointer to it.
    const byte_array_t block = va_arg(args, byte_array_t);
    // A null pointer with length 0 is accepted and sent as an empty block.
    if (block.length && !block.bytes) return VTRPC_BAD_FORMAT;
    // Only the pointer is stored, so the caller's block must live until the record is encoded;
    // BytesMax is checked there, not here.
    if (block.length > 0) out->arguments = {block.length, block.bytes};
  }
  return 0;
}

}  // namespace vtzpr::onc
