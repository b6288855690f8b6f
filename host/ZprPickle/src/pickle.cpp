// The restricted protocol-2 codec. The reader is a stack machine over the opcodes of plain
// values only; marks are positions on the stack, the memo holds references to the values it
// names, so that a list filled after its PUT is the filled list at every GET.
#include "ZprPickle/pickle.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sizes.hpp"

namespace zprpickle {

namespace {

enum : std::size_t { kNone, kBool, kInt, kFloat, kText, kBytes, kTuple, kList, kDict };

// True when this holder is the node's only one. The fence orders what the other holders
// did with the node before they let go of it before what this one does next.
template <class T>
bool alone(const Shared<T>& node) {
  if (!node || node.use_count() != 1) return false;
#ifndef __SANITIZE_THREAD__  // which does not model fences
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return true;
}

// Moves the children of a node out when this holder is its only one.
void detach(Value::Data& d, std::vector<Value>& pending) {
  auto take = [&](auto& node, auto each) {
    if (!alone(node)) return;
    auto& items = const_cast<std::decay_t<decltype(*node)>&>(*node);
    for (auto& item : items) each(item);
    items.clear();
  };
  // Only containers go to the work list: the rest frees without recursion where it is.
  auto keep = [&](Value& item) {
    if (item.v.index() >= kTuple) pending.push_back(std::move(item));
  };
  if (auto* t = std::get_if<Shared<Tuple>>(&d); t && alone(*t)) {
    auto& items = const_cast<Tuple&>(**t).items;
    for (auto& item : items) keep(item);
    items.clear();
  } else if (auto* l = std::get_if<Shared<List>>(&d)) {
    take(*l, keep);
  } else if (auto* m = std::get_if<Shared<Dict>>(&d)) {
    take(*m, [&](std::pair<Value, Value>& kv) {
      keep(kv.first);
      keep(kv.second);
    });
  }
}

struct PairHash {
  std::size_t operator()(const std::pair<const void*, const void*>& p) const {
    return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
  }
};

const void* nodeOf(const Value& x) {
  switch (x.v.index()) {
    case kTuple: return std::get<Shared<Tuple>>(x.v).get();
    case kList: return std::get<Shared<List>>(x.v).get();
    case kDict: return std::get<Shared<Dict>>(x.v).get();
    default: return nullptr;
  }
}

}  // namespace

void Value::release() noexcept {
  if (v.index() < kTuple) return;
  std::vector<Value> pending;
  detach(v, pending);
  while (!pending.empty()) {
    Value x = std::move(pending.back());
    pending.pop_back();
    detach(x.v, pending);
  }
}

// Pairs of containers are compared once each, so that values sharing their parts compare
// in the time of their distinct parts.
bool Value::operator==(const Value& o) const {
  std::vector<std::pair<const Value*, const Value*>> work{{this, &o}};
  std::unordered_set<std::pair<const void*, const void*>, PairHash> seen;
  while (!work.empty()) {
    const auto [a, b] = work.back();
    work.pop_back();
    if (a->v.index() != b->v.index()) return false;
    switch (a->v.index()) {
      case kNone: break;
      case kBool:
        if (a->as<bool>() != b->as<bool>()) return false;
        break;
      case kInt:
        if (a->as<std::int64_t>() != b->as<std::int64_t>()) return false;
        break;
      case kFloat:
        if (a->as<double>() != b->as<double>()) return false;
        break;
      case kText:
        if (a->as<std::string>() != b->as<std::string>()) return false;
        break;
      case kBytes:
        if (a->as<Bytes>() != b->as<Bytes>()) return false;
        break;
      default: {
        const void* na = nodeOf(*a);
        const void* nb = nodeOf(*b);
        if (na == nb || !seen.insert({na, nb}).second) break;
        if (a->is<Dict>()) {
          const Dict& x = a->as<Dict>();
          const Dict& y = b->as<Dict>();
          if (x.size() != y.size()) return false;
          for (std::size_t i = 0; i < x.size(); ++i) {
            work.emplace_back(&x[i].first, &y[i].first);
            work.emplace_back(&x[i].second, &y[i].second);
          }
          break;
        }
        const auto& x = a->is<Tuple>() ? a->as<Tuple>().items : a->as<List>();
        const auto& y = b->is<Tuple>() ? b->as<Tuple>().items : b->as<List>();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) work.emplace_back(&x[i], &y[i]);
      }
    }
  }
  return true;
}

