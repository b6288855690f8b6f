// Reformatting of the board's directory listing.
#include "BoardListing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vtnet::ftp {

namespace {

// Turns a long-form directory listing into records separated by '|', one for each line that has
// enough fields. The text is cut at newlines, eight blank-separated fields are taken from the
// front of each line, and what remains is the name. Fields are views into the caller's string,
// which must therefore stay unchanged until the finished records have been copied out.
constexpr std::size_t kMaxPermissions = 19;
constexpr std::size_t kMaxGroup = 15;
constexpr std::size_t kMaxName = 255;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of the line, or an empty view at its end.
std::string_view nextField(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

int monthNumber(std::string_view name) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (name == months[i]) return i + 1;
  return 0;
}

// strtol needs a terminated string, which a view does not promise, hence the copy; text without
// leading digits gives 0.
long number(std::string_view field) { return std::strtol(std::string(field).c_str(), nullptr, 10); }

void appendLine(std::string& out, std::string_view line) {
  std::string_view fields[8];
  for (auto& f : fields) f = nextField(line);
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  // Once a line runs out, all later fields are empty too, so a filled eighth field also guarantees
  // the first character of fields[0] read below.
  if (fields[7].empty() || line.empty()) return;
  const std::string_view permissions = fields[0].substr(0, kMaxPermissions);
  const char kind = permissions.front();
  const unsigned type = kind == 'd' ? 4 : kind == 'l' ? 10 : 8;
  std::string_view name = line;
  if (kind == 'l') {
    const std::size_t arrow = name.find(" -> ");
    if (arrow != std::string_view::npos) name = name.substr(0, arrow);
  }
  name = name.substr(0, kMaxName);
  const std::string group(fields[3].substr(0, kMaxGroup));
  const unsigned long long size = std::strtoull(std::string(fields[4]).c_str(), nullptr, 10);
  char head[128];
  // For example, "drwxr-xr-x 2 root sys 512 Jan 5 2020 logs" becomes "4|
  // 512|sys|2020-01-05|logs". The name is appended separately because, at up to 255 characters, it
  // could exceed head.
  std::snprintf(head, sizeof head, "%X|%10llu|%s|%ld-%02d-%02ld|", type, size, group.c_str(), number(fields[7]),
                monthNumber(fields[5]), number(fields[6]));
  out += head;
  out += name;
  out += '\n';
}

}  // namespace

std::string reformatListing(const std::string& raw) {
  std::string out;
  std::string_view rest(raw);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline gives npos; npos + 1 would wrap to 0 and the loop would never
    // end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    appendLine(out, line);
  }
  return out;
}

}  // namespace vtnet::ftp
