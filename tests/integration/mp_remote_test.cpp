// Remote variables between the two processors of the pair pi_3626_sl (master) and
// pt1_3626_sl (slave), stepped through the master, each with its engine started by this
// host process on VtZPRRPCClient: two board processes joined by a fibre, or the two cores
// of one board (one image, each core running its role's application) joined by a
// virtual link. A sequence on each processor, created at the same time as the other,
// makes Variables of the other's model in its import; every step it prints what it
// read, and once it writes the other's input. This process records both processors'
// model memory after every step and holds the sequences' lines against it.
#include <gtest/gtest.h>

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

namespace {

using namespace std::chrono_literals;
using namespace zprpickle;

constexpr int kExecRunning = 20, kExecIdle = 30;
constexpr int kRun = 2, kStop = 0;

// What one board's model held after a step, by the timer task's call count.
struct Sample {
  double out = 0, input = 0;
};

struct Model {
  std::uint32_t calls_pointer = 0, out = 0, input = 0;
  std::map<long, Sample> seen;

  bool open(const mppair::Processor& p, const char* out_symbol, const char* input_symbol) {
    auto symbol = [&](const char* s) { return zpr::imageSymbol(p.image, s).value_or(0); };
    calls_pointer = symbol("pMbi_TIMERA_TCnt");
    out = symbol(out_symbol);
    input = symbol(input_symbol);
    return calls_pointer && out && input;
  }
  static double real(const mppair::Processor& p, std::uint32_t address) {
    const std::uint64_t bits = p.memory->read64(address);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  void record(const mppair::Processor& p) {
    const long calls = static_cast<long>(real(p, p.memory->read32(calls_pointer)));
    seen[calls] = {real(p, out), real(p, input)};
  }
};

struct Read {
  long mine, theirs;
  double out, input, input_again;
};

struct Lines {
  std::vector<std::string> refused, late;
  std::vector<Read> reads;
  long wrote_at = -1;
  double wrote = 0;
  bool done = false;
};

Lines parse(const std::string& printed) {
  Lines l;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line, '|');) {
    while (!line.empty() && (line[0] == '\n' || line[0] == ' ')) line.erase(0, 1);
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "read") {
      Read r{};
      words >> r.mine >> r.theirs >> r.out >> r.input >> r.input_again;
      l.reads.push_back(r);
    } else if (word == "wrote") {
      words >> l.wrote_at >> l.wrote;
    } else if (word == "refused") {
      l.refused.push_back(line.substr(8));
    } else if (word == "late") {
      l.late.push_back(line.substr(5));
    } else if (word == "done") {
      l.done = true;
    }
  }
  return l;
}

// The service's elements as the board printed them last: users, relays, owners.
struct Tables {
  int sequence = -1, routed = -1, owned = -1;
  bool operator==(const Tables&) const = default;
};

Tables lastTables(const mppair::Processor& p) {
  const auto messages = zpr::boardMessages(*p.memory);
  const std::string heads[3] = {"Remote variables with corresponding sequence on local node.",
                                "Remote variables which are routed via local node.",
                                "Remote variables with corresponding variables on local node."};
  std::size_t start = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].module == 0 && messages[i].text == heads[0]) start = i;
  Tables t;
  int* counts[3] = {&t.sequence, &t.routed, &t.owned};
  int section = -1;
  for (std::size_t i = start; i < messages.size() && messages[i].module == 0; ++i) {
    if (section + 1 < 3 && messages[i].text == heads[section + 1]) {
      *counts[++section] = 0;
    } else if (section >= 0 && messages[i].text.rfind("VL ", 0) == 0) {
      ++*counts[section];
    } else {
      break;
    }
  }
  return t;
}

std::ostream& operator<<(std::ostream& o, const Tables& t) {
  return o << "{" << t.sequence << ", " << t.routed << ", " << t.owned << "}";
}

