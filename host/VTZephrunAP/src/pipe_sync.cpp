// What calls owe on command pipes, kept where every host process sees it: one small file in
// the runtime directory, beside the board-access library's own tables. A call writes down
// what it is about to leave on the pipe before it does so, and what is left as it goes; a
// process that dies half-way leaves exactly that behind for the next caller of the pipe,
// whichever process that is.
#include "pipe_sync.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "VTZephrunAP/hlib.hpp"
#include "zpr/unique_fd.hpp"
#include "vtrpc_internal.hpp"
#include "zpr/board_directory.hpp"

namespace vtzpr {
namespace {

constexpr std::uint32_t kMagic = 0x54424450;  // "PDBT"
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kSent = 0xFFFFFFFFu;  // the request is known to have gone out
constexpr int kEntries = 128;

struct Entry {
  std::uint32_t used;
  std::int32_t type, board;
  std::uint32_t in_address, out_address;  // the pipe, by the queues it joins
  std::uint32_t reserved;
  std::uint64_t instance;   // the board's start it was written for
  std::int32_t owner_pid;   // the process whose call it is
  std::uint32_t sent_from;  // the outgoing write index before the request, or kSent
  std::uint64_t owner_start;
  std::uint32_t upload_open, reply_messages, reply_may_be_late, reserved2;
};

struct TableFile {
  std::uint32_t magic, version;
  Entry entries[kEntries];
};

struct Key {
  std::int32_t type = -1, board = -1;
  std::uint32_t in = 0, out = 0;
  std::uint64_t instance = 0;
};

struct Self {
  pid_t pid;
  std::uint64_t start;
};

Self self() {
  const pid_t pid = ::getpid();
  return {pid, zpr::BoardDirectory::processStartTime(pid).value_or(0)};
}

// The whole table file locked against other processes while it lives; nothing to lock
// without a file.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// The table: mapped from the file when it can be, else this process's own.
class Table {
 public:
  Table() {
    const auto file = zpr::BoardDirectory::runtimeDir() / "vtzpr.pipes";
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_.valid()) file_ = mapFile();
    if (!file_) {
      fd_.reset();
      own_.resize(1);
      file_ = own_.data();
    }
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Runs `f` on the table, alone among this process's threads and all processes.
  template <class F>
  auto with(F f) {
    std::lock_guard g(guard_);
    const FileLock lock(fd_.get());
    return f(*file_);
  }

