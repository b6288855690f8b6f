// The opcodes here are the reader's (pickle.cpp), each reduced to what it does to the stack.
// A slot is a mark, a container by its number, or any other value; the memo holds slots, so
// that a list fetched again counts its appends where the reader makes them.
#include "sizes.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

namespace zprpickle::detail {

namespace {

class Counter {
 public:
  Counter(const std::uint8_t* data, std::size_t n) : p_(data), end_(data + n) {}

  std::vector<std::uint32_t> run() {
    while (p_ < end_ && step(*p_++)) {
    }
    return std::move(sizes_);
  }

 private:
  static constexpr std::uint32_t kOther = 0, kMark = 1, kFirst = 2;  // kFirst + a container's number

  bool skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = p_[0] | p_[1] << 8 | p_[2] << 16 | static_cast<std::uint32_t>(p_[3]) << 24;
    p_ += 4;
    return true;
  }
  bool line(std::string* text = nullptr) {
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
    if (!nl) return false;
    if (text) text->assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(nl - p_));
    p_ = nl + 1;
    return true;
  }
  bool lineKey(std::uint32_t& key) {
    std::string s;
    if (!line(&s)) return false;
    if (!s.empty() && s.back() == 'L') s.pop_back();
    char* e = nullptr;
    const long long v = std::strtoll(s.c_str(), &e, 10);
    if (s.empty() || *e) return false;
    key = static_cast<std::uint32_t>(v);
    return true;
  }

  bool push(std::uint32_t slot) {
    stack_.push_back(slot);
    return true;
  }
  bool pushNew(std::uint32_t items) {
    sizes_.push_back(items);
    return push(kFirst + static_cast<std::uint32_t>(sizes_.size() - 1));
  }
  bool pop(std::size_t n) {
    if (stack_.size() < n) return false;
    stack_.resize(stack_.size() - n);
    return true;
  }
  // Takes the newest mark and what lies above it off; how many that was.
  bool popMark(std::size_t& above) {
    std::size_t m = stack_.size();
    while (m > 0 && stack_[m - 1] != kMark) --m;
    if (m == 0) return false;
    above = stack_.size() - m;
    stack_.resize(m - 1);
    return true;
  }
  // Items for the container on top, if that is one.
  bool add(std::size_t items) {
    if (stack_.empty()) return false;
    if (stack_.back() >= kFirst) {
      std::uint32_t& size = sizes_[stack_.back() - kFirst];
      size = static_cast<std::uint32_t>(std::min<std::size_t>(std::numeric_limits<std::uint32_t>::max(), size + items));
    }
    return true;
  }
  // The memo as the reader keeps it: keys within a few times the number of PUTs in a vector.
  bool put(std::uint32_t key) {
    if (stack_.empty() || stack_.back() == kMark) return false;
    if (++puts_, key < 4 * puts_ + 1024) {
      if (key >= dense_.size()) dense_.resize(std::size_t{key} + 1, kMark);
      dense_[key] = stack_.back();
    } else {
      sparse_[key] = stack_.back();
    }
    return true;
  }
  bool get(std::uint32_t key) {
    if (key < dense_.size() && dense_[key] != kMark) return push(dense_[key]);
    const auto it = sparse_.find(key);
    return it != sparse_.end() && push(it->second);
  }

  // False where the count cannot follow: the end, or what the reader refuses.
  bool step(std::uint8_t op) {
    std::uint32_t n = 0;
    std::size_t above = 0;
    switch (op) {
      case 0x80: return skip(1);  // PROTO
      case 'N':
      case 0x88:
      case 0x89:
      case ')': return push(kOther);
      case 'I':
      case 'L':
      case 'F':
      case 'V': return line() && push(kOther);
      case 'J': return skip(4) && push(kOther);
      case 'K': return skip(1) && push(kOther);
      case 'M': return skip(2) && push(kOther);
      case 'G': return skip(8) && push(kOther);
      case 0x8A:  // LONG1
      case 'U':   // SHORT_BINSTRING
        return p_ < end_ && skip(std::size_t{*p_} + 1) && push(kOther);
      case 0x8B:  // LONG4
      case 'X':
      case 'T': return u32(n) && skip(n) && push(kOther);
      case 0x85:
      case 0x86:
      case 0x87: return pop(op - 0x84u) && push(kOther);
      case '(': return push(kMark);
      case 't': return popMark(above) && push(kOther);
      case ']': return pushNew(0);
      case 'l': return popMark(above) && pushNew(static_cast<std::uint32_t>(above));
      case '}': return pushNew(0);
      case 'd': return popMark(above) && pushNew(static_cast<std::uint32_t>(above / 2));
      case 'a': return pop(1) && add(1);
      case 'e': return popMark(above) && add(above);
      case 's': return pop(2) && add(1);
      case 'u': return popMark(above) && add(above / 2);
      case 'q': return p_ < end_ && put(*p_++);
      case 'r': return u32(n) && put(n);
      case 'p': return lineKey(n) && put(n);
      case 'h': return p_ < end_ && get(*p_++);
      case 'j': return u32(n) && get(n);
      case 'g': return lineKey(n) && get(n);
      case '0': return pop(1);
      case '1': return popMark(above);
      case '2': return !stack_.empty() && stack_.back() != kMark && push(stack_.back());
      case 'c': return line() && line() && push(kOther);
      case 'R': return pop(2) && push(kOther);
      default: return false;  // the end ('.'), or what the reader refuses
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  std::vector<std::uint32_t> stack_;
  std::vector<std::uint32_t> sizes_;
  std::vector<std::uint32_t> dense_;  // kMark where no PUT was
  std::unordered_map<std::uint32_t, std::uint32_t> sparse_;
  std::uint64_t puts_ = 0;
};

}  // namespace

std::vector<std::uint32_t> containerSizes(const std::uint8_t* data, std::size_t length) {
  return Counter(data, length).run();
}

}  // namespace zprpickle::detail
