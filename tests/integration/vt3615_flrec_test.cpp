// The VT3615's flight recorder seen from the host: a board records under the launcher and
// a host process reads its flash through the board-access library and decodes the stream;
// registration cases; lost values marked once when the background stalls; and a board
// killed while it records leaves a stream the next start continues.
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
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "flrec_decoder.hpp"
#include "vtp32/vtp32.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr_board_abi.h"
#include "zpr_vt3615_abi.h"
#include "board_name.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

fs::path scratch() {
  const fs::path d = fs::temp_directory_path() / ("zpr_flrec_" + std::to_string(getpid()));
  fs::create_directories(d);
  return d;
}

// The recorder image under the launcher with its flash in a file, memory mapped.
struct Board {
  std::string name = zpr::test::boardName("vr");
  fs::path dir = scratch();
  fs::path flash = dir / "board.img";
  pid_t pid = 0;
  std::uint8_t* mem = nullptr;

  explicit Board(const std::string& mode) {
    pid = childproc::spawn({ZPR_BOARD_LAUNCHER, "-b", name, "-p", "flash = " + flash.string(), "--",
                            ZPR_VT3615_FLREC_IMAGE, mode},
                           {"ZPR_CLOCK=stepped"}, dir / "board.log");
    within([&] { return map(); }, 30s);
  }
  ~Board() {
    if (pid > 0) {
      if (mem) stop();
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
  bool map() {
    int fd = shm_open(("/zpr." + name).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    void* p = mmap(nullptr, ZPR_VT3626_PHYS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    mem = static_cast<std::uint8_t*>(p);
    return true;
  }
  volatile std::uint32_t& word(std::uint32_t address) const {
    return *reinterpret_cast<volatile std::uint32_t*>(mem + (address & 0x1FFFFFFFu));
  }
  void stop() {
    word(ZPR_VT3615_CFG + ZPR_CFG_STOP_WORD) = ZPR_STOP_REQUEST;
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->doorbell, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &c->doorbell, FUTEX_WAKE, 64, nullptr, nullptr, 0);
  }
  std::string log() const { return childproc::slurp(dir / "board.log"); }
};

// The board-access library, registered once for a board.
struct Access {
  void* lib = nullptr;
  Vtp32GetProcAddressFn op = nullptr;
  std::int32_t app = 0;
  std::uint32_t index = 0;
  Vtp32ReadBlockFn readBlock = nullptr;
  bool ok = false;

  explicit Access(const std::string& board) {
    lib = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    op = reinterpret_cast<Vtp32GetProcAddressFn>(dlsym(lib, VTP32_ENTRY_NAME));
    std::int32_t word = 0;
    if (!op || reinterpret_cast<Vtp32RegisterFn>(op(VTP32_ORD_REGISTER))(&app, "flrec", &word) != 0) return;
    if (reinterpret_cast<Vtp32BoardByNameFn>(op(VTP32_ORD_BOARD_BY_NAME))(app, board.c_str(), &index) != 0) return;
    readBlock = reinterpret_cast<Vtp32ReadBlockFn>(op(VTP32_ORD_READ_BLOCK));
    ok = readBlock != nullptr;
  }
  ~Access() {
    if (op) reinterpret_cast<Vtp32UnregisterFn>(op(VTP32_ORD_UNREGISTER))(&app);
    if (lib) dlclose(lib);
  }
  flrecdecode::Reader reader() {
    return [this](std::uint32_t address, std::uint32_t count, std::uint32_t* out) {
      for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min<std::uint32_t>(count - done, 1024);
        if (readBlock(app, index, address + 4 * done, n, out + done) != 0) return false;
        done += n;
      }
      return true;
    };
  }
};

// The flash file as the host tools read it: words stored most significant byte first.
flrecdecode::Reader fileReader(const std::vector<std::uint8_t>& bytes) {
  return [&bytes](std::uint32_t address, std::uint32_t count, std::uint32_t* out) {
    const std::size_t at = address - flrecdecode::kBase;
    if (address < flrecdecode::kBase || at + 4ull * count > bytes.size()) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* p = &bytes[at + 4 * i];
      out[i] = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }
    return true;
  };
}

std::vector<std::uint8_t> load(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The image run to its end on a flash file.
struct ImageRun {
  int status = -1;
  std::string out;
  bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

// The status is the image's exit status, or minus the signal that ended it; a cut given
// ends the image at that chip operation.
ImageRun run(const fs::path& flash, const std::vector<std::string>& args, std::uint32_t cut = 0,
             const char* image = ZPR_VT3615_FLREC_IMAGE) {
  const fs::path log = flash.string() + ".log";
  std::vector<std::string> a = {image};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> env = {"ZPR_VT3615_FLASH=" + flash.string(), "ZPR_VT3615_FLREC_QUIT=1"};
  if (cut) env.push_back("ZPR_VT3615_FLASH_CUT=" + std::to_string(cut));
  const pid_t pid = childproc::spawn(a, env, log);
  ImageRun r;
  if (pid <= 0) return r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
  r.out = childproc::slurp(log);
  return r;
}

// Every block of the stream opens with the clock stamp and a time-base record.
void expectBlockStarts(const flrecdecode::Stream& s) {
  std::uint32_t block = 0;
  for (std::size_t i = 0; i < s.records.size(); ++i) {
    if (s.records[i].block == block) continue;
    block = s.records[i].block;
    ASSERT_LT(i + 1, s.records.size());
    EXPECT_EQ(s.records[i].offset, 128u);
    EXPECT_EQ(s.records[i].kind, 0xFDu) << std::hex << block;
    EXPECT_EQ(s.records[i + 1].kind, 0xFEu) << std::hex << block;
  }
}

TEST(Vt3615FlightRecorder, EndToEndThroughTheAccessLibrary) {
  Board b("record");
  ASSERT_NE(b.mem, nullptr) << b.log();
  ASSERT_TRUE(within([&] { return b.log().find("recorded") != std::string::npos; }, 120s)) << b.log();
  ASSERT_EQ(b.log().find("failed"), std::string::npos) << b.log();
  const auto status = zpr::imageSymbol(ZPR_VT3615_FLREC_IMAGE, "image_status_after_start");
  ASSERT_TRUE(status);
  EXPECT_EQ(b.word(*status), 0x8000u) << "the recorder's start leaves the interrupts on";
  Access a(b.name);
  ASSERT_TRUE(a.ok);
  const auto s = flrecdecode::decode(a.reader());
  ASSERT_TRUE(s.error.empty()) << s.error;
  EXPECT_EQ(s.mode, 0u);
  ASSERT_EQ(s.variables.size(), 3u);
  const char* names[] = {"speed", "torque", "counter"};
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(s.variables[i].id, i + 1);
    EXPECT_EQ(s.variables[i].name, names[i]);
  }
  EXPECT_EQ(s.variables[0].type, 1u);
  expectBlockStarts(s);
  EXPECT_GE(s.blocks.size(), 2u);

  std::uint32_t values = 0, starts = 0, bases = 0;
  std::uint64_t lastBase = 0;
  for (std::size_t i = 0; i < s.records.size(); ++i) {
    const auto& r = s.records[i];
    if (r.kind == 0xFB) {
      ++starts;
      EXPECT_EQ(values, 0u) << "the start record comes first";
      continue;
    }
    if (r.kind == 0xFE && r.offset != 128 + 8) {
      // A new time base: the high word or bit 31 of the low word changed.
      const std::uint64_t base = (std::uint64_t{r.w0} << 32) | ((r.w1 & 0x800000u) ? 0x80000000u : 0u);
      EXPECT_NE(base, lastBase);
      lastBase = base;
      ++bases;
      continue;
    }
    if (r.kind < 1 || r.kind > 250) continue;
    const std::uint32_t n = values++;
    ASSERT_EQ(r.w0, n);
    EXPECT_EQ(r.kind, 1 + n % 3);
    const double expected = 1.0 + n * 0.005, got = static_cast<double>(r.ticks) * 5e-8;
    ASSERT_LE(std::fabs(got - expected), 6.4e-6 + 5e-8) << "value " << n;  // one 6.4 us step, one tick of rounding
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(bases, 2u) << "at 107.37 s and at 214.75 s";
  EXPECT_EQ(values, static_cast<std::uint32_t>(std::ceil((215.5 - 1.0) / 0.005)));
}

TEST(Vt3615FlightRecorder, RegistrationCases) {
  const fs::path dir = scratch();
  const ImageRun r = run(dir / "reg.img", {"register"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"vcm 4612 Flight Recorder 2.1.1 type 15 under 4354", "mode 0 blocks 4", "add first 0 1", "add second 0 2", "add first 4 1",
                           "add onemore 3 0", "add second 4 2", "write 0: 9, write 251: 9, write 250: 0"})
    EXPECT_TRUE(r.has(line)) << line << "\n" << r.out;
  // The table as the host reads it: 250 entries, ids in order.
  const auto bytes = load(dir / "reg.img");
  const auto s = flrecdecode::decode(fileReader(bytes));
  ASSERT_TRUE(s.error.empty()) << s.error;
  ASSERT_EQ(s.variables.size(), 250u);
  EXPECT_EQ(s.variables[0].name, "first");
  EXPECT_EQ(s.variables[0].type, 3u);
  EXPECT_EQ(s.variables[249].id, 250u);
  EXPECT_EQ(s.variables[249].name, "v250");
  // Nothing was recorded under id 0 or 251.
  for (const auto& rec : s.records) EXPECT_TRUE(rec.kind >= 0xFB || rec.kind == 250) << rec.kind;

  // A linear recorder full at its start warns and stays full; the other mode is refused.
  const ImageRun filled = run(dir / "full.img", {"fill"});
  EXPECT_EQ(filled.status, 0) << filled.out;
  EXPECT_TRUE(filled.has("fill: 1 after ")) << filled.out;
  const ImageRun again = run(dir / "full.img", {"fill"});
  EXPECT_TRUE(again.has("warning 500: Flight recorder flash buffer is full")) << again.out;
  EXPECT_TRUE(again.has("fill: 1 after 0")) << again.out;
  const ImageRun mixed = run(dir / "full.img", {"ring"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_TRUE(mixed.has("error 502: Flight recorder init: it is illegal to mix modes. First clear flash")) << mixed.out;

  const ImageRun retype = run(dir / "retype.img", {"retype"});
  EXPECT_EQ(retype.status, 1);
  EXPECT_TRUE(retype.has("error 503: Flight recorder add variable: variable already exists with different data type"))
      << retype.out;
  fs::remove_all(dir);
}

// With the background held the pool runs out; the stream then holds one lost-values record
// whose count is every value lost, at the start of the first unit filled after it.
TEST(Vt3615FlightRecorder, StallMarksTheLostValuesOnce) {
  const fs::path dir = scratch();
  for (const int held : {30, 50, 77}) {
    SCOPED_TRACE(held);
    const fs::path f = dir / "stall.img";
    fs::remove(f);
    const ImageRun r = run(f, {"stall", std::to_string(held)});
    ASSERT_EQ(r.status, 0) << r.out;
    unsigned lost = 0;
    ASSERT_EQ(std::sscanf(r.out.substr(r.out.find("lost ")).c_str(), "lost %u", &lost), 1) << r.out;
    EXPECT_GT(lost, 0u);
    const auto bytes = load(f);
    const auto s = flrecdecode::decode(fileReader(bytes));
    ASSERT_TRUE(s.error.empty()) << s.error;
    unsigned marks = 0, values = 0;
    for (const auto& rec : s.records) {
      if (rec.kind == 0xFC) {
        ++marks;
        EXPECT_EQ(rec.w0, lost);
        EXPECT_EQ((rec.offset - 128) % 64, 0u) << "the first record of its unit";
      }
      if (rec.kind >= 1 && rec.kind <= 250) ++values;
    }
    EXPECT_EQ(marks, 1u);
    EXPECT_EQ(values + lost, 80u + held);
  }
  fs::remove_all(dir);
}

// A board killed at random moments while it records: every unit up to the last programmed
// one decodes (that one may be torn by the kill), and the next start continues behind it.
TEST(Vt3615FlightRecorder, KilledWhileRecordingLeavesAReadableStream) {
  const fs::path dir = scratch();
  const fs::path f = dir / "churn.img";
  std::srand(static_cast<unsigned>(getpid()));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    fs::remove(f);
    const fs::path log = dir / "churn.log";
    const pid_t pid = childproc::spawn({ZPR_VT3615_FLREC_IMAGE, "churn"},
                                       {"ZPR_VT3615_FLASH=" + f.string(), "ZPR_CLOCK=realtime"}, log);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 2000 && childproc::slurp(log).find("churn: running") == std::string::npos; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_NE(childproc::slurp(log).find("churn: running"), std::string::npos) << childproc::slurp(log);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + std::rand() % 50000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The next start writes right behind the last unit of the block it continues in.
    const ImageRun next = run(f, {"position"});
    ASSERT_EQ(next.status, 0) << next.out;
    unsigned block = 0, offset = 0, full = 1;
    ASSERT_EQ(std::sscanf(next.out.substr(next.out.find("at ")).c_str(), "at %x %u full %u", &block, &offset, &full), 3)
        << next.out;
    EXPECT_EQ(full, 0u);
    const auto bytes = load(f);
    const auto s = flrecdecode::decode(fileReader(bytes));
    ASSERT_TRUE(s.error.empty()) << s.error;
    std::uint32_t last = 0;
    for (const auto& rec : s.records) {
      if (rec.block == block) last = rec.offset;
      // Only the unit the kill met while it was programmed may be torn.
      const bool torn = rec.block == block && rec.offset + 64 >= offset && rec.offset < offset;
      if (!torn) {
        ASSERT_TRUE((rec.kind >= 1 && rec.kind <= 3) || (rec.kind >= 0xFB && rec.kind <= 0xFE))
            << std::hex << rec.block << "+" << rec.offset << ": " << rec.w1 << " next at " << next.out;
      }
    }
    if (offset > 128) {
      EXPECT_GE(last + 8, offset - 64) << next.out;
      EXPECT_LT(last, offset) << next.out;
    } else {
      EXPECT_EQ(last, 0u) << "a block that starts afresh holds nothing";
    }
  }
  fs::remove_all(dir);
}

// A power cut at every chip operation of a ring recorder's first set-up (its header block,
// its data chain, its configuration header), each followed by two boots: every boot starts,
// a set-up the cut left unfinished is released with a warning and made afresh, and the
// flash is sound after it.
TEST(Vt3615FlightRecorder, EveryCutOfTheFirstSetUpStartsAgain) {
  const fs::path dir = scratch();
  const fs::path f = dir / "setup.img";
  int cuts = 0;
  for (std::uint32_t k = 1; k < 64; ++k) {
    SCOPED_TRACE("cut at operation " + std::to_string(k));
    fs::remove(f);
    const ImageRun cut = run(f, {"ring"}, k);
    if (cut.status == 0) break;
    ASSERT_EQ(cut.status, -SIGKILL) << cut.out;
    ++cuts;
    for (const char* mode : {"ring", "position"}) {
      SCOPED_TRACE(mode);
      const ImageRun boot = run(f, {mode});
      EXPECT_EQ(boot.status, 0) << boot.out;
      EXPECT_FALSE(boot.has("error ")) << boot.out;
      if (std::string(mode) == "position") {
        EXPECT_FALSE(boot.has("warning 181")) << "released once, at the first boot: " << boot.out;
        EXPECT_TRUE(boot.has("full 0")) << boot.out;
      }
    }
    const ImageRun sound = run(f, {"check"}, 0, ZPR_VT3615_FLASH_IMAGE);
    EXPECT_EQ(sound.status, 0) << sound.out;
  }
  EXPECT_GT(cuts, 10) << "the set-up takes a chip operation for every header it programs";
  fs::remove_all(dir);
}

// A data block of a recorded ring whose tag a damaged word made unknown: the scan erases it
// and gives it the chain's header again, counting it in use, so that the recording stays
// without a warning and the free count is what the blocks show.
TEST(Vt3615FlightRecorder, BlockWithADamagedTagIsLinkedBackIntoItsChain) {
  const fs::path dir = scratch();
  const fs::path f = dir / "tag.img";
  const ImageRun recorded = run(f, {"stall", "0"});
  ASSERT_EQ(recorded.status, 0) << recorded.out;
  auto bytes = load(f);
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
  };
  constexpr std::size_t kBlock = 0x40000;
  std::size_t damaged = 0;
  for (std::size_t b = 0; b + kBlock <= bytes.size() && !damaged; b += kBlock)
    if (be32(b) == 0x44415441u && be32(b + 12) == 2) damaged = b;
  ASSERT_NE(damaged, 0u) << "the ring's third block";
  bytes[damaged + 3] &= 0xFE;  // "DATA" with one bit cleared
  std::ofstream(f, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const ImageRun next = run(f, {"position"});
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_FALSE(next.has("warning 181")) << next.out;
  EXPECT_TRUE(next.has("full 0")) << next.out;
  bytes = load(f);
  EXPECT_EQ(be32(damaged), 0x44415441u);
  EXPECT_EQ(be32(damaged + 12), 2u);
  const auto stream = flrecdecode::decode(fileReader(bytes));
  ASSERT_TRUE(stream.error.empty()) << stream.error;
  unsigned values = 0;
  for (const auto& rec : stream.records) values += rec.kind >= 1 && rec.kind <= 250;
  EXPECT_EQ(values, 80u) << "the recording as stored";
  const ImageRun sound = run(f, {"check"}, 0, ZPR_VT3615_FLASH_IMAGE);
  EXPECT_EQ(sound.status, 0) << sound.out;
  fs::remove_all(dir);
}

}  // namespace
