// Pickles exchanged with the board's sequences: protocol 2, restricted to plain values (None,
// bool, int, float, str, bytes, tuple, list, dict). The reader refuses every other opcode,
// and every global but the two that CPython writes for bytes at protocol 2, so a peer's
// pickle can never name code to run. Used by host tools and the servers alike.
#pragma once

#include <cstdint>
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

struct Value {
  std::variant<None, bool, std::int64_t, double, std::string, Bytes, Tuple, List, Dict> v;

  Value() = default;
  Value(None) {}
  Value(bool b) : v(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v(static_cast<std::int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(Tuple t) : v(std::move(t)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Dict d) : v(std::move(d)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
  bool operator==(const Value& o) const;
};

Tuple tuple(std::vector<Value> items);

// A pickle that cannot be read: truncated, malformed, or holding what the codec refuses.
class PickleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Protocol 2, as CPython 3 writes it for these types (bytes through _codecs.encode, so
// that the board reads them back as bytes). Ints beyond 64 bits are not representable.
std::vector<std::uint8_t> dumps(const Value& value);
// Protocols 0 to 2 of these types, including Python 2 byte strings (read as bytes).
// Throws PickleError.
Value loads(const std::uint8_t* data, std::size_t length);
inline Value loads(const std::vector<std::uint8_t>& data) { return loads(data.data(), data.size()); }

// Python's repr of the value ("(3, 4)", "[1, 'a']", "b'\\x00'"), for messages and tests.
std::string repr(const Value& value);

}  // namespace zprpickle
