// The board's version registry as the server reads it: 88-byte entries linked by board
// pointers (next sibling, first child, data block) that become host addresses by board type.
#pragma once

#include <atomic>
#include <cstdint>

#include "ErrorModuleAdapter.hpp"
#include "VTZephrunAP/VtZPRRPCClient.hpp"

namespace zpr::manager {

inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
inline constexpr std::uint16_t kQlnetBoardType = 9488;
// Deeper nesting than this, or more entries than kMaxRegistryEntries, is a damaged registry.
inline constexpr int kMaxRegistryDepth = 64;
inline constexpr int kMaxRegistryEntries = 65536;

// Pure tables of the board types: a board pointer as a host address, and the address of
// the word that holds the first top-level entry. False for a type without them.
bool boardPointerToHost(std::uint16_t boardType, std::uint32_t pointer, std::uint32_t& address);
bool registryAnchorOf(std::uint16_t boardType, std::uint32_t& address);

class VtCRegistryAccess {
 public:
  VtCRegistryAccess(std::int32_t boardIndex, hlib_connection_type type, std::uint16_t boardType, VtZPRRPCClient* client)
      : boardIndex_(boardIndex), type_(type), boardType_(boardType), client_(client), engine_(kNoEntry) {}

  HRESULT ReadEntry(std::uint32_t address, vcm_module_descriptor_struct& entry);
  HRESULT ToHostAddress(std::uint32_t pointer, std::uint32_t& address);
  HRESULT GetRegistryAnchor(std::uint32_t& address);
  // The first entry with the id in the subtree of the entry at start (the start itself,
  // then depth first, children before their siblings). Entries beside start are not
  // searched: from a sequence's entry only that sequence's pipes are found. *out is
  // kNoEntry when there is none.
  HRESULT FindEntry(std::uint32_t start, std::int32_t id, std::uint32_t* out);
  HRESULT FirstChild(std::uint32_t address, vcm_module_descriptor_struct& entry, std::uint32_t& child);
  HRESULT NextSibling(std::uint32_t address, vcm_module_descriptor_struct& entry, std::uint32_t& sibling);
  // The engine's entry 0x1600, searched through every top-level entry and its subtree.
  // Found once: the entry at the address found last is read again, and the walk made
  // again only when it no longer is the engine's.
  HRESULT FindEngineModule(std::uint32_t& address);

 private:
  HRESULT search(std::uint32_t start, bool withSiblings, std::int32_t id, std::uint32_t& out);
  HRESULT linked(std::uint32_t address, bool child, vcm_module_descriptor_struct& entry, std::uint32_t& out);

  std::int32_t boardIndex_;
  hlib_connection_type type_;
  std::uint16_t boardType_;
  VtZPRRPCClient* client_;  // not owned
  std::atomic<std::uint32_t> engine_;  // the engine entry found last, or kNoEntry
};

}  // namespace zpr::manager
