// What the constructs of a TRC file mean: header keywords, sampling periods, groups,
// declarations with their property blocks, renames, typedefs and enumerations.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <string>

#include "trc_context.h"

namespace zpr::trc {
namespace {

constexpr std::size_t kMaxTypedefName = 127;
// The number of dimensions is stored in 16 bits, so this is the largest count that survives the
// cast.
constexpr std::size_t kMaxDims = 0xFFFF;
// Keeps the negative codes of user types well inside int: the last of 2^24 types has the pointer
// code -33554433.
constexpr std::size_t kMaxUserTypes = std::size_t{1} << 24;
// Held in 64 bits so that sums and products can pass the limit and be compared with it before they
// are narrowed.
constexpr std::int64_t kMax32 = INT32_MAX;

// Returns -1 for a width that has no type, the same code that marks an unresolved type elsewhere.
int IntCode(bool is_unsigned, int width) {
  switch (width) {
    case 8: return is_unsigned ? kTrcUInt8 : kTrcInt8;
    case 16: return is_unsigned ? kTrcUInt16 : kTrcInt16;
    case 32: return is_unsigned ? kTrcUInt32 : kTrcInt32;
    case 64: return is_unsigned ? kTrcUInt64 : kTrcInt64;
    default: return -1;
  }
}

bool IsNumeric(const TrcValue* v) {
  return v != nullptr && (v->kind == TrcValue::Kind::kInt || v->kind == TrcValue::Kind::kDouble);
}

double AsDouble(const TrcValue* v) { return v->kind == TrcValue::Kind::kInt ? static_cast<double>(v->i) : v->d; }

// Multiplies strides, saturating just above the 32-bit range.
std::int64_t StrideTimes(std::int64_t stride, std::int64_t extent) {
  // With both factors within 31 bits the product fits 64 bits. A saturated stride stays saturated
  // in later calls.
  if (stride > kMax32 || extent > kMax32) return kMax32 + 1;
  const std::int64_t r = stride * extent;
  return r > kMax32 ? kMax32 + 1 : r;
}

// Element indices of an array: strides from the extents, the largest index and the count
// must all fit a signed 32-bit number.
struct ArrayShape {
  std::vector<std::int64_t> lower, upper, stride;
  std::int64_t count = 1;
};

// Strides come from the extents and not from the ranges, because a declaration with a user type
// selects cells of the typedef's larger array. Extents 3 and 4 give strides 1 and 3, so the tuple
// (2, 3) is element 2 + 3 * 3 = 11. No range may have lower above upper; Declare sorts those out
// first.
ArrayShape Shape(const IndexList& ranges, const std::vector<std::int64_t>& extents) {
  ArrayShape s;
  std::int64_t stride = 1;
  std::int64_t largest = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const IndexRange& r = ranges[k];
    if (r.upper > kMax32) throw CountOverflow{};
    s.lower.push_back(r.lower);
    s.upper.push_back(r.upper);
    s.stride.push_back(stride);
    // A saturated stride matters only if an index above 0 is multiplied by it. The single index
    // 2147483647 followed by 0 is therefore accepted, although the second stride is out of range.
    if (r.upper > 0) {
      if (stride > kMax32) throw CountOverflow{};
      largest += r.upper * stride;
      if (largest > kMax32) throw CountOverflow{};
    }
    s.count = StrideTimes(s.count, r.upper - r.lower + 1);
    if (s.count > kMax32) throw CountOverflow{};
    stride = StrideTimes(stride, extents[k]);
  }
  return s;
}

// Steps through the index tuples, first index fastest, keeping the element index up to date
// as it goes: ranges of one value only add a constant, so a declaration with many of them
// costs no more per element than one without.
template <class F>
void ForEachIndex(const ArrayShape& s, F&& make) {
  struct Axis {
    std::int64_t lower, upper, stride, at;
  };
  std::vector<Axis> axes;
  std::int64_t index = 0;
  for (std::size_t k = 0; k < s.lower.size(); ++k) {
    if (s.lower[k] != 0) index += s.lower[k] * s.stride[k];
    // Ranges of one value are already contained in the start index and need no axis.
    if (s.lower[k] != s.upper[k]) axes.push_back({s.lower[k], s.upper[k], s.stride[k], s.lower[k]});
  }
  for (std::int64_t n = 0; n < s.count; ++n) {
    make(static_cast<std::uint32_t>(index));
    // Works like an odometer. For ranges 0..1 and 0..2 with strides 1 and 2, the step after index
    // 1 resets the first axis (1 - 1 = 0) and advances the second (0 + 2 = 2), so the order is 0,
    // 1, 2, 3, 4, 5.
    for (Axis& a : axes) {
      if (++a.at <= a.upper) {
        index += a.stride;
        break;
      }
      a.at = a.lower;
      index -= (a.upper - a.lower) * a.stride;
    }
  }
}

// Used both when a typedef is stored and when it is looked up, so names that agree in their first
// 127 characters mean the same type.
std::string_view TypedefName(std::string_view name) { return name.substr(0, std::min(name.size(), kMaxTypedefName)); }

}  // namespace

