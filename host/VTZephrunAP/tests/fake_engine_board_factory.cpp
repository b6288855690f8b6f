// Kept apart from engine_board.cpp: a test that links its own makeEngineBoard never pulls
// this member from the library.
#include "engine_board.hpp"

namespace zpr::test {

std::unique_ptr<EngineBoard> makeEngineBoard(const std::string& name, bool bigEndian) {
  return std::make_unique<FakeEngineBoard>(name, bigEndian);
}

}  // namespace zpr::test
