// Remote variables relayed by a middle processor: three boards A - B - C, each running the
// lag on the single-processor frame, joined by two fibres (A port 1 to B port 1, B port 2
// to C port 1), each on its own stepped clock, stepped together by this process. A
// sequence on A reads and writes C's model and one on C reads and writes A's, both through
// B, which runs no sequence of its own while they do. This process records both ends'
// model memory after every step and holds the sequences' lines against it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZprPickle/pickle.hpp"
#include "mp_pair.hpp"
#include "mp_stepping.hpp"
#include "sequence_end.hpp"
#include "session.hpp"
#include "vtp32/vtp32.h"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zprpickle;

constexpr int kExecRunning = 20;

struct Board {
  std::string name, image, log;
  pid_t pid = -1;
  std::optional<zpr::BoardMemory> memory;
  std::uint32_t execState = 0, calls_pointer = 0, out = 0, input = 0;

  bool open() {
    if (!mppair::within([&] { return zpr::BoardDirectory().find(name).has_value(); }, 60s)) return false;
    memory.emplace(zpr::BoardMemory::open(*zpr::BoardDirectory().find(name)));
    auto symbol = [&](const char* s) { return zpr::imageSymbol(image, s).value_or(0); };
    execState = symbol("execState");
    calls_pointer = symbol("pMbi_TIMERA_TCnt");
    out = symbol("pt1_Output");
    input = symbol("pt1_Input");
    return execState && calls_pointer && out && input;
  }
  // Past the frame's start-up (the chain's start comes before it).
  bool initialised() const {
    for (const auto& m : zpr::boardMessages(*memory))
      if (m.number == 721) return true;
    return false;
  }
  int exec() const { return static_cast<int>(memory->loadAcquire32(execState)); }
  double real(std::uint32_t address) const {
    const std::uint64_t bits = memory->read64(address);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  long calls() const { return static_cast<long>(real(memory->read32(calls_pointer))); }
  std::string text() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Three boards with names and logs carrying this process's id, removed on every way out.
class Chain {
 public:
  Chain() {
    const std::string tag = std::to_string(getpid());
    const char* images[3] = {ZPR_CHAIN_A_IMAGE, ZPR_CHAIN_B_IMAGE, ZPR_CHAIN_C_IMAGE};
    for (int i = 0; i < 3; ++i) {
      const std::string letter(1, static_cast<char>('A' + i));
      b_[i].name = zpr::test::boardName("c" + letter);
      b_[i].image = images[i];
      b_[i].log = "/tmp/zpr_mpc_" + letter + tag + ".log";
    }
  }
  ~Chain() {
    for (Board& b : b_) {
      if (b.pid > 0) {
        kill(b.pid, SIGKILL);
        waitpid(b.pid, nullptr, 0);
      }
      if (auto e = zpr::BoardDirectory().find(b.name)) kill(e->pid, SIGKILL);
      b.memory.reset();
      shm_unlink(("/zpr." + b.name).c_str());
      std::remove((zpr::BoardDirectory::runtimeDir() / "boards" / b.name).c_str());
      shm_unlink((ZPR_BASEMOD_SHM_PREFIX + b.name).c_str());
      std::remove(b.log.c_str());
    }
    shm_unlink(linkpair::fibre_name(b_[0].name + ":1", b_[1].name + ":1").c_str());
    shm_unlink(linkpair::fibre_name(b_[1].name + ":2", b_[2].name + ":1").c_str());
  }
  Board& operator[](int i) { return b_[i]; }

  bool start() {
    const std::vector<std::vector<std::string>> links = {
        {"link 1 = " + b_[1].name + ":1"},
        {"link 1 = " + b_[0].name + ":1", "link 2 = " + b_[2].name + ":1"},
        {"link 1 = " + b_[1].name + ":2"}};
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> args = {ZPR_BOARD_LAUNCHER, "-b", b_[i].name, "-n", "1"};
      for (const auto& l : links[i]) {
        args.push_back("-s");
        args.push_back(l);
      }
      args.push_back("--");
      args.push_back(b_[i].image);
      b_[i].pid = mppair::spawn(args, {"ZPR_CLOCK=stepped", "ZPR_XPB_SCANNER="}, b_[i].log);
    }
    for (Board& b : b_)
      if (!b.open()) return false;
    return mppair::within([&] { return b_[0].initialised() && b_[1].initialised() && b_[2].initialised(); }, 120s);
  }
  // One step of each board, the three alongside as on three real boards.
  bool step() {
    std::array<std::uint32_t, 3> target{};
    for (int i = 0; i < 3; ++i) target[i] = b_[i].memory->requestSteps(1);
    for (int i = 0; i < 3; ++i)
      if (!b_[i].memory->waitSteps(target[i], 20s)) return false;
    return true;
  }
  std::string logs() const { return b_[0].text() + b_[1].text() + b_[2].text(); }

 private:
  std::array<Board, 3> b_;
};

struct Sample {
  double out = 0, input = 0;
};

struct Read {
  long mine, theirs;
  double out, input;
};

struct Lines {
  std::vector<Read> reads;
  long wrote_at = -1;
  double wrote = 0;
  bool done = false;
};

Lines parse(const std::string& printed) {
  Lines l;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line, '|');) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "read") {
      Read r{};
      words >> r.mine >> r.theirs >> r.out >> r.input;
      l.reads.push_back(r);
    } else if (word == "wrote") {
      words >> l.wrote_at >> l.wrote;
    } else if (word == "done") {
      l.done = true;
    }
  }
  return l;
}

