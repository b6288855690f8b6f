// Filters: a kind-1 filter selects boards for discovery, a kind-2 filter events. Each
// parameter keeps a "set" flag and its value; rules between parameters are checked when
// they are set, the whole when the filter is applied.
#include "Filters.h"

#include <cstring>
#include <new>

namespace vthim {
namespace {

using namespace VtNHIM;

// Keeps filter data behind handles: a filter is created empty, filled parameter by parameter, then
// frozen by VtHIM_applyFilter. Kind 1 goes straight to the search functions; kind 2 needs its
// sub-kind first, after which sub-kind 1 shares those search functions and sub-kind 2 takes a
// device and three lists. Sizes travel in and out: on a mismatch the call returns WrongSize and
// writes the size to use back to the caller. The exports take the API lock before they touch a
// handle, and the helpers that look up handles rely on that.
constexpr std::uint32_t kBadAddresses[] = {0, 0xFFFFFFFF};

// Longest accepted length including the NUL, so FpText16 takes at most 14 characters. 0 means that
// the id is not a text parameter, and callers use it as that test.
std::uint32_t textRoom(std::uint32_t id) {
  switch (id) {
    case FpText1:
    case FpText3:
    case FpAlias: return 255;
    case FpText16: return 15;
    case FpText17: return 32;
  }
  return 0;
}

bool isBadAddress(std::uint32_t a) { return a == kBadAddresses[0] || a == kBadAddresses[1]; }

// Parameter 9 can only be set while 8 is 1, so an address, an alias or FpNumber7 needs this order:
// 8 = 1, then 9 = 0, then itself.
int needsParameter9Zero(const FilterData& f) {
  if (!f.set[FpNumber9]) return NeedsParam9;
  return f.value[FpNumber9] != 0 ? Param9NotZero : Success;
}

int readNumber(std::uint32_t* size, const void* value, std::uint32_t* out) {
  // The size must be exactly 4, not just large enough; the corrected size lets the caller repeat
  // the call.
  if (*size != 4) {
    *size = 4;
    return WrongSize;
  }
  std::memcpy(out, value, 4);
  return Success;
}

// Parameters of the kind-1 table (also of a kind-2 filter of sub-kind 1).
int setSearchParameter(FilterData& f, std::uint32_t id, std::uint32_t* size, const void* value) {
  if (const std::uint32_t room = textRoom(id)) {
    const char* text = static_cast<const char*>(value);
    // strnlen stops at *size, so the caller's text need not end in a NUL; copy supplies one for
    // VtHIM_aliasToIp.
    const std::size_t length = strnlen(text, *size);
    if (length + 1 > room) {
      *size = room;
      return WrongSize;
    }
    std::string copy(text, length);
    // The alias is resolved now, and its address joins the list that FpAddress fills. The checks
    // come before the first store, so a refused alias leaves the filter unchanged.
    if (id == FpAlias) {
      if (const int r = needsParameter9Zero(f)) return r;
      std::uint32_t address = 0;
      if (VtHIM_aliasToIp(copy.c_str(), &address) != Success) return NoAdapterInfo;
      if (isBadAddress(address)) return BadAddress;
      f.addresses.push_back(address);
    }
    f.text[id] = std::move(copy);
    f.set[id] = true;
    return Success;
  }
  std::uint32_t number = 0;
  switch (id) {
    case FpNumber2:
    case FpNumber4:
    case FpNumber5:
    case FpNumber8: break;
    case FpAddress:
    case FpNumber7:
      if (const int r = needsParameter9Zero(f)) return r;
      break;
    case FpNumber9:
      if (!f.set[FpNumber8]) return Param9Before8;
      if (f.value[FpNumber8] != 1) return Param8NotOne;
      break;
    // Sub-kind, device and lists end here, so a filter of sub-kind 1 answers a second sub-kind
    // with ParameterNotAllowed, not AlreadySet.
    default: return ParameterNotAllowed;
  }
  if (const int r = readNumber(size, value, &number)) return r;
  if (id == FpAddress) {
    if (isBadAddress(number)) return BadAddress;
    // Each call adds an address to the list, while f.value keeps the last one; the other numbers
    // are simply replaced when set again.
    f.addresses.push_back(number);
  }
  f.value[id] = number;
  f.set[id] = true;
  return Success;
}

int setEventParameter(FilterData& f, std::uint32_t id, std::uint32_t* size, const void* value) {
  // The sub-kind decides which parameters are allowed, so it must come first and cannot be changed
  // afterwards.
  if (!f.set[FpSubKind]) {
    if (id != FpSubKind) return SubKindFirst;
    std::uint32_t subKind = 0;
    if (const int r = readNumber(size, value, &subKind)) return r;
    if (subKind != 1 && subKind != 2) return UnknownSubKind;
    f.value[FpSubKind] = subKind;
    f.set[FpSubKind] = true;
    return Success;
  }
  if (f.value[FpSubKind] == 1) return setSearchParameter(f, id, size, value);
  std::uint32_t number = 0;
  switch (id) {
    case FpSubKind: return AlreadySet;
    case FpDevice: {
      if (f.set[FpDevice]) return AlreadySet;
      if (*size != sizeof(void*)) {
        *size = sizeof(void*);
        return WrongSize;
      }
      void* device = nullptr;
      std::memcpy(&device, value, sizeof device);
      HandleNode* node = nullptr;
      if (const int r = findHandle(device, &node)) return r;
      f.value[FpDevice] = 0;
      // The handle's raw bytes are kept as a text, with an explicit length because they may
      // contain zeros; applying, reading and registering copy them back into a pointer.
      f.text[FpDevice].assign(reinterpret_cast<const char*>(&device), sizeof device);
      f.set[FpDevice] = true;
      return Success;
    }
    case FpList13:
    case FpList14:
    case FpList15:
      if (const int r = readNumber(size, value, &number)) return r;
      (id == FpList13 ? f.list13 : id == FpList14 ? f.list14 : f.list15).push_back(number);
      f.set[id] = true;
      return Success;
  }
  return ParameterNotAllowed;
}

int copyText(const std::string& text, std::uint32_t* size, void* value) {
  // The size counts the NUL: "abc" with a size of 3 sets *size to 4 and copies nothing.
  if (*size < text.size() + 1) {
    *size = static_cast<std::uint32_t>(text.size() + 1);
    return WrongSize;
  }
  std::memcpy(value, text.c_str(), text.size() + 1);
  return Success;
}

int copyNumber(std::uint32_t number, std::uint32_t* size, void* value) {
  if (*size != 4) {
    *size = 4;
    return WrongSize;
  }
  std::memcpy(value, &number, 4);
  return Success;
}

int copyListElement(const std::vector<std::uint32_t>& list, std::uint32_t index, std::uint32_t* size, void* value) {
  // A caller can count the index up from 0 until IndexBeyondEnd to read the whole list.
  if (index >= list.size()) return IndexBeyondEnd;
  return copyNumber(list[index], size, value);
}

int getSearchParameter(FilterData& f, std::uint32_t id, std::uint32_t index, std::uint32_t* size, void* value) {
  if (id == 0 || id > FpText17 || id == FpSubKind || id == FpDevice || (id >= FpList13 && id <= FpList15))
    return ParameterNotAllowed;
  if (id == FpNumber9) {
    if (!f.set[FpNumber8]) return Param9Before8;
    if (f.value[FpNumber8] != 1) return Param8NotOne;
  }
  if (id == FpAddress) {
    if (!f.set[FpNumber9]) return NeedsParam9;
    if (f.value[FpNumber9] != 0) return Success;
    // Either flag will do, since aliases land in the same list: after an alias and then an
    // address, index 0 gives the alias's address and index 1 the number.
    if (!f.set[FpAddress] && !f.set[FpAlias]) return NotSet;
    return copyListElement(f.addresses, index, size, value);
  }
  if (!f.set[id]) return NotSet;
  if (textRoom(id)) return copyText(f.text[id], size, value);
  return copyNumber(f.value[id], size, value);
}

}  // namespace

int getFilterParameter(FilterData& f, std::uint32_t id, std::uint32_t index, std::uint32_t* size, void* value) {
  if (f.kind == 1) return getSearchParameter(f, id, index, size, value);
  switch (id) {
    case FpSubKind: return copyNumber(f.value[FpSubKind], size, value);
    case FpDevice: {
      if (*size != sizeof(void*)) {
        *size = sizeof(void*);
        return WrongSize;
      }
      void* device = nullptr;
      // An unset device is reported as a null pointer with Success, not as NotSet.
      if (f.set[FpDevice]) std::memcpy(&device, f.text[FpDevice].data(), sizeof device);
      std::memcpy(value, &device, sizeof device);
      return Success;
    }
    case FpList13: return copyListElement(f.list13, index, size, value);
    case FpList14: return copyListElement(f.list14, index, size, value);
    case FpList15: return copyListElement(f.list15, index, size, value);
  }
  if (f.set[FpSubKind] && f.value[FpSubKind] == 1) return getSearchParameter(f, id, index, size, value);
  return ParameterNotAllowed;
}

}  // namespace vthim