// How the pair is joined, and each processor's variable description.
struct Joined {
  const char* two_core_image;  // empty: two boards
  const char* master_trz;
  const char* slave_trz;
};
const Joined kJoined[] = {{"", ZPR_PI_TRZ, ZPR_PT1_TRZ}, {ZPR_MC_IMAGE, ZPR_MC_PI_TRZ, ZPR_MC_PT1_TRZ}};

void PrintTo(const Joined& j, std::ostream* os) { *os << (j.two_core_image[0] ? "two cores" : "two boards"); }

class RemoteVariables : public mpstepping::SteppedBoards, public ::testing::WithParamInterface<Joined> {
 protected:
  RemoteVariables() : SteppedBoards("mpremote") {}
  // Steps the pair until stopped, recording both models after each step.
  void stepFreely(mppair::Pair& pair) {
    stepWith([this, &pair] {
      if (!pair.step()) return false;
      std::lock_guard<std::mutex> hold(seen_);
      master_.record(pair.master());
      slave_.record(pair.slave());
      return true;
    });
  }

  // The lines of a sequence that read `partner`'s model, held against its memory.
  void check(const char* who, const Lines& l, const Model& partner, const std::string& partner_name, double written) {
    SCOPED_TRACE(who);
    ASSERT_EQ(l.refused.size(), 2u);
    EXPECT_EQ(l.refused[0],
              "Variable 'Model Root/Nothing/Value' not found on the multiprocessor node declared in "
              "the TRC-path '" +
                  partner_name + "/Model Root/Nothing/Value'.");
    EXPECT_EQ(
        l.refused[1],
        "No multiprocessor node runs the application named in the TRC-path 'nobody_3626/Model Root/Input/Value'.");
    ASSERT_EQ(l.late.size(), 1u);
    EXPECT_EQ(l.late[0],
              "Creating remote variables in multiprocessor systems is only possible in the initialization phase of the "
              "sequence.");
    EXPECT_TRUE(l.done);
    ASSERT_GE(l.reads.size(), 30u);
    ASSERT_EQ(l.wrote, written);
    std::lock_guard<std::mutex> hold(seen_);
    int held = 0, changing = 0;
    double last = 0;
    for (const Read& r : l.reads) {
      // The partner's step runs alongside this one in its own process: what was read is
      // the partner's latest completed step, never older than the step before this one.
      EXPECT_GE(r.mine - r.theirs, 0) << r.mine;
      EXPECT_LE(r.mine - r.theirs, 1) << r.mine;
      // The partner writes its slots one by one while this step reads them: each slot (the
      // count's too) holds what the partner's memory held after the step before this one
      // or after the step alongside, each independently of the others.
      auto before = partner.seen.find(r.mine - 1), alongside = partner.seen.find(r.mine);
      if (before == partner.seen.end() || alongside == partner.seen.end()) continue;  // not recorded
      ++held;
      auto held_then = [&](double v, double Sample::*field) {
        return v == before->second.*field || v == alongside->second.*field;
      };
      EXPECT_TRUE(held_then(r.out, &Sample::out)) << "step " << r.mine << ": " << r.out;
      EXPECT_TRUE(held_then(r.input, &Sample::input)) << "step " << r.mine << ": " << r.input;
      EXPECT_EQ(r.input, r.input_again) << "step " << r.mine;
      changing += r.out != last;
      last = r.out;
    }
    EXPECT_GE(held, 25);
    EXPECT_GE(changing, 10) << "the partner's output moves after the write";
    // The write, sent after this step's sequences, reaches the partner's model at the
    // partner's next pre-computation: of the step running alongside, or of the next one.
    // Nothing else writes it.
    auto first = partner.seen.end();
    for (auto it = partner.seen.begin(); it != partner.seen.end(); ++it)
      if (it->second.input == written) {
        first = it;
        break;
      }
    ASSERT_NE(first, partner.seen.end());
    EXPECT_GE(first->first, l.wrote_at);
    EXPECT_LE(first->first, l.wrote_at + 1);
    for (auto it = first; it != partner.seen.end(); ++it) EXPECT_EQ(it->second.input, written) << it->first;
  }

