/*
 * Reads a board's module registry, a tree linked by child and sibling pointers. Network boards are
 * read through the engine client, others through hlib. Links are board pointers, so each is
 * translated by board type before the entry behind it is read. FindEntry and FindEngineModule
 * share one search, and kNoEntry marks an address not found.
 */
#include "RegistryAccess.hpp"

#include <cstdio>
#include <unordered_set>
#include <vector>

#include "VTZephrunAP/hlib.hpp"

namespace zpr::manager {
namespace {

constexpr std::int32_t kEngineModule = 0x1600;

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

HRESULT noTableFor(std::uint16_t boardType) { return ZPRCreateError(102, std::to_string(int(boardType))); }

// A walk that meets an entry twice, nests too deep or never ends.
HRESULT damaged(std::int32_t id, std::uint32_t start, const char* why, std::uint32_t at) {
  return ZPRCreateError(76, hex(std::uint32_t(id)), hex(start) + " (damaged registry: " + why + " at " + hex(at) + ")");
}

}  // namespace

// Adds the board type's fixed offset. For type 9, pointer 0x40 becomes 0x03000040. An unknown type
// returns false and leaves address unset.
bool boardPointerToHost(std::uint16_t boardType, std::uint32_t pointer, std::uint32_t& address) {
  switch (boardType) {
    case 9: address = pointer + 0x03000000u; return true;
    case 10:
    case 12: address = pointer + 0x27FF0000u; return true;
    // Pointer 0x1000 becomes 0x80001000, and 0x80001000 wraps to 0x1000.
    case kQlnetBoardType: address = pointer + 0x80000000u; return true;  // wraps in 32 bits
    default: return false;
  }
}

// These are already host addresses; the word stored there is a board pointer and still needs
// translating.
bool registryAnchorOf(std::uint16_t boardType, std::uint32_t& address) {
  switch (boardType) {
    case 9: address = 0x03000040u; return true;
    case 10:
    case 12: address = 0x27FF046Cu; return true;
    default: return false;  // network boards name their engine entry themselves
  }
}

HRESULT VtCRegistryAccess::ReadEntry(std::uint32_t address, vcm_module_descriptor_struct& entry) {
  if (type_ == HLIB_QLNET) {
    if (!client_) return com::E_POINTER;
    int status = 0;
    client_->vtzpr_rpc_read_vcm_module(address, &status, &entry);
    return MapResultToError(status);
  }
  // Ties the 22 words read below to the struct's size: a changed struct stops the build instead of
  // being filled partly or overrun.
  static_assert(sizeof entry == 22 * 4);
  return MapResultToError(hlib_read_board(boardIndex_, type_, address, 22, reinterpret_cast<std::uint32_t*>(&entry)));
}

HRESULT VtCRegistryAccess::ToHostAddress(std::uint32_t pointer, std::uint32_t& address) {
  return boardPointerToHost(boardType_, pointer, address) ? com::S_OK : noTableFor(boardType_);
}

HRESULT VtCRegistryAccess::GetRegistryAnchor(std::uint32_t& address) {
  return registryAnchorOf(boardType_, address) ? com::S_OK : noTableFor(boardType_);
}

// Searches start and everything below it, but not the siblings of start. An id that is not there
// still gives S_OK, so callers must compare the result with kNoEntry.
HRESULT VtCRegistryAccess::FindEntry(std::uint32_t start, std::int32_t id, std::uint32_t* out) {
  if (!out) return com::E_POINTER;
  *out = kNoEntry;
  return search(start, false, id, *out);
}

// Depth first with an explicit stack; every entry is read once at most.
HRESULT VtCRegistryAccess::search(std::uint32_t start, bool withSiblings, std::int32_t id, std::uint32_t& out) {
  struct Step {
    std::uint32_t address;
    int depth;
  };
  std::vector<Step> stack{{start, 0}};
  std::unordered_set<std::uint32_t> visited;
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    // Catches links that loop back, which would otherwise keep the walk going forever.
    if (!visited.insert(step.address).second) return damaged(id, start, "an entry met twice", step.address);
    if (step.depth > kMaxRegistryDepth) return damaged(id, start, "nested too deep", step.address);
    if (visited.size() > std::size_t(kMaxRegistryEntries)) return damaged(id, start, "too many entries", step.address);
    vcm_module_descriptor_struct e{};
    if (const HRESULT hr = ReadEntry(step.address, e); com::FAILED(hr)) return hr;
    // A match ends the walk before the entry's own links are followed, so damage further on does
    // not spoil a hit.
    if (e.module_id == id) {
      out = step.address;
      return com::S_OK;
    }
    // The sibling goes below the child, so the child's subtree comes first.
    if (e.next_sibling && (step.depth > 0 || withSiblings)) {
      std::uint32_t next = 0;
      if (const HRESULT hr = ToHostAddress(std::uint32_t(e.next_sibling), next); com::FAILED(hr)) return hr;
      // A sibling keeps its depth and only a child adds one, so a long row of siblings does not
      // reach the nesting limit.
      stack.push_back({next, step.depth});
    }
    if (e.first_child) {
      std::uint32_t child = 0;
      if (const HRESULT hr = ToHostAddress(std::uint32_t(e.first_child), child); com::FAILED(hr)) return hr;
      stack.push_back({child, step.depth + 1});
    }
  }
  return com::S_OK;
}

