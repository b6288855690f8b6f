// A fake board (memory object, directory entry, command server) with the board-access
// library loaded through the binding, as the host side's tests and benchmark use it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "fake_command_server.hpp"

namespace zpr::test {

// One runtime directory per process (the library keeps its registry there).
std::filesystem::path hostRuntimeDir();

class HlibBoard {
 public:
  explicit HlibBoard(const std::string& name, bool bigEndian = false, const std::string& type = "VT3626");
  ~HlibBoard();
  HlibBoard(const HlibBoard&) = delete;
  HlibBoard& operator=(const HlibBoard&) = delete;

  int index() const { return index_; }
  int loadStatus() const { return loadStatus_; }
  FakeBoard& board() { return board_; }
  const BoardView& view() const { return view_; }
  FakeCommandServer& server() { return server_; }

 private:
  FakeBoard board_;
  BoardView view_;
  FakeCommandServer server_;
  int loadStatus_ = -1;
  int index_ = -1;
};

}  // namespace zpr::test