// ----- header -----

void ParseContext::HeaderText(HeaderKey key, const SemValue& keyword, const SemValue& text) {
  TrcHeaderRecord& h = tree_.header();
  if (key == HeaderKey::kApplication) {
    // An empty application text is reported even if one was already set; for the other keys an
    // empty text is dropped without a message and does not count as an occurrence.
    if (text.text.empty()) {
      Caret(text, "^ syntax error: filename is empty");
    } else if (h.has_application) {
      Caret(keyword, SyntaxErrorText(15));
    } else {
      // The quotes become part of the stored value, and TrcParseFile and TrcParseTextWith pass it
      // on as the map path in that form.
      std::string quoted = "\"";
      quoted += text.text;
      quoted += '"';
      h.application = Intern(quoted);
      h.has_application = true;
    }
    return;
  }
  if (text.text.empty()) return;  // an empty text is ignored
  struct Slot {
    std::optional<std::string_view>* field;
    const char* message;
  };
  auto slot = [&h, key]() -> Slot {
    switch (key) {
      case HeaderKey::kGenName: return {&h.genname, "^ syntax error: keyword '_genname' must not occur multiple"};
      case HeaderKey::kGenVersion:
        return {&h.genversion, "^ syntax error: keyword '_genversion' must not occur multiple"};
      case HeaderKey::kGenDate: return {&h.gendate, "^ syntax error: keyword '_gendate' must not occur multiple"};
      case HeaderKey::kDescription:
        return {&h.description, "^ syntax error: keyword '_description' must not occur multiple"};
      case HeaderKey::kAuthor: return {&h.author, "^ syntax error: keyword '_author' must not occur multiple"};
      case HeaderKey::kModel: return {&h.model, "^ syntax error: keyword '_model' must not occur multiple"};
      default: return {&h.modelid, "^ syntax error: keyword '_modelid' must not occur multiple"};
    }
  }();
  // The first text wins; a repeated keyword is reported and does not replace it.
  if (slot.field->has_value()) {
    Caret(keyword, slot.message);
  } else {
    *slot.field = text.text;
  }
}

// A bad width leaves ok false, by which SetIntegerDefault and ResolveType ignore it without a
// second message.
void ParseContext::IntWidth(SemValue& out, const SemValue& number) {
  out = number;
  // The number as written: a width cut to int could pass as another one.
  out.ok = number.i == 8 || number.i == 16 || number.i == 32 || number.i == 64;
  if (!out.ok) Caret(number, "^syntax error: illegal data size");
}

// Size and format are checked separately, so one faulty entry can give two diagnostics. Either
// fault leaves code -1 and ok false.
void ParseContext::FloatFormat(SemValue& out, const SemValue& number, const SemValue& format) {
  out = number;
  out.ok = true;
  out.code = number.i == 32 ? kTrcFlt32 : number.i == 64 ? kTrcFlt64 : -1;
  if (out.code < 0) {
    Caret(number, "^syntax error: illegal data size");
    out.ok = false;
  }
  if (format.text != "IEEE") {
    Caret(format, "^syntax error: illegal data format");
    out.ok = false;
    out.code = -1;
  }
}

