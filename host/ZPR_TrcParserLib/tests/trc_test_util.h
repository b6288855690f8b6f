// Helpers shared by the TRC parser tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zpr/trc/trc_parse.h"

namespace zpr::trc::test {

// What one parse leaves behind. The code starts at -1 as a placeholder until Parse stores the
// parser's result.
struct Parsed {
  int code = -1;
  std::string listing;
  TrcParseOutput out;
};

inline Parsed Parse(std::string_view text, const TrcParseOptions& options = {}) {
  Parsed p;
  p.code = TrcParseText(text, p.listing, p.out, options);
  return p;
}

// The diagnostic lines of a listing, without their indentation.
inline std::vector<std::string> Diagnostics(const std::string& listing) {
  // Dropping the indentation loses the caret's column, so tests that care about the position
  // compare the whole listing instead. A source line that itself starts with "^" or "*****" would
  // be taken for a diagnostic, so inputs should avoid that.
  std::vector<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(start);
    // rest only points into line, which the next getline overwrites; emplace_back makes the copy
    // that is kept.
    if (rest.starts_with("^") || rest.starts_with("*****")) out.emplace_back(rest);
  }
  return out;
}

// Binary mode keeps "\r\n" as it is. A file that cannot be opened reads as an empty string, so a
// missing golden shows up as a mismatch.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern must end with them and be
    // writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "trc_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code form does not throw on a failed removal, which matters inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because setenv may invalidate the pointer getenv returned.
    // The environment belongs to the whole process, so objects for one name must end in reverse
    // order of creation, as nested scopes do.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty means the variable did not exist before, which is different from existing with an empty
  // value.
  std::optional<std::string> old_;
};

}  // namespace zpr::trc::test
