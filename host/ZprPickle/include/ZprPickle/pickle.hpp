// Pickles exchanged with the board's sequences: protocol 2, restricted to plain values (None,
// bool, int, float, str, bytes, tuple, list, dict). The reader refuses every other opcode,
// and every global but the two that CPython writes for bytes at protocol 2, so a peer's
// pickle can never name code to run. Used by host tools and the servers alike.
//
// Texts, byte strings and containers are held by shared, immutable nodes: copying a Value
// is cheap, and a value a pickle references twice is one node in the result, as it is one
// object in Python. Freeing, comparing, printing and writing walk the value without
// recursion, so no nesting depth exhausts the stack.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zprpickle {

struct Value;
using List = std::vector<Value>;
struct Tuple {
  std::vector<Value> items;
};
using Dict = std::vector<std::pair<Value, Value>>;  // in pickle order
struct None {};
using Bytes = std::vector<std::uint8_t>;

template <class T>
using Shared = std::shared_ptr<const T>;

struct Value {
  using Data = std::variant<None, bool, std::int64_t, double, Shared<std::string>, Shared<Bytes>, Shared<Tuple>,
                            Shared<List>, Shared<Dict>>;
  Data v;

  Value() = default;
  Value(None) {}
  Value(bool b) : v(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v(static_cast<std::int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(node(std::string(s))) {}
  Value(std::string s) : v(node(std::move(s))) {}
  Value(Bytes b) : v(node(std::move(b))) {}
  Value(Tuple t) : v(node(std::move(t))) {}
  Value(List l) : v(node(std::move(l))) {}
  Value(Dict d) : v(node(std::move(d))) {}
  template <class T>
  explicit Value(Shared<T> node) : v(std::move(node)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() { release(); }

  template <class T>
  bool is() const {
    return std::holds_alternative<Stored<T>>(v);
  }
  // The value as T; it must be one (is<T>()).
  template <class T>
  const T& as() const {
    if constexpr (std::is_same_v<Stored<T>, T>) {
      return std::get<T>(v);
    } else {
      const auto& node = std::get<Stored<T>>(v);
      if (node) return *node;
      static const T empty{};
      return empty;
    }
  }
  bool operator==(const Value& o) const;

 private:
  // Nodes are made mutable and held as const: only their last holder changes them, when it
  // takes their children apart.
  template <class T>
  static Shared<T> node(T x) {
    return std::make_shared<T>(std::move(x));
  }
  template <class T>
  using Stored = std::conditional_t<std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                                        std::is_same_v<T, Tuple> || std::is_same_v<T, List> || std::is_same_v<T, Dict>,
                                    Shared<T>, T>;
  // Hands the children of a node this value alone holds to a work list, so that a deep
  // value is freed in a loop, not by recursion.
  void release() noexcept;
};

Tuple tuple(std::vector<Value> items);

// A pickle that cannot be read: truncated, malformed, or holding what the codec refuses.
class PickleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What loads accepts. Counted with sharing once, a pickle never holds more values and bytes
// than its own length; only texts turned into byte strings through the memo could make more,
// so those may make no more bytes than the pickle has. Counted as the value's readers meet it
// (a shared value once per place it appears, as a conversion of the tree copies it), the value
// may take no more than `memory` bytes, at kValueBytes a value plus the bytes of its texts and
// byte strings. The depth counts nested containers; CPython's pickler writes no deeper value.
inline constexpr std::uint64_t kValueBytes = 64;
struct Limits {
  std::uint64_t memory;
};
// An eighth of what this process may use (physical memory, or less where a resource limit says
// so): room for the value, its conversion and a trace of it beside the rest of the process.
Limits processLimits();
inline constexpr std::uint32_t kMaxDepth = 1000;

// Protocol 2, as CPython 3 writes it for these types (bytes through _codecs.encode, so
// that the board reads them back as bytes). Ints beyond 64 bits are not representable.
std::vector<std::uint8_t> dumps(const Value& value);
// Protocols 0 to 2 of these types, including Python 2 byte strings (read as bytes).
// Throws PickleError, also for a value larger or deeper than the limits above, or one
// that contains itself.
Value loads(const std::uint8_t* data, std::size_t length, const Limits& limits);
Value loads(const std::uint8_t* data, std::size_t length);  // with processLimits()
inline Value loads(const std::vector<std::uint8_t>& data) { return loads(data.data(), data.size()); }

// Python's repr of the value ("(3, 4)", "[1, 'a']", "b'\\x00'"), for messages and tests.
std::string repr(const Value& value);

}  // namespace zprpickle