void ParseContext::SetIntegerDefault(const SemValue& width) {
  if (width.ok) default_width_ = static_cast<int>(width.i);
}

void ParseContext::SetFloatDefault(const SemValue& format) {
  if (format.ok) default_float_ = format.code;
}

// ----- types -----

void ParseContext::ResolveType(SemValue& out, const SemValue& base, bool pointer) {
  // Built-in types have even codes from 0 up, and a pointer to one is the code plus 1. The user
  // type at position k is -2k - 2, or -2k - 3 as a pointer: position 0 gives -2 and -3, position 1
  // gives -4 and -5. The code -1 means that no type could be resolved.
  out = base;
  int code = -1;
  switch (base.base) {
    case TypeBase::kInt:
    case TypeBase::kUInt:
      // Width 0 means that none was written and selects the current default. Floats differ: their
      // width field already holds a type code, and a negative value selects the default.
      if (base.ok) code = IntCode(base.base == TypeBase::kUInt, base.width ? base.width : default_width_);
      break;
    case TypeBase::kFlt:
      if (base.ok) code = base.width < 0 ? default_float_ : base.width;
      break;
    case TypeBase::kNamed: {
      auto it = user_type_names_.find(std::string(TypedefName(base.text)));
      if (it == user_type_names_.end()) {
        Caret(base, pointer ? SyntaxErrorText(3) : SyntaxErrorText(2));
        out.ok = false;
      } else {
        const int k = static_cast<int>(it->second);
        code = pointer ? -2 * k - 3 : -2 * (k + 1);
        out.code = code;
        return;
      }
      break;
    }
    case TypeBase::kEnum: {
      auto it = enum_names_.find(base.text);
      if (it == enum_names_.end()) {
        Caret(base, "^ syntax error: enumeration expected");
        out.ok = false;
      } else {
        code = it->second->base_type;
      }
      break;
    }
  }
  if (code >= 0 && pointer) code += 1;
  out.code = code;
}

const TrcUserType* ParseContext::UserType(int code) const {
  if (code > -2) return nullptr;
  // Inverse of the coding in ResolveType: -4 gives 4 / 2 - 1 = 1 and -5 gives (5 - 3) / 2 = 1. The
  // code is widened first because negating the smallest int would overflow.
  const std::int64_t k =
      (code % 2 == 0) ? (-static_cast<std::int64_t>(code) / 2 - 1) : ((-static_cast<std::int64_t>(code) - 3) / 2);
  return k >= 0 && static_cast<std::size_t>(k) < user_types_.size() ? &user_types_[k] : nullptr;
}

// Adds the type's flags to those already in e, so a caller that wants to replace flags must do so
// before this call.
void ParseContext::ApplyType(TrcElementRecord& e, int code) {
  if (code >= -1) {
    e.type_code = code;
  } else if (const TrcUserType* t = UserType(code)) {
    e.type_code = t->base_type + ((code % 2 != 0) ? 1 : 0);
    e.flags |= t->flags;
    // Dimensions written in the declaration take precedence; the typedef's are copied only into an
    // element that has none.
    if (e.dim_count == 0 && !t->dims.empty()) {
      auto* dims =
          static_cast<TrcDimRange*>(pool_->allocate(sizeof(TrcDimRange) * t->dims.size(), alignof(TrcDimRange)));
      std::copy(t->dims.begin(), t->dims.end(), dims);
      e.dims = dims;
      e.dim_count = static_cast<std::uint16_t>(t->dims.size());
    }
  }
  // Odd codes are pointers, whether built in or derived from a user type above.
  if (e.type_code >= 0 && e.type_code % 2 != 0) e.flags |= kTrcPointer;
}

// ----- sampling periods -----

void ParseContext::SamplingValue(const SemValue& keyword, const SemValue* index, double value) {
  TrcSamplingPeriodRecord r;
  r.value = value;
  StoreSampling(keyword, index, r);
}

