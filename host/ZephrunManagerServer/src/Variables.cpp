/*
 * Presents the variables reported by the engine as COM objects and moves their values between a
 * client's double and the board's memory. The collection opens its message queue, reads the
 * variable records through it, wraps each new record in an object and tells the event sinks about
 * it. A later refresh asks only for records not yet read successfully. Each variable keeps its
 * record and the queue's handle; on access, the record's data type selects a layout, and the
 * layout decides how the raw bits become a number and which numbers may be written.
 */
#include "Variables.hpp"

#include <cmath>
#include <cstring>

#include "EventFanOut.hpp"
#include "HostMessageQueue.hpp"
#include "Sequence.hpp"
#include "ServerModule.hpp"

namespace zpr::manager {

using com::E_POINTER;
using com::S_OK;

const com::InterfaceInfo& IRTVariable::info() {
  // Value appears twice under id 8 because a property's getter and setter share one dispatch id.
  static const com::InterfaceInfo table{IRTVariable::iid,
                                        "IRTVariable",
                                        {
                                            com::propget<&IRTVariable::get_Name>(1, "Name"),
                                            com::propget<&IRTVariable::get_DataType>(2, "DataType"),
                                            com::propget<&IRTVariable::get_Address>(3, "Address"),
                                            com::propget<&IRTVariable::get_Flags>(4, "Flags"),
                                            com::propget<&IRTVariable::get_Description>(5, "Description"),
                                            com::propget<&IRTVariable::get_PathName>(6, "PathName"),
                                            com::propget<&IRTVariable::get_SequenceName>(7, "SequenceName"),
                                            com::propget<&IRTVariable::get_Value>(8, "Value"),
                                            com::propput<&IRTVariable::put_Value>(8, "Value"),
                                        }};
  return table;
}

const com::InterfaceInfo& IRTVariables::info() {
  // Id 0 makes Item the default member, and _NewEnum is what For Each loops in script clients ask
  // for.
  static const com::InterfaceInfo table{IRTVariables::iid,
                                        "IRTVariables",
                                        {
                                            com::member<&IRTVariables::Item>(0, "Item"),
                                            com::propget<&IRTVariables::get_Count>(1, "Count"),
                                            com::propget<&IRTVariables::get__NewEnum>(com::DISPID_NEWENUM, "_NewEnum"),
                                        }};
  return table;
}

const com::InterfaceInfo& IRTVariablesEvents::info() {
  // AddVariable fires the event by this id, 1, so the two must stay in step.
  static const com::InterfaceInfo table{IRTVariablesEvents::iid,
                                        "IRTVariablesEvents",
                                        {
                                            com::member<&IRTVariablesEvents::OnVariableEvent>(1, "OnVariableEvent"),
                                        }};
  return table;
}

// ---- value layouts -----------------------------------------------------------------------

// Even codes are values, odd ones pointers to them (which the host does not follow).
bool valueLayoutOf(std::uint32_t dataType, ValueLayout& layout) {
  // Codes without an entry, the odd ones and 12 among them, answer false and leave layout
  // untouched; callers turn that into error 140.
  switch (dataType) {
    case 0:
    case 2: layout = {ValueLayout::Float, 4}; return true;
    case 4: layout = {ValueLayout::Float, 8}; return true;
    case 6: layout = {ValueLayout::Signed, 4}; return true;
    case 8: layout = {ValueLayout::Signed, 1}; return true;
    case 10: layout = {ValueLayout::Signed, 2}; return true;
    case 14: layout = {ValueLayout::Unsigned, 1}; return true;
    case 16: layout = {ValueLayout::Unsigned, 2}; return true;
    case 18: layout = {ValueLayout::Unsigned, 4}; return true;
    default: return false;
  }
}

// Gives the bits to store for a value, or false when the layout cannot hold it. Nothing is clamped
// or rounded to a whole number, so a client gets an error instead of a different number on the
// board.
bool bitsFromValue(const ValueLayout& layout, double value, std::uint64_t& bits) {
  if (layout.kind == ValueLayout::Float) {
    if (layout.bytes == 8) {
      std::memcpy(&bits, &value, 8);
      return true;
    }
    // The limit is the largest finite float. A finite value beyond it is refused, while infinities
    // and NaN pass, since a float can represent them.
    if (std::isfinite(value) && std::fabs(value) > 3.4028234663852886e38) return false;
    const float f = static_cast<float>(value);
    std::uint32_t w;
    std::memcpy(&w, &f, 4);
    bits = w;
    return true;
  }
  // Integers take whole numbers only: 2.5, infinities and NaN are refused. The checks must precede
  // the casts below, because converting a double outside the integer's range is undefined.
  if (!std::isfinite(value) || value != std::trunc(value)) return false;
  const unsigned width = layout.bytes * 8;
  if (layout.kind == ValueLayout::Signed) {
    // For one byte the limit is 128, so -128 to 127 pass. The mask then cuts the sign extension:
    // -1 becomes 0xFF.
    const double limit = std::ldexp(1.0, int(width) - 1);
    if (value < -limit || value >= limit) return false;
    bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) & ((std::uint64_t{1} << width) - 1);
    return true;
  }
  // For one byte, 0 to 255 pass and 256 is refused.
  if (value < 0 || value >= std::ldexp(1.0, int(width))) return false;
  bits = static_cast<std::uint64_t>(value);
  return true;
}

