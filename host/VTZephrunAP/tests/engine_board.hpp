// The board side of the client's tests: a board whose engine answers on its pipes. Here the
// fake engine on a fake board; a board image running the real command server fits the same
// place (its pipes found through the registry), so the message-sequence tests run on both.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "VTZephrunAP/hlib.hpp"
#include "fake_engine.hpp"
#include "hlib_fixture.hpp"

namespace zpr::test {

// The connection type of the tests that run on either road: the bus library unless
// ZPR_IT_CONNECTION=NET.
inline hlib_connection_type testConnection() {
  const char* road = std::getenv("ZPR_IT_CONNECTION");
  return road && std::string(road) == "NET" ? HLIB_NET : HLIB_BUS;
}

class EngineBoard {
 public:
  virtual ~EngineBoard() = default;
  virtual int index() const = 0;
  virtual bool bigEndian() const = 0;
  // Board addresses of pipe records: the global control pipe, a sequence's pipes by id.
  virtual std::uint32_t globalControl() const = 0;
  virtual std::optional<std::uint32_t> scriptControl(std::uint32_t sequence) const = 0;
  virtual std::optional<std::uint32_t> standardOut(std::uint32_t sequence) const = 0;
  // Fault injection, where the board has it.
  virtual FakeEngine* fake() { return nullptr; }
};

class FakeEngineBoard : public EngineBoard {
 public:
  explicit FakeEngineBoard(const std::string& name, bool bigEndian = false);
  int index() const override { return hlib_.index(); }
  bool bigEndian() const override { return hlib_.view().bigEndian(); }
  std::uint32_t globalControl() const override { return engine_->globalControlRecord(); }
  std::optional<std::uint32_t> scriptControl(std::uint32_t sequence) const override;
  std::optional<std::uint32_t> standardOut(std::uint32_t sequence) const override;
  FakeEngine* fake() override { return engine_.get(); }
  HlibBoard& hlib() { return hlib_; }

 private:
  HlibBoard hlib_;
  std::unique_ptr<FakeEngine> engine_;
};

// The board the client's tests run against. The fake engine's version is a library member of
// its own, so that a test linking another definition (a board process with the engine's real
// command server) runs the same tests against that board.
std::unique_ptr<EngineBoard> makeEngineBoard(const std::string& name, bool bigEndian);

// A board name of its own for every board a test process makes.
std::string uniqueBoardName(const std::string& prefix);

}  // namespace zpr::test
