// State of one parse: scanner position and token window, listing and diagnostics, parser
// stacks, and the semantic state that the grammar's actions work on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trc_diagnose.h"
#include "trc_listing.h"
#include "trc_semval.h"
#include "zpr/trc/trc_parse.h"
#include "zpr/trc/trc_tree.h"

namespace zpr::trc {

// Ends a parse whose element count or index no longer fits a signed 32-bit number.
struct CountOverflow {};

// A fatal scanner condition; the parse fails instead of ending the process.
struct ScannerFatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct StackConfig {
  std::size_t initial = 300;
  long increment = -1;  // <0 doubles, 0 cannot grow
  std::size_t max_entries = std::size_t{1} << 24;
  long fail_allocation = -1;  // for tests: the stack allocation of this number (from 0) fails
  static StackConfig FromEnvironment();
};

struct TrcUserType {
  std::string name;
  int base_type = -1;
  std::vector<TrcDimRange> dims;
  std::uint32_t flags = 0;
};

struct ScannedToken {
  int token = 0;  // the parser's token number
  Tk kind = Tk::kNone;
  SemValue value;    // its text points into the scan's pool
  std::string text;  // a copy of value.text that outlives the scan
};

class ParseContext {
 public:
  ParseContext(TrcTree& tree, Listing& listing, StackConfig stacks, std::FILE* input);
  ~ParseContext();
  ParseContext(const ParseContext&) = delete;
  ParseContext& operator=(const ParseContext&) = delete;

  // Runs scanner and parser over the input; returns the parser's result (0 accepted).
  int Run();
  // Runs the scanner alone up to the end of the input (for tests of the token forms).
  std::vector<ScannedToken> ScanAll();
  int state() const { return state_; }
  int line() const { return line_ > INT32_MAX ? INT32_MAX : static_cast<int>(line_); }
  std::size_t stack_capacity() const { return stack_capacity_; }
  // Bytes the scanner had read but not yet matched at each refill of its buffer, summed:
  // what it scans a second time because a token ran past the buffer's end.
  std::uint64_t rescanned_bytes() const { return rescanned_; }

  // --- scanner side ---
  void* scanner() const { return scanner_; }
  std::size_t ReadInput(char* buffer, std::size_t max_size);
  void Echo(const char* text, std::size_t length);
  // Records a token at the current position and advances the column over its text.
  int Token(SemValue* value, Tk kind, int token, std::size_t length);
  void Skip(std::size_t length) { column_ += static_cast<std::int64_t>(length); }
  void NewLine() {
    ++line_;
    column_ = 0;
  }
  std::string_view Intern(std::string_view text);
  void ScanIndex(SemValue* value, const char* text, std::size_t length);
  void ScanNumber(SemValue* value, Tk kind, const char* text);

  // --- parser side ---
  void SyntaxError();
  void Caret(const SemValue& at, std::string_view message);
  void Semantic(const SemValue& at, std::string_view message);

  // The stacks may hold stack_capacity() entries; the memory behind them grows only as the
  // parser fills them, charged to the parse's budget. A stack that cannot grow, or whose
  // memory cannot be had from the heap, ends the parse with the overflow diagnostic.
  template <class State, class Value, class Size>
  void GrowStacks(State** states, Value** values, std::ptrdiff_t used_bytes, Size* size) {
    const std::size_t used = static_cast<std::size_t>(used_bytes) / sizeof(State);
    const std::size_t current = static_cast<std::size_t>(*size);
    const std::size_t capacity = current < stack_capacity_ ? stack_capacity_ : NextStackSize(current);
    if (capacity <= current) {
      StackExhausted();  // the parser gives up when the size is unchanged
      return;
    }
    const std::size_t wanted = std::min(capacity, std::max<std::size_t>(2 * current, 64));
    // Both new buffers first: the parser keeps its old ones until both exist.
    StackBuffer new_states(tree_), new_values(tree_);
    if (!Allocate(new_states, wanted * sizeof(State)) || !Allocate(new_values, wanted * sizeof(Value))) {
      StackExhausted();
      return;
    }
    std::memcpy(new_states.data, *states, used * sizeof(State));
    std::memcpy(new_values.data, *values, used * sizeof(Value));
    state_stack_.Swap(new_states);
    value_stack_.Swap(new_values);
    *states = static_cast<State*>(state_stack_.data);
    *values = static_cast<Value*>(value_stack_.data);
    *size = static_cast<Size>(wanted);
    stack_capacity_ = capacity;
  }

