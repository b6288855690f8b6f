// The RPC program database: "system32/drivers/etc/rpc" below "$SystemRoot", one entry a
// line (name, number, aliases; '#' starts a comment), lines of at most 512 bytes.
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Internal.h"

namespace {

constexpr size_t kLineMax = 512;
constexpr int kAliasMax = 35;

// Composed once, at first use.
const std::optional<std::string>& databasePath() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    const char* root = std::getenv("SystemRoot");
    if (!root) return std::nullopt;
    return std::string(root) + "/system32/drivers/etc/rpc";
  }();
  return path;
}

struct Entry {
  char line[kLineMax + 1];
  char* aliases[kAliasMax + 1];
  rpcent ent;
};
Entry entry;

// Reads one line into entry.line; a longer line keeps its first bytes, the rest is
// dropped rather than read as a line of its own.
bool readLine(FILE* file) {
  if (!std::fgets(entry.line, sizeof entry.line, file)) return false;
  size_t length = std::strlen(entry.line);
  if (length > 0 && entry.line[length - 1] != '\n' && !std::feof(file)) {
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {}
  }
  return true;
}

bool parse() {
  char* text = entry.line;
  if (char* hash = std::strchr(text, '#')) *hash = '\0';
  const char* separators = " \t\r\n";
  char* save = nullptr;
  char* name = strtok_r(text, separators, &save);
  char* number = name ? strtok_r(nullptr, separators, &save) : nullptr;
  if (!number) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(number, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > 0x7FFFFFFF) return false;
  int count = 0;
  while (char* alias = strtok_r(nullptr, separators, &save))
    if (count < kAliasMax) entry.aliases[count++] = alias;
  entry.aliases[count] = nullptr;
  entry.ent.r_name = name;
  entry.ent.r_number = static_cast<int>(value);
  entry.ent.r_aliases = entry.aliases;
  return true;
}

template <typename Match>
rpcent* lookup(Match match) {
  const auto& path = databasePath();
  if (!path) return nullptr;
  FILE* file = std::fopen(path->c_str(), "re");
  if (!file) return nullptr;
  rpcent* found = nullptr;
  while (!found && readLine(file))
    if (parse() && match(entry.ent)) found = &entry.ent;
  std::fclose(file);
  return found;
}

}  // namespace

extern "C" {

VTRPC_API struct rpcent* getrpcbyname(const char* name) noexcept {
  if (!name) return nullptr;
  return lookup([name](const rpcent& e) {
    if (std::strcmp(e.r_name, name) == 0) return true;
    for (char** alias = e.r_aliases; *alias; ++alias)
      if (std::strcmp(*alias, name) == 0) return true;
    return false;
  });
}

VTRPC_API struct rpcent* getrpcbynumber(int number) noexcept {
  return lookup([number](const rpcent& e) { return e.r_number == number; });
}
}
