// Descriptor grammar, splitting and argument taking.
#include "FormatDescriptor.h"

#include <cstddef>
#include <cstring>

namespace vterr::detail {
namespace {

using VtNMessageFormat::Kind;

// Checks the descriptors of a conversion list and takes their values out of a va_list.
// parseDescriptor judges a single descriptor, and splitDescriptors cuts a list into pieces and
// passes them through it. takeArguments walks a list with takeOne, which consumes arguments by
// printf's looser rules and then asks parseDescriptor whether the value may be kept. The two steps
// stay separate because an argument left unread would shift the values behind it.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Kind kindOf(char conversion) {
  switch (conversion) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X': return VtNMessageFormat::Integer;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G': return VtNMessageFormat::Floating;
    case 's': return VtNMessageFormat::String;
    default: return VtNMessageFormat::Other;
  }
}

// Length modifier at text[pos], advancing pos; "" when there is none.
std::string_view lengthModifier(std::string_view text, std::size_t& pos) {
  // The two-letter modifiers are tried first. Otherwise "lld" would match "l", and the second 'l'
  // would be taken for the conversion character.
  static constexpr std::string_view kTwo[] = {"hh", "ll"};
  static constexpr std::string_view kOne[] = {"h", "l", "L", "j", "z", "t", "q"};
  for (std::string_view m : kTwo)
    if (text.substr(pos, 2) == m) {
      pos += 2;
      return m;
    }
  for (std::string_view m : kOne)
    if (text.substr(pos, 1) == m) {
      pos += 1;
      return m;
    }
  return {};
}

}  // namespace

Descriptor parseDescriptor(std::string_view text) {
  Descriptor d;
  // The longest text the grammar accepts has 13 characters: the percent sign, 4 flags, 2 width
  // digits, the dot, 2 precision digits, 2 length letters and the conversion. Cutting at the limit
  // therefore cannot turn a rejected descriptor into an accepted one.
  d.text = std::string(text.substr(0, VtNMessageFormat::MaxDescriptorLength));
  std::string_view t = d.text;
  // This and the later early returns leave kind at Other and printable empty; only the text is
  // filled in.
  if (t.size() < 2 || t[0] != '%') return d;
  std::size_t pos = 1;
  std::string flags;
  // strchr also finds the terminating null of its search string, so a null character inside the
  // text has to be excluded separately.
  while (pos < t.size() && std::strchr("-+#0", t[pos]) && t[pos] != '\0') {
    if (flags.find(t[pos]) != std::string::npos) return d;
    flags += t[pos++];
  }
  std::string width;
  while (pos < t.size() && isDigit(t[pos])) width += t[pos++];
  if (width.size() > 2) return d;
  std::string precision;
  bool hasPrecision = false;
  if (pos < t.size() && t[pos] == '.') {
    hasPrecision = true;
    ++pos;
    while (pos < t.size() && isDigit(t[pos])) precision += t[pos++];
    if (precision.size() > 2) return d;
  }
  std::string_view length = lengthModifier(t, pos);
  if (pos + 1 != t.size()) return d;  // exactly one conversion character must end it
  const char conversion = t[pos];
  const Kind kind = kindOf(conversion);
  if (kind == VtNMessageFormat::Other) return d;
  // lengthModifier knows "q" for the sake of takeOne, which must read a long long for it; the
  // strict grammar refuses it.
  if (length == "q") return d;
  switch (kind) {
    case VtNMessageFormat::Integer:
      if (length == "L") return d;
      if (flags.find('#') != std::string::npos && !std::strchr("oxX", conversion)) return d;
      break;
    case VtNMessageFormat::Floating:
      if (!length.empty() && length != "l" && length != "L") return d;
      break;
    default:  // string
      if (!length.empty() || flags.find_first_not_of('-') != std::string::npos) return d;
      break;
  }
  d.kind = kind;
  d.conversion = conversion;
  // A bare dot is kept because it has a meaning: "%.f" prints no decimals, while "%f" prints six.
  // "%08lX" becomes "%08X".
  d.printable = "%" + flags + width + (hasPrecision ? "." + precision : "") + conversion;
  return d;
}

// A piece runs up to the next space, '%' or the end, so "%5d, %s" yields "%5d," and "%s". The
// first fails the grammar because of its comma but still keeps its place in the result and counts
// towards the limit.
std::vector<Descriptor> splitDescriptors(const char* list, std::size_t limit) {
  std::vector<Descriptor> out;
  if (!list) return out;
  for (const char* p = list; *p && out.size() < limit;) {
    if (*p != '%') {
      ++p;
      continue;
    }
    // Both characters are skipped together; otherwise the second '%' of "%%d" would start a
    // descriptor.
    if (p[1] == '%') {
      p += 2;
      continue;
    }  // escaped percent
    if (p[1] == ' ' || p[1] == '\0') {
      ++p;
      continue;
    }
    const char* end = p + 1;
    while (*end && *end != '%' && *end != ' ') ++end;
    out.push_back(parseDescriptor(std::string_view(p, static_cast<std::size_t>(end - p))));
    p = end;
  }
  return out;
}