void ParseContext::SamplingBlock(const SemValue& keyword, const SemValue* index) {
  const TrcSamplingPeriodRecord r = sampling_block_;
  // Cleared before storing, so that values of a block rejected as a duplicate do not turn up in
  // the next one.
  sampling_block_ = {};
  StoreSampling(keyword, index, r);
}

void ParseContext::StoreSampling(const SemValue& keyword, const SemValue* index,
                                 const TrcSamplingPeriodRecord& record) {
  auto& slots = tree_.header().sampling_periods;
  if (index == nullptr) {
    // The form without an index is accepted only as the first entry and takes slot 0, so a later
    // entry for index 0 counts as a duplicate.
    if (!slots.empty()) {
      Caret(keyword, SyntaxErrorText(16));
      return;
    }
    slots.push_back(Make<TrcSamplingPeriodRecord>(record));
    return;
  }
  const IndexRange& r = index->index;
  if (r.lower > r.upper) return;  // already reported as an invalid range
  if (r.upper > kMax32) throw CountOverflow{};
  const auto high = static_cast<std::size_t>(r.upper);
  if (high < slots.size() && slots[high] != nullptr) {
    Caret(keyword, "^ syntax error: keyword 'sampling_period[" + std::to_string(high) + "]' must not occur multiple");
    return;
  }
  // Slots skipped by a higher index stay null, so readers of the list must expect gaps: a first
  // entry for index 3 leaves 0 to 2 null.
  if (slots.size() <= high) slots.resize(high + 1, nullptr);
  // One record serves every index of the range.
  const TrcSamplingPeriodRecord* stored = Make<TrcSamplingPeriodRecord>(record);
  for (auto k = static_cast<std::size_t>(r.lower); k <= high; ++k) slots[k] = stored;
}

// ----- groups -----

void ParseContext::BeginGroup(const SemValue& name, bool quoted) {
  std::string_view text = name.text;
  if (quoted) {
    // A double quote or a slash is dropped and the character after it kept as it is.
    std::string plain;
    // In a//b the first slash is dropped and the second kept, which gives a/b, while a/b gives ab.
    // A slash or quote at the very end simply disappears.
    for (std::size_t i = 0; i < name.text.size(); ++i) {
      const char c = name.text[i];
      if (c == '"' || c == '/') {
        if (i + 1 < name.text.size()) plain.push_back(name.text[++i]);
      } else {
        plain.push_back(c);
      }
    }
    text = Intern(plain);
    if (text.empty()) Caret(name, "^ syntax error: groupname must not be empty");
  }
  auto& siblings = subgroup_names_[group_];
  // An empty or duplicate name is reported, but the group is still created and entered, so that
  // the matching EndGroup leaves this group and not its parent.
  if (!siblings.insert(text).second) Semantic(name, "***** semantic error: group is already defined");
  auto* g = Make<TrcGroupRecord>(pool_);
  g->has_name = true;
  g->name = text;
  g->parent = group_;
  group_->subgroups.push_back(g);
  group_ = g;
}

void ParseContext::EndGroup() {
  // The outermost group has no parent and stays current, so group_ never becomes null here.
  if (group_->parent != nullptr) group_ = group_->parent;
}

// ----- declarations -----

std::string_view ParseContext::DisplayName(std::string_view base, std::uint32_t index) {
  std::string s(base);
  s += '[';
  s += std::to_string(index);
  s += ']';
  // The local string ends with this function; the element keeps the view that Intern returns.
  return Intern(s);
}

TrcElementRecord* ParseContext::NewElement(std::string_view name) {
  auto* e = Make<TrcElementRecord>();
  e->declared_name = name;
  e->display_name = name;
  e->parent = group_;
  group_->elements.push_back(e);
  // Elements are appended to the group, so first and count in decl_ describe one unbroken run that
  // the address step and ApplyBlock walk through later.
  ++decl_.count;
  return e;
}

