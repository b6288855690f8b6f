/*
 * Carries one parse from input bytes to tokens and diagnostics, and manages the memory of the
 * parser's stacks. Run creates the scanner and starts the parser, which fetches tokens through
 * trcyylex; ScanAll drives the same scanner without a parser. The scanner refills its buffer
 * through ReadInput and reports matched text and tokens back, which keeps the line, the column and
 * the window of recent token kinds current. Error reports take their position from that state, go
 * to the listing and set the parse state to kTrcParseDiagnostics.
 */
#include "trc_context.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "trc_grammar.hpp"

namespace zpr::trc {

// Defined with the scanner.
void* ScannerCreate(ParseContext* ctx, std::FILE* input);
void ScannerDestroy(void* scanner);
int ScannerNext(void* scanner, SemValue* value);

namespace {

// Largest column handed to the listing, 65536; a token further right is reported at this column.
constexpr int kMaxIndent = 1 << 16;

// Only the upper side needs a check, as lines count up from 1 and columns from 0.
int Clamp(std::int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// A whole decimal number (blanks around it allowed); nullopt for anything else.
std::optional<long long> EnvNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // from_chars accepts a minus sign but no plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) { return std::nullopt; }
  // On overflow from_chars leaves the value untouched but still moves past all the digits, so the
  // whole-text check above holds and the result saturates by sign.
  if (ec == std::errc::result_out_of_range) value = s.front() == '-' ? LLONG_MIN : LLONG_MAX;
  return value;
}

// Created once and kept for the life of the process. Numbers are read with it so that the decimal
// point stays '.' whatever locale the host program has set.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

StackConfig StackConfig::FromEnvironment() {
  StackConfig config;
  // Zero, negative or malformed sizes leave the default of 300 in place.
  if (auto size = EnvNumber("YYSTACKSIZE"); size && *size >= 1) { config.initial = static_cast<std::size_t>(*size); }
  if (auto inc = EnvNumber("YYSTACKINC")) {
    // All negative values become -1, which means doubling; 0 is kept and forbids growth.
    config.increment = *inc > LONG_MAX ? LONG_MAX : *inc < 0 ? -1 : static_cast<long>(*inc);
  }
  return config;
}

ParseContext::ParseContext(TrcTree& tree, Listing& listing, StackConfig stacks, std::FILE* input)
    : tree_(tree),
      listing_(listing),
      stacks_(stacks),
      input_(input),
      pool_(tree.pool()),
      state_stack_(tree),
      value_stack_(tree),
      stack_capacity_(std::min(stacks.initial, stacks.max_entries)),
      group_(&tree.root()) {}

ParseContext::~ParseContext() { ScannerDestroy(scanner_); }

int ParseContext::Run() {
  scanner_ = ScannerCreate(this, input_);
  return trcyyparse(*this);
}

// The returned list includes the closing TRC_END token. Like Run, this stores a new scanner, and
// the destructor frees just the last one stored, so use a context for a single Run or ScanAll.
std::vector<ScannedToken> ParseContext::ScanAll() {
  scanner_ = ScannerCreate(this, input_);
  std::vector<ScannedToken> tokens;
  for (;;) {
    ScannedToken t;
    t.token = ScannerNext(scanner_, &t.value);
    t.kind = window_.t0;
    t.text = std::string(t.value.text);
    // Clears the view into the pool; the string copied above stays valid after the scan.
    t.value.text = {};
    tokens.push_back(t);
    if (t.token == TRC_END) return tokens;
  }
}

std::size_t ParseContext::ReadInput(char* buffer, std::size_t max_size) {
  // The scanner restarts the token it is in after every refill. While tokens fit its first
  // buffer it reads 8 KiB a time; once a long token has made the buffer grow, a refill
  // fills all the room there is, so that a token is restarted once per growth of the
  // buffer, and parse time stays linear in the token's length.
  constexpr std::size_t kFirstBuffer = 16 * 1024, kReadChunk = 8 * 1024;
  if (max_size < kFirstBuffer) max_size = std::min(max_size, kReadChunk);
  // Must come before read_ grows: with 8192 bytes read and 8000 matched, the 192 left over are
  // scanned again. The sum is right only if all matched text passes through Echo.
  rescanned_ += read_ - matched_;
  const std::size_t got = ReadText(buffer, max_size);
  read_ += got;
  return got;
}

std::size_t ParseContext::ReadText(char* buffer, std::size_t max_size) {
  // Text mode: a carriage return before a newline is dropped.
  std::size_t n = std::fread(buffer, 1, max_size, input_);
  if (n == 0) {
    if (std::ferror(input_)) throw ScannerFatal("input in flex scanner failed");
    return 0;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (buffer[i] == '\r') {
      if (i + 1 < n) {
        if (buffer[i + 1] == '\n') continue;
      } else {
        // The carriage return is the last byte of this block, so its partner may still be in the
        // file. If a newline follows, it is consumed and written in place of the carriage return;
        // otherwise the byte is put back. Since a carriage return is dropped only when a newline
        // is kept, a non-empty read never returns 0, which would mean end of input.
        const int next = std::getc(input_);
        if (next == '\n') {
          buffer[out++] = '\n';
          break;
        }
        if (next != EOF) std::ungetc(next, input_);
      }
    }
    buffer[out++] = buffer[i];
  }
  return out;
}

void ParseContext::Echo(const char* text, std::size_t length) {
  matched_ += length;
  listing_.Echo({text, length});
}

int ParseContext::Token(SemValue* value, Tk kind, int token, std::size_t length) {
  // The position is taken before the column advances, so it marks the token's start: at column 4
  // with length 3, the token gets 4 and the next text starts at 7.
  token_line_ = Clamp(line_);
  token_column_ = Clamp(column_);
  window_.push(kind);
  if (value != nullptr) {
    value->line = token_line_;
    value->column = token_column_;
  }
  column_ += static_cast<std::int64_t>(length);
  return token;
}

// Copies the text into the tree's pool, so it no longer depends on the caller's buffer. The copy
// has no terminating NUL.
std::string_view ParseContext::Intern(std::string_view text) {
  if (text.empty()) return {};
  char* p = static_cast<char*>(pool_->allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return {p, text.size()};
}

void ParseContext::ScanNumber(SemValue* value, Tk kind, const char* text) {
  errno = 0;
  switch (kind) {
    case Tk::kDecInt: {
      long long v = std::strtoll(text, nullptr, 10);  // saturates on overflow
      value->i = v;
      value->u = static_cast<std::uint64_t>(v);
      break;
    }
    case Tk::kHexInt: {
      const char* digits = (text[0] == '0' && text[1] == 'x') ? text + 2 : text;
      unsigned long long v = std::strtoull(digits, nullptr, 16);  // stops at the 'h'
      value->u = v;
      value->i = static_cast<std::int64_t>(v);
      break;
    }
    default: value->d = strtod_l(text, nullptr, CLocale()); break;
  }
}

// Reads text such as "[1..5]" or "[7]"; the latter gives lower and upper 7 with single set. The
// loops check no length, so the text must end in a character that is neither a blank nor a digit.
void ParseContext::ScanIndex(SemValue* value, const char* text, std::size_t length) {
  std::string_view s(text, length);
  auto number = [&s](std::size_t& pos) {
    while (s[pos] == ' ') ++pos;
    std::int64_t v = 0;
    while (s[pos] >= '0' && s[pos] <= '9') {
      const int digit = s[pos++] - '0';
      // Saturates without overflowing: 922337203685477580 followed by 7 gives exactly INT64_MAX,
      // while a following 8 exceeds the limit and is held at INT64_MAX.
      v = v > (INT64_MAX - digit) / 10 ? INT64_MAX : v * 10 + digit;
    }
    while (s[pos] == ' ') ++pos;
    return v;
  };
  std::size_t pos = 1;
  IndexRange& r = value->index;
  r.line = Clamp(line_);
  r.column = Clamp(column_);
  r.lower = number(pos);
  if (s[pos] == '.') {
    pos += 2;
    r.upper = number(pos);
    r.single = false;
    if (r.lower > r.upper) {
      SemValue at;
      at.line = r.line;
      Semantic(at, "***** semantic error: invalid index range");
    }
  } else {
    r.upper = r.lower;
    r.single = true;
  }
}

void ParseContext::SyntaxError() {
  // Set even when no text is found for the error, so the parse still counts as faulty.
  state_ = kTrcParseDiagnostics;
  const std::string_view text = SyntaxErrorText(SyntaxErrorNumber(window_));
  if (!text.empty()) listing_.Add(token_line_, std::min(token_column_, kMaxIndent), text);
}

void ParseContext::Caret(const SemValue& at, std::string_view message) { Diagnose(at.line, at.column, message); }

void ParseContext::Semantic(const SemValue& at, std::string_view message) { Diagnose(at.line, 0, message); }

void ParseContext::Diagnose(int line, int column, std::string_view message) {
  state_ = kTrcParseDiagnostics;
  listing_.Add(line, std::min(column, kMaxIndent), message);
}

// Returning the current size means "cannot grow", which GrowStacks turns into the overflow
// diagnostic. With the defaults 300 doubles up to 9830400; the next step, 19660800, exceeds the
// 16777216 limit and is refused.
std::size_t ParseContext::NextStackSize(std::size_t current) const {
  std::size_t wanted = current;
  if (stacks_.increment < 0) {
    wanted = current > SIZE_MAX / 2 ? SIZE_MAX : current * 2;
  } else {
    const auto inc = static_cast<std::size_t>(stacks_.increment);
    wanted = current > SIZE_MAX - inc ? SIZE_MAX : current + inc;
  }
  return wanted > stacks_.max_entries ? current : wanted;
}

void ParseContext::StackExhausted() {
  // The flag keeps the message to one per parse.
  if (!stack_reported_) {
    listing_.Add(token_line_, std::min(token_column_, kMaxIndent), "^ syntax error: parser stack overflow");
    stack_reported_ = true;
  }
  state_ = kTrcParseDiagnostics;
}

// After the swap in GrowStacks the temporary buffers hold the old stacks, so this frees them and
// returns their charge to the budget. A buffer without memory has no charge left to return.
ParseContext::StackBuffer::~StackBuffer() {
  if (data == nullptr) return;
  ::operator delete(data);
  tree->Release(bytes);
}

bool ParseContext::Allocate(StackBuffer& buffer, std::size_t bytes) {
  // Charged outside the try block, so an exhausted budget throws to the caller, while a failed
  // heap allocation gives its charge back and returns false.
  tree_.Charge(bytes);
  try {
    if (stack_allocations_++ == stacks_.fail_allocation) throw std::bad_alloc();
    buffer.data = ::operator new(bytes);
  } catch (const std::bad_alloc&) {
    tree_.Release(bytes);
    return false;
  }
  buffer.bytes = bytes;
  return true;
}

}  // namespace zpr::trc

// Called by the parser for each token. The value is cleared first, so fields the scanner does not
// set carry nothing over from the previous token.
int trcyylex(zpr::trc::SemValue* value, zpr::trc::ParseContext& ctx) {
  *value = zpr::trc::SemValue{};
  return zpr::trc::ScannerNext(ctx.scanner(), value);
}
