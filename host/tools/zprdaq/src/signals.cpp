/*
 * Translates signal and condition texts into the words the board takes, and recorded bytes back
 * into doubles. parse_signal fills a Signal from its text; descriptors and compile_rpn then read
 * the address, type, levels and offset from the finished list. Compiled words hold copies of those
 * fields, so a condition must be compiled again after its signals change.
 */
#include "signals.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace zprdaq {
namespace {

// The numbers index the table in Signal::size and select the case in Signal::value, so all three
// must change together.
const std::map<std::string, std::uint32_t> kTypes = {{"u8", 1},  {"i8", 2},  {"u16", 3}, {"i16", 4}, {"u32", 5},
                                                     {"i32", 6}, {"u64", 7}, {"i64", 8}, {"f32", 9}, {"f64", 10}};

// compile_rpn recognises the one-operand codes by number; a new one must be added to its test as
// well.
const std::map<std::string, std::uint32_t> kOperators = {
    {"+", 1025},    {"-", 1026},    {"*", 1027},       {"/", 1028},     {"**", 1029},  {"abs", 1031},  {"neg", 1032},
    {"and", 1041},  {"or", 1042},   {"xor", 1043},     {"not", 1044},   {"==", 1045},  {">", 1046},    {"<", 1047},
    {">=", 1048},   {"<=", 1049},   {"!=", 1050},      {"min", 1057},   {"max", 1058}, {"sin", 1073},  {"cos", 1074},
    {"rise", 1281}, {"fall", 1282}, {"changed", 1283}, {"delta", 1284}, {"up", 1285},  {"down", 1286}, {"|", 2049}};

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so 010 is 8. errno is cleared
// first because strtoull sets it on overflow but does not reset it on success.
bool number(const std::string& s, std::uint64_t& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtoull(s.c_str(), &end, 0);
  return !s.empty() && end && *end == 0 && errno == 0;
}

}  // namespace

std::uint32_t Signal::size() const {
  static const std::uint32_t sizes[] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
  return type <= 10 ? sizes[type] : 0;
}

double Signal::value(const std::uint8_t* b) const {
  switch (type) {
    case 1: return b[0];
    case 2: return static_cast<std::int8_t>(b[0]);
// Copying avoids unaligned reads: a u8 followed by an f64 puts the double at byte 1. The bytes are
// taken in the host's order, and 64-bit integers beyond 2^53 may be rounded. Each expansion
// returns, so the cases do not fall through.
#define AS(T)                      \
  {                                \
    T v;                           \
    std::memcpy(&v, b, sizeof v);  \
    return static_cast<double>(v); \
  }
    case 3: AS(std::uint16_t)
    case 4: AS(std::int16_t)
    case 5: AS(std::uint32_t)
    case 6: AS(std::int32_t)
    case 7: AS(std::uint64_t)
    case 8: AS(std::int64_t)
    case 9: AS(float)
    default: AS(double)
#undef AS
  }
}

// "n=**4096:u16" gives levels 2, type 3 and address 4096; without a type the signal stays f64.
// After an error out may be partly filled.
std::string parse_signal(const std::string& text, Signal& out) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return "a signal is NAME=ADDRESS[:TYPE]: " + text;
  out = Signal{};
  out.name = text.substr(0, eq);
  std::string rest = text.substr(eq + 1);
  while (!rest.empty() && rest[0] == '*') {
    ++out.levels;
    rest.erase(0, 1);
  }
  if (out.levels > 3) return "at most three pointer levels: " + text;
  const auto colon = rest.find(':');
  if (colon != std::string::npos) {
    const auto t = kTypes.find(rest.substr(colon + 1));
    if (t == kTypes.end()) return "unknown type in " + text + " (u8 i8 u16 i16 u32 i32 u64 i64 f32 f64)";
    out.type = t->second;
    rest.resize(colon);
  }
  std::uint64_t a = 0;
  // Parsing into 64 bits lets 0x100000000 be refused rather than cut down to 0.
  if (!number(rest, a) || a > 0xFFFFFFFFu) return "not an address: " + rest;
  out.address = static_cast<std::uint32_t>(a);
  return {};
}

std::vector<std::uint32_t> descriptors(const std::vector<Signal>& signals) {
  std::vector<std::uint32_t> d;
  for (const Signal& s : signals) d.insert(d.end(), {s.address, s.size(), s.levels, s.levels ? s.offset : 0, 0, 0});
  return d;
}

// Tracks how many values the evaluator's stack would hold: a signal or number adds one, a
// two-operand operator takes one away, a one-operand operator changes nothing. "s0 1 >" runs
// through 1, 2, 1. On an error words may hold part of the condition.
std::string compile_rpn(const std::string& text, const std::vector<Signal>& signals,
                        std::vector<std::uint32_t>& words) {
  words.clear();
  std::istringstream in(text);
  int depth = 0;
  for (std::string t; in >> t;) {
    if (const auto op = kOperators.find(t); op != kOperators.end()) {
      const std::uint32_t code = op->second;
      const bool one = code == 1031 || code == 1032 || code == 1044 || code == 1073 || code == 1074 || code == 1283 ||
                       code == 1285 || code == 1286;
      if (code == 2049) {
        if (depth != 1) return "a stage must leave one value before '|'";
        // The next stage starts with an empty stack, so a text that ends in '|' fails the final
        // depth check.
        depth = 0;
      } else {
        if (depth < (one ? 1 : 2)) return "too few values for " + t;
        depth -= one ? 0 : 1;
      }
      words.push_back(code);
      continue;
    }
    if (t.size() > 1 && t[0] == 's' && std::isdigit(static_cast<unsigned char>(t[1]))) {
      const std::size_t i = std::strtoul(t.c_str() + 1, nullptr, 10);
      if (i >= signals.size()) return "no signal " + t;
      const Signal& s = signals[i];
      // 512 plus the type code: an f64 signal gives 522, a u32 gives 517.
      words.insert(words.end(), {512 + s.type, s.address, s.levels, s.levels ? s.offset : 0, 0, 0});
      ++depth;
      continue;
    }
    char* end = nullptr;
    // Operators were looked up before this, so "-" alone is a subtraction while "-3" arrives here
    // as a number.
    const double v = std::strtod(t.c_str(), &end);
    if (!end || *end) return "not a number, signal or operator: " + t;
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // The low half goes first: 0.5 has the bits 0x3FE0000000000000 and becomes 778, 0, 0x3FE00000.
    words.insert(words.end(), {778, static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)});
    ++depth;
  }
  if (words.empty()) return "an empty condition";
  if (depth != 1) return "a condition must leave exactly one value";
  return {};
}

}  // namespace zprdaq