// Creates the elements and leaves their position in decl_, where ApplyBlock or
// DeclarationWithoutBlock picks them up; either must therefore run before the next declaration.
// Without indices there is one element, with them one for each index tuple.
void ParseContext::Declare(const SemValue& name, IndexList* indices, const SemValue* type, const SemValue* address) {
  ResetBlock();
  decl_ = Declaration{};
  decl_.group = group_;
  decl_.first = group_->elements.size();
  decl_.typed = type != nullptr;
  decl_.line = name.line;
  decl_.column = name.column;
  const int code = type != nullptr ? type->code : -1;
  const TrcUserType* user = UserType(code);

  // An inverted range must not reach Shape: 3..1 would count as 1 - 3 + 1 = -1 elements.
  const bool bad_range = indices != nullptr && std::any_of(indices->begin(), indices->end(),
                                                           [](const IndexRange& r) { return r.lower > r.upper; });
  if (indices == nullptr) {
    TrcElementRecord* e = NewElement(name.text);
    ApplyType(*e, code);
  } else if (bad_range) {
    // Reported by the scanner; the declaration makes no elements.
  } else if (indices->size() > kMaxDims) {
    SemValue at;
    at.line = indices->front().line;
    at.column = indices->front().column;
    Caret(at, SyntaxErrorText(17));
  } else if (user == nullptr) {
    // Built-in type or none: each range is a dimension of the declared array.
    decl_.from_index_list = true;
    std::vector<std::int64_t> extents;
    // The clamp keeps the + 1 from overflowing; an upper bound beyond 32 bits is then rejected by
    // Shape, which sees the original value. Extents count from 0, so the range 5..7 has extent 8
    // and makes elements 5, 6 and 7.
    for (const IndexRange& r : *indices) extents.push_back(std::min(r.upper, kMax32) + 1);
    const ArrayShape shape = Shape(*indices, extents);
    // Allocated once and shared by all elements of the declaration.
    auto* dims =
        static_cast<TrcDimRange*>(pool_->allocate(sizeof(TrcDimRange) * indices->size(), alignof(TrcDimRange)));
    for (std::size_t k = 0; k < indices->size(); ++k) {
      dims[k] = {static_cast<std::int32_t>(shape.lower[k]), static_cast<std::int32_t>(shape.upper[k])};
    }
    ForEachIndex(shape, [&](std::uint32_t index) {
      TrcElementRecord* e = NewElement(name.text);
      e->index = index;
      e->display_name = DisplayName(name.text, index);
      e->dims = dims;
      e->dim_count = static_cast<std::uint16_t>(indices->size());
      ApplyType(*e, code);
    });
  } else {
    // A user type: each element stands for one cell of the typedef's array.
    bool fits = indices->size() == user->dims.size();
    for (std::size_t k = 0; fits && k < indices->size(); ++k) { fits = (*indices)[k].upper <= user->dims[k].upper; }
    if (!fits) {
      Semantic(name, "***** semantic error: invalid index range");
      // The count in decl_ is still 0, so a property block that follows changes no element.
      return;
    }
    decl_.from_index_list = true;
    std::vector<std::int64_t> extents;
    // With a typedef of dimensions 0..0 and 0..3 the extents are 1 and 4 and both strides are 1,
    // so the indices (0, 2) name cell 2.
    for (const TrcDimRange& d : user->dims) extents.push_back(std::int64_t{d.upper} + 1);
    const ArrayShape shape = Shape(*indices, extents);
    const bool pointer = code % 2 != 0;
    ForEachIndex(shape, [&](std::uint32_t index) {
      TrcElementRecord* e = NewElement(name.text);
      e->index = index;
      e->display_name = DisplayName(name.text, index);
      // The element is a single cell and gets the base type but no dimensions, which is why
      // ApplyType is not used here.
      e->type_code = user->base_type + (pointer ? 1 : 0);
      e->flags = user->flags | (e->type_code % 2 != 0 ? std::uint32_t{kTrcPointer} : 0u);
    });
  }

  if (address != nullptr) {
    for (std::size_t k = 0; k < decl_.count; ++k) {
      group_->elements[decl_.first + k]->address = static_cast<std::uint32_t>(address->u);
    }
  }
}