using namespace vthim;
using namespace VtNHIM;

int VtHIM_createFilter(VtCErrorListPool&, void** filter, std::uint32_t kind) {
  if (!filter) return NullOrNotFound;
  *filter = nullptr;
  if (kind != 1 && kind != 2) return WrongFilterKind;
  std::lock_guard lock(apiLock());
  // The data is allocated before the handle is added, so a failure leaves no node without a
  // filter; the other exports here use node->filter unchecked.
  auto data = std::unique_ptr<FilterData>(new (std::nothrow) FilterData);
  if (!data) return OutOfMemory;
  data->kind = kind;
  HandleNode* node = nullptr;
  if (const int r = addHandle(KindFilter, &node)) return r;
  node->filter = std::move(data);
  *filter = node;
  return Success;
}

int VtHIM_setFilterParameter(VtCErrorListPool&, void* filter, std::uint32_t id, std::uint32_t* size,
                             const void* value) {
  std::lock_guard lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = findHandleOfKind(filter, KindFilter, &node)) return r == NullOrNotFound ? WrongHandleKind : r;
  FilterData& f = *node->filter;
  // No function here clears applied, so an applied filter keeps its parameters until it is
  // deleted.
  if (f.applied) return FilterApplied;
  if (!size || !value) return NullOrNotFound;
  return f.kind == 1 ? setSearchParameter(f, id, size, value) : setEventParameter(f, id, size, value);
}

