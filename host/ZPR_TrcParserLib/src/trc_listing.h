// The listing of a parse: the source as the scanner read it, each diagnostic on its own line
// below the source line it belongs to, its first character under the offending column.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zpr/trc/trc_tree.h"

namespace zpr::trc {

class Listing {
 public:
  // Diagnostics are charged to budget (when given) at the size they take in the listing.
  explicit Listing(TrcTree* budget = nullptr) : budget_(budget) {}
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Source text as read (newlines included).
  void Echo(std::string_view text) { source_.append(text); }
  // A diagnostic for source line `line` (counted from 1), indented by `column` spaces.
  void Add(int line, int column, std::string_view message);
  // The message that ends a parse; never charged, so that it is written also when the
  // budget ran out.
  void AddFatal(int line, std::string_view message);
  bool empty() const { return diagnostics_.empty(); }
  std::size_t count() const { return diagnostics_.size(); }
  // Writes the listing in pieces to out.
  void Render(const std::function<void(std::string_view)>& out) const;
  std::string Render() const;

 private:
  struct Diagnostic {
    int line;
    int column;
    std::string message;
  };
  TrcTree* budget_;
  std::size_t charged_ = 0;
  std::string source_;
  std::vector<Diagnostic> diagnostics_;
};

}  // namespace zpr::trc
