/*
 * Publishes a fake board in a per-process temporary directory, starts its command server, then
 * loads the library and looks up the board's index by name.
 */
#include "hlib_fixture.hpp"

#include <cstdlib>

#include "VTZephrunAP/hlib.hpp"
#include "hlib_internal.hpp"

namespace zpr::test {
namespace fs = std::filesystem;

namespace {
struct RuntimeDir {
  RuntimeDir() {
    std::string pattern = (fs::temp_directory_path() / "vtzpr.XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    ::setenv("ZPR_RUNTIME_DIR", path.c_str(), 1);
    ::setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  }
  ~RuntimeDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};
}  // namespace

fs::path hostRuntimeDir() {
  static const RuntimeDir dir;
  return dir.path;
}

HlibBoard::HlibBoard(const std::string& name, bool bigEndian, const std::string& type)
    : board_(name), view_(board_, bigEndian), server_(view_) {
  // The first hostRuntimeDir() call also sets the library's environment variables, so it must
  // precede load_hlib.
  board_.publish(hostRuntimeDir() / "boards", type, bigEndian);
  server_.start();
  loadStatus_ = load_hlib("zprtests", HLIB_BUS);
  if (const hlib_binding* b = hlib_bound(HLIB_BUS); b && b->board_by_name) {
    std::uint32_t index = 0;
    // If the lookup fails, index_ stays -1.
    if (b->board_by_name(b->host_app_index, name.c_str(), &index) == 0) index_ = static_cast<int>(index);
  }
}

HlibBoard::~HlibBoard() {
  server_.stop();
  // Gives back only the reference this object's own load took.
  if (loadStatus_ == 0) unload_hlib(HLIB_BUS);
}

}  // namespace zpr::test
