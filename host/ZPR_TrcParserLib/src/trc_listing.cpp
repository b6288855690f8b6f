#include "trc_listing.h"

#include <algorithm>

namespace zpr::trc {

Listing::~Listing() {
  if (budget_ != nullptr) budget_->Release(charged_);
}

void Listing::Add(int line, int column, std::string_view message) {
  column = std::max(column, 0);
  // The indentation is written only with the listing, but counts: many diagnostics far out on
  // a long line would otherwise make a listing thousands of times the size of its source.
  const std::size_t bytes = sizeof(Diagnostic) + static_cast<std::size_t>(column) + message.size() + 1;
  if (budget_ != nullptr) {
    budget_->Charge(bytes);
    charged_ += bytes;
  }
  diagnostics_.push_back({line, column, std::string(message)});
}

void Listing::AddFatal(int line, std::string_view message) { diagnostics_.push_back({line, 0, std::string(message)}); }

void Listing::Render(const std::function<void(std::string_view)>& out) const {
  // Diagnostics can be found after a later line was read; keep each under its own line.
  std::vector<const Diagnostic*> order;
  order.reserve(diagnostics_.size());
  for (const Diagnostic& d : diagnostics_) order.push_back(&d);
  std::stable_sort(order.begin(), order.end(),
                   [](const Diagnostic* a, const Diagnostic* b) { return a->line < b->line; });

  static const std::string blanks(256, ' ');
  auto write = [&out](const Diagnostic& d) {
    for (std::size_t left = static_cast<std::size_t>(d.column); left > 0;) {
      const std::size_t n = std::min(left, blanks.size());
      out(std::string_view(blanks).substr(0, n));
      left -= n;
    }
    out(d.message);
    out("\n");
  };
  const std::string_view source(source_);
  std::size_t next = 0;
  int line = 1;
  std::size_t pos = 0;
  while (pos < source.size()) {
    const std::size_t nl = source.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? source.size() : nl + 1;
    out(source.substr(pos, end - pos));
    if (nl == std::string_view::npos && next < order.size()) out("\n");
    while (next < order.size() && order[next]->line <= line) write(*order[next++]);
    pos = end;
    ++line;
  }
  while (next < order.size()) write(*order[next++]);
}

std::string Listing::Render() const {
  std::string text;
  Render([&text](std::string_view piece) { text.append(piece); });
  return text;
}

}  // namespace zpr::trc