// Follows one link from the entry at address and reads its target into entry. With no link it
// returns S_OK, out is kNoEntry and entry is untouched.
HRESULT VtCRegistryAccess::linked(std::uint32_t address, bool child, vcm_module_descriptor_struct& entry,
                                  std::uint32_t& out) {
  out = kNoEntry;
  vcm_module_descriptor_struct e{};
  if (const HRESULT hr = ReadEntry(address, e); com::FAILED(hr)) return hr;
  const std::uint32_t pointer = std::uint32_t(child ? e.first_child : e.next_sibling);
  if (!pointer) return com::S_OK;
  std::uint32_t next = 0;
  if (const HRESULT hr = ToHostAddress(pointer, next); com::FAILED(hr)) return hr;
  const HRESULT hr = ReadEntry(next, entry);
  // Set only once the target has been read, so an address in out comes with a filled entry.
  if (!com::FAILED(hr)) out = next;
  return hr;
}

HRESULT VtCRegistryAccess::FirstChild(std::uint32_t address, vcm_module_descriptor_struct& entry,
                                      std::uint32_t& child) {
  return linked(address, true, entry, child);
}

HRESULT VtCRegistryAccess::NextSibling(std::uint32_t address, vcm_module_descriptor_struct& entry,
                                       std::uint32_t& sibling) {
  return linked(address, false, entry, sibling);
}

// A network board is asked directly. Otherwise the remembered address is tried first, then the
// registry is walked from its anchor.
HRESULT VtCRegistryAccess::FindEngineModule(std::uint32_t& address) {
  address = kNoEntry;
  if (type_ == HLIB_QLNET) {
    if (!client_) return com::E_POINTER;
    int status = 0;
    unsigned long found = kNoEntry;
    client_->vtzpr_rpc_get_vcm_address(kEngineModule, &status, &found);
    if (status == 0) address = std::uint32_t(found);
    return MapResultToError(status);
  }
  if (const std::uint32_t known = engine_.load(); known != kNoEntry) {
    vcm_module_descriptor_struct e{};
    // The remembered address counts only if the engine's id is still found there; if not, or if
    // the read fails, the full walk follows.
    if (!com::FAILED(ReadEntry(known, e)) && e.module_id == kEngineModule) {
      address = known;
      return com::S_OK;
    }
  }
  std::uint32_t anchor = 0, first = 0, top = 0;
  if (const HRESULT hr = GetRegistryAnchor(anchor); com::FAILED(hr)) return hr;
  if (const HRESULT hr = MapResultToError(hlib_read_board(boardIndex_, type_, anchor, 1, &first)); com::FAILED(hr))
    return hr;
  // A zero anchor word means an empty registry: the walk is skipped and the not-found error below
  // is returned.
  if (first) {
    if (const HRESULT hr = ToHostAddress(first, top); com::FAILED(hr)) return hr;
    // The anchor leads to the first of the top-level entries, so here its siblings are searched
    // too.
    if (const HRESULT hr = search(top, true, kEngineModule, address); com::FAILED(hr)) return hr;
  }
  // Storing kNoEntry after a fruitless walk makes the next call walk again. Read errors return
  // earlier and leave the remembered address alone.
  engine_.store(address);
  if (address == kNoEntry) return ZPRCreateError(76, std::string("Zephrun Module"), hex(kNoEntry));
  return com::S_OK;
}

}  // namespace zpr::manager