 private:
  // The file mapped as the table (made one when it holds none yet), or null.
  TableFile* mapFile() {
    const FileLock lock(fd_.get());
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return nullptr;
    if (st.st_size < static_cast<off_t>(sizeof(TableFile)) && ::ftruncate(fd_.get(), sizeof(TableFile)) != 0)
      return nullptr;
    void* p = ::mmap(nullptr, sizeof(TableFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (p == MAP_FAILED) return nullptr;
    auto* table = static_cast<TableFile*>(p);
    if (table->magic != kMagic || table->version != kVersion) {
      std::memset(table, 0, sizeof(TableFile));
      table->version = kVersion;
      table->magic = kMagic;
    }
    return table;
  }

  std::mutex guard_;
  zpr::UniqueFd fd_;
  TableFile* file_ = nullptr;
  std::vector<TableFile> own_;
};

Table& table() {
  static Table t;
  return t;
}

Key keyOf(const mpipe_struct& pipe) {
  Key k;
  const mqueue_host_struct* in = pipe.in_queue.get();
  const mqueue_host_struct* out = pipe.out_queue.get();
  if (in) k.type = in->type, k.board = in->board, k.in = in->address;
  if (out) k.out = out->address;
  // A library that cannot tell board starts apart leaves 0: every start is the same one.
  if (in && hlib_board_instance(in->board, in->type, &k.instance) != 0) k.instance = 0;
  return k;
}

bool samePipe(const Entry& e, const Key& k) {
  return e.used && e.type == k.type && e.board == k.board && e.in_address == k.in && e.out_address == k.out;
}

// The entry of the pipe; an entry written for an earlier start of the board is dropped.
Entry* find(TableFile& t, const Key& k) {
  for (Entry& e : t.entries)
    if (samePipe(e, k)) {
      if (e.instance == k.instance) return &e;
      std::memset(&e, 0, sizeof e);
    }
  return nullptr;
}

PipeDebt debtOf(const Entry& e) {
  PipeDebt d;
  d.upload_open = e.upload_open != 0;
  d.reply_messages = static_cast<int>(e.reply_messages);
  d.reply_may_be_late = e.reply_may_be_late != 0;
  return d;
}

bool owes(const PipeDebt& d) { return d.upload_open || d.reply_messages > 0; }

// Writes the pipe's debt (an empty one removes the entry), as this process's own or keeping
// the owner it has. `sentFrom` is kSent unless the request is still about to go out.
enum class Owner { Me, Kept };
void put(const Key& k, const PipeDebt& d, std::uint32_t sentFrom, Owner owner = Owner::Me) {
  Self me = self();
  table().with([&](TableFile& t) {
    Entry* e = find(t, k);
    if (e && owner == Owner::Kept) me = {e->owner_pid, e->owner_start};
    if (!owes(d)) {
      if (e) std::memset(e, 0, sizeof *e);
      return;
    }
    if (!e)
      for (Entry& free : t.entries)
        if (!free.used) {
          e = &free;
          break;
        }
    if (!e) {
      // Full: the oldest debts belong to boards long gone; the first entry makes room.
      e = &t.entries[0];
    }
    *e = Entry{};
    e->used = 1;
    e->type = k.type;
    e->board = k.board;
    e->in_address = k.in;
    e->out_address = k.out;
    e->instance = k.instance;
    e->owner_pid = me.pid;
    e->owner_start = me.start;
    e->sent_from = sentFrom;
    e->upload_open = d.upload_open;
    e->reply_messages = static_cast<std::uint32_t>(d.reply_messages > 0 ? d.reply_messages : 0);
    e->reply_may_be_late = d.reply_may_be_late;
  });
}

struct Found {
  bool present = false;
  Entry entry{};
};

Found load(const Key& k) {
  return table().with([&](TableFile& t) {
    Found f;
    if (Entry* e = find(t, k)) f = {true, *e};
    return f;
  });
}

void erase(const Key& k) {
  table().with([&](TableFile& t) {
    if (Entry* e = find(t, k)) std::memset(e, 0, sizeof *e);
  });
}

bool ownerAlive(const Entry& e) {
  if (e.owner_pid <= 0) return false;
  const auto start = zpr::BoardDirectory::processStartTime(e.owner_pid);
  return start && *start == e.owner_start;
}

void discard(std::vector<std::uint8_t>& buffer, int length) {
  vtrpc::tap(vtrpc_direction::discarded, buffer.data(), static_cast<std::uint32_t>(length));
}

}  // namespace

void pipe_journal_request(const mpipe_struct& pipe, const PipeDebt& debt) {
  if (!pipe.in_queue || !pipe.out_queue) return;
  std::uint32_t write = 0;
  // Unreadable: taken as gone out, which at worst costs the next caller a wait.
  const std::uint32_t from = mqueue_read_at(*pipe.out_queue, 0, &write, 4) >= 0 ? write : kSent;
  put(keyOf(pipe), debt, from);
}

void pipe_journal(const mpipe_struct& pipe, const PipeDebt& debt) {
  if (!pipe.in_queue || !pipe.out_queue) return;
  put(keyOf(pipe), debt, kSent);
}

void pipe_forgive(const mpipe_struct& pipe) {
  if (!pipe.in_queue || !pipe.out_queue) return;
  erase(keyOf(pipe));
}

PipeDebt pipe_debt(const mpipe_struct& pipe) {
  if (!pipe.in_queue || !pipe.out_queue) return {};
  const Found f = load(keyOf(pipe));
  return f.present ? debtOf(f.entry) : PipeDebt{};
}

int pipe_settle(mpipe_struct& pipe) {
  if (!pipe.in_queue || !pipe.out_queue) return MQUEUE_OUT_OF_RANGE;
  const Key key = keyOf(pipe);
  Found found = load(key);
  PipeDebt debt = found.present ? debtOf(found.entry) : PipeDebt{};
  if (found.present && found.entry.sent_from != kSent) {
    // The caller stopped before or while its request went out: under the call mutex nobody
    // else writes this queue, so an unmoved write index means nothing of it is there.
    std::uint32_t write = 0;
    if (int st = mqueue_read_at(*pipe.out_queue, 0, &write, 4); st < 0) return st;
    if (write == found.entry.sent_from) debt = PipeDebt{};
    put(key, debt, kSent, Owner::Kept);
  }
  const bool ownerGone = found.present && !ownerAlive(found.entry);

  if (debt.upload_open) {
    if (int st = vtrpc::end_transfer(pipe); st < 0) return st;
    debt.upload_open = false;
    put(key, debt, kSent, Owner::Kept);
  }

  // Any message fits: the largest is what the queue can hold.
  std::vector<std::uint8_t> buffer(pipe.in_queue->end_offset + 4);
  const int size = static_cast<int>(buffer.size());
  while (debt.reply_messages > 0) {
    vtrpc::Wait wait(pipe);
    int st;
    while ((st = mpipe_receive(pipe, buffer.data(), size)) == MQUEUE_EMPTY_OR_FULL && debt.reply_may_be_late &&
           !wait.expired()) {}
    if (st == MQUEUE_EMPTY_OR_FULL && debt.reply_may_be_late) {
      // A live caller's reply may come yet. One whose caller died and that has not come
      // in a whole wait is not waited for again: the pipe would be held for ever.
      if (!ownerGone) {
        put(key, debt, kSent, Owner::Kept);
        return VTRPC_TIMEOUT;
      }
      debt.reply_messages = 0;
      break;
    }
    if (st < 0) {
      // Refused without a reply, or the queue is unreadable: nothing more is owed.
      debt.reply_messages = 0;
      break;
    }
    discard(buffer, st);
    --debt.reply_messages;
  }
  debt.reply_may_be_late = false;
  if (found.present) put(key, debt, kSent, Owner::Kept);

  for (;;) {
    const int st = mpipe_receive(pipe, buffer.data(), size);
    if (st < 0) break;
    discard(buffer, st);
  }
  return 0;
}

}  // namespace vtzpr
