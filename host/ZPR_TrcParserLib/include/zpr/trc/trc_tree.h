// Records of a parsed variable description (TRC) file: the group tree, its elements and the
// header. Everything lives in the parse's memory pool and is released with the TrcTree.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zpr::trc {

// Bits of element and group flag words.
enum TrcFlag : std::uint32_t {
  kTrcReadOnly = 0x1,
  kTrcHidden = 0x2,
  kTrcParam = 0x4,
  kTrcMasked = 0x8,
  kTrcPointer = 0x10,
  kTrcLookupTable = 0x20,
  kTrcCollapsed = 0x40,
  kTrcBlock = 0x80,
  kTrcMarked = 0x200,
  kTrcReserved = 0x800,
  kTrcLabel = 0x1000,
  kTrcSink = 0x2000,
  kTrcDsm = 0x4000,
  kTrcXDisc = 0x8000,
  kTrcXCont = 0x10000,
  kTrcDeriv = 0x20000,
  kTrcSystem = 0x40000,
  kTrcOutput = 0x80000,
  kTrcWs = 0x100000,
  kTrcColumnType = 0x200000,
  kTrcWidened = 0x400000,
};

// Type codes: odd codes are pointers to the type of the even code below them.
enum TrcTypeCode : std::int32_t {
  kTrcFltDefault = 0,
  kTrcFlt32 = 2,
  kTrcFlt64 = 4,
  kTrcInt32 = 6,
  kTrcInt8 = 8,
  kTrcInt16 = 10,
  kTrcInt64 = 12,
  kTrcUInt8 = 14,
  kTrcUInt16 = 16,
  kTrcUInt32 = 18,
  kTrcUInt64 = 20,
  kTrcMaxTypeCode = 21,
};

// Bytes of one element of the given type code; 0 for codes outside the table.
int TrcTypeSize(int type_code);

struct TrcDimRange {
  std::int32_t lower = 0;
  std::int32_t upper = 0;
};

// A property value: a number, a text, or a matrix of values (rows of values).
struct TrcValue {
  enum class Kind { kInt, kDouble, kText, kMatrix };
  Kind kind = Kind::kInt;
  std::int64_t i = 0;
  double d = 0.0;
  std::string_view text;
  std::span<const std::span<const TrcValue* const>> rows;
};

// "scale" and "scaleback": a vector, or a numerator vector over a denominator vector.
struct TrcConversion {
  std::span<const TrcValue* const> numerator;
  std::span<const TrcValue* const> denominator;  // empty without '/'
};

// The properties of one declaration's block, shared by all elements it created.
struct TrcProperties {
  const TrcValue* default_value = nullptr;
  const TrcValue* value = nullptr;
  std::optional<std::string_view> unit;
  std::optional<std::string_view> desc;
  std::optional<std::string_view> origin;
  bool has_range = false;
  double range_lower = 0.0;
  double range_upper = 0.0;
  bool has_bitmask = false;
  std::uint64_t bitmask = 0;
  const TrcConversion* scale = nullptr;
  const TrcConversion* scaleback = nullptr;
};

struct TrcGroupRecord;

struct TrcElementRecord {
  std::string_view declared_name;  // the symbol looked up in the MAP file
  std::string_view display_name;
  std::uint32_t index = 0;
  std::int32_t type_code = -1;
  std::uint32_t flags = 0;
  std::uint16_t dim_count = 0;
  const TrcDimRange* dims = nullptr;
  TrcGroupRecord* parent = nullptr;
  std::uint32_t address = 0;
  const TrcProperties* properties = nullptr;  // null without a property block
};

struct TrcGroupRecord {
  explicit TrcGroupRecord(std::pmr::memory_resource* pool) : subgroups(pool), elements(pool) {}
  bool has_name = false;  // the root group has none
  std::string_view name;
  TrcGroupRecord* parent = nullptr;
  std::pmr::vector<TrcGroupRecord*> subgroups;
  std::pmr::vector<TrcElementRecord*> elements;
  std::optional<std::string_view> init;
  std::optional<std::string_view> block;
  std::optional<std::string_view> desc;
  std::uint32_t flags = 0;
};

struct TrcSamplingPeriodRecord {
  double value = 0.0;
  std::string_view alias;
  double increment = 0.0;
  std::string_view unit;
};

struct TrcEnumValue {
  std::int64_t value = 0;
  std::string_view text;
};

struct TrcEnumeration {
  explicit TrcEnumeration(std::pmr::memory_resource* pool) : values(pool) {}
  std::string_view name;
  std::int32_t base_type = kTrcInt32;
  std::string_view desc;
  std::pmr::vector<TrcEnumValue> values;
};

struct TrcHeaderRecord {
  explicit TrcHeaderRecord(std::pmr::memory_resource* pool) : sampling_periods(pool), enumerations(pool) {}
  // One slot per index; null where no declaration filled it. The count is the size.
  std::pmr::vector<const TrcSamplingPeriodRecord*> sampling_periods;
  bool has_application = false;
  std::string_view application;  // kept enclosed in double quotes
  std::optional<std::string_view> genname, genversion, gendate, description, author, model, modelid;
  std::pmr::vector<TrcEnumeration*> enumerations;
};

// The result of one parse. Records are never destroyed one by one: the pool goes as a whole.
class TrcTree {
 public:
  explicit TrcTree(std::size_t memory_limit);
  ~TrcTree();
  TrcTree(const TrcTree&) = delete;
  TrcTree& operator=(const TrcTree&) = delete;

  std::pmr::memory_resource* pool() { return pool_.get(); }
  const TrcHeaderRecord& header() const { return *header_; }
  const TrcGroupRecord& root() const { return *root_; }
  TrcHeaderRecord& header() { return *header_; }
  TrcGroupRecord& root() { return *root_; }

  // Memory the parse holds outside the records (parser stacks, diagnostics) counts against the
  // same limit: Charge throws std::bad_alloc when the bytes would pass it.
  void Charge(std::size_t bytes);
  void Release(std::size_t bytes) noexcept;

 private:
  class BudgetResource;
  std::unique_ptr<BudgetResource> budget_;
  std::unique_ptr<std::pmr::monotonic_buffer_resource> pool_;
  TrcHeaderRecord* header_ = nullptr;
  TrcGroupRecord* root_ = nullptr;
};

}  // namespace zpr::trc
