#include "trc_listing.h"

#include <algorithm>

namespace zpr::trc {

void Listing::Add(int line, int column, std::string_view message) {
  std::string text(static_cast<std::size_t>(std::max(column, 0)), ' ');
  text.append(message);
  text.push_back('\n');
  diagnostics_.push_back({line, std::move(text)});
}

std::string Listing::Render() const {
  // Diagnostics can be found after a later line was read; keep each under its own line.
  std::vector<const Diagnostic*> order;
  order.reserve(diagnostics_.size());
  for (const Diagnostic& d : diagnostics_) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(),
                   [](const Diagnostic* a, const Diagnostic* b) { return a->line < b->line; });

  std::string out;
  out.reserve(source_.size() + diagnostics_.size() * 48);
  std::size_t next = 0;
  int line = 1;
  std::size_t pos = 0;
  while (pos < source_.size()) {
    const std::size_t nl = source_.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? source_.size() : nl + 1;
    out.append(source_, pos, end - pos);
    if (nl == std::string::npos && next < order.size()) out.push_back('\n');
    while (next < order.size() && order[next]->line <= line) out.append(order[next++]->text);
    pos = end;
    ++line;
  }
  while (next < order.size()) out.append(order[next++]->text);
  return out;
}

}  // namespace zpr::trc
