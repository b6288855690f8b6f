// A Python thread that swallows KeyboardInterrupt: Destroy gives up after its bound and leaves
// the interpreter alive (3.11 aborts on ending it), instead of waiting for ever.
#include "CmnVTBasePythonInterpreter/VtCPythonBaseInterpreter.h"
#include "zpr/win32/debug_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::atomic<int> g_pumped{0};

TEST(Destroy, ReturnsWhenAThreadIgnoresKeyboardInterrupt) {
  VtCPythonBaseInterpreter::setDestroyWaitBound(std::chrono::milliseconds(300));
  VtCPythonBaseInterpreter::setMessagePumpHook([] { ++g_pumped; });
  VtCPythonBaseInterpreter stuck;
  ASSERT_TRUE(stuck.Initialize());
  ASSERT_TRUE(
      stuck.Exec(L"import threading, time\n"
                 L"started = threading.Event()\n"
                 L"def stubborn():\n"
                 L"    started.set()\n"
                 L"    while True:\n"
                 L"        try:\n"
                 L"            time.sleep(0.01)\n"
                 L"        except KeyboardInterrupt:\n"
                 L"            pass\n"
                 L"threading.Thread(target=stubborn, daemon=True).start()\n"
                 L"started.wait()\n"));
  const char* tmp = std::getenv("TMPDIR");
  std::string log = std::string(tmp ? tmp : "/tmp") + "/vtpy_debug_" + std::to_string(getpid());
  setenv("ZPR_DEBUG_OUTPUT", log.c_str(), 1);
  zpr::win32::resetDebugOutput();
  auto start = std::chrono::steady_clock::now();
  stuck.Destroy();
  // Generous: the bound is 0.3 s; only a wait without limit would miss this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(stuck.IsInitialized());
  EXPECT_EQ(0u, VtCPythonBaseInterpreter::getInstanceCount());
  EXPECT_GT(g_pumped.load(), 0) << "messages kept flowing while Destroy waited";
  EXPECT_TRUE(Py_IsInitialized()) << "no Py_Finalize under a live interpreter";
  std::stringstream logged;
  logged << std::ifstream(log).rdbuf();
  EXPECT_NE(std::string::npos, logged.str().find("CmnVTBasePythonInterpreter: ")) << logged.str();
  unsetenv("ZPR_DEBUG_OUTPUT");
  zpr::win32::resetDebugOutput();
  unlink(log.c_str());

  // The object starts afresh, and other interpreters work beside the one left alive.
  ASSERT_TRUE(stuck.Initialize());
  EXPECT_FALSE(stuck.Exec(L"started"));
  EXPECT_TRUE(stuck.Exec(L"import sys\nsys.stdout.write('fresh')"));
  stuck.Destroy();
  // Other interpreters still work beside the one left alive.
  VtCPythonBaseInterpreter other;
  ASSERT_TRUE(other.Initialize());
  EXPECT_TRUE(other.Exec(L"x = 1"));
  other.Destroy();
}

}  // namespace
