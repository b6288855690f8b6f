// libFuzzer target for long tokens: the input is a prefix, a unit and a suffix, and the
// text parsed is the unit repeated up to a length the first byte picks (up to 512 KiB)
// between the two. Any such text parses to an end with a consistent result, and the
// scanner goes over no more than a few times the text's length, whatever its tokens, and
// the parse takes no more than a bounded processor time.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zpr/trc/trc_parse.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A 512 KiB text takes under a second of this thread's time in this build; a parse that is
// not linear in it takes far more. Processor time, not the wall clock (libFuzzer's
// -timeout, left as the net for a hang): on a busy machine an input waits for a processor.
constexpr double kCpuSecondsPerInput = 15.0;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t length = std::size_t{1} << (10 + data[0] % 10);  // 1 KiB to 512 KiB
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t prefix = std::min<std::size_t>(data[1], rest.size());
  const std::size_t unit = std::min<std::size_t>(data[2] % 16 + 1, rest.size() - prefix);
  std::string text(rest.substr(0, prefix));
  if (unit > 0)
    while (text.size() < prefix + length) text += rest.substr(prefix, unit);
  text += rest.substr(prefix + unit);

  const double start = ThreadCpuSeconds();
  zpr::trc::TrcParseOptions options;
  options.memory_limit = 64u << 20;
  std::string listing;
  zpr::trc::TrcParseOutput out;
  const int code = zpr::trc::TrcParseText(text, listing, out, options);
  Check(ThreadCpuSeconds() - start < kCpuSecondsPerInput);
  Check(code == 0 || code == 1 || code == 9 || code == 10 || code == 11);
  Check((code == 0) == (out.tree != nullptr));
  // A refill rescans what the buffer held, and the buffer doubles: twice its final size.
  Check(out.rescanned_bytes <= 4 * text.size() + 64 * 1024);
  if (code == 0) {
    std::string expected(text);  // text mode: CR LF reads as LF
    for (std::size_t p = 0; (p = expected.find("\r\n", p)) != std::string::npos;) expected.erase(p, 1);
    Check(listing == expected);
  }
  return 0;
}