  Model master_, slave_;
  std::mutex seen_;
};

TEST_P(RemoteVariables, EachProcessorReadsAndWritesTheOthersModel) {
  mppair::Pair pair("mpv", GetParam().two_core_image);
  ASSERT_TRUE(pair.start()) << pair.master().out() << pair.slave().out();
  mppair::Processor &m = pair.master(), &s = pair.slave();
  ASSERT_TRUE(master_.open(m, "pi_Output", "pi_Input"));
  ASSERT_TRUE(slave_.open(s, "pt1_Output", "pt1_Input"));
  ASSERT_TRUE(pair.stepUntil([&] { return m.exec() == kExecRunning && s.exec() == kExecRunning; }))
      << m.out() << s.out();

  stepFreely(pair);
  StopStepping stop_stepping{this};
  zprrun::EngineSession master_engine, slave_engine;
  ASSERT_EQ(master_engine.connect(m.name, "mp-remote-it"), 0);
  ASSERT_EQ(slave_engine.connect(s.name, "mp-remote-it"), 0);
  ASSERT_EQ(master_engine.init(GetParam().master_trz, ZPR_STDLIB), 0) << m.out();
  ASSERT_EQ(slave_engine.init(GetParam().slave_trz, ZPR_STDLIB), 0) << s.out();

  // Both sequences are created at once: each import asks the other processor while the
  // other asks it.
  struct Side {
    Side(zprrun::EngineSession* e, double v) : engine(e), value(v) {}
    zprrun::EngineSession* engine;
    double value;
    zprrun::SequenceLink link;
    int created = -1, engine_status = 1, started = -1;
    std::string printed;
  } sides[2] = {{&master_engine, 2.5}, {&slave_engine, 0.75}};
  {
    std::vector<std::thread> creators;
    for (Side& side : sides)
      creators.emplace_back([&side] {
        side.created = side.engine->create(ZPR_MP_REMOTE_BCG, dumps(None{}), "", scPreComputation, 0, side.link,
                                           side.engine_status);
      });
    for (auto& t : creators) t.join();
  }
  // Run once both imports have made their Variables: a sequence run while the other still
  // imports could end before it owns the elements that import asks it for.
  for (Side& side : sides)
    if (side.created == 0) side.started = side.engine->run(side.link, dumps(tuple({side.value, 5, 40})));
  for (Side& side : sides) {
    ASSERT_EQ(side.created, 0);
    ASSERT_EQ(side.engine_status, 0) << m.out() << s.out();
    ASSERT_EQ(side.started, 0);
  }
  for (Side& side : sides)
    EXPECT_EQ(sequenceend::finish(*side.engine, side.link, side.printed, 180s), sesTerminated) << side.printed;
  // At their ends: on each processor its own three elements (the input's two Variables
  // share one) and the three it owns for the other; nothing relayed.
  EXPECT_EQ(lastTables(m), (Tables{3, 0, 3}));
  EXPECT_EQ(lastTables(s), (Tables{3, 0, 3}));
  for (Side& side : sides) EXPECT_EQ(side.engine->remove(side.link), 0);
  // Removed, their Variables are freed: the deletes cross the link and both processors
  // give back every element, the owners' too.
  for (Side& side : sides) {
    const mppair::Processor& p = side.engine == &master_engine ? m : s;
    Tables t;
    for (int round = 0; round < 40 && !(t == Tables{0, 0, 0}); ++round) {
      zprrun::SequenceLink link;
      int status = 1;
      ASSERT_EQ(side.engine->create(ZPR_MP_TABLES_BCG, dumps(None{}), "", scPreComputation, 0, link, status), 0);
      ASSERT_EQ(side.engine->run(link, dumps(None{})), 0);
      std::string printed;
      EXPECT_EQ(sequenceend::finish(*side.engine, link, printed, 180s), sesTerminated) << printed;
      EXPECT_EQ(side.engine->remove(link), 0);
      t = lastTables(p);
    }
    EXPECT_EQ(t, (Tables{0, 0, 0})) << p.name;
  }
  ASSERT_FALSE(stepping_failed_) << m.out() << s.out();
  stopStepping();

  check("master reads the slave", parse(sides[0].printed), slave_, "pt1_3626_sl", 2.5);
  check("slave reads the master", parse(sides[1].printed), master_, "pi_3626_sl", 0.75);
}

