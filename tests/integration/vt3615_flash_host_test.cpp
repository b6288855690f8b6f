// A VT3615 under the launcher with its flash in a file named by its description: a host
// process reads the block headers the board wrote through the board-access library and
// rebuilds the board's handle from them, programs and erases through it, and zprflash
// lists and formats the same file.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "vtflash.h"
#include "vtp32/vtp32.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr_board_abi.h"
#include "zpr_vt3615_abi.h"
#include "board_name.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The condition is tested before the clock, so it runs at least once even with a zero limit. The
// steady clock keeps a change of the system time from stretching or cutting the wait.
bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The launcher's board, its memory mapped once it exists.
struct Board {
  std::string name = zpr::test::boardName("vf");
  // Members are initialised in declaration order, and flash is built from dir, so dir must stay
  // above it.
  fs::path dir = fs::temp_directory_path() / ("zpr_flash_host_" + std::to_string(getpid()));
  fs::path flash = dir / "board.img";
  pid_t pid = 0;
  // Null until map() succeeds. Tests assert on it before they touch board memory, and the
  // destructor sends a stop request only if it is set.
  std::uint8_t* mem = nullptr;

  // Starts the launcher, then retries map() until the board's shared memory appears. The result of
  // the wait is dropped, so a board that did not come up within 30 s shows only as a null mem.
  Board() {
    fs::create_directories(dir);
    pid = childproc::spawn({ZPR_BOARD_LAUNCHER, "-b", name, "-p", "flash = " + flash.string(), "--",
                            ZPR_VT3615_FLASH_IMAGE, "serve"},
                           {}, dir / "board.log");
    within([&] { return map(); }, 30s);
  }
  // Asks for an orderly stop first and kills only after 20 s. The unmapping comes after the wait
  // because stop() writes through mem. The shared memory name and the directory entry are removed
  // here too, since a killed process cannot remove its own.
  ~Board() {
    if (pid > 0) {
      if (mem) stop();
      // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, so a
      // successful poll has already reaped it. The blocking waitpid below is for the killed case
      // alone.
      if (!within([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 20s)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (mem) munmap(mem, ZPR_VT3626_PHYS_SIZE);
    shm_unlink(("/zpr." + name).c_str());
    std::remove((zpr::BoardDirectory::runtimeDir() / "boards" / name).c_str());
    fs::remove_all(dir);
  }
  // Fails while the shared memory object does not exist yet, which the constructor takes as "try
  // again". Closing the descriptor is fine because the mapping keeps the object alive.
  bool map() {
    int fd = shm_open(("/zpr." + name).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    void* p = mmap(nullptr, ZPR_VT3626_PHYS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    mem = static_cast<std::uint8_t*>(p);
    return true;
  }
  // Clears the top three address bits to get an offset into the mapping, so 0x98000000 and
  // 0x18000000 reach the same word. The reference is volatile because another process changes the
  // memory.
  volatile std::uint32_t& word(std::uint32_t address) const {
    return *reinterpret_cast<volatile std::uint32_t*>(mem + (address & 0x1FFFFFFFu));
  }
  std::uint32_t symbol(const char* s) const { return zpr::imageSymbol(ZPR_VT3615_FLASH_IMAGE, s).value_or(0); }
  // The request is stored before the doorbell is incremented, so whoever sees the new count also
  // finds the request. The increment also makes a waiter just about to sleep on the old value
  // return at once, where a wake alone would be missed. The futex is a shared one, as the waiter
  // lives in another process.
  void stop() {
    word(ZPR_VT3615_CFG + ZPR_CFG_STOP_WORD) = ZPR_STOP_REQUEST;
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->doorbell, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &c->doorbell, FUTEX_WAKE, 64, nullptr, nullptr, 0);
  }
  std::string log() const { return childproc::slurp(dir / "board.log"); }
};

// The handle as the start-up scan would build it from the headers alone.
vtflash_handle_type rebuild(const std::vector<std::uint32_t>& headers, std::uint32_t blocks, std::uint32_t block) {
  vtflash_handle_type h;
  // The test compares the two handles byte by byte, so entries with no block must hold a fixed
  // pattern, all ones; the counts alone start at zero.
  std::memset(&h, 0xFF, sizeof h);
  h.free_count = h.appl_count = h.data_count = 0;
  for (auto& a : h.appl) a.para_count = 0;
  h.block_count = blocks, h.payload = block - VTFLASH_HEADER_SIZE;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    // Each header is 24 words, or 96 bytes, so the header of block 2 starts at headers[48].
    const std::uint32_t* w = &headers[24 * i];
    const std::uint32_t at = VTFLASH_BASE + i * block;
    h.block[i] = at;
    if (w[0] == VTFLASH_NONE && at != VTFLASH_EXEMPT) ++h.free_count;  // allocation never takes the exempt block
    // Only the block with sequence 0 enters the handle, so a chain of three blocks gives one entry
    // and its other two are skipped here.
    if (w[0] == VTFLASH_NONE || w[VTFLASH_W_SEQUENCE] != 0) continue;
    // These index the appl, para and data arrays; the HEAD, NVDA and CUST cases leave them unread.
    const std::uint32_t slot = w[1], sub = w[2];
    switch (w[0]) {
      case VTFLASH_TAG_APPL: h.appl[slot].appl = at, ++h.appl_count; break;
      case VTFLASH_TAG_PARA: h.appl[slot].para[sub] = at, ++h.appl[slot].para_count; break;
      case VTFLASH_TAG_HEAD: h.flrec_head = at; break;
      case VTFLASH_TAG_DATA: h.data[slot] = at, ++h.data_count; break;
      case VTFLASH_TAG_NVDA: h.nvdata = at; break;
      case VTFLASH_TAG_CUST: h.custom = at; break;
    }
  }
  return h;
}

TEST(Vt3615FlashHost, HeadersThroughTheAccessLibraryGiveTheBoardsHandle) {
  Board b;
  ASSERT_NE(b.mem, nullptr) << b.log();
  const std::uint32_t ready = b.symbol("image_flash_ready"), handle = b.symbol("vt3615_flash_handle");
  ASSERT_NE(ready, 0u);
  // Waits for any nonzero value and checks for 1 afterwards, so a board that reports another
  // result fails at once instead of using up the 60 s.
  ASSERT_TRUE(within([&] { return b.word(ready) != 0; }, 60s)) << b.log();
  ASSERT_EQ(b.word(ready), 1u) << b.log();
  const auto entry = zpr::BoardDirectory().find(b.name);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->flashFile, b.flash);
  EXPECT_EQ(entry->flashBase, VTFLASH_BASE);
  const std::uint32_t blocks = entry->flashSize / entry->flashBlock;

  void* lib = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // One entry point is looked up by name and hands out the rest by ordinal. The casts carry the
  // signatures, so an ordinal paired with the wrong type would still compile.
  auto op = reinterpret_cast<Vtp32GetProcAddressFn>(dlsym(lib, VTP32_ENTRY_NAME));
  std::int32_t app = 0, word = 0;
  std::uint32_t index = 0;
  ASSERT_EQ(reinterpret_cast<Vtp32RegisterFn>(op(VTP32_ORD_REGISTER))(&app, "flash", &word), 0);
  ASSERT_EQ(reinterpret_cast<Vtp32BoardByNameFn>(op(VTP32_ORD_BOARD_BY_NAME))(app, b.name.c_str(), &index), 0);
  auto readBlock = reinterpret_cast<Vtp32ReadBlockFn>(op(VTP32_ORD_READ_BLOCK));
  auto writeWord = reinterpret_cast<Vtp32WriteWordFn>(op(VTP32_ORD_WRITE_WORD));
  auto erase = reinterpret_cast<Vtp32EraseFlashFn>(op(VTP32_ORD_ERASE_FLASH));
  std::vector<std::uint32_t> headers(24 * blocks);
  for (std::uint32_t i = 0; i < blocks; ++i)
    ASSERT_EQ(readBlock(app, index, VTFLASH_BASE + i * entry->flashBlock, 24, &headers[24 * i]), 0) << i;

  vtflash_handle_type board;
  // Copied a word at a time through word(), since the source is volatile memory of a running
  // board.
  for (std::uint32_t i = 0; i < sizeof board / 4; ++i) reinterpret_cast<std::uint32_t*>(&board)[i] = b.word(handle + 4 * i);
  const vtflash_handle_type host = rebuild(headers, blocks, entry->flashBlock);
  EXPECT_EQ(board.appl_count, 1u);
  EXPECT_NE(board.custom, VTFLASH_NONE);
  EXPECT_EQ(board.data[3], host.data[3]);
  // Covers the unused entries as well as the counts and addresses, so a field left unset on either
  // side shows up here.
  EXPECT_EQ(std::memcmp(&board, &host, sizeof board), 0) << "free " << board.free_count << " / " << host.free_count;

  // Programs only clear bits; an erase by ordinal 108 sets the block to ones.
  const std::uint32_t spare = VTFLASH_BASE + (blocks - 1) * entry->flashBlock + 0x100;
  std::uint32_t got = 0;
  ASSERT_EQ(writeWord(app, index, spare, 0xF0F0FFFFu), 0);
  ASSERT_EQ(writeWord(app, index, spare, 0x0FFF0F0Fu), 0);
  ASSERT_EQ(readBlock(app, index, spare, 1, &got), 0);
  // The second write can only clear bits, so the word holds the AND of both: 0xF0F0FFFF &
  // 0x0FFF0F0F = 0x00F00F0F.
  EXPECT_EQ(got, 0x00F00F0Fu);
  // Four bytes are asked for but the whole block goes, header included; the listing further down
  // relies on that.
  ASSERT_EQ(erase(app, index, spare, 4), 0);
  ASSERT_EQ(readBlock(app, index, spare, 1, &got), 0);
  EXPECT_EQ(got, 0xFFFFFFFFu);
  // The first address past the end of the flash.
  EXPECT_EQ(erase(app, index, VTFLASH_BASE + entry->flashSize, 4), VTP32_ADDRESS_ERROR);
  reinterpret_cast<Vtp32UnregisterFn>(op(VTP32_ORD_UNREGISTER))(&app);
  dlclose(lib);

  // zprflash on the board's entry.
  const fs::path out = b.dir / "list.txt";
  ASSERT_EQ(childproc::runToEnd({ZPRFLASH_EXE, b.name, "list"}, out, 30s), 0);
  const std::string listing = childproc::slurp(out);
  EXPECT_NE(listing.find("0x18000000 in use APPL slot 1 sub - seq 0/3"), std::string::npos) << listing;
  EXPECT_NE(listing.find("erased, not marked free"), std::string::npos) << "the block erased above";
  EXPECT_EQ(childproc::runToEnd({ZPRFLASH_EXE, b.name, "erase", "0x20000000"}, out, 30s), 1);
  // Formatting wipes the headers, so it has to follow the handle comparison and the first listing.
  EXPECT_EQ(childproc::runToEnd({ZPRFLASH_EXE, "--file", b.flash.string(), "format"}, out, 30s), 0);
  ASSERT_EQ(childproc::runToEnd({ZPRFLASH_EXE, "--file", b.flash.string(), "list"}, out, 30s), 0);
  const std::string formatted = childproc::slurp(out);
  EXPECT_EQ(formatted.find("in use"), std::string::npos) << formatted;
  EXPECT_EQ(std::count(formatted.begin(), formatted.end(), '\n'), static_cast<long>(blocks));
}

}  // namespace

namespace {

// The image run on a flash file to its end: its exit status and output.
int imageOn(const fs::path& flash, const std::string& mode, const fs::path& log) {
  const pid_t pid = childproc::spawn({ZPR_VT3615_FLASH_IMAGE, mode}, {"ZPR_VT3615_FLASH=" + flash.string()}, log);
  if (pid <= 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  // An image ended by a signal gives -1, as a failed spawn does, so neither can pass for the exit
  // statuses 0 and 1 the test expects.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// zprflash erase over more than one block leaves blocks the board's start-up takes as free,
// and a flash file of zeros is reported as such by zprflash and by the board.
TEST(Vt3615FlashHost, ErasedRangesAndAZeroFlashAsTheBoardSeesThem) {
  const fs::path dir = fs::temp_directory_path() / ("zpr_flash_erase_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path flash = dir / "f.img", log = dir / "image.log", out = dir / "zprflash.txt";
  // The second range runs from 0x1807FFF0 to 0x18080010 and so touches the blocks at 0x18040000
  // and 0x18080000, though it is only 32 bytes long. The third ends at 0x19000000, which makes
  // 0x18FC0000 the last block.
  const struct {
    const char* what;
    std::vector<std::string> erase;
    const char* listed;  // a line of the listing after the erase
  } rows[] = {
      {"two blocks of the chain", {"0x18000000", "0x80000"}, "0x18040000 free\n"},
      {"a range across a block border", {"0x1807FFF0", "0x20"}, "0x18080000 free\n"},
      {"the whole flash", {"0x18000000", "0x1000000"}, "0x18FC0000 free\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row allocates on a new medium, so what an earlier row left cannot affect the count of
    // chains.
    fs::remove(flash);
    ASSERT_EQ(imageOn(flash, "malloc", log), 0) << childproc::slurp(log);
    std::vector<std::string> args = {ZPRFLASH_EXE, "--file", flash.string(), "erase"};
    args.insert(args.end(), r.erase.begin(), r.erase.end());
    EXPECT_EQ(childproc::runToEnd(args, out, 30s), 0) << childproc::slurp(out);
    ASSERT_EQ(childproc::runToEnd({ZPRFLASH_EXE, "--file", flash.string(), "list"}, out, 30s), 0);
    EXPECT_NE(childproc::slurp(out).find(r.listed), std::string::npos) << childproc::slurp(out);
    EXPECT_EQ(imageOn(flash, "check", log), 0) << childproc::slurp(log);
    // The second row leaves the block at 0x18000000 alone, yet no application may be counted: a
    // chain that lost blocks does not survive the start-up.
    EXPECT_NE(childproc::slurp(log).find("check: ok appl 0"), std::string::npos) << childproc::slurp(log);
  }

  // Cutting the file to nothing first drops its contents, and growing it again fills it with
  // zeros. Resizing straight to 16 MiB would keep the old bytes.
  fs::resize_file(flash, 0);
  fs::resize_file(flash, 0x1000000);
  ASSERT_EQ(childproc::runToEnd({ZPRFLASH_EXE, "--file", flash.string(), "list"}, out, 30s), 0);
  EXPECT_NE(childproc::slurp(out).find("holds only zeros"), std::string::npos) << childproc::slurp(out);
  EXPECT_EQ(imageOn(flash, "check", log), 1);
  EXPECT_NE(childproc::slurp(log).find("holds only zeros"), std::string::npos) << childproc::slurp(log);
  fs::remove_all(dir);
}

// The stand-in's flash has one geometry; a description of another is refused at once.
TEST(Vt3615FlashHost, OtherGeometriesAreRefused) {
  const fs::path log = fs::temp_directory_path() / ("zpr_flash_geometry_" + std::to_string(getpid()) + ".log");
  // Each item changes one value and leaves the other at its default: 8 MiB of flash, then blocks
  // of 128 KiB.
  for (const char* item : {"flash_size = 0x00800000", "flash_block_size = 0x00020000"}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(childproc::runToEnd({ZPR_BOARD_LAUNCHER, "-p", item, "--", ZPR_VT3615_FLASH_IMAGE, "check"}, log, 30s), 2);
    EXPECT_NE(childproc::slurp(log).find("16 MiB in blocks of 256 KiB"), std::string::npos) << childproc::slurp(log);
  }
  fs::remove(log);
}

}  // namespace
