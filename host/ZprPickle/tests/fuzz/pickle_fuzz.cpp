// The pickle reader on any input: it reads a value or refuses the pickle with PickleError,
// in bounded time and memory; what it reads prints, and writes back as a pickle that reads
// as the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ZprPickle/pickle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zprpickle;
  Value v;
  try {
    v = loads(data, size);
  } catch (const PickleError&) { return 0; }
  const std::string text = repr(v);
  Value back;
  try {
    back = loads(dumps(v));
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
