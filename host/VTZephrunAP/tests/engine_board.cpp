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

std::string uniqueBoardName(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

}  // namespace zpr::test
