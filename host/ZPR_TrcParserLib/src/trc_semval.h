// The value record of one parser stack entry. The parser copies these with memcpy, so the
// record is trivially copyable; lists hang in the parse's pool.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zpr/trc/trc_tree.h"

namespace zpr::trc {

struct IndexRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  bool single = false;  // written as [n]
  int line = 0;
  int column = 0;
};

using IndexList = std::pmr::vector<IndexRange>;
using ValueSeq = std::pmr::vector<const TrcValue*>;
using ValueRows = std::pmr::vector<std::span<const TrcValue* const>>;

enum class TypeBase { kInt, kUInt, kFlt, kNamed, kEnum };

struct SemValue {
  int line = 0;
  int column = 0;
  std::string_view text;  // IDENT and STRING (pool), names
  std::int64_t i = 0;     // DECINT, flag words, widths
  std::uint64_t u = 0;    // HEXINT, bitmasks
  double d = 0.0;         // FLOAT, limits
  IndexRange index;       // INDEX
  // Types: the base form while parsing, then the resolved code.
  TypeBase base = TypeBase::kInt;
  int width = 0;   // explicit width or float code, 0 for the default
  int code = -1;   // resolved type code
  bool ok = true;  // false once a diagnostic was given for this construct
  IndexList* indices = nullptr;
  ValueSeq* seq = nullptr;
  ValueRows* rows = nullptr;
  const TrcValue* value = nullptr;
  const TrcConversion* conversion = nullptr;
};

static_assert(std::is_trivially_copyable_v<SemValue>);

}  // namespace zpr::trc