void ParseContext::DeclarationWithoutBlock() {
  // Without a type in the declaration only a property block could supply one. The name's position
  // was saved in decl_ for this report.
  if (!decl_.typed) {
    SemValue at;
    at.line = decl_.line;
    at.column = decl_.column;
    Caret(at, "^ syntax error: property block expected");
  }
  ResetBlock();
}

TrcProperties& ParseContext::block() {
  if (block_ == nullptr) block_ = Make<TrcProperties>();
  return *block_;
}

void ParseContext::ResetBlock() {
  // Only the pointer is dropped: elements of the previous declaration still refer to those
  // properties, so the record itself must not be cleared or reused.
  block_ = nullptr;
  block_alias_.reset();
  block_address_.reset();
  block_flags_.reset();
  block_type_.reset();
  block_bitmask_.reset();
}

void ParseContext::BlockBitmask(const SemValue& mask) { block_bitmask_ = mask; }

void ParseContext::BlockRange(double lower, double upper) {
  block().has_range = true;
  block().range_lower = lower;
  block().range_upper = upper;
}

// Carries the collected block over to the elements of the last declaration. They all share one
// properties record, so a later change to it would show in each of them.
void ParseContext::ApplyBlock(const SemValue&) {
  TrcProperties& props = block();
  if (!decl_.typed && !block_type_) {
    SemValue at;
    at.line = decl_.line;
    at.column = decl_.column;
    Caret(at, SyntaxErrorText(3));
  }
  TrcGroupRecord* g = decl_.group != nullptr ? decl_.group : group_;
  for (std::size_t k = 0; k < decl_.count; ++k) {
    TrcElementRecord& e = *g->elements[decl_.first + k];
    // With an index list each element gets the alias with its own index, so that the display names
    // stay distinct.
    if (block_alias_) { e.display_name = decl_.from_index_list ? DisplayName(*block_alias_, e.index) : *block_alias_; }
    // Set before ApplyType, which adds the flags of the type; in the other order they would be
    // lost.
    e.flags = block_flags_.value_or(0);
    if (!decl_.typed && block_type_) ApplyType(e, block_type_->code);
    if (block_address_) e.address = *block_address_;
    e.properties = &props;
  }
  // Comes after the loop because the size check needs the type code, which may have been set from
  // the block just now.
  if (block_bitmask_ && decl_.count > 0) {
    const SemValue& m = *block_bitmask_;
    std::uint64_t mask = 0;
    int highest = -1;
    bool valid = true;
    // A single number is the mask itself, a pair is a range of bits. The mask 0x100 has highest
    // bit 8 and is too large for a type of one byte; the pair 4 and 7 gives 0xF0 with highest bit
    // 7, which fits.
    if (m.index.single) {
      mask = m.u;
      highest = mask == 0 ? -1 : 63 - std::countl_zero(mask);
    } else if (m.index.lower < 0 || m.index.lower > m.index.upper) {
      Caret(m, "^ syntax error: invalid bitmask, please use 'x:y' where 'x' must not be greater than 'y'");
      valid = false;
    } else {
      // Clamped to 64 and not 63, so that a bit number past the end still fails the check for an
      // 8-byte type. The loop stops at 63 because shifting by 64 is undefined.
      highest = static_cast<int>(std::min<std::int64_t>(m.index.upper, 64));
      for (std::int64_t b = m.index.lower; b <= std::min<std::int64_t>(m.index.upper, 63); ++b) {
        mask |= std::uint64_t{1} << b;
      }
    }
    const int code = g->elements[decl_.first]->type_code;
    if (valid && code >= 0 && highest >= 8 * TrcTypeSize(code)) {
      Caret(m, "^ syntax error: invalid bitmask, it is to large for variable type");
    }
    props.has_bitmask = true;
    props.bitmask = mask;
  }
  ResetBlock();
}

void ParseContext::BlockType(const SemValue& type) { block_type_ = type; }

// ----- values -----

const TrcValue* ParseContext::IntValue(std::int64_t v) {
  auto* p = Make<TrcValue>();
  p->kind = TrcValue::Kind::kInt;
  p->i = v;
  return p;
}