  // Header.
  enum class HeaderKey { kApplication, kGenName, kGenVersion, kGenDate, kDescription, kAuthor, kModel, kModelId };
  void HeaderText(HeaderKey key, const SemValue& keyword, const SemValue& text);
  void IntWidth(SemValue& out, const SemValue& number);
  void FloatFormat(SemValue& out, const SemValue& number, const SemValue& format);
  void SetIntegerDefault(const SemValue& width);
  void SetFloatDefault(const SemValue& format);

  // Types.
  void ResolveType(SemValue& out, const SemValue& base, bool pointer);

  // Sampling periods.
  void SamplingValue(const SemValue& keyword, const SemValue* index, double value);
  void SamplingBlock(const SemValue& keyword, const SemValue* index);
  TrcSamplingPeriodRecord& sampling_block() { return sampling_block_; }
  void SamplingAlias(const SemValue& alias) { sampling_block_.alias = alias.text; }

  // Groups.
  void BeginGroup(const SemValue& name, bool quoted);
  void EndGroup();
  TrcGroupRecord& group() { return *group_; }

  // Declarations and their property blocks.
  void Declare(const SemValue& name, IndexList* indices, const SemValue* type, const SemValue* address);
  void DeclarationWithoutBlock();
  void ApplyBlock(const SemValue& open);
  TrcProperties& block();
  void BlockType(const SemValue& type);
  void BlockAlias(const SemValue& alias) { block_alias_ = alias.text; }
  void BlockAddress(const SemValue& address) { block_address_ = static_cast<std::uint32_t>(address.u); }
  void BlockFlags(const SemValue& flags) { block_flags_ = static_cast<std::uint32_t>(flags.i); }
  void BlockBitmask(const SemValue& mask);
  void BlockRange(double lower, double upper);

  // Values.
  const TrcValue* IntValue(std::int64_t v);
  const TrcValue* DoubleValue(double v);
  const TrcValue* TextValue(std::string_view v);
  const TrcValue* MatrixValue(ValueRows* rows);
  const TrcValue* Power(const SemValue& base, const SemValue& exponent);
  ValueSeq* NewSeq(const TrcValue* first);
  ValueRows* NewRows(ValueSeq* first);
  IndexList* NewIndexList(const IndexRange& first);
  const TrcConversion* Conversion(ValueSeq* numerator, ValueSeq* denominator);
  ValueSeq* VectorFromIndex(const SemValue& index);

  // Renames, typedefs, enumerations.
  void Renames(const SemValue& new_name, const SemValue& old_name, const SemValue* index);
  enum class TypedefKind { kPlain, kLookup, kCol, kRow };
  void Typedef(const SemValue& name, TypedefKind kind, const SemValue& type, IndexList* indices);
  void BeginEnum(const SemValue& name);
  void EnumDesc(const SemValue& text);
  void EnumType(const SemValue& type);
  void EnumValue(const SemValue& value, bool valid, const SemValue& text);
  void EndEnum();

