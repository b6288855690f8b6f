// The pickle reader on any input: it reads a value or refuses the pickle with PickleError,
// in bounded time and memory; what it reads prints, and writes back as a pickle that reads
// as the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ZprPickle/pickle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zprpickle;
  // What a value may take as its readers meet it, well inside the run's memory and time
  // limits: printing it meets every shared part once per place.
  constexpr Limits kLimits{std::uint64_t{256} << 20};
  Value v;
  try {
    v = loads(data, size, kLimits);
  } catch (const PickleError&) { return 0; }
  const std::string text = repr(v);
  Value back;
  try {
    const std::vector<std::uint8_t> written = dumps(v);
    back = loads(written.data(), written.size(), kLimits);
  } catch (const PickleError& e) {
    std::fprintf(stderr, "what was read does not read back: %s\n", e.what());
    std::abort();
  }
  if (repr(back) != text) {
    std::fprintf(stderr, "read back as another value\n");
    std::abort();
  }
  return 0;
}
