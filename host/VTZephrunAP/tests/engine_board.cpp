#include "engine_board.hpp"

#include <unistd.h>

#include <atomic>

namespace zpr::test {

FakeEngineBoard::FakeEngineBoard(const std::string& name, bool bigEndian)
    : hlib_(name, bigEndian), engine_(std::make_unique<FakeEngine>(hlib_.view())) {
  engine_->start();
}

std::optional<std::uint32_t> FakeEngineBoard::scriptControl(std::uint32_t sequence) const {
  auto p = engine_->sequencePipes(sequence);
  return p ? std::optional(p->control) : std::nullopt;
}

std::optional<std::uint32_t> FakeEngineBoard::standardOut(std::uint32_t sequence) const {
  auto p = engine_->sequencePipes(sequence);
  return p ? std::optional(p->output) : std::nullopt;
}

// Within the 8 characters of a board name: up to two of the prefix, then this process's id
// and a count in base 36, of fixed widths, so that no two processes or calls share a name.
std::string uniqueBoardName(const std::string& prefix) {
  static std::atomic<unsigned> n{0};
  auto base36 = [](unsigned long v, std::size_t width) {
    std::string s(width, '0');
    for (std::size_t i = width; i-- > 0; v /= 36) s[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    return s;
  };
  return prefix.substr(0, 2) + base36(static_cast<unsigned long>(::getpid()) % (36ul * 36 * 36 * 36), 4) +
         base36(n++ % (36u * 36), 2);
}

}  // namespace zpr::test
