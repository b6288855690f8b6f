/*
 * Sends debug text to one descriptor shared by the whole process, opened at the first message and
 * kept until resetDebugOutput. sinkMutex covers both the descriptor and the writing, so messages
 * of several threads do not mix. Wide text is turned into UTF-8 first and then takes the same
 * path.
 */
#include "zpr/win32/debug_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace zpr::win32 {

namespace {
std::mutex sinkMutex;
int sinkFd = -1;  // -1: not yet opened; 2 for stderr

// Call with sinkMutex held. A file that cannot be opened makes stderr the sink until the next
// reset.
int sink() {
  if (sinkFd < 0) {
    const char* path = std::getenv("ZPR_DEBUG_OUTPUT");
    // "1" (an on-switch, as the engine host API has long read it), "-" and "stderr" name stderr.
    const bool toStderr =
        !path || !*path || !std::strcmp(path, "1") || !std::strcmp(path, "-") || !std::strcmp(path, "stderr");
    sinkFd = toStderr ? 2 : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (sinkFd < 0) sinkFd = 2;
  }
  return sinkFd;
}

std::string utf8(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) {
    // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
    // written as F0 9F 98 80.
    char32_t c = *s;
    if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (*++s - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}
}  // namespace

void OutputDebugString(const char* text) {
  if (!text) return;
  std::lock_guard lock(sinkMutex);
  const int fd = sink();
  std::size_t n = std::strlen(text), done = 0;
  // write may take just part of the text; the loop sends the rest, and an error drops what is
  // left.
  while (done < n) {
    const ssize_t w = ::write(fd, text + done, n - done);
    if (w <= 0) break;
    done += std::size_t(w);
  }
}

void OutputDebugStringW(const char16_t* text) {
  if (!text) return;
  OutputDebugString(utf8(text).c_str());
}

void resetDebugOutput() {
  std::lock_guard lock(sinkMutex);
  if (sinkFd > 2) ::close(sinkFd);
  sinkFd = -1;
}

}  // namespace zpr::win32
