// The listing of a parse: the source as the scanner read it, each diagnostic on its own line
// below the source line it belongs to, its first character under the offending column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zpr::trc {

class Listing {
 public:
  // Source text as read (newlines included).
  void Echo(std::string_view text) { source_.append(text); }
  // A diagnostic for source line `line` (counted from 1), indented by `column` spaces.
  void Add(int line, int column, std::string_view message);
  bool empty() const { return diagnostics_.empty(); }
  std::size_t count() const { return diagnostics_.size(); }
  std::string Render() const;

 private:
  struct Diagnostic {
    int line;
    std::string text;
  };
  std::string source_;
  std::vector<Diagnostic> diagnostics_;
};

}  // namespace zpr::trc
