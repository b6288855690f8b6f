// The program database below "$SystemRoot". The path is composed at first use, so the
// variable is set before main; a run without it happens in a child process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "VtOncRpc/VtOncRpc.h"

namespace fs = std::filesystem;

namespace {

// Writes a small database under a temporary root and looks programs up by name, alias and number.
// A static object does the setup in its constructor and removes the directory in its destructor.
// The name declared here is an environment variable by which the second test tells its child
// process to drop SystemRoot instead of creating a root.
const char* kWithoutRoot = "VTRPC_TEST_WITHOUT_SYSTEMROOT";

struct Database {
  fs::path root;
  Database() {
    if (std::getenv(kWithoutRoot)) {
      ::unsetenv("SystemRoot");
      return;
    }
    root = fs::temp_directory_path() / ("vtrpc-root-" + std::to_string(::getpid()));
    fs::create_directories(root / "system32/drivers/etc");
    // The stream is local to the constructor, so it is flushed and closed before main starts.
    std::ofstream rpc(root / "system32/drivers/etc/rpc");
    rpc << "# the programs of this host\n"
        << "portmapper\t100000\tportmap sunrpc rpcbind\n"
        << "  zprengine 536887296 engine zpr  # trailing comment\n"
        << "nonumber\n"
        << "badnumber 12x alias\n"
        << "longname 424242 " << std::string(600, 'a') << " 888888\n"
        << "last 7\n";
    ::setenv("SystemRoot", root.c_str(), 1);
  }
  ~Database() {
    // In the child without a root the path is empty, and nothing is removed.
    if (!root.empty()) fs::remove_all(root);
  }
} database;

TEST(ProgramDatabase, FindsByNameAliasAndNumber) {
  struct Case {
    const char* name;
    int number;  // -1: not found
  } byName[] = {{"portmapper", 100000},
                {"rpcbind", 100000},
                {"zpr", 536887296},
                {"zprengine", 536887296},
                {"nonumber", -1},
                {"badnumber", -1},
                {"alias", -1},
                {"longname", 424242},
                {"last", 7},
                {"engine ", -1}};
  for (const auto& c : byName) {
    rpcent* e = getrpcbyname(c.name);
    if (c.number < 0) {
      EXPECT_EQ(e, nullptr) << c.name;
    } else {
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->r_number, c.number) << c.name;
    }
  }
  rpcent* e = getrpcbynumber(100000);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->r_name, "portmapper");
  // Checked for null before the string comparison reads it; the list ends with a null pointer
  // after its three aliases.
  ASSERT_NE(e->r_aliases[2], nullptr);
  EXPECT_STREQ(e->r_aliases[2], "rpcbind");
  EXPECT_EQ(e->r_aliases[3], nullptr);
  // The tail of an over-long line is dropped, not read as an entry of its own.
  EXPECT_EQ(getrpcbynumber(888888), nullptr);
  // The number 12x is rejected as a whole, not read as 12.
  EXPECT_EQ(getrpcbynumber(12), nullptr);
  EXPECT_EQ(getrpcbyname(nullptr), nullptr);
}

TEST(ProgramDatabase, IsEmptyWithoutSystemRoot) {
  // This style starts the program anew for the child, so the static Database is constructed again
  // and sees the variable. A plain fork would inherit the root already set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(kWithoutRoot, "1", 1);
  EXPECT_EXIT(std::exit(getrpcbyname("portmapper") == nullptr && getrpcbynumber(100000) == nullptr ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  ::unsetenv(kWithoutRoot);
}

}  // namespace