// The lines after each of the service's three headings, as a board printed its
// elements last: {with a sequence here, routed via here, owned here}.
std::array<int, 3> lastTables(const Board& b) {
  const auto messages = zpr::boardMessages(*b.memory);
  const std::string heads[3] = {"Remote variables with corresponding sequence on local node.",
                                "Remote variables which are routed via local node.",
                                "Remote variables with corresponding variables on local node."};
  std::size_t start = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].module == 0 && messages[i].text == heads[0]) start = i;
  std::array<int, 3> t{-1, -1, -1};
  int section = -1;
  for (std::size_t i = start; i < messages.size() && messages[i].module == 0; ++i) {
    if (section + 1 < 3 && messages[i].text == heads[section + 1]) t[++section] = 0;
    else if (section >= 0 && messages[i].text.rfind("VL ", 0) == 0) ++t[section];
    else break;
  }
  return t;
}

// B's elements as it prints them, through a sequence run on B for that.
std::array<int, 3> tablesOf(zprrun::EngineSession& engine, const Board& b) {
  zprrun::SequenceLink link;
  int status = 1;
  EXPECT_EQ(engine.create(ZPR_MP_TABLES_BCG, dumps(None{}), "", scPreComputation, 0, link, status), 0);
  EXPECT_EQ(engine.run(link, dumps(None{})), 0);
  std::string printed;
  EXPECT_EQ(sequenceend::finish(engine, link, printed, 180s), sesTerminated) << printed;
  EXPECT_EQ(engine.remove(link), 0);
  return lastTables(b);
}

class RelayedVariables : public mpstepping::SteppedBoards {
 protected:
  RelayedVariables() : SteppedBoards("mpchain") {}
  void stepFreely(Chain& chain) {
    stepWith([this, &chain] {
      if (!chain.step()) return false;
      std::lock_guard<std::mutex> hold(seen_mutex_);
      for (int end : {0, 2})
        seen_[end][chain[end].calls()] = {chain[end].real(chain[end].out), chain[end].real(chain[end].input)};
      return true;
    });
  }

  // One end's lines, held against the other end's recorded memory.
  void check(const char* who, const Lines& l, const std::map<long, Sample>& other, double written) {
    SCOPED_TRACE(who);
    EXPECT_TRUE(l.done);
    ASSERT_GE(l.reads.size(), 30u);
    ASSERT_EQ(l.wrote, written);
    std::lock_guard<std::mutex> hold(seen_mutex_);
    int held = 0, changing = 0;
    double last = 0;
    for (const Read& r : l.reads) {
      // Each hop adds at most the step running alongside: two hops, two steps.
      EXPECT_GE(r.mine - r.theirs, 0) << r.mine;
      EXPECT_LE(r.mine - r.theirs, 2) << r.mine;
      auto at = other.find(r.theirs);
      if (at == other.end()) continue;
      ++held;
      // The ends write their slots one by one while the relay copies them: each slot (the
      // count's too) holds what the other end's memory held after one of the two steps
      // before this one or the step alongside, each independently of the others.
      auto held_then = [&](double v, double Sample::*field) {
        for (auto step = r.mine - 2; step <= r.mine; ++step) {
          auto seen = other.find(step);
          if (seen != other.end() && v == seen->second.*field) return true;
        }
        return false;
      };
      EXPECT_TRUE(held_then(r.out, &Sample::out)) << "step " << r.mine << ": " << r.out;
      EXPECT_TRUE(held_then(r.input, &Sample::input)) << "step " << r.mine << ": " << r.input;
      changing += r.out != last;
      last = r.out;
    }
    EXPECT_GE(held, 25);
    EXPECT_GE(changing, 10) << "the other end's output moves after the write";
    // The write goes back through B: it reaches the owner's model within two steps.
    auto first = other.end();
    for (auto it = other.begin(); it != other.end(); ++it)
      if (it->second.input == written) {
        first = it;
        break;
      }
    ASSERT_NE(first, other.end());
    EXPECT_GE(first->first, l.wrote_at);
    EXPECT_LE(first->first, l.wrote_at + 2);
    for (auto it = first; it != other.end(); ++it) EXPECT_EQ(it->second.input, written) << it->first;
  }