Tuple tuple(std::vector<Value> items) { return Tuple{std::move(items)}; }

namespace {

// ---- writing ----------------------------------------------------------------------------

// Writes what CPython's pickler writes at protocol 2, memo entries included, so that a
// peer's recorded pickles and ours compare byte for byte.
class Writer {
 public:
  std::vector<std::uint8_t> out = {0x80, 0x02};

  // Containers leave their items and closing opcodes on a work list: no recursion.
  void save(const Value& value) {
    laterSave(value);
    while (!work_.empty()) {
      const Task t = work_.back();
      work_.pop_back();
      if (t.kind == Task::Opcode) out.push_back(t.op);
      else if (t.kind == Task::Memo) memoize(t.node);
      else saveAny(*t.value);
    }
  }

 private:
  void put32(std::uint32_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  // A node met again is fetched from the memo, as CPython fetches an object it wrote
  // before: a value that shares nodes writes as small as it reads.
  static const void* nodeOf(const Value& value) {
    return std::visit(
        [](const auto& x) -> const void* {
          if constexpr (requires { x.get(); }) return x.get();
          else return nullptr;
        },
        value.v);
  }
  // The memo entry for what was just written; `node` names it from now on.
  void memoize(const void* node = nullptr) {
    if (node) written_.emplace(node, next_);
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
  void text(const std::string& s, const void* node = nullptr) {
    out.push_back('X');  // BINUNICODE
    put32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    memoize(node);
  }
  // A global or the constant 'latin1': one object in CPython, so written once and then
  // fetched from the memo.
  void once(std::optional<std::uint32_t>& slot, const std::string& line) {
    if (slot) return get(*slot);
    out.insert(out.end(), line.begin(), line.end());
    slot = next_;
    memoize();
  }
  struct Task {
    const Value* value;  // a Save's
    const void* node;    // a Memo's
    enum Kind : std::uint8_t { Save, Opcode, Memo } kind;
    std::uint8_t op;
  };
  void later(std::uint8_t op) { work_.push_back({nullptr, nullptr, Task::Opcode, op}); }
  void laterMemo(const void* node) { work_.push_back({nullptr, node, Task::Memo, 0}); }
  void laterSave(const Value& v) { work_.push_back({&v, nullptr, Task::Save, 0}); }
  // Items saved in order once the work list gets to them.
  void laterItems(const std::vector<Value>& values, std::size_t from, std::size_t to) {
    for (std::size_t i = to; i-- > from;) laterSave(values[i]);
  }
  void laterItems(const Dict& values, std::size_t from, std::size_t to) {
    for (std::size_t i = to; i-- > from;) {
      laterSave(values[i].second);
      laterSave(values[i].first);
    }
  }
  // CPython's batches of appends and set-items: one item alone with APPEND or SETITEM,
  // more in marked batches of up to 1000.
  template <class Seq>
  void batched(const Seq& seq, char single, char many) {
    if (seq.size() == 1) {
      later(static_cast<std::uint8_t>(single));
      laterItems(seq, 0, 1);
      return;
    }
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < seq.size(); i += 1000) starts.push_back(i);
    for (std::size_t b = starts.size(); b-- > 0;) {
      later(static_cast<std::uint8_t>(many));
      laterItems(seq, starts[b], std::min(seq.size(), starts[b] + 1000));
      later('(');
    }
  }

  void saveAny(const Value& value) {
    const void* node = nodeOf(value);
    if (node) {
      if (auto seen = written_.find(node); seen != written_.end()) return get(seen->second);
    }
    switch (value.v.index()) {
      case 0: return saveOne(None{});
      case 1: return saveOne(value.as<bool>());
      case 2: return saveOne(value.as<std::int64_t>());
      case 3: return saveOne(value.as<double>());
      case 4: return saveOne(value.as<std::string>(), node);
      case 5: return saveOne(value.as<Bytes>(), node);
      case 6: return saveOne(value.as<Tuple>(), node);
      case 7: return saveOne(value.as<List>(), node);
      default: return saveOne(value.as<Dict>(), node);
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
  void saveOne(const std::string& s, const void* node) {
    if (s.empty() && emptyText_) return get(*emptyText_);
    if (s.empty()) emptyText_ = next_;
    text(s, node);
  }
  void saveOne(const Bytes& a, const void* node) {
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
    memoize(node);
  }
  void saveOne(const Tuple& t, const void* node) {
    const auto n = t.items.size();
    if (n == 0) return out.push_back(')');
    laterMemo(node);
    if (n <= 3) {
      later(static_cast<std::uint8_t>(0x85 + n - 1));  // TUPLE1..3
      laterItems(t.items, 0, n);
    } else {
      later('t');
      laterItems(t.items, 0, n);
      out.push_back('(');
    }
  }
  void saveOne(const List& l, const void* node) {
    out.push_back(']');
    memoize(node);
    batched(l, 'a', 'e');
  }
  void saveOne(const Dict& d, const void* node) {
    out.push_back('}');
    memoize(node);
    batched(d, 's', 'u');
  }

  std::vector<Task> work_;
  std::unordered_map<const void*, std::uint32_t> written_;  // node: its memo entry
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

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

std::uint64_t hashBytes(const void* data, std::size_t n, std::uint64_t seed) {
  return mix(std::hash<std::string_view>()(std::string_view(static_cast<const char*>(data), n)) ^ seed);
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t n, const Limits& limits)
      : p_(data), end_(data + n), begin_(data), limits_(limits), sizes_(detail::containerSizes(data, n)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // A pickle can make a list hold itself. Every list and dict built that is not part of a
  // good result is emptied, so that no such cycle outlives the reader.
  ~Reader() {
    std::vector<Value> parts;
    auto kept = [&](const void* node) { return done_ && reached_.count(node); };
    for (auto& l : lists_) {
      if (kept(l.get())) continue;
      for (auto& item : *l) parts.push_back(std::move(item));
      l->clear();
    }
    for (auto& d : dicts_) {
      if (kept(d.get())) continue;
      for (auto& [k, v] : *d) parts.push_back(std::move(k)), parts.push_back(std::move(v));
      d->clear();
    }
  }

  Value run() {
    for (;;) {
      const std::uint8_t op = byte();
      if (op == '.') break;
      step(op);
    }
    if (stack_.size() != 1 || !stack_[0].value) fail("the pickle does not end with exactly one value");
    Value result = std::move(*stack_[0].value);
    settleDicts();
    check(result);
    done_ = true;
    return result;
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
    items.reserve(stack_.size() - m);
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

  // The memo keeps the value itself: a GET pushes the very node its PUT named. Keys come
  // in order from a pickler: those within a few times the number of PUTs are slots of a
  // vector, any other goes to a map, so that large keys allocate nothing for the keys
  // below them.
  void memoPut(std::uint32_t key) {
    if (stack_.empty() || stack_.back().mark()) fail("memo of a mark");
    if (++puts_, key < 4 * puts_ + 1024) {
      if (key >= dense_.size()) dense_.resize(key + 1);
      dense_[key] = stack_.back();
    } else {
      sparse_[key] = stack_.back();
    }
  }
  void memoGet(std::uint32_t key) {
    if (key < dense_.size() && dense_[key]) return stack_.push_back(*dense_[key]);
    auto it = sparse_.find(key);
    if (it == sparse_.end()) fail("memo key " + std::to_string(key) + " unknown");
    stack_.push_back(it->second);
  }

  // Lists and dicts are built in place, since the memo may already name them, each given
  // the room the pickle's opcodes ask for it (no more than a value may take).
  std::size_t room(std::uint64_t valuesPerItem) {
    if (nextSize_ >= sizes_.size()) return 0;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(sizes_[nextSize_++], limits_.memory / kValueBytes / valuesPerItem));
  }
  void pushList(List items) {
    auto node = std::make_shared<List>(std::move(items));
    if (const std::size_t n = room(1); n > node->size()) node->reserve(n);
    lists_.push_back(node);
    push(Value(Shared<List>(node)));
  }
  Value newDict() {
    auto node = std::make_shared<Dict>();
    const std::size_t n = room(2);
    node->reserve(n);
    keyHashes_[node.get()].reserve(n);
    dicts_.push_back(node);
    return Value(Shared<Dict>(node));
  }
  // Items are moved from the stack into their list or dict, not gathered first: where the
  // newest mark is (the values above it are the items), or where the top n values begin.
  std::size_t markAt() {
    std::size_t m = stack_.size();
    while (m > 0 && !stack_[m - 1].mark()) --m;
    if (m == 0) fail("no mark on the stack");
    for (std::size_t i = m; i < stack_.size(); ++i)
      if (!stack_[i].value) fail("a global is not a value");
    return m - 1;
  }
  std::size_t topAt(std::size_t n) {
    if (stack_.size() < n) fail("stack underflow");
    for (std::size_t i = stack_.size() - n; i < stack_.size(); ++i)
      if (!stack_[i].value) fail("stack underflow");
    return stack_.size() - n;
  }
  // The value below position `at`: the list or dict that APPENDS and SETITEMS fill.
  Value& below(std::size_t at) {
    if (at == 0 || !stack_[at - 1].value) fail("stack underflow");
    return *stack_[at - 1].value;
  }
  // The values from `from` on go to the list below `cut`; the stack ends at `cut`.
  void appendFrom(std::size_t cut, std::size_t from) {
    Value& target = below(cut);
    if (!target.is<List>()) fail("APPEND to a value that is not a list");
    auto& list = const_cast<List&>(target.as<List>());
    for (std::size_t i = from; i < stack_.size(); ++i) list.push_back(std::move(*stack_[i].value));
    stack_.resize(cut);
  }

  // Dict keys are found through their hashes: each item costs its key's hash, not a scan.
  // Texts, byte strings and tuples hash once each, however often they are keys; lists and
  // dicts have none, as in Python.
  static std::uint64_t scalarHash(const Value& k) {
    switch (k.v.index()) {
      case kNone: return mix(0x9e3779b97f4a7c15ULL);
      case kBool: return mix(0x100 + k.as<bool>());
      case kInt: return mix(static_cast<std::uint64_t>(k.as<std::int64_t>()) ^ 0x200);
      default: {
        const double d = k.as<double>() == 0 ? 0.0 : k.as<double>();  // -0.0 == 0.0
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return mix(bits ^ 0x300);
      }
    }
  }
  std::optional<std::uint64_t> hashOf(const Value& k) {
    switch (k.v.index()) {
      case kNone:
      case kBool:
      case kInt:
      case kFloat: return scalarHash(k);
      case kText:
      case kBytes: {
        const void* node = k.is<std::string>() ? static_cast<const void*>(std::get<Shared<std::string>>(k.v).get())
                                               : static_cast<const void*>(std::get<Shared<Bytes>>(k.v).get());
        auto it = hashes_.find(node);
        if (it != hashes_.end()) return it->second.second;
        const std::uint64_t h = k.is<std::string>()
                                    ? hashBytes(k.as<std::string>().data(), k.as<std::string>().size(), 0x400)
                                    : hashBytes(k.as<Bytes>().data(), k.as<Bytes>().size(), 0x500);
        hashes_.emplace(node, std::make_pair(k, std::optional<std::uint64_t>(h)));
        return h;
      }
      case kTuple: return tupleHash(k);
      default: return std::nullopt;
    }
  }
  // From its items' hashes, each tuple's taken once, in a loop over the nested ones.
  std::optional<std::uint64_t> tupleHash(const Value& root) {
    std::vector<std::pair<const Value*, std::size_t>> work{{&root, 0}};
    while (!work.empty()) {
      const Value* t = work.back().first;
      const auto& items = t->as<Tuple>().items;
      if (hashes_.count(nodeOf(*t))) {
        work.pop_back();
        continue;
      }
      if (std::size_t& next = work.back().second; next < items.size()) {
        const Value& item = items[next++];
        if (item.is<Tuple>() && !hashes_.count(nodeOf(item))) work.emplace_back(&item, 0);
        continue;
      }
      std::optional<std::uint64_t> h = mix(0x600 + items.size());
      for (const Value& item : items) {
        const auto ih = hashOf(item);
        if (!ih) {
          h.reset();
          break;
        }
        *h = mix(*h * 31 + *ih);
      }
      hashes_.emplace(nodeOf(*t), std::make_pair(*t, h));
      work.pop_back();
    }
    return hashes_.at(nodeOf(root)).second;
  }
  void pushTuple(std::vector<Value> items) {
    ++containers_;
    push(Value(tuple(std::move(items))));
  }

  // Keys are placed as they come, each with its hash, taken while the key is at hand; a key
  // set again is told apart once the pickle has been read (settleDicts). Nothing reads a dict
  // before the end: no dict is hashable, so none is met inside a key.
  void setItems(Value& target, std::size_t from) {
    if (!target.is<Dict>()) fail("SETITEM on a value that is not a dict");
    if ((stack_.size() - from) % 2) fail("odd number of dict items");
    auto& dict = const_cast<Dict&>(target.as<Dict>());
    auto& hashes = keyHashes_[&dict];
    for (std::size_t i = from; i < stack_.size(); i += 2) {
      Value& key = *stack_[i].value;
      const auto h = hashOf(key);
      if (!h) fail("a dict key that is a list or dict (unhashable)");
      hashes.push_back(*h);
      dict.emplace_back(std::move(key), std::move(*stack_[i + 1].value));
    }
  }

  // Each key once, at the place it was first set, with the value it was set to last.
  void settleDicts() {
    for (auto& node : dicts_)
      if (node->size() > 1) settle(const_cast<Dict&>(*node), keyHashes_.at(node.get()));
  }
  // The dict's positions are spread by their hashes' top bits into runs of about a thousand,
  // in no more than 4096 runs so that the spreading writes stay in cache; each run is then
  // told apart in a small table that stays in cache too. One table of the whole dict missed
  // the cache at every key. The passes read the hashes, not the dict, whose items are six
  // times larger. The table probes as CPython's dict does, every bit of the hash moving the
  // probe, so that keys chosen to share some bits cost no more.
  void settle(Dict& dict, const std::vector<std::uint64_t>& hashes) {
    const std::size_t n = dict.size();
    // A run's entry holds the low half of the hash; the top bits chose the run.
    if (n > std::numeric_limits<std::uint32_t>::max()) fail("a dict of more than 2^32 items");
    unsigned bits = 0;
    while (bits < 12 && (std::size_t{1024} << bits) < n) ++bits;
    auto run = [&](std::uint64_t h) { return bits ? static_cast<std::size_t>(h >> (64 - bits)) : 0; };
    runs_.assign((std::size_t{1} << bits) + 1, 0);
    for (std::uint64_t h : hashes) ++runs_[run(h) + 1];
    for (std::size_t r = 1; r < runs_.size(); ++r) runs_[r] += runs_[r - 1];
    next_.assign(runs_.begin(), runs_.end() - 1);
    entries_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      entries_[next_[run(hashes[i])]++] = {static_cast<std::uint32_t>(hashes[i]), static_cast<std::uint32_t>(i)};
    std::vector<bool> gone;
    for (std::size_t r = 0; r + 1 < runs_.size(); ++r) {
      const std::size_t from = runs_[r], count = runs_[r + 1] - from;
      if (count < 2) continue;
      std::size_t size = 16;
      while (size < 2 * count) size *= 2;
      const std::size_t mask = size - 1;
      table_.assign(size, 0);  // 1 + an entry's place in the run; 0 where free
      for (std::size_t e = from; e < from + count; ++e) {
        const Entry& x = entries_[e];
        std::uint32_t perturb = x.hash;
        for (std::size_t slot = x.hash & mask;; slot = (slot * 5 + perturb + 1) & mask, perturb >>= 5) {
          if (!table_[slot]) {
            table_[slot] = static_cast<std::uint32_t>(e - from + 1);
            break;
          }
          const Entry& y = entries_[from + table_[slot] - 1];
          if (y.hash == x.hash && hashes[y.index] == hashes[x.index] && dict[y.index].first == dict[x.index].first) {
            if (gone.empty()) gone.assign(n, false);
            dict[y.index].second = std::move(dict[x.index].second);
            gone[x.index] = true;
            break;
          }
        }
      }
    }
    if (gone.empty()) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!gone[i]) {
        if (kept != i) dict[kept] = std::move(dict[i]);
        ++kept;
      }
    dict.resize(kept);
    if (dict.capacity() > 2 * kept) dict.shrink_to_fit();
  }

  // The latin-1 bytes of a text whose characters are all below 256.
  Bytes utf8ToLatin1(const std::string& s) {
    built_ += s.size();
    if (built_ > static_cast<std::uint64_t>(end_ - begin_))
      fail("byte strings made larger than the pickle (texts encoded again through the memo)");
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

  // The result as its readers meet it, each shared node counted once per reference: larger
  // or deeper than the codec accepts, or holding itself, it is refused. One pass over the
  // distinct nodes, without recursion.
  void check(const Value& root) {
    struct Frame {
      const Value* value;
      std::size_t next;
      std::uint64_t size;
      std::uint32_t depth;
    };
    auto scalarSize = [](const Value& x) -> std::uint64_t {
      if (x.is<std::string>()) return kValueBytes + x.as<std::string>().size();
      if (x.is<Bytes>()) return kValueBytes + x.as<Bytes>().size();
      return kValueBytes;
    };
    auto children = [](const Value& x) -> std::size_t {
      if (x.is<Tuple>()) return x.as<Tuple>().items.size();
      if (x.is<List>()) return x.as<List>().size();
      return 2 * x.as<Dict>().size();
    };
    auto child = [](const Value& x, std::size_t i) -> const Value& {
      if (x.is<Tuple>()) return x.as<Tuple>().items[i];
      if (x.is<List>()) return x.as<List>()[i];
      const auto& kv = x.as<Dict>()[i / 2];
      return i % 2 ? kv.second : kv.first;
    };
    auto tooLarge = [&] {
      fail("the value is larger than the codec accepts (" + std::to_string(limits_.memory >> 20) +
           " MiB as its readers meet it)");
    };
    auto tooDeep = [&] {
      fail("the value is nested deeper than the codec accepts (" + std::to_string(kMaxDepth) + " levels)");
    };
    if (root.v.index() < kTuple) {
      if (scalarSize(root) > limits_.memory) tooLarge();
      return;
    }
    auto& seen = reached_;
    seen.reserve(containers_ + lists_.size() + dicts_.size());
    std::vector<Frame> frames{{&root, 0, kValueBytes, 0}};
    seen[nodeOf(root)] = {false, 0, 0};
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next < children(*f.value)) {
        const Value& c = child(*f.value, f.next++);
        std::uint64_t size;
        std::uint32_t depth = 0;
        if (c.v.index() < kTuple) {
          size = scalarSize(c);
        } else {
          auto [it, fresh] = seen.try_emplace(nodeOf(c), Seen{false, 0, 0});
          if (fresh) {
            if (frames.size() >= kMaxDepth) tooDeep();
            frames.push_back({&c, 0, kValueBytes, 0});
            continue;
          }
          if (!it->second.done) fail("the value contains itself");
          size = it->second.size;
          depth = it->second.depth;
          if (frames.size() + depth > kMaxDepth) tooDeep();
        }
        f.size += size;
        f.depth = std::max(f.depth, depth);
        if (f.size > limits_.memory) tooLarge();
        continue;
      }
      const Seen s{true, f.size, f.depth + 1};
      seen[nodeOf(*f.value)] = s;
      frames.pop_back();
      if (frames.empty()) break;
      Frame& parent = frames.back();
      parent.size += s.size;
      parent.depth = std::max(parent.depth, s.depth);
      if (parent.size > limits_.memory) tooLarge();
    }
  }

  std::int64_t fromLong(const std::uint8_t* b, std::size_t n) const {
    if (n > 8) fail("integer beyond 64 bits");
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
        return push(fromLong(take(n), n));
      }
      case 0x8B: {  // LONG4
        const std::size_t n = u32();
        return push(fromLong(take(n), n));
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
      case ')': return pushTuple({});
      case 0x85: return pushTuple(popN(1));
      case 0x86: return pushTuple(popN(2));
      case 0x87: return pushTuple(popN(3));
      case '(': stack_.push_back(Slot{}); return;
      case 't': return pushTuple(popMark());
      case ']': return pushList({});
      case 'l': return pushList(popMark());
      case 'a': {
        const std::size_t at = topAt(1);
        return appendFrom(at, at);
      }
      case 'e': {
        const std::size_t m = markAt();
        return appendFrom(m, m + 1);
      }
      case '}': return push(newDict());
      case 'd': {
        const std::size_t m = markAt();
        Value dict = newDict();
        setItems(dict, m + 1);
        stack_.resize(m);
        return push(std::move(dict));
      }
      case 's': {
        const std::size_t at = topAt(2);
        setItems(below(at), at);
        stack_.resize(at);
        return;
      }
      case 'u': {
        const std::size_t m = markAt();
        setItems(below(m), m + 1);
        stack_.resize(m);
        return;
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
  const std::uint8_t* const begin_;
  const Limits limits_;
  std::vector<Slot> stack_;
  std::vector<std::optional<Slot>> dense_;  // the memo: values and allowed globals
  std::unordered_map<std::uint32_t, Slot> sparse_;
  std::uint64_t puts_ = 0;
  std::size_t containers_ = 0;
  std::vector<std::shared_ptr<List>> lists_;  // every list and dict built, kept alive while reading
  std::vector<std::shared_ptr<Dict>> dicts_;
  std::vector<std::uint32_t> sizes_;  // the room each list and dict is given, in the order they are made
  std::size_t nextSize_ = 0;
  std::unordered_map<const Dict*, std::vector<std::uint64_t>> keyHashes_;  // per dict, its keys' hashes
  struct Entry {
    std::uint32_t hash;  // its low half
    std::uint32_t index;
  };
  std::vector<Entry> entries_;  // settleDicts' work, kept for the next dict
  std::vector<std::size_t> runs_, next_;
  std::vector<std::uint32_t> table_;
  // Hashes of the dict keys' texts, byte strings and tuples by node, each with the node
  // kept alive.
  std::unordered_map<const void*, std::pair<Value, std::optional<std::uint64_t>>> hashes_;
  std::uint64_t built_ = 0;  // bytes of byte strings made by REDUCE
  bool done_ = false;
  struct Seen {
    bool done;
    std::uint64_t size;
    std::uint32_t depth;
  };
  std::unordered_map<const void*, Seen> reached_;  // the result's containers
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

void reprFloat(std::string& out, double a) {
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
}

// Containers leave their items and punctuation on a work list: no recursion.
void reprValue(std::string& out, const Value& root) {
  struct Task {
    const Value* value;  // or
    const char* text;
  };
  std::vector<Task> work{{&root, nullptr}};
  auto items = [&](const std::vector<Value>& a) {
    for (std::size_t i = a.size(); i-- > 0;) {
      work.push_back({&a[i], nullptr});
      if (i) work.push_back({nullptr, ", "});
    }
  };
  while (!work.empty()) {
    const Task t = work.back();
    work.pop_back();
    if (t.text) {
      out += t.text;
      continue;
    }
    const Value& value = *t.value;
    switch (value.v.index()) {
      case kNone: out += "None"; break;
      case kBool: out += value.as<bool>() ? "True" : "False"; break;
      case kInt: out += std::to_string(value.as<std::int64_t>()); break;
      case kFloat: reprFloat(out, value.as<double>()); break;
      case kText: reprText(out, value.as<std::string>(), false); break;
      case kBytes: {
        const Bytes& a = value.as<Bytes>();
        out.push_back('b');
        reprText(out, std::string(a.begin(), a.end()), true);
        break;
      }
      case kTuple: {
        const auto& a = value.as<Tuple>().items;
        out.push_back('(');
        work.push_back({nullptr, a.size() == 1 ? ",)" : ")"});
        items(a);
        break;
      }
      case kList:
        out.push_back('[');
        work.push_back({nullptr, "]"});
        items(value.as<List>());
        break;
      default: {
        const Dict& a = value.as<Dict>();
        out.push_back('{');
        work.push_back({nullptr, "}"});
        for (std::size_t i = a.size(); i-- > 0;) {
          work.push_back({&a[i].second, nullptr});
          work.push_back({nullptr, ": "});
          work.push_back({&a[i].first, nullptr});
          if (i) work.push_back({nullptr, ", "});
        }
      }
    }
  }
}

}  // namespace

std::vector<std::uint8_t> dumps(const Value& value) {
  Writer w;
  w.save(value);
  w.out.push_back('.');
  return std::move(w.out);
}

Limits processLimits() {
  static const Limits limits = [] {
    std::uint64_t bytes = std::uint64_t(::sysconf(_SC_PHYS_PAGES)) * std::uint64_t(::sysconf(_SC_PAGESIZE));
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
      struct rlimit r {};
      if (::getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        bytes = std::min<std::uint64_t>(bytes, r.rlim_cur);
    }
    return Limits{bytes / 8};
  }();
  return limits;
}

Value loads(const std::uint8_t* data, std::size_t length, const Limits& limits) {
  if (!data && length) throw PickleError("pickle: no data");
  return Reader(data, length, limits).run();
}

Value loads(const std::uint8_t* data, std::size_t length) { return loads(data, length, processLimits()); }

std::string repr(const Value& value) {
  std::string out;
  reprValue(out, value);
  return out;
}

}  // namespace zprpickle