int VtHIM_applyFilter(VtCErrorListPool&, void* filter) {
  std::lock_guard lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = findHandleOfKind(filter, KindFilter, &node)) return r;
  FilterData& f = *node->filter;
  auto anySet = [&](std::initializer_list<std::uint32_t> ids) {
    for (std::uint32_t id : ids)
      if (f.set[id]) return true;
    return false;
  };
  if (f.kind == 1) {
    if (anySet({FpSubKind, FpDevice, FpList13, FpList14, FpList15})) return ParameterNotAllowed;
  } else if (!f.set[FpSubKind]) {
    return FilterIncomplete;
  } else if (f.value[FpSubKind] == 1) {
    if (anySet({FpDevice, FpList13, FpList14, FpList15})) return ParameterNotAllowed;
  } else if (f.value[FpSubKind] == 2) {
    if (anySet({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 17})) return ParameterNotAllowed;
    // For sub-kind 2 only the device is required; the three lists may stay empty.
    if (!f.set[FpDevice]) return FilterIncomplete;
    void* device = nullptr;
    std::memcpy(&device, f.text[FpDevice].data(), sizeof device);
    HandleNode* deviceNode = nullptr;
    // The device handle may have been deleted since it was set, so it is looked up again before
    // the filter is frozen.
    if (const int r = findHandle(device, &deviceNode)) return r;
  } else {
    return ParameterNotAllowed;
  }
  f.applied = true;
  return Success;
}

int VtHIM_deleteFilter(VtCErrorListPool&, void* filter) {
  std::lock_guard lock(apiLock());
  HandleNode* node = nullptr;
  if (const int r = findHandleOfKind(filter, KindFilter, &node)) return r == NullOrNotFound ? WrongHandleKind : r;
  removeHandle(node);
  return Success;
}