// The reverse of bitsFromValue. Bits above the layout's width may hold anything, since they are
// cut off here; get_Value relies on this when it passes a word that still contains neighbouring
// bytes.
double valueFromBits(const ValueLayout& layout, std::uint64_t bits) {
  if (layout.kind == ValueLayout::Float) {
    if (layout.bytes == 8) {
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    const auto w = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &w, 4);
    return f;
  }
  const unsigned width = layout.bytes * 8;
  // Shifting a 64-bit number by 64 is undefined, hence the separate case.
  const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  bits &= mask;
  if (layout.kind == ValueLayout::Unsigned) return double(bits);
  const std::uint64_t sign = std::uint64_t{1} << (width - 1);
  // Extends the sign without a branch: for one byte 0xFE, 0xFE ^ 0x80 is 126, and 126 - 128 gives
  // -2. A positive 5 becomes 133 and then 5 again.
  return double(static_cast<std::int64_t>((bits ^ sign) - sign));
}

namespace {

// Where a value narrower than a word sits in its word: the PowerPC boards (9, 10) hold
// the lowest address in the word's high byte.
unsigned shiftInWord(std::uint16_t boardType, std::uint32_t address, unsigned bytes) {
  const unsigned offset = address & 3u;
  const bool bigEndian = boardType == 9 || boardType == 10;
  // The byte at offset 0 needs a shift of 24 on a big-endian board and 0 on the others; two bytes
  // at offset 2 need 0 and 16. The value has to lie within one word.
  return bigEndian ? (4 - offset - bytes) * 8 : offset * 8;
}

std::string numberText(double v) {
  char text[64];
  // 17 significant digits identify a double exactly, so the error text shows the very value that
  // was refused.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

}  // namespace

// ---- the variable --------------------------------------------------------------------------

std::string VtCVariable::GetName() { return std::string(record_.name, strnlen(record_.name, sizeof record_.name)); }

// Has to run before the value is accessed: the record supplies address and type, and the handle
// goes into each hardware call. The handle is kept as a plain pointer and not closed here.
void VtCVariable::SetRecord(const vtzpr_dynamic_variableobject_export& record, vtzpr_handle* handle) {
  record_ = record;
  handle_ = handle;
}

// Shared by the four text properties. The field's size goes along because the record's texts are
// fixed-size arrays.
HRESULT VtCVariable::text(const char* field, std::size_t size, com::BSTR* out) {
  if (!out) return E_POINTER;
  *out = com::bstrFromUtf8(FieldText(field, size));
  return S_OK;
}

HRESULT VtCVariable::get_Name(com::BSTR* name) { return text(record_.name, sizeof record_.name, name); }
HRESULT VtCVariable::get_Description(com::BSTR* t) { return text(record_.description, sizeof record_.description, t); }
HRESULT VtCVariable::get_PathName(com::BSTR* t) { return text(record_.path_name, sizeof record_.path_name, t); }
HRESULT VtCVariable::get_SequenceName(com::BSTR* t) {
  return text(record_.sequence_name, sizeof record_.sequence_name, t);
}

HRESULT VtCVariable::get_DataType(std::int32_t* type) {
  if (!type) return E_POINTER;
  *type = std::int32_t(record_.data_type);
  return S_OK;
}
// The property is signed, so addresses from 0x80000000 up come out negative with their bits
// unchanged.
HRESULT VtCVariable::get_Address(std::int32_t* address) {
  if (!address) return E_POINTER;
  *address = std::int32_t(record_.address);
  return S_OK;
}
HRESULT VtCVariable::get_Flags(std::int32_t* flags) {
  if (!flags) return E_POINTER;
  *flags = std::int32_t(record_.flags);
  return S_OK;
}

// Exactly the variable's own bytes move: the 8-byte float as the two words of the board's
// order, a word as one word, a narrower value out of its word (never written back, since
// that would store the neighbouring bytes as they were read).
HRESULT VtCVariable::get_Value(double* value) {
  if (!value) return E_POINTER;
  if (HRESULT hr = IsValid(true); com::FAILED(hr)) return hr;
  VtCHardwareAccess* hw = hardware();
  if (!hw) return E_POINTER;
  ValueLayout layout{};
  if (!valueLayoutOf(record_.data_type, layout))
    return RaiseComError(ZPRCreateError(140, GetName(), std::to_string(record_.data_type)));
  // Eight-byte values bypass the bit conversion, because ReadValue delivers the double itself.
  if (layout.bytes == 8) return RaiseComError(hw->ReadValue(handle_, record_.address, *value));
  std::uint32_t word = 0;
  // Narrow values are fetched through the aligned word around them: address 0x1002 reads the word
  // at 0x1000. If that word is 0xFFFE1234, a signed two-byte value there is 0xFFFE, or -2, on a
  // little-endian board and 0x1234, or 4660, on a big-endian one.
  const std::uint32_t at = layout.bytes == 4 ? record_.address : record_.address & ~3u;
  if (HRESULT hr = hw->ReadWord(handle_, at, word); com::FAILED(hr)) return RaiseComError(hr);
  const unsigned shift = layout.bytes == 4 ? 0 : shiftInWord(hw->boardType(), record_.address, layout.bytes);
  *value = valueFromBits(layout, word >> shift);
  return S_OK;
}

HRESULT VtCVariable::put_Value(double value) {
  if (HRESULT hr = IsValid(true); com::FAILED(hr)) return hr;
  VtCHardwareAccess* hw = hardware();
  if (!hw) return E_POINTER;
  ValueLayout layout{};
  // One- and two-byte variables can be read but not written; they get the same error 140 as an
  // unknown type.
  if (!valueLayoutOf(record_.data_type, layout) || layout.bytes < 4)
    return RaiseComError(ZPRCreateError(140, GetName(), std::to_string(record_.data_type)));
  std::uint64_t bits = 0;
  // Checked before any hardware call, so a refused value leaves the board's memory as it was.
  if (!bitsFromValue(layout, value, bits)) return RaiseComError(ZPRCreateError(141, GetName(), numberText(value)));
  if (layout.bytes == 8) return RaiseComError(hw->WriteValue(handle_, record_.address, value));
  return RaiseComError(hw->WriteWord(handle_, record_.address, static_cast<std::uint32_t>(bits)));
}

HRESULT VtCVariable::InterfaceSupportsErrorInfo(com::REFIID riid) {
  return riid == IRTVariable::iid ? S_OK : com::S_FALSE;
}

// ---- the collection ----------------------------------------------------------------------

VtCVariables::VtCVariables() : events_(*this, IID_IRTVariablesEvents) {}

VtCVariables::~VtCVariables() { events_.unadviseAll(); }

// Enumeration is not offered; clients reach the single event source through FindConnectionPoint.
HRESULT VtCVariables::EnumConnectionPoints(void** out) {
  if (out) *out = nullptr;
  return com::E_NOTIMPL;
}

HRESULT VtCVariables::FindConnectionPoint(com::REFIID riid, com::IConnectionPoint** out) {
  return com::findConnectionPoint({&events_}, riid, out);
}

HRESULT VtCVariables::InterfaceSupportsErrorInfo(com::REFIID riid) {
  return riid == IRTVariables::iid ? S_OK : com::S_FALSE;
}

// The queue has to be opened first, because RefreshVariables looks it up again and answers
// E_POINTER without it.
HRESULT VtCVariables::FinalConstruct() {
  VtCHostMessageQueue* queue = nullptr;
  if (HRESULT hr = OpenHostMessageQueue(GetName(), std::uint32_t(id()), kVcmGlobalControl, &queue); com::FAILED(hr))
    return hr;
  if (!queue) return E_POINTER;
  return RefreshVariables();
}

// Two records count as the same variable when type, address, name and sequence name agree. Path,
// description and flags are not compared, so a change in those alone creates no new object. The
// comparisons are bounded by the field size, as a full field may lack a terminator.
bool VtCVariables::holds(const vtzpr_dynamic_variableobject_export& r) const {
  for (const auto& e : items_) {
    const VtCVariable* v = objectOf(e);
    if (!v) continue;
    const auto& o = v->record();
    if (o.data_type == r.data_type && o.address == r.address && std::strncmp(o.name, r.name, sizeof o.name) == 0 &&
        std::strncmp(o.sequence_name, r.sequence_name, sizeof o.sequence_name) == 0)
      return true;
  }
  return false;
}

// Indices from the number already read on are asked for, and those whose read failed
// before. A record the collection already holds (the engine reporting fewer and then more
// again) gives no second object.
HRESULT VtCVariables::RefreshVariables() {
  VtCHostMessageQueue* queue = FindQueue(kVcmGlobalControl);
  VtCHardwareAccess* hw = hardware();
  if (!queue || !hw) return E_POINTER;
  int count = 0;
  HRESULT result = hw->NumberOfVariables(queue->handle(), count);
  // Leaving here keeps readCount_ and failedReads_ as they were, so the next refresh picks up at
  // the same place.
  if (com::FAILED(result)) return result;
  ZPRTrace("ZPR Variable count '%d'", count);
  for (int index = 0; index < count; ++index) {
    // With 5 indices read before, index 2 failed and a count of 8 now, this pass asks for 2, 5, 6
    // and 7.
    if (index < readCount_ && !failedReads_.count(index)) continue;
    vtzpr_dynamic_variableobject_export record{};
    result = hw->VariableInfo(queue->handle(), index, record);
    if (com::FAILED(result)) {
      // One unreadable record does not stop the pass; its index is remembered for the next
      // refresh.
      failedReads_.insert(index);
      continue;
    }
    failedReads_.erase(index);
    if (holds(record)) continue;
    com::ComPtr<IRTVariable> added;
    AddVariable(queue->handle(), record, added.put());
  }
  // Indices the engine no longer reports are forgotten. Should the count grow again, they lie at
  // or above readCount_ and are asked for anyway: after a fall from 8 to 5, a return to 8 reads 5
  // to 7 again, and holds() filters out the known ones.
  failedReads_.erase(failedReads_.lower_bound(count), failedReads_.end());
  readCount_ = count;
  return result;
}

HRESULT VtCVariables::AddVariable(vtzpr_handle* handle, const vtzpr_dynamic_variableobject_export& record,
                                  IRTVariable** variable) {
  if (!variable) return E_POINTER;
  *variable = nullptr;
  // Copies up to the terminator or the field's end, whichever comes first, since a full field need
  // not be terminated.
  auto field = [](const char* f, std::size_t n) { return std::string(f, strnlen(f, n)); };
  const std::string name = field(record.name, sizeof record.name);
  ZPRSubmitInfo(100, GetName(), name);
  ZPRTrace("\tZPR Variable Name:        '%s'", name.c_str());
  ZPRTrace("\tZPR Variable PathName:    '%s'", field(record.path_name, sizeof record.path_name).c_str());
  ZPRTrace("\tZPR Variable Description: '%s'", field(record.description, sizeof record.description).c_str());
  ZPRTrace("\tZPR Variable SequenceName:'%s'", field(record.sequence_name, sizeof record.sequence_name).c_str());
  ZPRTrace("\tZPR Variable Address:     '0x%X'", record.address);
  ZPRTrace("\tZPR Variable DataType:    '%d'", int(record.data_type));
  ZPRTrace("\tZPR Variable Flags:       '%d'", int(record.flags));
  auto v = com::makeObject<VtCVariable>();
  // The variable gets the collection's name and id and the hardware object as its liveness source.
  // A failure returns before anything is added or announced.
  if (HRESULT hr = v->Initialize(VtCZephrunManagerBase::GetName(), id(), static_cast<BoardLiveness*>(hardware()));
      com::FAILED(hr))
    return hr;
  // Set before the variable is added and announced, so a sink reading it from within the event
  // finds its name, address and type.
  v->SetRecord(record, handle);
  const HRESULT hr = Add(v.get());
  v->QueryInterface(IRTVariable::iid, reinterpret_cast<void**>(variable));
  // Sinks receive the variable itself as the only argument. The callback looks at each sink's
  // result and merely traces those that are gone.
  fireToSinks(events_, 1, {com::Variant::dispatch(v.get())}, kSinkCallTimeoutMs,
              [](com::DWORD, HRESULT r, const com::VARIANT&) {
                if (sinkIsGone(r))
                  ZPRTrace(
                      "The event object handle of Variable is already invalid. The object will be removed from "
                      "collection. You must call OBJ.close() method before destroy the event object.");
              });
  return hr;
}

// Cuts the variables off first and the collection last. The entries stay in items_, and objects
// that clients still hold remain valid COM objects, only detached.
void VtCVariables::DetachAll() {
  for (auto& e : items_)
    if (VtCVariable* v = objectOf(e)) v->Detach();
  Detach();
}

}  // namespace zpr::manager
