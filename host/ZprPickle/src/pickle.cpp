// The restricted protocol-2 codec. The reader is a stack machine over the opcodes of plain
// values only; marks are positions on the stack, the memo holds copies (these values have no
// identity worth keeping).
#include "ZprPickle/pickle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace zprpickle {

bool Value::operator==(const Value& o) const {
  if (v.index() != o.v.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(o.v);
        if constexpr (std::is_same_v<T, None>) return true;
        else if constexpr (std::is_same_v<T, Tuple>) return a.items == b.items;
        else return a == b;
      },
      v);
}

Tuple tuple(std::vector<Value> items) { return Tuple{std::move(items)}; }

namespace {

// ---- writing ----------------------------------------------------------------------------

// Writes what CPython's pickler writes at protocol 2, memo entries included, so that a
// peer's recorded pickles and ours compare byte for byte.
class Writer {
 public:
  std::vector<std::uint8_t> out = {0x80, 0x02};

  void save(const Value& value) {
    std::visit([&](const auto& a) { saveOne(a); }, value.v);
  }

 private:
  void put32(std::uint32_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  void memoize() {
    const std::uint32_t n = next_++;
    if (n < 256) {
      out.insert(out.end(), {'q', static_cast<std::uint8_t>(n)});
    } else {
      out.push_back('r');
      put32(n);
    }
  }
  void get(std::uint32_t n) {
    if (n < 256) {
      out.insert(out.end(), {'h', static_cast<std::uint8_t>(n)});
    } else {
      out.push_back('j');
      put32(n);
    }
  }
  void text(const std::string& s) {
    out.push_back('X');  // BINUNICODE
    put32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    memoize();
  }
  // A global or the constant 'latin1': one object in CPython, so written once and then
  // fetched from the memo.
  void once(std::optional<std::uint32_t>& slot, const std::string& line) {
    if (slot) return get(*slot);
    out.insert(out.end(), line.begin(), line.end());
    slot = next_;
    memoize();
  }
  void items(const std::vector<Value>& values) {
    for (const Value& v : values) save(v);
  }
  // CPython's batches of appends and set-items: one item alone with APPEND or SETITEM,
  // more in marked batches of up to 1000.
  template <class Seq, class Each>
  void batched(const Seq& seq, char single, char many, Each each) {
    if (seq.size() == 1) {
      each(seq[0]);
      out.push_back(static_cast<std::uint8_t>(single));
      return;
    }
    for (std::size_t i = 0; i < seq.size(); i += 1000) {
      out.push_back('(');
      for (std::size_t k = i; k < std::min(seq.size(), i + 1000); ++k) each(seq[k]);
      out.push_back(static_cast<std::uint8_t>(many));
    }
  }

  void saveOne(const None&) { out.push_back('N'); }
  void saveOne(bool b) { out.push_back(b ? 0x88 : 0x89); }  // NEWTRUE, NEWFALSE
  void saveOne(std::int64_t a) {
    if (a >= 0 && a <= 0xFF) {
      out.insert(out.end(), {'K', static_cast<std::uint8_t>(a)});
    } else if (a >= 0 && a <= 0xFFFF) {
      out.insert(out.end(), {'M', static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8)});
    } else if (a >= INT32_MIN && a <= INT32_MAX) {
      out.push_back('J');
      put32(static_cast<std::uint32_t>(a));
    } else {
      // LONG1: two's complement, little-endian, shortest form.
      std::vector<std::uint8_t> b;
      const auto u = static_cast<std::uint64_t>(a);
      for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
      while (b.size() > 1 &&
             ((b.back() == 0x00 && !(b[b.size() - 2] & 0x80)) || (b.back() == 0xFF && (b[b.size() - 2] & 0x80))))
        b.pop_back();
      out.insert(out.end(), {0x8A, static_cast<std::uint8_t>(b.size())});
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  void saveOne(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    out.push_back('G');  // BINFLOAT, big-endian
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  // The empty str and bytes are one object each in CPython: written once, then fetched.
  void saveOne(const std::string& s) {
    if (s.empty() && emptyText_) return get(*emptyText_);
    if (s.empty()) emptyText_ = next_;
    text(s);
  }
  void saveOne(const Bytes& a) {
    if (a.empty()) {
      if (emptyBytes_) return get(*emptyBytes_);
      once(bytesType_, "c__builtin__\nbytes\n");
      out.insert(out.end(), {')', 'R'});
      emptyBytes_ = next_;
      return memoize();
    }
    // _codecs.encode(bytes.decode('latin1'), 'latin1'): the latin-1 text as UTF-8.
    once(encode_, "c_codecs\nencode\n");
    std::string latin;
    for (std::uint8_t c : a) {
      if (c < 0x80) {
        latin.push_back(static_cast<char>(c));
      } else {
        latin.push_back(static_cast<char>(0xC0 | (c >> 6)));
        latin.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    text(latin);
    if (latin1_) get(*latin1_);
    else latin1_ = next_, text("latin1");
    out.push_back(0x86);  // TUPLE2
    memoize();
    out.push_back('R');
    memoize();
  }
  void saveOne(const Tuple& t) {
    const auto n = t.items.size();
    if (n == 0) return out.push_back(')');
    if (n <= 3) {
      items(t.items);
      out.push_back(static_cast<std::uint8_t>(0x85 + n - 1));  // TUPLE1..3
    } else {
      out.push_back('(');
      items(t.items);
      out.push_back('t');
    }
    memoize();
  }
  void saveOne(const List& l) {
    out.push_back(']');
    memoize();
    batched(l, 'a', 'e', [&](const Value& v) { save(v); });
  }
  void saveOne(const Dict& d) {
    out.push_back('}');
    memoize();
    batched(d, 's', 'u', [&](const std::pair<Value, Value>& kv) {
      save(kv.first);
      save(kv.second);
    });
  }

  std::uint32_t next_ = 0;
  std::optional<std::uint32_t> encode_, bytesType_, latin1_, emptyText_, emptyBytes_;
};

// ---- reading ----------------------------------------------------------------------------

// A global the reader allows, called by REDUCE.
enum class Callable { CodecsEncode, BytesType };

struct Slot {
  std::optional<Value> value;        // a value, or
  std::optional<Callable> callable;  // one of the allowed globals, or neither: a mark
  bool mark() const { return !value && !callable; }
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t n) : p_(data), end_(data + n) {}

  Value run() {
    for (;;) {
      const std::uint8_t op = byte();
      if (op == '.') break;
      step(op);
    }
    if (stack_.size() != 1 || !stack_[0].value) fail("the pickle does not end with exactly one value");
    return std::move(*stack_[0].value);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { throw PickleError("pickle: " + what); }

  std::uint8_t byte() {
    if (p_ >= end_) fail("truncated");
    return *p_++;
  }
  const std::uint8_t* take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) fail("truncated");
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }
  std::uint32_t u32() {
    const std::uint8_t* b = take(4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  std::string line() {
    const std::uint8_t* nl = static_cast<const std::uint8_t*>(std::memchr(p_, '\n', end_ - p_));
    if (!nl) fail("truncated");
    std::string s(reinterpret_cast<const char*>(p_), nl - p_);
    p_ = nl + 1;
    return s;
  }

  void push(Value v) { stack_.push_back(Slot{std::move(v), std::nullopt}); }
  Value pop() {
    if (stack_.empty() || !stack_.back().value) fail("stack underflow");
    Value v = std::move(*stack_.back().value);
    stack_.pop_back();
    return v;
  }
  Value& top() {
    if (stack_.empty() || !stack_.back().value) fail("stack underflow");
    return *stack_.back().value;
  }
  // The values above the newest mark, which is taken off.
  std::vector<Value> popMark() {
    std::size_t m = stack_.size();
    while (m > 0 && !stack_[m - 1].mark()) --m;
    if (m == 0) fail("no mark on the stack");
    std::vector<Value> items;
    for (std::size_t i = m; i < stack_.size(); ++i) {
      if (!stack_[i].value) fail("a global is not a value");
      items.push_back(std::move(*stack_[i].value));
    }
    stack_.resize(m - 1);
    return items;
  }
  std::vector<Value> popN(std::size_t n) {
    if (stack_.size() < n) fail("stack underflow");
    std::vector<Value> items(n);
    for (std::size_t i = n; i-- > 0;) items[i] = pop();
    return items;
  }

  void memoPut(std::uint32_t key) {
    if (stack_.empty() || stack_.back().mark()) fail("memo of a mark");
    memo_[key] = stack_.back();
  }
  void memoGet(std::uint32_t key) {
    auto it = memo_.find(key);
    if (it == memo_.end()) fail("memo key " + std::to_string(key) + " unknown");
    stack_.push_back(it->second);
  }

  void appendTo(Value& target, std::vector<Value> items) {
    if (!target.is<List>()) fail("APPEND to a value that is not a list");
    auto& list = std::get<List>(target.v);
    for (auto& item : items) list.push_back(std::move(item));
  }
  void setItems(Value& target, std::vector<Value> items) {
    if (!target.is<Dict>()) fail("SETITEM on a value that is not a dict");
    if (items.size() % 2) fail("odd number of dict items");
    auto& dict = std::get<Dict>(target.v);
    for (std::size_t i = 0; i < items.size(); i += 2) {
      bool replaced = false;
      for (auto& [k, v] : dict)
        if (k == items[i]) {
          v = std::move(items[i + 1]);
          replaced = true;
        }
      if (!replaced) dict.emplace_back(std::move(items[i]), std::move(items[i + 1]));
    }
  }

  // The latin-1 bytes of a text whose characters are all below 256.
  Bytes utf8ToLatin1(const std::string& s) {
    Bytes b;
    for (std::size_t i = 0; i < s.size();) {
      const unsigned char c = s[i];
      if (c < 0x80) {
        b.push_back(c);
        ++i;
      } else if ((c & 0xE0) == 0xC0 && c <= 0xC3 && i + 1 < s.size()) {
        b.push_back(static_cast<std::uint8_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
        i += 2;
      } else {
        fail("_codecs.encode of a text beyond latin-1");
      }
    }
    return b;
  }

  void reduce() {
    Value args = pop();
    if (stack_.empty() || !stack_.back().callable) fail("REDUCE of something that is not an allowed global");
    const Callable c = *stack_.back().callable;
    stack_.pop_back();
    if (!args.is<Tuple>()) fail("REDUCE arguments are not a tuple");
    const auto& a = args.as<Tuple>().items;
    if (c == Callable::BytesType) {
      if (!a.empty()) fail("bytes() with arguments");
      return push(Bytes{});
    }
    if (a.size() != 2 || !a[0].is<std::string>() || !(a[1] == Value("latin1") || a[1] == Value("latin-1")))
      fail("_codecs.encode other than (text, 'latin1')");
    push(utf8ToLatin1(a[0].as<std::string>()));
  }

  void global(const std::string& module, const std::string& name) {
    std::optional<Callable> c;
    if (module == "_codecs" && name == "encode") c = Callable::CodecsEncode;
    if ((module == "__builtin__" || module == "builtins") && name == "bytes") c = Callable::BytesType;
    if (!c) fail("global " + module + "." + name + " is refused (only plain values are exchanged)");
    stack_.push_back(Slot{std::nullopt, c});
  }

  static std::int64_t fromLong(const std::uint8_t* b, std::size_t n, PickleError overflow) {
    if (n > 8) throw overflow;
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < n; ++i) u |= std::uint64_t{b[i]} << (8 * i);
    if (n > 0 && n < 8 && (b[n - 1] & 0x80)) u |= ~std::uint64_t{0} << (8 * n);
    return static_cast<std::int64_t>(u);
  }

  std::int64_t parseInt(std::string s) {
    if (!s.empty() && s.back() == 'L') s.pop_back();
    char* e = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &e, 10);
    if (s.empty() || *e || errno) fail("integer '" + s + "' unreadable or beyond 64 bits");
    return v;
  }

  void step(std::uint8_t op) {
    switch (op) {
      case 0x80: {  // PROTO
        const std::uint8_t version = byte();
        if (version > 2) fail("protocol " + std::to_string(version) + " (only 0 to 2 are read)");
        return;
      }
      case 'N': return push(None{});
      case 0x88: return push(true);
      case 0x89: return push(false);
      case 'I': {
        const std::string s = line();
        if (s == "01") return push(true);
        if (s == "00") return push(false);
        return push(parseInt(s));
      }
      case 'L': return push(parseInt(line()));
      case 'J': return push(static_cast<std::int64_t>(static_cast<std::int32_t>(u32())));
      case 'K': return push(static_cast<std::int64_t>(byte()));
      case 'M': {
        const std::uint8_t* b = take(2);
        return push(static_cast<std::int64_t>(b[0] | b[1] << 8));
      }
      case 0x8A: {  // LONG1
        const std::size_t n = byte();
        return push(fromLong(take(n), n, PickleError("pickle: integer beyond 64 bits")));
      }
      case 0x8B: {  // LONG4
        const std::size_t n = u32();
        return push(fromLong(take(n), n, PickleError("pickle: integer beyond 64 bits")));
      }
      case 'G': {
        const std::uint8_t* b = take(8);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | b[i];
        double d;
        std::memcpy(&d, &bits, 8);
        return push(d);
      }
      case 'F': {
        const std::string s = line();
        char* e = nullptr;
        const double d = std::strtod(s.c_str(), &e);
        if (s.empty() || *e) fail("float '" + s + "' unreadable");
        return push(d);
      }
      case 'X': {
        const std::uint32_t n = u32();
        const std::uint8_t* b = take(n);
        return push(std::string(reinterpret_cast<const char*>(b), n));
      }
      case 'V': return push(line());  // raw-unicode-escape; plain ASCII in practice
      case 'T': {                     // BINSTRING: a Python 2 str
        const std::uint32_t n = u32();
        const std::uint8_t* b = take(n);
        return push(Bytes(b, b + n));
      }
      case 'U': {  // SHORT_BINSTRING
        const std::size_t n = byte();
        const std::uint8_t* b = take(n);
        return push(Bytes(b, b + n));
      }
      case ')': return push(Tuple{});
      case 0x85: return push(tuple(popN(1)));
      case 0x86: return push(tuple(popN(2)));
      case 0x87: return push(tuple(popN(3)));
      case '(': stack_.push_back(Slot{}); return;
      case 't': return push(tuple(popMark()));
      case ']': return push(List{});
      case 'l': return push(List(popMark()));
      case 'a': {
        Value item = pop();
        std::vector<Value> one;
        one.push_back(std::move(item));
        return appendTo(top(), std::move(one));
      }
      case 'e': {
        std::vector<Value> items = popMark();
        return appendTo(top(), std::move(items));
      }
      case '}': return push(Dict{});
      case 'd': {
        Value d = Dict{};
        setItems(d, popMark());
        return push(std::move(d));
      }
      case 's': {
        std::vector<Value> kv = popN(2);
        return setItems(top(), std::move(kv));
      }
      case 'u': {
        std::vector<Value> items = popMark();
        return setItems(top(), std::move(items));
      }
      case 'q': return memoPut(byte());
      case 'r': return memoPut(u32());
      case 'p': return memoPut(static_cast<std::uint32_t>(parseInt(line())));
      case 'h': return memoGet(byte());
      case 'j': return memoGet(u32());
      case 'g': return memoGet(static_cast<std::uint32_t>(parseInt(line())));
      case '0':
        if (stack_.empty()) fail("stack underflow");
        stack_.pop_back();
        return;
      case '1': (void)popMark(); return;
      case '2': return push(top());
      case 'c': {
        const std::string module = line();
        const std::string name = line();
        return global(module, name);
      }
      case 'R': return reduce();
      default: {
        char text[96];
        std::snprintf(text, sizeof text, "opcode 0x%02X%s%c%s is refused (only plain values are exchanged)", op,
                      op >= 0x20 && op < 0x7F ? " ('" : "", op >= 0x20 && op < 0x7F ? op : ' ',
                      op >= 0x20 && op < 0x7F ? "')" : "");
        fail(text);
      }
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::vector<Slot> stack_;
  std::map<std::uint32_t, Slot> memo_;  // values and allowed globals
};

void reprText(std::string& out, const std::string& s, bool bytes) {
  const char quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  out.push_back(quote);
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) out.push_back('\\'), out.push_back(static_cast<char>(c));
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F || (bytes && c >= 0x80)) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else out.push_back(static_cast<char>(c));
  }
  out.push_back(quote);
}

void reprValue(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, None>) {
          out += "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += a ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(a);
        } else if constexpr (std::is_same_v<T, double>) {
          char b[40];
          std::snprintf(b, sizeof b, "%.17g", a);
          // Python's shortest form for the usual cases.
          for (int digits = 1; digits <= 17; ++digits) {
            char t[40];
            std::snprintf(t, sizeof t, "%.*g", digits, a);
            if (std::strtod(t, nullptr) == a) {
              std::snprintf(b, sizeof b, "%s", t);
              break;
            }
          }
          std::string s = b;
          if (std::isfinite(a) && s.find_first_of(".en") == std::string::npos) s += ".0";
          if (std::isinf(a)) s = a > 0 ? "inf" : "-inf";
          if (std::isnan(a)) s = "nan";
          out += s;
        } else if constexpr (std::is_same_v<T, std::string>) {
          reprText(out, a, false);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out.push_back('b');
          reprText(out, std::string(a.begin(), a.end()), true);
        } else if constexpr (std::is_same_v<T, Tuple>) {
          out.push_back('(');
          for (std::size_t i = 0; i < a.items.size(); ++i) {
            if (i) out += ", ";
            reprValue(out, a.items[i]);
          }
          if (a.items.size() == 1) out.push_back(',');
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, List>) {
          out.push_back('[');
          for (std::size_t i = 0; i < a.size(); ++i) {
            if (i) out += ", ";
            reprValue(out, a[i]);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Dict>) {
          out.push_back('{');
          for (std::size_t i = 0; i < a.size(); ++i) {
            if (i) out += ", ";
            reprValue(out, a[i].first);
            out += ": ";
            reprValue(out, a[i].second);
          }
          out.push_back('}');
        }
      },
      value.v);
}

}  // namespace

std::vector<std::uint8_t> dumps(const Value& value) {
  Writer w;
  w.save(value);
  w.out.push_back('.');
  return std::move(w.out);
}

Value loads(const std::uint8_t* data, std::size_t length) {
  if (!data && length) throw PickleError("pickle: no data");
  return Reader(data, length).run();
}

std::string repr(const Value& value) {
  std::string out;
  reprValue(out, value);
  return out;
}

}  // namespace zprpickle