// With the pair stopped the import runs in the background loop, which also serves the
// service: its creations give their slice away and go on in a later pass, and none hangs.
TEST_P(RemoteVariables, AnImportWhileThePairIsStoppedIsServedInTheBackground) {
  mppair::Pair pair("mpp", GetParam().two_core_image);
  ASSERT_TRUE(pair.start()) << pair.master().out() << pair.slave().out();
  mppair::Processor &m = pair.master(), &s = pair.slave();
  ASSERT_TRUE(master_.open(m, "pi_Output", "pi_Input"));
  ASSERT_TRUE(slave_.open(s, "pt1_Output", "pt1_Input"));
  ASSERT_TRUE(pair.stepUntil([&] { return m.exec() == kExecRunning && s.exec() == kExecRunning; }))
      << m.out() << s.out();
  stepFreely(pair);
  StopStepping stop_stepping{this};
  zprrun::EngineSession master_engine, slave_engine;
  ASSERT_EQ(master_engine.connect(m.name, "mp-remote-it"), 0);
  ASSERT_EQ(slave_engine.connect(s.name, "mp-remote-it"), 0);
  ASSERT_EQ(master_engine.init(GetParam().master_trz, ZPR_STDLIB), 0) << m.out();
  ASSERT_EQ(slave_engine.init(GetParam().slave_trz, ZPR_STDLIB), 0) << s.out();

  m.memory->storeRelease32(m.simState, kStop);
  ASSERT_TRUE(mppair::within([&] { return m.exec() == kExecIdle && s.exec() == kExecIdle; }, 60s));
  zprrun::SequenceLink link;
  int status = 1;
  ASSERT_EQ(master_engine.create(ZPR_MP_REMOTE_BCG, dumps(None{}), "", scPreComputation, 0, link, status), 0);
  EXPECT_EQ(status, 0) << m.out();
  ASSERT_EQ(master_engine.run(link, dumps(tuple({2.5, 5, 40}))), 0);
  m.memory->storeRelease32(m.simState, kRun);
  std::string printed;
  EXPECT_EQ(sequenceend::finish(master_engine, link, printed, 180s), sesTerminated) << printed;
  EXPECT_EQ(master_engine.remove(link), 0);
  ASSERT_FALSE(stepping_failed_) << m.out() << s.out();
  stopStepping();
  // The RUN re-initialised both models: the first reads may still meet the slave's values
  // from before the stop; from then on it is a step behind at most, and the write arrived.
  const Lines l = parse(printed);
  ASSERT_EQ(l.refused.size(), 2u);
  EXPECT_NE(l.refused[0].find("not found on the multiprocessor node"), std::string::npos) << l.refused[0];
  EXPECT_TRUE(l.done);
  ASSERT_GE(l.reads.size(), 30u);
  for (std::size_t i = 5; i < l.reads.size(); ++i) {
    EXPECT_GE(l.reads[i].mine - l.reads[i].theirs, 0) << l.reads[i].mine;
    EXPECT_LE(l.reads[i].mine - l.reads[i].theirs, 1) << l.reads[i].mine;
  }
  EXPECT_EQ(l.reads.back().input, 2.5);
  EXPECT_EQ(Model::real(s, slave_.input), 2.5);
}

INSTANTIATE_TEST_SUITE_P(Pair, RemoteVariables, ::testing::ValuesIn(kJoined),
                         [](const ::testing::TestParamInfo<Joined>& i) {
                           return std::string(i.param.two_core_image[0] ? "TwoCores" : "TwoBoards");
                         });

}  // namespace
