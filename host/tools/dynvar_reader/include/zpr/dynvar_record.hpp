// The host's reader of the engine's dynamic-variable records: the 1560 bytes the board
// writes for every dynamic variable and the command server copies out unchanged (the
// reply of command 8), in the board's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zpr {

inline constexpr std::size_t kDynamicVariableRecordSize = 1560;

enum class BoardByteOrder { Little, Big };

struct DynamicVariableRecord {
  std::uint32_t dataType = 0;      // the engine's data type code (4: 64-bit float)
  std::uint32_t valueAddress = 0;  // board address of the 8-byte value
  std::uint32_t flags = 0;
  std::string name;          // bytes 24-279
  std::string description;   // bytes 280-791
  std::string pathName;      // bytes 792-1303 ("ZPR Dynamic Variables")
  std::string sequenceName;  // bytes 1304-1559
};

// Words in the board's order; each text up to its first NUL, at most its field less one
// byte, so a record without terminators never reads past its field.
DynamicVariableRecord parseDynamicVariableRecord(std::span<const std::byte, kDynamicVariableRecordSize> bytes,
                                                 BoardByteOrder order = BoardByteOrder::Little);

}  // namespace zpr
