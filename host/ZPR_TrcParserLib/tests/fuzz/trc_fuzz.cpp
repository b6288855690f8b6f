// libFuzzer target: any input parses to an end (no exit, no crash, no hang), and the result
// is consistent: a tree exactly on success, a clean listing that reproduces the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zpr/trc/trc_parse.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Walk(const zpr::trc::TrcGroupRecord& root) {
  std::vector<const zpr::trc::TrcGroupRecord*> todo{&root};
  while (!todo.empty()) {
    const auto* g = todo.back();
    todo.pop_back();
    for (const auto* e : g->elements) {
      Check(e->parent == g);
      Check(e->type_code >= 0 && e->type_code <= zpr::trc::kTrcMaxTypeCode);
      Check(e->dim_count == 0 || e->dims != nullptr);
      Check(!e->declared_name.empty());
    }
    for (const auto* s : g->subgroups) {
      Check(s->parent == g && s->has_name);
      todo.push_back(s);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zpr::trc::TrcParseOptions options;
  options.memory_limit = 32u << 20;
  std::string listing;
  zpr::trc::TrcParseOutput out;
  const int code = zpr::trc::TrcParseText(text, listing, out, options);
  Check(code == 0 || code == 1 || code == 9 || code == 10 || code == 11);
  Check((code == 0) == (out.tree != nullptr));
  if (code == 0) {
    std::string expected(text);  // text mode: CR LF reads as LF
    for (std::size_t p = 0; (p = expected.find("\r\n", p)) != std::string::npos;) expected.erase(p, 1);
    Check(listing == expected);
    Walk(out.tree->root());
  } else {
    Check(listing.size() > 0);
  }
  return 0;
}