const TrcValue* ParseContext::DoubleValue(double v) {
  auto* p = Make<TrcValue>();
  p->kind = TrcValue::Kind::kDouble;
  p->d = v;
  return p;
}

const TrcValue* ParseContext::TextValue(std::string_view v) {
  auto* p = Make<TrcValue>();
  p->kind = TrcValue::Kind::kText;
  p->text = v;
  return p;
}

const TrcValue* ParseContext::MatrixValue(ValueRows* rows) {
  auto* p = Make<TrcValue>();
  p->kind = TrcValue::Kind::kMatrix;
  // Refers to the storage of rows without copying, so no row may be added after this; growth could
  // move the data.
  p->rows = {rows->data(), rows->size()};
  return p;
}

// After a diagnostic the base value is returned in place of a result so that parsing can go on; it
// may be null if the base was.
const TrcValue* ParseContext::Power(const SemValue& base, const SemValue& exponent) {
  if (!IsNumeric(base.value)) {
    Caret(base, SyntaxErrorText(24));
    return base.value;
  }
  if (!IsNumeric(exponent.value)) {
    Caret(exponent, SyntaxErrorText(25));
    return base.value;
  }
  const double a = AsDouble(base.value);
  // The sign is taken off and put back, so pow never sees a negative base: -2 with exponent 2
  // gives -4, and a fractional exponent gives no NaN.
  const double result = std::copysign(1.0, a) * std::pow(std::fabs(a), AsDouble(exponent.value));
  if (a == 0.0 || !std::isfinite(result)) {
    Caret(base, SyntaxErrorText(23));
    return base.value;
  }
  return DoubleValue(result);
}

ValueSeq* ParseContext::NewSeq(const TrcValue* first) {
  auto* seq = Make<ValueSeq>(pool_);
  seq->push_back(first);
  return seq;
}

ValueRows* ParseContext::NewRows(ValueSeq* first) {
  auto* rows = Make<ValueRows>(pool_);
  // The row only refers to the sequence's data, so the sequence must be complete before it is
  // passed in.
  rows->emplace_back(first->data(), first->size());
  return rows;
}

IndexList* ParseContext::NewIndexList(const IndexRange& first) {
  auto* list = Make<IndexList>(pool_);
  list->push_back(first);
  return list;
}

const TrcConversion* ParseContext::Conversion(ValueSeq* numerator, ValueSeq* denominator) {
  auto* c = Make<TrcConversion>();
  // Both sequences are referred to and not copied, so neither may grow afterwards.
  c->numerator = {numerator->data(), numerator->size()};
  if (denominator != nullptr) c->denominator = {denominator->data(), denominator->size()};
  return c;
}

ValueSeq* ParseContext::VectorFromIndex(const SemValue& index) {
  // A range is reported, and its lower bound then serves as the first value: 2..5 continues as 2.
  if (!index.index.single) Caret(index, "^ syntax error: ']' expected");
  return NewSeq(IntValue(index.index.lower));
}

// ----- renames -----

void ParseContext::Renames(const SemValue& new_name, const SemValue& old_name, const SemValue* index) {
  // A rename without an index looks for element 0.
  std::int64_t wanted = 0;
  if (index != nullptr) {
    if (!index->index.single) {
      Caret(*index, "^ syntax error: ']' expected");
      return;
    }
    wanted = index->index.lower;
  }
  // The newest element of that name and index in the current group; the lookup table
  // grows with the group so that many renames stay linear.
  RenameIndex& table = rename_index_[group_];
  // Reads only the elements added since the last rename. A later element with the same name and
  // index overwrites the entry, and the key is the declared name, so an alias or an earlier rename
  // does not hide the object.
  for (; table.indexed < group_->elements.size(); ++table.indexed) {
    TrcElementRecord* e = group_->elements[table.indexed];
    table.newest[{e->declared_name, e->index}] = e;
  }
  // Checked before the cast, since 4294967296 would otherwise wrap to 0 and rename the wrong
  // element.
  if (wanted >= 0 && wanted <= UINT32_MAX) {
    auto it = table.newest.find({old_name.text, static_cast<std::uint32_t>(wanted)});
    if (it != table.newest.end()) {
      it->second->display_name = new_name.text;
      return;
    }
  }
  Semantic(old_name, "***** semantic error: undeclared object");
}