 private:
  std::size_t ReadText(char* buffer, std::size_t max_size);
  template <class T, class... Args>
  T* Make(Args&&... args) {
    void* p = pool_->allocate(sizeof(T), alignof(T));
    return new (p) T(std::forward<Args>(args)...);
  }
  // Memory of one parser stack, uninitialised, charged to the tree's budget.
  struct StackBuffer {
    explicit StackBuffer(TrcTree& budget) : tree(&budget) {}
    ~StackBuffer();
    StackBuffer(const StackBuffer&) = delete;
    StackBuffer& operator=(const StackBuffer&) = delete;
    void Swap(StackBuffer& other) {
      std::swap(data, other.data);
      std::swap(bytes, other.bytes);
    }
    TrcTree* tree;
    void* data = nullptr;
    std::size_t bytes = 0;
  };
  std::size_t NextStackSize(std::size_t current) const;
  // False when the heap has no memory for it; beyond the budget throws std::bad_alloc.
  bool Allocate(StackBuffer& buffer, std::size_t bytes);
  void StackExhausted();
  void Diagnose(int line, int column, std::string_view message);
  std::string_view DisplayName(std::string_view base, std::uint32_t index);
  TrcElementRecord* NewElement(std::string_view name);
  void ApplyType(TrcElementRecord& e, int code);
  const TrcUserType* UserType(int code) const;
  void StoreSampling(const SemValue& keyword, const SemValue* index, const TrcSamplingPeriodRecord& record);
  void ResetBlock();

  TrcTree& tree_;
  Listing& listing_;
  StackConfig stacks_;
  std::FILE* input_;
  std::pmr::memory_resource* pool_;
  void* scanner_ = nullptr;
  int state_ = 0;

  // Scanner position and the kinds of the last tokens.
  std::int64_t line_ = 1;
  std::int64_t column_ = 0;
  TokenWindow window_;
  int token_line_ = 1;  // position of the newest token
  int token_column_ = 0;

  StackBuffer state_stack_;
  StackBuffer value_stack_;
  std::size_t stack_capacity_;  // entries the stacks may hold before they grow by the settings
  std::uint64_t read_ = 0, matched_ = 0, rescanned_ = 0;  // scanner input, see rescanned_bytes()
  long stack_allocations_ = 0;
  bool stack_reported_ = false;

  // Semantic state.
  TrcGroupRecord* group_ = nullptr;
  int default_width_ = 32;
  int default_float_ = kTrcFltDefault;
  std::vector<TrcUserType> user_types_;
  TrcSamplingPeriodRecord sampling_block_;

  struct Declaration {
    TrcGroupRecord* group = nullptr;
    std::size_t first = 0;  // its elements in group->elements
    std::size_t count = 0;
    bool typed = false;
    bool from_index_list = false;
    int line = 0;
    int column = 0;
  } decl_;
  TrcProperties* block_ = nullptr;
  std::optional<std::string_view> block_alias_;
  std::optional<std::uint32_t> block_address_;
  std::optional<std::uint32_t> block_flags_;
  std::optional<SemValue> block_type_;
  std::optional<SemValue> block_bitmask_;

  TrcEnumeration* enum_ = nullptr;
  bool enum_duplicate_ = false;

  // Lookup tables that keep large files linear.
  struct NameIndexHash {
    std::size_t operator()(const std::pair<std::string_view, std::uint32_t>& k) const {
      return std::hash<std::string_view>{}(k.first) * 31 + k.second;
    }
  };
  struct RenameIndex {
    std::size_t indexed = 0;
    std::unordered_map<std::pair<std::string_view, std::uint32_t>, TrcElementRecord*, NameIndexHash> newest;
  };
  std::unordered_map<std::string, std::size_t> user_type_names_;
  std::unordered_map<std::string_view, TrcEnumeration*> enum_names_;
  std::unordered_map<const TrcGroupRecord*, std::unordered_set<std::string_view>> subgroup_names_;
  std::unordered_map<const TrcGroupRecord*, RenameIndex> rename_index_;
};

// TrcParseText with the stack settings given instead of taken from the environment.
int TrcParseTextWith(std::string_view text, const StackConfig& stacks, std::string& listing, TrcParseOutput& out,
                     const TrcParseOptions& options = {});

// Scans text held in memory (for tests); the listing of the scan goes to *listing.
std::vector<ScannedToken> TrcScanText(std::string_view text, std::string* listing = nullptr);

}  // namespace zpr::trc
