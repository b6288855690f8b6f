// What every process using the board-access library shares (both variants, bus and
// network, so that their applications get distinct indices): registered host applications,
// the board index table and the board and program locks. One small file in the runtime
// directory, mapped by each process; changes of the tables are made under flock, locks
// are single words changed by compare-and-swap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vtp32/vtp32.h"
#include "zpr/board_directory.hpp"

namespace vtp32 {

struct AppSlot {
  std::int32_t pid;
  std::uint32_t generation;
  std::uint64_t start;
  char name[12];
  std::uint32_t reserved;
};

struct BoardSlot {
  char name[40];
  char shm[64];
  char type[16];
  std::uint64_t start;
  std::int32_t pid;
  std::uint32_t big_endian;
  std::uint32_t board_lock;  // owning host-application index, 0 when free
  std::uint32_t program_lock;
  std::uint64_t size;
  std::uint32_t flash_base, flash_size, flash_block;
  std::uint32_t reset;  // the image was ended by a processor reset; the index stays
};

struct RegistryFile {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t generation;  // bumped when all registrations are reset
  std::uint32_t reserved;
  AppSlot apps[VTP32_MAX_APPS + 1];  // [0] unused: indices start at 1
  BoardSlot boards[VTP32_MAX_BOARDS];
};

// A board as a snapshot of its slot.
struct BoardInfo {
  std::string name, shm, type;
  std::uint64_t start = 0, size = 0;
  pid_t pid = 0;
  bool bigEndian = false;
  std::uint32_t flashBase = 0, flashSize = 0, flashBlock = 0;
};

enum class LockKind { Board, Program };

class Registry {
 public:
  explicit Registry(std::filesystem::path file);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // 0 and the new index, or VTP32_NO_FREE_HOST_APP_IDX.
  std::int32_t registerApp(const char* name, std::int32_t& index);
  void unregisterApp(std::int32_t index);
  // 0 when the index is registered to this process; VTP32_SVC_NET_ERROR when it was and
  // the registrations were reset since; VTP32_INVALID_CLIENT otherwise.
  std::int32_t checkOwn(std::int32_t index) const;
  // The index is registered to this process (checkOwn's 0, from the shared table alone).
  bool owns(std::int32_t index) const { return index >= 1 && index <= VTP32_MAX_APPS && ownedHere(index); }
  bool appAlive(std::int32_t index) const;
  std::optional<std::string> appName(std::int32_t index) const;
  void resetAll();

  // Brings the board table in line with the board directory: drops boards that are gone
  // (not those ended by a reset), gives new ones the lowest free index; a board that starts
  // under the name of a reset one takes its index.
  void refreshBoards();
  void markReset(std::uint32_t index);
  bool isReset(std::uint32_t index) const;
  std::optional<BoardInfo> board(std::uint32_t index) const;
  // The slot still holds this board (cheap: no copies).
  bool holds(std::uint32_t index, const BoardInfo& info) const;
  // The same by the board's process alone (a name is only ever given with a new process).
  bool holdsProcess(std::uint32_t index, const BoardInfo& info) const;
  // VTP32_INVALID_NAME for a name longer than the library's 8 characters or one that more
  // than one board answers to.
  std::int32_t boardByName(std::string_view name, std::uint32_t& index) const;

  std::int32_t lock(LockKind kind, std::uint32_t board, std::int32_t app);
  // The same; `fresh` when this call took the lock from free rather than finding it the
  // app's already.
  std::int32_t lock(LockKind kind, std::uint32_t board, std::int32_t app, bool& fresh);
  std::int32_t unlock(LockKind kind, std::uint32_t board, std::int32_t app);
  // Lets go of a lock the caller took fresh and no other use of the app's index can have let
  // go meanwhile: by a release store, no locked instruction (see the definition).
  std::int32_t unlockTaken(LockKind kind, std::uint32_t board, std::int32_t app);
  std::int32_t lockOwner(LockKind kind, std::uint32_t board) const;  // 0 when free
  void releaseLocksOf(std::int32_t app);

 private:
  class FileLock;
  std::uint32_t& lockWord(LockKind kind, std::uint32_t board) const;
  bool ownedHere(std::int32_t index) const;

  int fd_ = -1;
  RegistryFile* file_ = nullptr;
  std::vector<std::int32_t> mine_;  // indices this process registered (to tell a reset)
};

}  // namespace vtp32