// ----- typedefs -----

void ParseContext::Typedef(const SemValue& name, TypedefKind kind, const SemValue& type, IndexList* indices) {
  const std::string key(TypedefName(name.text));
  if (user_type_names_.count(key) != 0) {
    Semantic(name, "***** semantic error: type already defined");
    return;
  }
  // Codes below -1 are user types, so a typedef cannot build on another typedef.
  if (type.code < -1) {
    Caret(type, "^ syntax error: native type expected");
    return;
  }
  if (type.code == -1) return;  // the type itself was reported
  if (type.code % 2 != 0) {
    Caret(type, "^ syntax error: pointer not allowed");
    return;
  }
  if (indices->size() > kMaxDims) {
    SemValue at;
    at.line = indices->front().line;
    at.column = indices->front().column;
    Caret(at, SyntaxErrorText(17));
    return;
  }
  if (user_types_.size() >= kMaxUserTypes) throw std::bad_alloc();
  TrcUserType t;
  t.name = key;
  t.base_type = type.code;
  for (const IndexRange& r : *indices) {
    if (r.upper > kMax32) throw CountOverflow{};
    // A single number is a length and becomes a range from 0: 4 gives 0..3. Both 0 and 1 give
    // 0..0.
    if (r.single) {
      t.dims.push_back({0, r.lower == 0 ? 0 : static_cast<std::int32_t>(r.lower - 1)});
    } else {
      t.dims.push_back({static_cast<std::int32_t>(r.lower), static_cast<std::int32_t>(r.upper)});
    }
  }
  // A typedef has at least two dimensions in this case too: length 4 is stored as 0..0 and 0..3,
  // and the flag records that the first was added.
  if (t.dims.size() == 1) {
    t.dims.insert(t.dims.begin(), TrcDimRange{0, 0});
    t.flags |= kTrcWidened;
  }
  if (kind == TypedefKind::kLookup) t.flags |= kTrcLookupTable;
  if (kind == TypedefKind::kCol) t.flags |= kTrcColumnType;
  // Must come before push_back: the size is the position the new type is about to take, and the
  // name is still needed before t is moved from.
  user_type_names_.emplace(t.name, user_types_.size());
  user_types_.push_back(std::move(t));
}

// ----- enumerations -----

void ParseContext::BeginEnum(const SemValue& name) {
  // A duplicate is still built, so that the entries of its body have somewhere to go; EndEnum then
  // leaves it out of the header and the name table.
  enum_duplicate_ = enum_names_.count(name.text) != 0;
  if (enum_duplicate_) Semantic(name, "***** semantic error: enumeration already defined");
  enum_ = Make<TrcEnumeration>(pool_);
  enum_->name = name.text;
}

void ParseContext::EnumDesc(const SemValue& text) {
  if (enum_ != nullptr) enum_->desc = text.text;
}

void ParseContext::EnumType(const SemValue& type) {
  // A type that could not be resolved was reported by ResolveType, so it is skipped without a
  // second message.
  if (enum_ == nullptr || (type.code == -1 && !type.ok)) return;
  if (type.code < kTrcInt32 || type.code > kTrcMaxTypeCode || type.code % 2 != 0) {
    Semantic(type, "***** semantic error: invalid base type");
    return;
  }
  enum_->base_type = type.code;
}

void ParseContext::EnumValue(const SemValue& value, bool valid, const SemValue& text) {
  if (!valid) {
    Caret(value, "^ syntax error: invalid value");
    return;
  }
  if (enum_ != nullptr) enum_->values.push_back({value.i, text.text});
}

void ParseContext::EndEnum() {
  if (enum_ != nullptr && !enum_duplicate_) {
    tree_.header().enumerations.push_back(enum_);
    // The name becomes known only here, so a reference to the enumeration inside its own body is
    // not found.
    enum_names_.emplace(enum_->name, enum_);
  }
  enum_ = nullptr;
}

}  // namespace zpr::trc