namespace {

// Takes what printf would take for the descriptor at list[pos] and moves pos behind it.
TakenArgument takeOne(const std::string& list, std::size_t& pos, va_list* args) {
  TakenArgument arg;
  // pos stands on a '%'. Each path moves it forward by at least one character, which is what ends
  // the loop in takeArguments.
  std::size_t p = pos + 1;
  if (p >= list.size() || list[p] == ' ') {
    pos = p;
    return arg;
  }
  if (list[p] == '%') {
    pos = p + 1;
    return arg;
  }
  // The descriptor as the printers see it decides whether the value is kept.
  std::size_t end = p;
  while (end < list.size() && list[end] != '%' && list[end] != ' ') ++end;
  const Descriptor printed = parseDescriptor(std::string_view(list).substr(pos, end - pos));

  while (p < list.size() && std::strchr("-+ #0", list[p]) && list[p] != '\0') ++p;
  // A '*' costs an int of its own before the value. The strict grammar has no '*', so for "%*d"
  // both the width and the value are consumed and neither is kept.
  if (p < list.size() && list[p] == '*') {
    (void)va_arg(*args, int);
    ++p;
  } else
    while (p < list.size() && isDigit(list[p])) ++p;
  if (p < list.size() && list[p] == '.') {
    ++p;
    if (p < list.size() && list[p] == '*') {
      (void)va_arg(*args, int);
      ++p;
    } else
      while (p < list.size() && isDigit(list[p])) ++p;
  }
  const std::string_view length = lengthModifier(list, p);
  if (p >= list.size()) {
    pos = p;
    return arg;
  }
  const char conversion = list[p++];
  pos = p;

  Kind taken = VtNMessageFormat::Other;
  switch (conversion) {
    case 'd':
    case 'i':
      taken = VtNMessageFormat::Integer;
      // "h", "hh" and no modifier all end in the int case, because char and short are promoted to
      // int when passed through an ellipsis.
      if (length == "l") arg.integer = va_arg(*args, long);
      else if (length == "ll" || length == "q") arg.integer = static_cast<long>(va_arg(*args, long long));
      else if (length == "j") arg.integer = static_cast<long>(va_arg(*args, intmax_t));
      else if (length == "z") arg.integer = static_cast<long>(va_arg(*args, ptrdiff_t));
      else if (length == "t") arg.integer = static_cast<long>(va_arg(*args, ptrdiff_t));
      else arg.integer = va_arg(*args, int);
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      taken = VtNMessageFormat::Integer;
      if (length == "l") arg.integer = static_cast<long>(va_arg(*args, unsigned long));
      else if (length == "ll" || length == "q") arg.integer = static_cast<long>(va_arg(*args, unsigned long long));
      else if (length == "j") arg.integer = static_cast<long>(va_arg(*args, uintmax_t));
      else if (length == "z") arg.integer = static_cast<long>(va_arg(*args, size_t));
      else if (length == "t") arg.integer = static_cast<long>(va_arg(*args, ptrdiff_t));
      else arg.integer = static_cast<long>(va_arg(*args, unsigned int));
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      taken = VtNMessageFormat::Floating;
      // A float arrives as double, so only "L" needs a different type here.
      if (length == "L") arg.floating = static_cast<double>(va_arg(*args, long double));
      else arg.floating = va_arg(*args, double);
      break;
    case 's':
      taken = VtNMessageFormat::String;
      // A wide string pointer is consumed to keep the list in step, but it is marked Other so that
      // it is not stored as a char pointer.
      if (length == "l") (void)va_arg(*args, const wchar_t*), taken = VtNMessageFormat::Other;
      else arg.string = va_arg(*args, const char*);
      break;
    case 'c': (void)va_arg(*args, int); break;
    case 'p':
    case 'n': (void)va_arg(*args, void*); break;
    default: break;
  }
  // Drops a value that has been consumed but whose descriptor will not print, such as the one for
  // "%d," or "%F". Keeping it would give the record one more parameter than it has usable
  // descriptors.
  if (taken != printed.kind) return TakenArgument{};
  arg.kind = taken;
  return arg;
}

}  // namespace

void takeArguments(const char* conversionList, va_list arguments,
                   const std::function<void(const TakenArgument&)>& store) {
  if (!conversionList) return;
  const std::string list(conversionList);
  va_list args;
  // Works on a copy, so the walk does not advance the caller's own va_list.
  va_copy(args, arguments);
  std::size_t pos = list.find('%');
  while (pos != std::string::npos) {
    TakenArgument arg = takeOne(list, pos, &args);
    if (arg.kind != VtNMessageFormat::Other) store(arg);
    pos = pos < list.size() ? list.find('%', pos) : std::string::npos;
  }
  va_end(args);
}

}  // namespace vterr::detail
