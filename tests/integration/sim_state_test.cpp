// The frame's simulation state as host tools see it: found through the board image's
// symbols, stopped by a task overrun with the board's last error read from its message
// ring, and read and set with zprboard's sim command.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "frame_board.hpp"
#include "zpr/board_frame.hpp"

namespace {

using frametest::FrameBoard;
namespace fs = std::filesystem;
using zpr::SimulationState;

// zprboard's output and exit status.
std::pair<std::string, int> zprboard(const fs::path& runtime, const std::string& args) {
  // The assignment prefix puts the runtime directory in this one command's environment, leaving
  // the test's own unchanged. popen reads standard output only, so 2>&1 is needed for error text
  // to reach the caller.
  const std::string command = "ZPR_RUNTIME_DIR='" + runtime.string() + "' " ZPRBOARD_EXE " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[512];
  // Appends by the count read, since the buffer carries no terminator, and drains the pipe to its
  // end before pclose waits for the command.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  // A command ended by a signal has no exit status and gives -1, as a failed popen does.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ImageSymbol, ObjectsOfAnExecutableAndNothingElse) {
  const fs::path text = fs::temp_directory_path() / ("zpr-not-elf-" + std::to_string(getpid()));
  {
    // The literal is split because E is a hex digit: written together, "\x7fE" would be one
    // escape. The temporary stream closes at the end of the statement, so the text is on disk
    // before the cases run.
    std::ofstream(text) << "\x7f"
                           "ELF but not really\n";
  }
  // A 64-bit executable whose symbol table claims far more bytes than the file has.
  const fs::path lying = text.string() + ".elf";
  {
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_shentsize = sizeof(Elf64_Shdr);
    h.e_shnum = 2;
    // The section headers follow the file header directly, so the whole file is 64 + 2 * 64 = 192
    // bytes.
    h.e_shoff = sizeof h;
    // Entry 0 stays zero, as ELF reserves it; the symbol table is entry 1.
    Elf64_Shdr sections[2]{};
    sections[1].sh_type = SHT_SYMTAB;
    sections[1].sh_entsize = sizeof(Elf64_Sym);
    sections[1].sh_size = std::uint64_t{1} << 60;
    std::ofstream f(lying, std::ios::binary);
    f.write(reinterpret_cast<const char*>(&h), sizeof h);
    f.write(reinterpret_cast<const char*>(sections), sizeof sections);
  }
  struct Case {
    const char* what;
    fs::path file;
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"the frame's request word", ZPR_FRAME_PROBE_BOARD, "simState", true},
      {"a name the image lacks", ZPR_FRAME_PROBE_BOARD, "noSuchSymbolAnywhere", false},
      {"a prefix of a name", ZPR_FRAME_PROBE_BOARD, "simStat", false},
      {"a file that is no executable", text, "simState", false},
      {"a file that is not there", text.string() + ".missing", "simState", false},
      {"a symbol table larger than the file", lying, "simState", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only presence is compared. A missing or malformed file must give an empty result, not an
    // exception.
    EXPECT_EQ(zpr::imageSymbol(c.file, c.name).has_value(), c.found);
  }
  fs::remove(text);
  fs::remove(lying);
}

TEST(SimulationStateOfABoard, AnOverrunStopsItTheHostSaysWhyAndStartsItAgain) {
  const fs::path runtime = fs::temp_directory_path() / ("zpr-simstate-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  {
    // The inner scope destroys the board before its runtime directory is removed.
    FrameBoard b("overrun", runtime);
    ASSERT_TRUE(b.ready()) << b.log();
    ASSERT_TRUE(b.waitFor([&] { return b.int32(FPV_LAST_SIM_STATE) == SimulationState::kRun; })) << b.log();
    const auto entry = zpr::BoardDirectory(runtime / "boards").find(b.name());
    ASSERT_TRUE(entry);
    const auto sim = SimulationState::find(*entry, b.memory());
    ASSERT_TRUE(sim);
    EXPECT_EQ(sim->requestAddress(), b.address(FPV_SIM_STATE));
    EXPECT_EQ(sim->requested(), SimulationState::kRun);
    EXPECT_FALSE(zpr::lastBoardMessage(b.memory(), 3));
    EXPECT_EQ(zprboard(runtime, "sim " + b.name()), std::make_pair(std::string("simState=RUN lastSimState=RUN\n"), 0));

    const std::uint32_t before = zpr::boardMessageCounter(b.memory());
    // Three steps here and one after the overrun request make the "execution step 4" expected in
    // the message below; change the counts and the text together.
    ASSERT_TRUE(b.steps(3));
    b.requestOverrun();
    ASSERT_TRUE(b.steps(1));
    ASSERT_TRUE(b.waitFor([&] { return b.int32(FPV_LAST_SIM_STATE) == SimulationState::kStop; })) << b.log();
    // The test wrote no stop request, so the request word must have been changed on the board's
    // side.
    EXPECT_EQ(sim->requested(), SimulationState::kStop);
    const auto error = zpr::lastBoardMessage(b.memory(), 3, before);
    ASSERT_TRUE(error);
    EXPECT_EQ(zpr::describe(*error),
              "error (1, 502): Task Overrun: Occurred in task \"Timer Task 1\", execution step 4.");
    const auto [stopped, code] = zprboard(runtime, "sim " + b.name());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(stopped, "simState=STOP lastSimState=STOP\nlast_error=" + zpr::describe(*error) + "\n");

    // zprboard asks for RUN and waits until the frame has set the model up anew.
    EXPECT_EQ(zprboard(runtime, "sim -t 10000 " + b.name() + " run"),
              std::make_pair(std::string("simState=RUN lastSimState=RUN\n"), 0));
    // Needs no waitFor, because the command returns only once the frame has taken up RUN.
    EXPECT_EQ(b.int32(FPV_LAST_SIM_STATE), SimulationState::kRun);
    EXPECT_TRUE(b.steps(2));
    // An unknown state word must end in exit status 2; its output is not checked.
    EXPECT_EQ(zprboard(runtime, "sim " + b.name() + " walk").second, 2);
    EXPECT_EQ(b.stop(), 0);
  }
  fs::remove_all(runtime);
}

}  // namespace