  std::map<long, Sample> seen_[3];
  std::mutex seen_mutex_;
};

TEST_F(RelayedVariables, EachEndReadsAndWritesTheOtherEndThroughTheMiddle) {
  Chain chain;
  ASSERT_TRUE(chain.start()) << chain.logs();
  for (int i = 0; i < 400 && !(chain[0].exec() == kExecRunning && chain[1].exec() == kExecRunning &&
                               chain[2].exec() == kExecRunning);
       ++i)
    ASSERT_TRUE(chain.step()) << chain.logs();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(chain[i].exec(), kExecRunning) << chain.logs();

  stepFreely(chain);
  StopStepping stop_stepping{this};
  const char* trz[3] = {ZPR_CHAIN_A_TRZ, ZPR_CHAIN_B_TRZ, ZPR_CHAIN_C_TRZ};
  std::array<zprrun::EngineSession, 3> engines;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(engines[i].connect(chain[i].name, "mp-chain-it"), 0);
    ASSERT_EQ(engines[i].init(trz[i], ZPR_STDLIB), 0) << chain.logs();
  }

  struct End {
    End(int b, double v) : board(b), value(v) {}
    int board;
    double value;
    zprrun::SequenceLink link;
    int created = -1, engine_status = 1, started = -1;
    std::string printed;
  } ends[2] = {{0, 2.5}, {2, 0.75}};
  {
    std::vector<std::thread> creators;
    for (End& end : ends)
      creators.emplace_back([&end, &engines] {
        auto& engine = engines[end.board];
        end.created =
            engine.create(ZPR_MP_CHAIN_BCG, dumps(None{}), "", scPreComputation, 0, end.link, end.engine_status);
        if (end.created == 0) end.started = engine.run(end.link, dumps(tuple({end.value, 5, 40})));
      });
    for (auto& t : creators) t.join();
  }
  for (End& end : ends) {
    ASSERT_EQ(end.created, 0);
    ASSERT_EQ(end.engine_status, 0) << chain.logs();
    ASSERT_EQ(end.started, 0);
  }
  for (End& end : ends)
    EXPECT_EQ(sequenceend::finish(engines[end.board], end.link, end.printed, 180s), sesTerminated) << end.printed;
  // Each end holds three of its own and owns three for the other; B relays all six, each
  // printed with its slots on both sides. An end's own print at its end can come before the
  // other end's last element reached it (the two ends start apart), so the tables are
  // printed again, a bounded number of times, until they are whole.
  const std::array<int, 3> whole[3] = {{3, 0, 3}, {0, 12, 0}, {3, 0, 3}};
  for (int i = 0; i < 3; ++i) {
    std::array<int, 3> t = i == 1 ? std::array<int, 3>{} : lastTables(chain[i]);
    for (int round = 0; round < 40 && t != whole[i]; ++round) t = tablesOf(engines[i], chain[i]);
    EXPECT_EQ(t, whole[i]) << chain[i].name;
  }
  for (End& end : ends) EXPECT_EQ(engines[end.board].remove(end.link), 0);
  // The deletes go through B, which gives back its relays, and on to the owners.
  for (int i = 0; i < 3; ++i) {
    std::array<int, 3> t{};
    for (int round = 0; round < 40 && t != std::array<int, 3>{0, 0, 0}; ++round) t = tablesOf(engines[i], chain[i]);
    EXPECT_EQ(t, (std::array<int, 3>{0, 0, 0})) << chain[i].name;
  }
  ASSERT_FALSE(stepping_failed_) << chain.logs();
  stopStepping();

  check("A reads C", parse(ends[0].printed), seen_[2], 2.5);
  check("C reads A", parse(ends[1].printed), seen_[0], 0.75);
}

}  // namespace
